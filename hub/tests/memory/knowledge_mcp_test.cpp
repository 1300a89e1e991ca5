// `vindo-hub knowledge-mcp` as a real child process: its framing, the JSON-RPC answers, start-up
// failures, and how the endpoint's answers become tool results (against a scripted endpoint).

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

namespace vindo::test {
namespace {

// Runs the hub program as a child, writes JSON-RPC messages to its stdin one per line, and
// compares reply lines, exit codes and stderr text. The framing and limit tests point it at port
// 9, since answers to ping, initialize and tools/list do not depend on the endpoint. The tool
// tests put a FakeProvider behind the URL and look at both ends: the HTTP request the child sent
// and the tool result it wrote. Tests close stdin before they wait, so that the child is not left
// waiting for more lines. The token here merely has the right form, 64 hex digits; the scripted
// endpoint does not check it.
const std::string kToken(64, 'a');
// No id can be read from text that does not parse, hence null. Replies are compared as text, so
// the key order counts: this one starts with "jsonrpc", while the other replies have their keys in
// alphabetical order.
const std::string kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid JSON"}})";

// Builds the one form the address check accepts: the numeric address, an explicit port, and the
// path without a slash at its end.
std::string endpoint(int port)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/knowledge";
}

std::unique_ptr<Child> start(
    const std::string& url, const std::vector<std::string>& env = { "VINDO_KNOWLEDGE_TOKEN=" + kToken })
{
    // The last list names variables that must not come in from the machine running the tests: a
    // proxy set there could divert the calls meant for 127.0.0.1. Both spellings are listed
    // because programs differ in which one they read.
    return std::make_unique<Child>(hub_exe(), std::vector<std::string> { "knowledge-mcp", "--endpoint", url }, env,
        std::vector<std::string> { "VINDO_KNOWLEDGE_TOKEN", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" });
}

TEST(KnowledgeMcp, Framing)
{
    // One child takes all the lines in turn, so replies are matched by order alone.
    auto mcp = start(endpoint(9));
    // Whether an id is present decides if a message is answered: "notifications/initialized" is
    // silent without one, but with id 3 it is a request for an unknown method. A refused request
    // still gets its id back, even an unusable one such as 1.5 or true. For initialize, 2025-11-25
    // is returned as asked, while 2024-11-05 or no version at all gets 2025-06-18.
    struct Case {
        std::string line;
        std::string reply; // empty: no reply
    } cases[] = {
        { "", kParseError },
        { "   ", kParseError },
        { "{\"jsonrpc\":\"2.0\",\"id\":1", kParseError },
        { R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "" },
        // A batch, or any value that is not one request, gets one refusal it can be matched to.
        { R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])",
            R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})" },
        { R"([])", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})" },
        { R"(7)", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})",
            R"({"error":{"code":-32601,"message":"Unknown method"},"id":3,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":4})",
            R"({"error":{"code":-32601,"message":"Unknown method"},"id":4,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
            R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
            R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":1.5,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
            R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":true,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":2,"id":5,"method":"ping"})",
            R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":5,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"1.0","id":5,"method":"ping"})",
            R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":5,"jsonrpc":"2.0"})" },
        { R"({"id":5,"method":"ping"})",
            R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":5,"jsonrpc":"2.0"})" },
        { R"( {"jsonrpc":"2.0","id":"a\"b","method":"ping"} )", R"({"id":"a\"b","jsonrpc":"2.0","result":{}})" },
        { R"({"jsonrpc":"2.0","id":-4,"method":"ping"})", R"({"id":-4,"jsonrpc":"2.0","result":{}})" },
        // Ids go back exactly as they came, past 64 bits and in their escapes too.
        { R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
            R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})" },
        { R"({"jsonrpc":"2.0","id":-92233720368547758080,"method":"ping"})",
            R"({"id":-92233720368547758080,"jsonrpc":"2.0","result":{}})" },
        { R"({"jsonrpc":"2.0", "id" : "\u0041b" ,"method":"ping"})",
            R"({"id":"\u0041b","jsonrpc":"2.0","result":{}})" },
        { R"({"jsonrpc":"2.0","\u0069d":11,"id":12,"method":"ping"})", R"({"id":12,"jsonrpc":"2.0","result":{}})" },
        { R"({"params":{"id":1},"jsonrpc":"2.0","id":13,"method":"ping"})",
            R"({"id":13,"jsonrpc":"2.0","result":{}})" },
        { R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})",
            R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":1e3,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":[1, 2],"method":"ping"})",
            R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":[1,2],"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":6,"method":"initialize"})",
            R"({"id":6,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
            R"("serverInfo":{"name":"vindo-knowledge","version":"0.1.0"}}})" },
        { R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
            R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25",)"
            R"("serverInfo":{"name":"vindo-knowledge","version":"0.1.0"}}})" },
        { R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
            R"({"id":8,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
            R"("serverInfo":{"name":"vindo-knowledge","version":"0.1.0"}}})" },
    };
    for (const auto& c : cases) {
        mcp->write_stdin(c.line + "\n");
        // There is no wait for silence here. A reply sent by mistake would be read as the next
        // line's answer and fail there.
        if (c.reply.empty())
            continue;
        auto line = mcp->read_line();
        // Stops at once, because after a missing reply the later ones could no longer be matched
        // to their lines.
        ASSERT_TRUE(line) << c.line;
        // Compared as text on purpose: parsing both sides could round a long id the same way and
        // hide a changed digit.
        EXPECT_EQ(*line, c.reply) << c.line;
    }
    // Every notification above went unanswered: the next reply is this request's.
    mcp->write_stdin(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})"
                     "\n");
    auto listed = parse_json(mcp->read_line().value_or(""));
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& tool : (*listed)["result"]["tools"]) {
        names.push_back(tool["name"].get<std::string>());
        EXPECT_TRUE(tool["description"].is_string());
        EXPECT_EQ(tool["inputSchema"]["type"], "object");
    }
    // The order of the list is checked too. These five are the operations the hub allows to a
    // knowledge token.
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "memory_search", "memory_confirm", "memory_comment", "memory_read", "memory_save" }));
    mcp->close_stdin();
    // Input that ends right after a complete line is a normal end, even though many of the lines
    // were refused.
    EXPECT_EQ(mcp->wait().code, 0);
}

// Each block starts its own child, since a line that is too long or unfinished ends the process
// with code 2.
TEST(KnowledgeMcp, LineLimitsAndEndOfInput)
{
    {
        // 262,144 bytes with the line feed: answered.
        auto mcp = start(endpoint(9));
        std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        // The request is 40 bytes, so 262,103 spaces bring it to 262,143, and the line feed makes
        // 262,144, which is 256 times 1024. Spaces after a JSON value are allowed, so it is still
        // a valid ping.
        mcp->write_stdin(ping + std::string(262'143 - ping.size(), ' ') + "\n");
        EXPECT_EQ(mcp->read_line().value_or(""), R"({"id":1,"jsonrpc":"2.0","result":{}})");
        mcp->close_stdin();
        EXPECT_EQ(mcp->wait().code, 0);
    }
    {
        auto mcp = start(endpoint(9));
        // One byte over the limit once the line feed is counted. A shorter line of spaces would
        // get the parse error reply; here nothing may appear on stdout.
        mcp->write_stdin(std::string(262'144, ' ') + "\n");
        mcp->close_stdin();
        EXPECT_EQ(mcp->wait().code, 2);
        EXPECT_EQ(mcp->read_stderr(), "MCP message exceeds 256 KB\n");
        // The short timeout keeps an expected silence from holding up the test.
        EXPECT_FALSE(mcp->read_line(std::chrono::milliseconds(200)));
    }
    {
        // The unfinished last line is not handled.
        auto mcp = start(endpoint(9));
        // The second request is complete JSON and lacks only its line feed. Messages are split by
        // line feeds and not by where the JSON ends, so it goes unanswered, while the first is
        // still served.
        mcp->write_stdin(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                         "\n"
                         R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
        mcp->close_stdin();
        EXPECT_EQ(mcp->read_line().value_or(""), R"({"id":1,"jsonrpc":"2.0","result":{}})");
        EXPECT_FALSE(mcp->read_line(std::chrono::milliseconds(200)));
        EXPECT_EQ(mcp->wait().code, 2);
        EXPECT_EQ(mcp->read_stderr(), "Incomplete MCP message\n");
    }
}

TEST(KnowledgeMcp, StartUpFailures)
{
    // The last two cases have no token and still get the usage text, so the arguments are checked
    // before the token. A token that is not valid UTF-8 counts as missing, while one of 65
    // characters is present but invalid.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string error;
    } cases[] = {
        { { "knowledge-mcp", "--endpoint", endpoint(9) }, {}, "Missing knowledge token\n" },
        { { "knowledge-mcp", "--endpoint", endpoint(9) }, { "VINDO_KNOWLEDGE_TOKEN=\xff" },
            "Missing knowledge token\n" },
        { { "knowledge-mcp", "--endpoint", endpoint(9) }, { "VINDO_KNOWLEDGE_TOKEN=" + kToken + "a" },
            "Invalid knowledge token\n" },
        { { "knowledge-mcp", "--endpoint", "http://localhost:9/knowledge" }, { "VINDO_KNOWLEDGE_TOKEN=" + kToken },
            "Knowledge uses a 127.0.0.1 service endpoint\n" },
        { { "knowledge-mcp", "--endpoint", "nothing" }, { "VINDO_KNOWLEDGE_TOKEN=" + kToken },
            "Invalid knowledge endpoint\n" },
        { { "knowledge-mcp", endpoint(9) }, {},
            "usage: vindo-hub knowledge-mcp --endpoint http://127.0.0.1:PORT/knowledge\n" },
        { { "knowledge-mcp", "--endpoint", endpoint(9), "x" }, {},
            "usage: vindo-hub knowledge-mcp --endpoint http://127.0.0.1:PORT/knowledge\n" },
    };
    for (const auto& c : cases) {
        // Built directly rather than through start(), because the argument list itself is under
        // test here.
        Child mcp(hub_exe(), c.args, c.env, { "VINDO_KNOWLEDGE_TOKEN" });
        mcp.close_stdin();
        EXPECT_EQ(mcp.wait().code, 2) << c.error;
        EXPECT_EQ(mcp.read_stderr(), c.error);
    }
}

// The params are pasted in as raw JSON text, so the caller must pass valid JSON. The line feed is
// already included and must not be added again.
std::string call_line(int id, const std::string& params)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" + params + "}\n";
}

// The tool result of one reply line.
json tool_result(Child& mcp)
{
    // Uses EXPECT because the ASSERT macros return without a value and do not compile in a
    // function that returns one. A missing line is replaced by "null", which parses and yields a
    // null result, so the failure is recorded without an exception.
    auto line = mcp.read_line();
    EXPECT_TRUE(line);
    auto parsed = parse_json(line.value_or("null"));
    EXPECT_TRUE(parsed);
    return parsed ? (*parsed)["result"] : json();
}

TEST(KnowledgeMcp, ToolCallsBecomeToolResults)
{
    FakeProvider endpoint_server("");
    auto mcp = start(endpoint(endpoint_server.port()));
    // Sets what the endpoint serves from now on. It must run before the request line is written,
    // since the child may call as soon as it reads that line.
    auto answer = [&](int status, std::string body, std::string type = "application/json") {
        FakeAnswer a;
        a.status = status;
        a.content_type = std::move(type);
        a.chunks = { FakeChunk { std::move(body) } };
        endpoint_server.serve("/knowledge", a);
    };
    // With status 200 the body becomes the text, and a top-level "error" key marks it as a
    // failure. A 400 passes its JSON on, so the agent can correct its arguments. The 401 and 413
    // bodies are dropped, and both give the same general message.
    struct Case {
        int status;
        std::string body;
        std::string type;
        std::string text;
        bool is_error;
    } cases[] = {
        { 200, R"({"notes":[]})", "application/json", R"({"notes":[]})", false },
        { 200, R"([1,"x"])", "application/json", R"([1,"x"])", false },
        { 200, R"("just text")", "application/json", R"("just text")", false },
        { 200, R"({"error":"x"})", "application/json", R"({"error":"x"})", true },
        { 200, "not json", "application/json", R"({"error":"Invalid knowledge reply"})", true },
        // The endpoint's own refusal of a call reaches the agent as it was given.
        { 400, R"({"error":{"code":"invalid","message":"limit must be 1 to 20"}})", "application/json",
            R"({"error":{"code":"invalid","message":"limit must be 1 to 20"}})", true },
        { 401, "Invalid or revoked knowledge token", "text/plain; charset=utf-8",
            R"({"error":"Knowledge access refused or revoked"})", true },
        { 413, "Knowledge request is too large or too slow", "text/plain; charset=utf-8",
            R"({"error":"Knowledge access refused or revoked"})", true },
    };
    int id = 0;
    for (const auto& c : cases) {
        answer(c.status, c.body, c.type);
        mcp->write_stdin(call_line(++id, R"({"name":"memory_search","arguments":{"query":"q"}})"));
        json result = tool_result(*mcp);
        EXPECT_EQ(result["content"][0]["type"], "text") << c.body;
        // The text is a string that holds JSON, not a nested object, so it is compared with a
        // string.
        EXPECT_EQ(result["content"][0]["text"], c.text) << c.body;
        EXPECT_EQ(result["isError"], c.is_error) << c.body;
    }
    // The params go out as the body, unchanged; a call without arguments is a call with none, and
    // a call without params sends null.
    mcp->write_stdin(call_line(++id, R"({"name":"memory_read"})"));
    // Read only to wait until the call is over; the result does not matter, as the request is what
    // gets checked below.
    tool_result(*mcp);
    mcp->write_stdin(R"({"jsonrpc":"2.0","id":50,"method":"tools/call"})"
                     "\n");
    tool_result(*mcp);
    auto requests = endpoint_server.requests();
    // Eight cases and the two calls after them make ten requests, so a refused call is not tried
    // again.
    ASSERT_EQ(requests.size(), std::size(cases) + 2);
    // The empty arguments object is added by the child. The hub needs it, because it refuses a
    // call whose arguments are not an object.
    EXPECT_EQ(requests[requests.size() - 2].body, R"({"arguments":{},"name":"memory_read"})");
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/knowledge");
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + kToken);
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    // The line had the name first; the body has the same content with its keys in alphabetical
    // order.
    EXPECT_EQ(requests[0].body, R"({"arguments":{"query":"q"},"name":"memory_search"})");
    EXPECT_EQ(requests.back().body, "null");
    mcp->close_stdin();
    // Calls that failed do not change the exit code.
    EXPECT_EQ(mcp->wait().code, 0);
}

TEST(KnowledgeMcp, HubNotListening)
{
    // A port that nothing listens on: bound, then released.
    int port;
    {
        FakeProvider gone("");
        port = gone.port();
    }
    auto mcp = start(endpoint(port));
    mcp->write_stdin(call_line(1, R"({"name":"memory_search","arguments":{"query":"q"}})"));
    json result = tool_result(*mcp);
    // A failed connection reads the same as a 401, so the agent cannot tell a stopped hub from a
    // revoked token.
    EXPECT_EQ(result["content"][0]["text"], R"({"error":"Knowledge access refused or revoked"})");
    EXPECT_EQ(result["isError"], true);
    mcp->close_stdin();
    // The child outlives the failed connection and ends normally once its input closes.
    EXPECT_EQ(mcp->wait().code, 0);
}

} // namespace
} // namespace vindo::test
