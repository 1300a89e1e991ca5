#include "memory/knowledge_lines.hpp"

#include "util/util.hpp"

namespace vindo::memory {

namespace {

constexpr const char* kRefused = "Knowledge access refused or revoked";

json error_reply(const json& id, int code, const char* message)
{
    return json { { "error", json { { "code", code }, { "message", message } } }, { "id", id }, { "jsonrpc", "2.0" } };
}

json result_reply(const json& id, json result)
{
    return json { { "id", id }, { "jsonrpc", "2.0" }, { "result", std::move(result) } };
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
    if (!value->is_object() || !value->contains("id"))
        return std::nullopt; // a notification: nothing to answer
    const json id = (*value)["id"];
    const json* version = find_field(*value, "jsonrpc");
    json reply;
    if (!version || *version != "2.0" || !(id.is_string() || id.is_number_integer())) {
        reply = error_reply(id, -32600, "Invalid JSON-RPC request");
    } else {
        const json* method_value = find_field(*value, "method");
        std::string method = method_value && method_value->is_string() ? method_value->get<std::string>() : "";
        const json* params = find_field(*value, "params");
        if (method == "initialize") {
            const json* asked = params && params->is_object() ? find_field(*params, "protocolVersion") : nullptr;
            std::string version_text = asked && *asked == "2025-11-25" ? "2025-11-25" : "2025-06-18";
            reply = result_reply(id,
                json { { "capabilities", json { { "tools", json::object() } } }, { "protocolVersion", version_text },
                    { "serverInfo", json { { "name", "vindo-knowledge" }, { "version", "0.1.0" } } } });
        } else if (method == "ping") {
            reply = result_reply(id, json::object());
        } else if (method == "tools/list") {
            reply = result_reply(id, json { { "tools", methods.tools() } });
        } else if (method == "tools/call") {
            reply = result_reply(id, knowledge_tool_result(methods.call(params)));
        } else {
            reply = error_reply(id, -32601, "Unknown method");
        }
    }
    return dump_json(reply) + "\n";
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
