// A small MCP client over Streamable HTTP for outside test suites: connects to the address given
// as the last argument, lists the tools and calls the ones the suite's scenarios check
// ("add_numbers", "test_reconnection") when the server offers them. Exits 0 when every step
// succeeded, else prints the error and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "mcp/client.hpp"
#include "util/async.hpp"

using namespace vindo;
using namespace vindo::mcp;

namespace {

awaitable<Result<void>> drive(std::string url)
{
    auto ex = co_await boost::asio::this_coro::executor;
    McpServer server;
    server.name = "conformance";
    server.transport = "http";
    server.url = url;
    McpEnvironment env;
    env.http_client = [ex]() { return make_mcp_http_client(ex); };
    auto c = co_await connect_mcp_server(server, "/", nullptr, env);
    if (!c)
        co_return fail(c.error());
    auto tools = co_await list_server_tools(*c, nullptr);
    if (!tools)
        co_return fail(tools.error());
    for (const auto& t : *tools) {
        json arguments;
        if (t["name"] == "add_numbers")
            arguments = { { "a", 5 }, { "b", 3 } };
        else if (t["name"] == "test_reconnection")
            arguments = json::object();
        else
            continue;
        json params { { "arguments", std::move(arguments) }, { "name", t["name"] } };
        auto r = co_await request_with_timeout(*c, "tools/call", std::move(params), nullptr);
        if (!r)
            co_return fail(r.error());
        std::printf("%s\n", r->dump().c_str());
    }
    co_return Result<void> {};
}

awaitable<void> run(std::string url, Result<void>* out)
{
    *out = co_await drive(std::move(url));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: test-helper-mcp_conformance_client <server-url>\n", stderr);
        return 2;
    }
    Result<void> result = fail("internal", "The client did not finish");
    {
        Runtime runtime(2, 1);
        runtime.start();
        auto done = spawn(runtime.executor(), run(argv[argc - 1], &result));
        done.wait_done_for(std::chrono::seconds(60));
        runtime.stop();
        runtime.join();
    }
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", result.error().code.c_str(), result.error().message.c_str());
        return 1;
    }
    return 0;
}
