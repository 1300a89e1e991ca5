/*
 * Finds the readable message in a provider's error body and picks the error code from the status
 * and that message's words.
 */
#include "engine/provider_error.hpp"

#include <string>

#include "util/json.hpp"
#include "util/util.hpp"

namespace vindo::engine {

namespace {

} // namespace

ApiError provider_error(int status, std::string_view body)
{
    // Stands when the body is not JSON or holds no string message; a message found below replaces
    // it uncut.
    std::string text = utf8_first_chars(body, 500);
    if (auto parsed = parse_json(body)) {
        const json& v = *parsed;
        const json* found = nullptr;
        if (v.is_object()) {
            if (const json* err = find_field(v, "error"); err && err->is_object())
                found = find_field(*err, "message");
            if (!found)
                found = find_field(v, "message");
            if (!found)
                found = find_field(v, "detail");
        }
        if (found && found->is_string())
            text = found->get<std::string>();
    }
    std::string lower = text;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
    std::string code;
    // The order decides: a 429 whose message says "maximum context length" becomes
    // context_overflow, not rate_limited, while a 401 stays provider_auth whatever its text says.
    if (status == 401 || status == 403)
        code = "provider_auth";
    else if (has("context") && (has("length") || has("too long") || has("maximum") || has("exceed")))
        code = "context_overflow";
    else if (status == 429)
        code = "rate_limited";
    else
        code = "provider";
    return ApiError { code, "The provider answered " + std::to_string(status) + ": " + text };
}

} // namespace vindo::engine
