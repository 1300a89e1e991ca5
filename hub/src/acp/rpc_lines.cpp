/*
 * Cuts a byte stream into lines and parses each as JSON. A caller passes the same chunk again
 * until it gets no value; the reader's buffer carries an unfinished line over to the next chunk,
 * and the finish call parses what is left at the end. Matching a parsed message to a request keeps
 * no state.
 */
#include "acp/rpc_lines.hpp"

namespace vindo::acp {

namespace {

Result<std::optional<json>> read_line(std::string& line)
{
    auto parsed = parse_json(line);
    line.clear();
    if (!parsed)
        return fail("acp_protocol", "The ACP agent sent invalid JSON");
    return std::optional<json>(std::move(*parsed));
}

} // namespace

Result<std::optional<json>> next_agent_message(AgentLineReader& reader, std::string_view& chunk)
{
    if (chunk.empty())
        return std::optional<json>();
    auto nl = chunk.find('\n');
    auto part = chunk.substr(0, nl);
    // Checked before the append, so the buffer cannot outgrow the limit. With 4194304, a line of
    // 4194303 bytes plus its feed passes; one byte more fails once its feed arrives.
    std::size_t with_feed = reader.line.size() + part.size() + (nl == std::string_view::npos ? 0 : 1);
    if (with_feed > reader.limit)
        return fail("acp_protocol", "The ACP agent sent a message larger than 4 MiB");
    reader.line.append(part);
    if (nl == std::string_view::npos) {
        chunk = {};
        return std::optional<json>();
    }
    chunk.remove_prefix(nl + 1);
    return read_line(reader.line);
}

Result<std::optional<json>> finish_agent_lines(AgentLineReader& reader)
{
    if (reader.line.empty())
        return std::optional<json>();
    return read_line(reader.line);
}

std::optional<Result<json>> agent_response_result(const json& message, std::uint64_t id)
{
    if (message.contains("method"))
        return std::nullopt;
    auto it = message.find("id");
    // The sign is tested before the unsigned read, since -1 would otherwise convert to a huge id.
    if (it == message.end() || !(it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))
        || it->get<std::uint64_t>() != id)
        return std::nullopt;
    // An error wins over a result when both are present.
    if (auto e = message.find("error"); e != message.end()) {
        if (e->is_object() && e->contains("code") && (*e)["code"].is_number() && (*e)["code"] == -32000)
            return Result<json>(fail("acp_auth_required", "The ACP agent requires authentication"));
        return Result<json>(fail("acp_request", "The ACP agent rejected the request"));
    }
    if (auto r = message.find("result"); r != message.end())
        return Result<json>(*r);
    return Result<json>(fail("acp_protocol", "The ACP response has no result"));
}

} // namespace vindo::acp
