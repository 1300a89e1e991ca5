#include "memory/knowledge_mcp.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/http_client.hpp"
#include "memory/knowledge.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

namespace asio = boost::asio;

constexpr auto kRequestLimit = std::chrono::seconds(20);
// A reply larger than this is not read: no note detail comes near it.
constexpr std::size_t kReplyLimit = 64 * 1024 * 1024;
constexpr const char* kRefused = "Knowledge access refused or revoked";

json error_reply(const json& id, int code, const char* message)
{
    return json { { "error", json { { "code", code }, { "message", message } } }, { "id", id }, { "jsonrpc", "2.0" } };
}

json result_reply(const json& id, json result)
{
    return json { { "id", id }, { "jsonrpc", "2.0" }, { "result", std::move(result) } };
}

// What one POST to the endpoint gave: no status when the request failed, no body when the body
// could not be read.
struct Answer {
    bool done = false;
    std::optional<int> status;
    std::optional<std::string> body;
};

awaitable<void> post_to_endpoint(net::HttpClientPtr client, net::HttpRequest request, std::shared_ptr<Answer> answer)
{
    auto sending = net::http_send(client, std::move(request), nullptr);
    auto sent = co_await std::move(sending);
    if (sent) {
        net::HttpStreamPtr stream = std::move(*sent);
        answer->status = stream->status();
        std::string body;
        for (;;) {
            auto reading = stream->next_chunk();
            auto chunk = co_await std::move(reading);
            if (!chunk || body.size() > kReplyLimit)
                break;
            if (!*chunk) {
                answer->body = std::move(body);
                break;
            }
            body += **chunk;
        }
    }
    answer->done = true;
}

struct KnowledgeMcp {
    std::string endpoint;
    std::string token;
    asio::io_context& io;
    net::HttpClientPtr client;
};

// One tools/call: the params go to the endpoint as they stand. The hub side runs on this thread
// until the answer is in: the server handles one message at a time anyway.
json call_endpoint(KnowledgeMcp& server, const json* params)
{
    net::HttpRequest request;
    request.method = "POST";
    request.url = server.endpoint;
    request.headers.push_back({ "Authorization", "Bearer " + server.token, true });
    request.headers.push_back({ "content-type", "application/json", false });
    request.body = params ? dump_json(*params) : std::string("null");
    auto answer = std::make_shared<Answer>();
    if (server.io.stopped())
        server.io.restart();
    asio::co_spawn(server.io, post_to_endpoint(server.client, std::move(request), answer), asio::detached);
    while (!answer->done)
        if (server.io.run_one() == 0)
            break;
    if (!answer->done)
        return json { { "error", kRefused } };
    return knowledge_reply_of(answer->status, answer->body);
}

std::optional<std::string> handle_line(KnowledgeMcp& server, std::string_view line)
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
                    { "serverInfo", json { { "name", kKnowledgeServerName }, { "version", "0.1.0" } } } });
        } else if (method == "ping") {
            reply = result_reply(id, json::object());
        } else if (method == "tools/list") {
            reply = result_reply(id, json { { "tools", knowledge_tool_definitions() } });
        } else if (method == "tools/call") {
            reply = result_reply(id, knowledge_tool_result(call_endpoint(server, params)));
        } else {
            reply = error_reply(id, -32601, "Unknown method");
        }
    }
    return dump_json(reply) + "\n";
}

bool is_hex_token(std::string_view token)
{
    if (token.size() != 64)
        return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace

json knowledge_reply_of(std::optional<int> status, const std::optional<std::string>& body)
{
    auto parsed = body ? parse_json(lossy_utf8(*body)) : Result<json>(fail("invalid", "no body"));
    if (!status)
        return json { { "error", kRefused } };
    if (*status < 200 || *status > 299) {
        // The endpoint's own refusal of the call says what was wrong; pass it on. Refusals of the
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

Result<void> run_knowledge_mcp(const std::string& endpoint_text)
{
    TRY_ASSIGN(std::string endpoint, check_knowledge_endpoint(endpoint_text));
    const char* token = std::getenv("VINDO_KNOWLEDGE_TOKEN");
    if (!token || !is_utf8(token))
        return fail("invalid", "Missing knowledge token");
    if (!is_hex_token(token))
        return fail("invalid", "Invalid knowledge token");

    asio::io_context io(1);
    net::HttpClientOptions options;
    options.connect_timeout = kRequestLimit;
    options.total_timeout = kRequestLimit;
    options.follow_redirects = false;
    options.environment_proxy = false;
    auto client = net::make_http_client(io.get_executor(), options);
    if (!client)
        return fail("internal", "Could not make knowledge client");
    KnowledgeMcp server { endpoint, token, io, std::move(*client) };

    std::string buffer;
    std::string chunk(65536, '\0');
    for (;;) {
        std::size_t start = 0;
        for (;;) {
            std::size_t lf = buffer.find('\n', start);
            if (lf == std::string::npos)
                break;
            if (lf - start + 1 > kKnowledgeMcpLineLimit)
                return fail("invalid", "MCP message exceeds 256 KB");
            auto reply = handle_line(server, std::string_view(buffer).substr(start, lf - start));
            start = lf + 1;
            if (reply)
                if (auto written = write_all(STDOUT_FILENO, *reply); !written)
                    return fail(std::move(written).error());
        }
        buffer.erase(0, start);
        // Even a line feed as the next byte would make this line too long.
        if (buffer.size() >= kKnowledgeMcpLineLimit)
            return fail("invalid", "MCP message exceeds 256 KB");
        ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("io", std::strerror(errno));
        }
        if (n == 0) {
            if (buffer.empty())
                return {};
            return fail("invalid", "Incomplete MCP message");
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

} // namespace vindo::memory
