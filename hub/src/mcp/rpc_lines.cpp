/*
 * Splits the bytes an MCP server sends into lines, sorts each line into a kind of JSON-RPC message
 * and builds the replies to the server's own requests. feed_rpc_lines keeps an unfinished line in
 * the reader between chunks and hands each finished one to its callback. read_rpc_message takes
 * one such line and relies on response_id to match a response to its call and on map_jsonrpc_error
 * to turn a remote error into the hub's own. The secrets passed along are masked in the error
 * texts taken from the server.
 */
#include "mcp/rpc_lines.hpp"

#include "mcp/secret_masking.hpp"

#include <charconv>

namespace vindo::mcp {

namespace {

// Masked before it is cut: a secret that the cut would halve is masked whole rather than left as
// a piece that no longer matches. Used for the message and for a code that is no integer, which a
// server may make as long as it likes.
std::string cut_message(const std::string& m, const std::vector<std::string>& secrets)
{
    return mask_secret_values_within(m, secrets, 0, 512);
}

ApiError protocol_error(std::string message)
{
    return ApiError { "mcp_protocol", std::move(message) };
}

} // namespace

// Chunks may end anywhere: a line begun in one call is finished by a later one using the same
// reader.
Result<void> feed_rpc_lines(
    RpcLineReader& reader, std::string_view chunk, const std::function<Result<void>(std::string_view)>& on_line)
{
    while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        auto part = chunk.substr(0, nl);
        // Checked before appending, so the buffered line does not grow past kMaxFrameBytes even if
        // no newline ever arrives.
        if (reader.line.size() + part.size() > kMaxFrameBytes)
            return fail("mcp_limit", "MCP response frame too large");
        reader.line.append(part);
        if (nl == std::string_view::npos)
            break;
        chunk.remove_prefix(nl + 1);
        // The view points into the reader's buffer, which is cleared next, so the callback must
        // copy what it wants to keep. If it fails, the rest of the chunk is not read.
        TRY(on_line(reader.line));
        reader.line.clear();
    }
    return {};
}

Result<RpcMessage> read_rpc_message(std::string_view line, const std::vector<std::string>& secrets)
{
    RpcMessage message;
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // A blank line is no error; it gives a message with its default values.
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return message;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object() || !parsed->contains("jsonrpc") || (*parsed)["jsonrpc"] != "2.0")
        return fail(protocol_error("Invalid MCP JSON-RPC response"));
    const json& msg = *parsed;
    const json* method = find_field(msg, "method");
    const json* id = find_field(msg, "id");
    // A string "method" decides before anything else. With an id that is not null it is a request
    // that wants a reply, without one a notification.
    if (method && method->is_string()) {
        message.method = method->get<std::string>();
        if (id && !id->is_null()) {
            message.kind = RpcMessage::Kind::Request;
            message.id = *id;
        } else {
            message.kind = RpcMessage::Kind::Notification;
        }
        return message;
    }
    auto rid = response_id(id);
    if (!rid) {
        // An id that response_id cannot read fits no call, so the message is marked as stray and
        // the read does not fail.
        message.kind = RpcMessage::Kind::Stray;
        return message;
    }
    message.kind = RpcMessage::Kind::Response;
    message.response_to = *rid;
    if (const json* error = find_field(msg, "error"); error && !error->is_null()) {
        // The read itself succeeds and the failure lies in `outcome`, so it reaches the one call
        // it belongs to. A protocol error, in contrast, fails the whole read.
        message.outcome = Result<json>(fail(map_jsonrpc_error(*error, secrets)));
        return message;
    }
    const json* result = find_field(msg, "result");
    if (!result)
        return fail(protocol_error("MCP response lacks result or error"));
    message.outcome = Result<json>(*result);
    return message;
}

// The request's id is sent back as it came, whatever its JSON type. Methods other than "ping" get
// -32601, the JSON-RPC code for a method not found.
json answer_server_request(const RpcMessage& request)
{
    if (request.method == "ping")
        return json { { "id", request.id }, { "jsonrpc", "2.0" }, { "result", json::object() } };
    return json { { "error", { { "code", -32601 }, { "message", "Client capability not supported" } } },
        { "id", request.id }, { "jsonrpc", "2.0" } };
}

// Accepts ids sent back as strings: "42" and "+42" both give 42. Negative numbers, floats, "42x"
// and values too large for 64 bits give none.
std::optional<std::uint64_t> response_id(const json* id)
{
    if (!id)
        return std::nullopt;
    if (id->is_number_unsigned())
        return id->get<std::uint64_t>();
    if (id->is_number_integer()) {
        auto v = id->get<std::int64_t>();
        if (v < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (id->is_string()) {
        std::string_view s = id->get_ref<const std::string&>();
        if (!s.empty() && s.front() == '+')
            s.remove_prefix(1);
        if (s.empty())
            return std::nullopt;
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // from_chars stops at the first character that is no digit, so the end pointer has to be
        // checked as well as the error code.
        if (ec != std::errc() || p != s.data() + s.size())
            return std::nullopt;
        return v;
    }
    return std::nullopt;
}

ApiError map_jsonrpc_error(const json& error, const std::vector<std::string>& secrets)
{
    std::string detail;
    if (error.is_object())
        if (auto m = error.find("message"); m != error.end() && m->is_string() && !m->get<std::string>().empty())
            detail = ": " + cut_message(m->get<std::string>(), secrets);
    if (error.is_object())
        if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) {
            auto code = c->get<std::int64_t>();
            // The JSON-RPC codes for an invalid request, an unknown method, invalid parameters and
            // a parse error. They mean that the call was refused before it ran, so the message can
            // say so; with other codes the outcome stays open.
            if (code == -32600 || code == -32601 || code == -32602 || code == -32700)
                return ApiError { "mcp_rejected",
                    "MCP server rejected the call (JSON-RPC " + std::to_string(code) + detail
                        + "); it was not executed." };
        }
    // Stays "null" if the error is no object or has no code. A code of another type is shown as
    // its JSON text, masked and cut like the message.
    std::string code = "null";
    if (error.is_object())
        if (auto c = error.find("code"); c != error.end())
            code = cut_message(dump_json(*c), secrets);
    return ApiError { "mcp_remote_error",
        "MCP server returned JSON-RPC error " + code + detail
            + "; invocation outcome may be unknown. No replay attempted." };
}

} // namespace vindo::mcp
