#include "server/ws_request.hpp"

#include <charconv>

namespace vindo::server {

std::optional<WsRequest> read_ws_request(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed)
        return std::nullopt;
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
    // The result is the large part: the short head goes in front of it in place.
    std::string head = R"({"ok":true,"re":)";
    // Clients number their requests: an integer id is written without the general serializer.
    if (rid.is_number_integer()) {
        char digits[24];
        auto end = rid.is_number_unsigned() ? std::to_chars(digits, digits + sizeof digits, rid.get<std::uint64_t>())
                                            : std::to_chars(digits, digits + sizeof digits, rid.get<std::int64_t>());
        head.append(digits, end.ptr);
    } else {
        head += dump_json(rid);
    }
    head += R"(,"result":)";
    result.reserve(head.size() + result.size() + 1);
    result.insert(0, head);
    result.push_back('}');
    return result;
}

ordered_json reply_not_json()
{
    return reply_error(nullptr, ApiError { "invalid", "Request is not JSON" });
}

} // namespace vindo::server
