#include "server/ws_request.hpp"

#include <algorithm>
#include <charconv>

#include "util/util.hpp"

namespace vindo::server {

namespace {

// A string's characters up to its closing quote, when it holds no escape, no control character and
// no byte that is not UTF-8 (the general parser refuses those, so the text is left to it).
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& i)
{
    if (i >= text.size() || text[i] != '"')
        return std::nullopt;
    const std::size_t start = ++i;
    bool ascii = true;
    for (; i < text.size(); ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        if (ch == '"') {
            const std::string_view string = text.substr(start, i++ - start);
            if (!ascii && !is_utf8(string))
                return std::nullopt;
            return string;
        }
        if (ch == '\\' || ch < 0x20)
            return std::nullopt;
        ascii = ascii && ch < 0x80;
    }
    return std::nullopt;
}

bool take(std::string_view text, std::size_t& i, std::string_view word)
{
    if (text.substr(i, word.size()) != word)
        return false;
    i += word.size();
    return true;
}

// Requests are nearly always a flat object of short plain values written without spaces. That shape
// is read here without the general parser; anything else (nesting, spaces, escapes, fractions,
// integers of 19 digits or more, and every malformed text) is left to it, so both give the same
// document. A repeated key keeps its last value, as the general parser does.
std::optional<json> read_flat_object(std::string_view text)
{
    if (text.size() < 2 || text.front() != '{')
        return std::nullopt;
    json object = json::object();
    std::size_t i = 1;
    if (text[i] == '}')
        return i + 1 == text.size() ? std::optional<json>(std::move(object)) : std::nullopt;
    for (;;) {
        auto key = plain_string(text, i);
        if (!key || !take(text, i, ":") || i >= text.size())
            return std::nullopt;
        json value;
        const char first = text[i];
        if (first == '"') {
            auto string = plain_string(text, i);
            if (!string)
                return std::nullopt;
            value = std::string(*string);
        } else if (first == '-' || (first >= '0' && first <= '9')) {
            const bool negative = first == '-';
            const std::size_t digits = negative ? i + 1 : i;
            std::size_t end = digits;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                ++end;
            const std::size_t count = end - digits;
            if (count == 0 || count > 18 || (text[digits] == '0' && count > 1))
                return std::nullopt;
            std::uint64_t magnitude = 0;
            std::from_chars(text.data() + digits, text.data() + end, magnitude);
            if (negative)
                value = -static_cast<std::int64_t>(magnitude);
            else
                value = magnitude;
            i = end;
        } else if (take(text, i, "true")) {
            value = true;
        } else if (take(text, i, "false")) {
            value = false;
        } else if (take(text, i, "null")) {
            value = nullptr;
        } else {
            return std::nullopt;
        }
        object[std::string(*key)] = std::move(value);
        if (take(text, i, ","))
            continue;
        if (take(text, i, "}") && i == text.size())
            return object;
        return std::nullopt;
    }
}

} // namespace

std::optional<WsRequest> read_ws_request(std::string_view text)
{
    auto parsed = read_flat_object(text);
    if (!parsed) {
        auto general = parse_json(text);
        if (!general)
            return std::nullopt;
        parsed = std::move(*general);
    }
    WsRequest request;
    if (parsed->is_object()) {
        if (auto it = parsed->find("rid"); it != parsed->end())
            request.rid = *it;
        if (auto it = parsed->find("op"); it != parsed->end() && it->is_string())
            request.op = it->get<std::string>();
    }
    request.body = std::move(*parsed);
    return request;
}

ordered_json reply_error(const json& rid, const ApiError& e)
{
    ordered_json error;
    error["code"] = e.code;
    error["message"] = e.message;
    ordered_json reply;
    reply["error"] = std::move(error);
    reply["ok"] = false;
    reply["re"] = ordered_json(rid);
    return reply;
}

ordered_json reply_success(const json& rid, ordered_json result)
{
    ordered_json reply;
    reply["ok"] = true;
    reply["re"] = ordered_json(rid);
    reply["result"] = std::move(result);
    return reply;
}

std::string reply_success_text(const json& rid, std::string result)
{
    constexpr std::string_view head = R"({"ok":true,"re":)";
    constexpr std::string_view middle = R"(,"result":)";
    // Clients number their requests: an integer id is written without the general serializer.
    char digits[24];
    std::string_view id;
    std::string written;
    if (rid.is_number_integer()) {
        auto end = rid.is_number_unsigned() ? std::to_chars(digits, digits + sizeof digits, rid.get<std::uint64_t>())
                                            : std::to_chars(digits, digits + sizeof digits, rid.get<std::int64_t>());
        id = std::string_view(digits, static_cast<std::size_t>(end.ptr - digits));
    } else {
        written = dump_json(rid);
        id = written;
    }
    const std::size_t front = head.size() + id.size() + middle.size();
    // A large result gets its short head in front of it in place; a small one is copied behind it.
    if (result.size() >= 4096) {
        result.reserve(front + result.size() + 1);
        result.insert(0, front, ' ');
        std::copy(head.begin(), head.end(), result.begin());
        std::copy(id.begin(), id.end(), result.begin() + static_cast<std::ptrdiff_t>(head.size()));
        std::copy(middle.begin(), middle.end(), result.begin() + static_cast<std::ptrdiff_t>(head.size() + id.size()));
        result.push_back('}');
        return result;
    }
    std::string reply;
    reply.reserve(front + result.size() + 1);
    reply.append(head).append(id).append(middle).append(result).push_back('}');
    return reply;
}

ordered_json reply_not_json()
{
    return reply_error(nullptr, ApiError { "invalid", "Request is not JSON" });
}

} // namespace vindo::server
