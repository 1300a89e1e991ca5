#include "memory/knowledge_mcp.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "engine/http_client.hpp"
#include "memory/knowledge.hpp"
#include "memory/knowledge_lines.hpp"
#include "util/async.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

namespace asio = boost::asio;

constexpr auto kRequestLimit = std::chrono::seconds(20);
// A reply larger than this is not read: no note detail comes near it.
constexpr std::size_t kReplyLimit = 64 * 1024 * 1024;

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
    // An exception of the task is logged; the answer then stays not done and the call is refused.
    spawn(server.io.get_executor(), post_to_endpoint(server.client, std::move(request), answer), "knowledge request");
    while (!answer->done)
        if (server.io.run_one() == 0)
            break;
    if (!answer->done)
        return json { { "error", "Knowledge access refused or revoked" } };
    return knowledge_reply_of(answer->status, answer->body);
}

bool is_hex_grant_token(std::string_view token)
{
    if (token.size() != 64)
        return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace

Result<void> run_knowledge_mcp(const std::string& endpoint_text)
{
    TRY_ASSIGN(std::string endpoint, check_knowledge_endpoint(endpoint_text));
    const char* token = std::getenv("VINDO_KNOWLEDGE_TOKEN");
    if (!token || !is_utf8(token))
        return fail("invalid", "Missing knowledge token");
    if (!is_hex_grant_token(token))
        return fail("invalid", "Invalid knowledge token");

    asio::io_context io(1);
    net::HttpClientOptions options;
    options.connect_timeout = kRequestLimit;
    options.total_timeout = kRequestLimit;
    options.follow_redirects = false;
    options.environment_proxy = false;
    // Run inside an agent's sandbox, it sees none of the processes outside, the hub included; the
    // token it sends is the agent's own.
    options.refuse_sandboxed_servers = false;
    auto client = net::make_http_client(io.get_executor(), options);
    if (!client)
        return fail("internal", "Could not make knowledge client");
    KnowledgeMcp server { endpoint, token, io, std::move(*client) };

    KnowledgeMcpMethods methods { [] { return knowledge_tool_definitions(); },
        [&server](const json* params) { return call_endpoint(server, params); } };
    std::function<Result<void>(std::string_view)> on_line = [&](std::string_view line) -> Result<void> {
        auto reply = knowledge_mcp_reply(line, methods);
        return reply ? write_all(STDOUT_FILENO, *reply) : Result<void>();
    };
    std::string buffer;
    std::string chunk(65536, '\0');
    for (;;) {
        TRY(take_knowledge_lines(buffer, on_line));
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
