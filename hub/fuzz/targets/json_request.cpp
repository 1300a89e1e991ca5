// The JSON readers (loose and strict) and the request reader of a WebSocket connection with the
// field readers every operation uses.
//
// What must hold, against nlohmann's own event parser as the oracle:
// - the loose reader accepts exactly the valid documents nested at most kJsonMaxDepth deep, and
//   the strict one exactly those of them without a key given twice;
// - both build the same value, and that value printed and read again is the same value;
// - a request reads as the loose reader's document, also into a document an earlier request gave
//   back; its "rid" comes back unchanged in "re" of both reply forms, and each field reader agrees
//   with the field's JSON type.

#include <cmath>

#include "api/fields.hpp"
#include "server/ws_request.hpp"
#include "support.hpp"
#include "util/json.hpp"

namespace {

using vindo::json;
using vindo::ordered_json;

std::size_t depth_of(const json& root)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> stack { { &root, 0 } };
    while (!stack.empty()) {
        auto [v, d] = stack.back();
        stack.pop_back();
        if (!v->is_structured())
            continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v)
            stack.emplace_back(&child, d + 1);
    }
    return deepest;
}

bool has_infinity(const json& root)
{
    std::vector<const json*> stack { &root };
    while (!stack.empty()) {
        const json* v = stack.back();
        stack.pop_back();
        if (v->is_number_float() && !std::isfinite(v->get<double>()))
            return true;
        if (v->is_structured())
            for (const auto& child : *v)
                stack.push_back(&child);
    }
    return false;
}

void check_fields(const json& body, std::string_view name)
{
    using namespace vindo::server;
    const json* v = body.is_object() && body.contains(name) ? &body[std::string(name)] : nullptr;
    bool text = v && v->is_string();
    bool nonempty = text && !v->get_ref<const std::string&>().empty();

    auto required = required_string_field(body, name);
    FUZZ_CHECK(required.has_value() == nonempty);
    if (required)
        FUZZ_CHECK(*required == v->get_ref<const std::string&>());
    else
        FUZZ_CHECK(required.error().code == "invalid" && required.error().message == "Missing " + std::string(name));
    FUZZ_CHECK(optional_string_field(body, name).has_value() == nonempty);
    FUZZ_CHECK(string_field_copy(body, name).has_value() == text);
    FUZZ_CHECK(flag_field(body, name) == (v && v->is_boolean() && v->get<bool>()));

    auto s = signed_field(body, name);
    if (v && v->is_number_unsigned())
        FUZZ_CHECK(s.has_value() == (v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)));
    else if (v && v->is_number_integer())
        FUZZ_CHECK(s && *s == v->get<std::int64_t>());
    else
        FUZZ_CHECK(!s);
    auto u = unsigned_field(body, name);
    if (v && v->is_number_unsigned())
        FUZZ_CHECK(u && *u == v->get<std::uint64_t>());
    else if (v && v->is_number_integer())
        FUZZ_CHECK(u.has_value() == (v->get<std::int64_t>() >= 0));
    else
        FUZZ_CHECK(!u);
}

void check_request(std::string_view text, const json* general)
{
    // Read first into whatever document the previous input gave back, then into its own.
    auto request = vindo::server::read_ws_request(text);
    FUZZ_CHECK(request.has_value() == (general != nullptr));
    if (request) {
        FUZZ_CHECK(request->body == *general);
        vindo::server::WsRequest given = *request;
        vindo::server::recycle_ws_request(std::move(given));
        auto again = vindo::server::read_ws_request(text);
        FUZZ_CHECK(again && again->body == *general && again->rid == request->rid && again->op == request->op);
        vindo::server::recycle_ws_request(std::move(*again));
    }
    if (!request) {
        FUZZ_CHECK(vindo::server::reply_not_json()
            == R"({"error":{"code":"invalid","message":"Request is not JSON"},"ok":false,"re":null})");
        return;
    }
    const json& body = request->body;
    // The rid comes back as the client wrote it: its text reads as the value the body holds.
    if (body.is_object() && body.contains("rid"))
        FUZZ_CHECK(json::parse(request->rid, nullptr, false) == body["rid"]);
    else
        FUZZ_CHECK(request->rid == "null");
    if (body.is_object() && body.contains("op") && body["op"].is_string())
        FUZZ_CHECK(request->op == body["op"].get<std::string>());
    else
        FUZZ_CHECK(request->op.empty());

    // Both reply forms give the rid back unchanged, with their keys in the wire order.
    const vindo::ApiError error { "invalid", "Missing chatId" };
    std::string failure = vindo::server::reply_error(request->rid, error);
    FUZZ_CHECK(failure.starts_with(R"({"error":{"code":"invalid","message":"Missing chatId"},"ok":false,"re":)"));
    std::string success = vindo::server::reply_success(request->rid, ordered_json(body));
    FUZZ_CHECK(success.starts_with(R"({"ok":true,"re":)"));
    if (!has_infinity(body)) {
        auto back = vindo::parse_json(failure);
        const json rid = json::parse(request->rid, nullptr, false);
        FUZZ_CHECK(back && (*back)["re"] == rid);
        auto whole = vindo::parse_json(success);
        // The reply is one level deeper than the request.
        if (depth_of(body) < vindo::kJsonMaxDepth) {
            FUZZ_CHECK(whole && (*whole)["re"] == rid && (*whole)["result"] == body);
        }
    }

    for (std::string_view name : { "chatId", "rid", "op", "id", "seq", "limit", "text", "force", "" })
        check_fields(body, name);
    if (body.is_object())
        for (const auto& [key, value] : body.items())
            check_fields(body, key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text = fuzz::as_text(data, size);
    const fuzz::JsonFacts facts = fuzz::json_facts(text);
    const bool shallow = facts.depth <= vindo::kJsonMaxDepth;

    auto loose = vindo::parse_json(text);
    auto strict = vindo::parse_json_strict(text);
    FUZZ_CHECK(loose.has_value() == (facts.valid && shallow));
    FUZZ_CHECK(strict.has_value() == (facts.valid && shallow && !facts.duplicate_key));
    if (!loose)
        FUZZ_CHECK(loose.error().code == "invalid" && loose.error().message.starts_with("Invalid JSON: "));
    if (!strict) {
        FUZZ_CHECK(strict.error().code == "invalid" && strict.error().message.starts_with("Invalid JSON: "));
        if (facts.valid && shallow)
            FUZZ_CHECK(strict.error().message.find("duplicate key") != std::string::npos);
    }
    if (strict)
        FUZZ_CHECK(*strict == *loose);
    if (loose) {
        // A duplicate key keeps only its last value, so the text may be deeper than what is kept.
        if (facts.duplicate_key)
            FUZZ_CHECK(depth_of(*loose) <= facts.depth);
        else
            FUZZ_CHECK(depth_of(*loose) == facts.depth);
        // Printing is stable and reads back as the same value (an infinity from an
        // out-of-range number prints as null, as JSON has no such value).
        std::string printed = vindo::dump_json(*loose);
        auto again = vindo::parse_json_strict(printed);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(vindo::dump_json(*again) == printed);
        if (!has_infinity(*loose))
            FUZZ_CHECK(*again == *loose);
    }
    check_request(text, loose ? &*loose : nullptr);
    return 0;
}
