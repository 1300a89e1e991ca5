#include "memory/knowledge_lines.hpp"

#include "util/util.hpp"

namespace vindo::memory {

namespace {

constexpr const char* kRefused = "Knowledge access refused or revoked";

// A reply line in sorted key order ("error", "id", "jsonrpc", "result") with the id written as
// `raw_id`, the request's own text of it.
std::string reply_line(const char* outcome_key, const json& outcome, std::string_view raw_id)
{
    const bool error = std::string_view(outcome_key) == "error";
    std::string line = "{";
    if (error)
        line += "\"error\":" + dump_json(outcome) + ",";
    line += "\"id\":";
    line += raw_id;
    line += ",\"jsonrpc\":\"2.0\"";
    if (!error)
        line += ",\"result\":" + dump_json(outcome);
    line += "}\n";
    return line;
}

std::string error_line(std::string_view raw_id, int code, const char* message)
{
    return reply_line("error", json { { "code", code }, { "message", message } }, raw_id);
}

// An id the server accepts: a string, or a number written without fraction or exponent, however
// large (a number past 64 bits is still an integer, and is sent back as written).
bool acceptable_id(const json& id, std::string_view raw)
{
    if (id.is_string())
        return true;
    if (!id.is_number() || raw.empty())
        return false;
    return raw.find_first_of(".eE") == std::string_view::npos;
}

} // namespace

Result<void> take_knowledge_lines(std::string& buffer, const std::function<Result<void>(std::string_view)>& on_line)
{
    std::size_t start = 0;
    Result<void> outcome;
    for (;;) {
        std::size_t lf = buffer.find('\n', start);
        if (lf == std::string::npos)
            break;
        if (lf - start + 1 > kKnowledgeMcpLineLimit) {
            outcome = fail("invalid", "MCP message exceeds 256 KB");
            break;
        }
        std::size_t next = lf + 1;
        outcome = on_line(std::string_view(buffer).substr(start, lf - start));
        start = next;
        if (!outcome)
            break;
    }
    buffer.erase(0, start);
    if (!outcome)
        return outcome;
    // Even a line feed as the next byte would make this line too long.
    if (buffer.size() >= kKnowledgeMcpLineLimit)
        return fail("invalid", "MCP message exceeds 256 KB");
    return {};
}

std::optional<std::string> knowledge_mcp_reply(std::string_view line, const KnowledgeMcpMethods& methods)
{
    auto value = parse_json(line);
    if (!value)
        return std::string(kKnowledgeParseErrorLine);
    // A batch, or any other value that is not one request object, can never be answered by the
    // request's own id; a client would otherwise wait for it forever.
    if (!value->is_object())
        return error_line("null", -32600, "Invalid JSON-RPC request");
    if (!value->contains("id"))
        return std::nullopt; // a notification: nothing to answer
    const json& id = (*value)["id"];
    // The id goes back exactly as it came; text that is not one plain value is written compactly.
    std::string_view raw = raw_member_text(line, "id");
    std::string compact;
    if (raw.empty() || id.is_array() || id.is_object()) {
        compact = dump_json(id);
        raw = compact;
    }
    const json* version = find_field(*value, "jsonrpc");
    if (!version || *version != "2.0" || !acceptable_id(id, raw))
        return error_line(raw, -32600, "Invalid JSON-RPC request");
    const json* method_value = find_field(*value, "method");
    std::string method = method_value && method_value->is_string() ? method_value->get<std::string>() : "";
    const json* params = find_field(*value, "params");
    if (method == "initialize") {
        const json* asked = params && params->is_object() ? find_field(*params, "protocolVersion") : nullptr;
        std::string version_text = asked && *asked == "2025-11-25" ? "2025-11-25" : "2025-06-18";
        return reply_line("result",
            json { { "capabilities", json { { "tools", json::object() } } }, { "protocolVersion", version_text },
                { "serverInfo", json { { "name", "vindo-knowledge" }, { "version", "0.1.0" } } } },
            raw);
    }
    if (method == "ping")
        return reply_line("result", json::object(), raw);
    if (method == "tools/list")
        return reply_line("result", json { { "tools", methods.tools() } }, raw);
    if (method == "tools/call") {
        // "arguments" is optional in a call: a tool called without any is called with none.
        if (params && params->is_object() && !params->contains("arguments")) {
            json with_arguments = *params;
            with_arguments["arguments"] = json::object();
            return reply_line("result", knowledge_tool_result(methods.call(&with_arguments)), raw);
        }
        return reply_line("result", knowledge_tool_result(methods.call(params)), raw);
    }
    return error_line(raw, -32601, "Unknown method");
}

json knowledge_reply_of(std::optional<int> status, const std::optional<std::string>& body)
{
    auto parsed = body ? parse_json(lossy_utf8(*body)) : Result<json>(fail("invalid", "no body"));
    if (!status)
        return json { { "error", kRefused } };
    if (*status < 200 || *status > 299) {
        // The endpoint's own refusal of a call says what was wrong; pass it on. Refusals of the
        // token or the request itself come as plain text and stay one message.
        if (parsed && parsed->is_object() && parsed->contains("error"))
            return std::move(*parsed);
        return json { { "error", kRefused } };
    }
    if (!body)
        return json { { "error", "Knowledge reply failed" } };
    if (!parsed)
        return json { { "error", "Invalid knowledge reply" } };
    return std::move(*parsed);
}

json knowledge_tool_result(const json& reply)
{
    bool is_error = reply.is_object() && reply.contains("error");
    return json { { "content", json::array({ json { { "text", dump_json(reply) }, { "type", "text" } } }) },
        { "isError", is_error } };
}

} // namespace vindo::memory
