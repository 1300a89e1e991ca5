// WebSocket connections against a real server and a real hub on a temporary home.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "api/operation_table.hpp"
#include "api/operations.hpp"
#include "server/http_server.hpp"
#include "server/sessions.hpp"
#include "server/ws_request.hpp"
#include "server_fixture.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "support/loopback.hpp"
#include "support/test_hub.hpp"
#include "util/util.hpp"
#include "ws_client.hpp"

using namespace vindo;
using namespace vindo::test;
namespace asio = boost::asio;

namespace {

class WebSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.state().intercept
            = [this](const std::string& op, const json&) -> asio::awaitable<std::optional<Result<json>>> {
            if (op == "test.slow" || op == "test.hang") {
                ++started;
                // Slow enough that a loaded machine never answers the fast request after it.
                asio::steady_timer t(co_await asio::this_coro::executor,
                    op == "test.slow" ? std::chrono::seconds(2) : std::chrono::hours(1));
                co_await t.async_wait(asio::use_awaitable);
                co_return Result<json>(json("slow"));
            }
            if (op == "test.fast")
                co_return Result<json>(json("fast"));
            if (op == "test.throw")
                throw std::runtime_error("the handler broke");
            co_return std::nullopt;
        };
        token = server.sign_in();
    }

    TestHub test_hub;
    std::shared_ptr<Hub> hub = test_hub.shared();
    TestServer server { hub };
    std::string token;
    std::atomic<int> started { 0 };
};

TEST_F(WebSocket, HandshakeAnswersWithTheAcceptKey)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok()) << ws.handshake();
    auto r = parse_response(ws.handshake());
    EXPECT_EQ(r.status, 101u);
    EXPECT_EQ(r.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(r.header("upgrade"), "websocket");
    EXPECT_EQ(r.header("connection"), "Upgrade");

    auto base = "GET /ws HTTP/1.1\r\nHost: " + server.host() + "\r\nOrigin: " + server.origin()
        + "\r\nCookie: vindo_hub_session=" + token + "\r\nConnection: close\r\n";
    struct Case {
        std::string headers;
        unsigned status;
        std::string body;
    } cases[] = {
        { "Upgrade: WebSocket\r\nSec-WebSocket-Version: 12\r\nSec-WebSocket-Key: k\r\n", 400,
            "Not a WebSocket request" },
        { "Upgrade: h2c\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n", 400, "Not a WebSocket request" },
        { "Upgrade: h2c\r\nSec-WebSocket-Version: 13\r\n", 400, "Missing WebSocket key" },
    };
    for (const auto& c : cases) {
        auto resp = raw_request(server.port(), base + c.headers + "\r\n");
        EXPECT_EQ(resp.status, c.status) << c.headers;
        EXPECT_EQ(resp.body, c.body) << c.headers;
    }
}

TEST_F(WebSocket, ProtocolErrorsCloseWithNormalClosure)
{
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        { "oversized header", std::string("\x81\xff\x00\x00\x00\x00\x03\x00\x00\x01", 10) },
        { "invalid utf-8", WsClient::frame(0x81, "\xc3\x28") },
        { "unmasked", WsClient::frame(0x81, "hi", false) },
        { "fragmented ping", WsClient::frame(0x09, "p") },
        { "reserved opcode", WsClient::frame(0x83, "x") },
        { "client close", WsClient::frame(0x88, std::string("\x03\xe9", 2)) },
    };
    for (const auto& c : cases) {
        WsClient ws(server.port(), token);
        ASSERT_TRUE(ws.ok());
        ws.send_raw(c.bytes);
        auto f = ws.next();
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->opcode(), 8) << c.name;
        EXPECT_EQ(f->close_code(), 1000) << c.name;
        EXPECT_EQ(f->payload.size(), 2u);
        EXPECT_TRUE(ws.closed_within(5000)) << c.name;
    }
}

TEST_F(WebSocket, RepliesCarryTheRequestId)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        { "not json", R"({"error":{"code":"invalid","message":"Request is not JSON"},"ok":false,"re":null})" },
        { R"({"rid":7,"op":"nope"})",
            R"({"error":{"code":"unknown_op","message":"Unknown operation nope"},"ok":false,"re":7})" },
        { R"({"rid":{"a":[1]},"op":"test.fast"})", R"({"ok":true,"re":{"a":[1]},"result":"fast"})" },
        { R"({"op":"test.fast"})", R"({"ok":true,"re":null,"result":"fast"})" },
        // A handler that throws is answered, and the connection goes on serving the next request.
        { R"({"rid":8,"op":"test.throw"})",
            R"({"error":{"code":"internal","message":"The operation failed unexpectedly"},"ok":false,"re":8})" },
        // The chat list is answered with text written beside the reply's own head; the rid comes
        // back as it was written.
        { R"({"rid":{"b":"x","a":[1]},"op":"chats.list"})", R"({"ok":true,"re":{"b":"x","a":[1]},"result":[]})" },
        { R"([1,2])", R"({"error":{"code":"unknown_op","message":"Unknown operation "},"ok":false,"re":null})" },
        { R"({"rid":1,"op":"acp.nope"})",
            R"({"error":{"code":"unknown_op","message":"Unknown ACP operation"},"ok":false,"re":1})" },
        { R"({"rid":1,"op":"memory.nope"})",
            R"({"error":{"code":"unknown_op","message":"Unknown operation memory.nope"},"ok":false,"re":1})" },
        { R"({"rid":1,"op":"tasks"})",
            R"({"error":{"code":"unknown_op","message":"Unknown operation tasks"},"ok":false,"re":1})" },
        { R"({"rid":1,"op":"terminal.attach","tabId":"a_b"})",
            R"({"error":{"code":"invalid","message":"Invalid terminal tabId"},"ok":false,"re":1})" },
        { R"({"rid":1,"op":"chat.get","chatId":""})",
            R"({"error":{"code":"invalid","message":"Missing chatId"},"ok":false,"re":1})" },
        { R"({"rid":1,"op":"subscribe","topics":["sidebar","chat:a_b"]})",
            R"({"error":{"code":"invalid","message":"Unknown topic chat:a_b"},"ok":false,"re":1})" },
    };
    for (const auto& c : cases) {
        ws.send_text(c.request);
        auto f = ws.next();
        ASSERT_TRUE(f) << c.request;
        EXPECT_EQ(f->payload, c.reply) << c.request;
    }
    // A binary message gets no reply and leaves the connection open.
    ws.send_raw(WsClient::frame(0x82, "bin"));
    ws.send_text(R"({"rid":2,"op":"hello"})");
    auto hello = ws.next();
    ASSERT_TRUE(hello);
    auto v = json::parse(hello->payload);
    EXPECT_EQ(v["re"], 2);
    EXPECT_EQ(v["result"]["service"], "vindo-hub");
    EXPECT_EQ(v["result"]["version"], "0.1.0");
    EXPECT_EQ(v["result"]["startedAt"], hub->started_at);
}

TEST_F(WebSocket, MessageOfExactlyTheLimitIsRead)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    // Two fragments adding up to 48 MiB, with a ping between them.
    std::string half(25'165'824, 'a');
    ws.send_raw(WsClient::frame(0x01, half));
    ws.send_raw(WsClient::frame(0x89, "mid"));
    ws.send_raw(WsClient::frame(0x80, half));
    auto pong = ws.next(20000);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode(), 10);
    auto reply = ws.next(20000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, R"({"error":{"code":"invalid","message":"Request is not JSON"},"ok":false,"re":null})");
}

// Copying or printing a deeply nested value recurses once per level: such a request is refused
// as it is read, wherever the nesting sits.
TEST_F(WebSocket, DeeplyNestedRequestIsNotJson)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string deep_object = [] {
        std::string s;
        for (int i = 0; i < 100'000; ++i)
            s += "{\"a\":";
        s += "1";
        s += std::string(100'000, '}');
        return s;
    }();
    for (const std::string& request : { R"({"rid":)" + deep + R"(,"op":"test.fast"})",
             R"({"rid":1,"op":"test.fast","x":)" + deep_object + "}", deep }) {
        ws.send_text(request);
        auto f = ws.next(20000);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, R"({"error":{"code":"invalid","message":"Request is not JSON"},"ok":false,"re":null})");
    }
    // Nesting within the limit is served as before.
    const std::string fine = std::string(200, '[') + std::string(200, ']');
    ws.send_text(R"({"rid":)" + fine + R"(,"op":"test.fast"})");
    auto f = ws.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, R"({"ok":true,"re":)" + fine + R"(,"result":"fast"})");
}

// A client that sends requests faster than they finish stops being read at the cap; other
// clients are served meanwhile, and closing the flooding connection ends its requests.
TEST_F(WebSocket, RequestsInFlightAreCapped)
{
    auto flood = std::make_unique<WsClient>(server.port(), token);
    ASSERT_TRUE(flood->ok());
    std::string burst;
    for (int i = 0; i < 300; ++i)
        burst += WsClient::frame(0x81, R"({"rid":)" + std::to_string(i) + R"(,"op":"test.hang"})");
    ASSERT_TRUE(flood->send_raw(burst));
    for (int i = 0; i < 2000 && started < 64; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(started, 64);

    WsClient other(server.port(), token);
    ASSERT_TRUE(other.ok());
    other.send_text(R"({"rid":1,"op":"test.fast"})");
    auto f = other.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, R"({"ok":true,"re":1,"result":"fast"})");

    flood.reset();
    WsClient later(server.port(), token);
    ASSERT_TRUE(later.ok());
    later.send_text(R"({"rid":2,"op":"test.fast"})");
    f = later.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, R"({"ok":true,"re":2,"result":"fast"})");
}

TEST_F(WebSocket, FastReplyOvertakesSlowRequest)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    ws.send_text(R"({"rid":"slow","op":"test.slow"})");
    ws.send_text(R"({"rid":"fast","op":"test.fast"})");
    auto first = ws.next();
    auto second = ws.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(json::parse(first->payload)["re"], "fast");
    EXPECT_EQ(json::parse(second->payload)["re"], "slow");
}

TEST_F(WebSocket, PingIsAnsweredWithItsPayload)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    ws.send_raw(WsClient::frame(0x89, "abc"));
    auto f = ws.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode(), 10);
    EXPECT_EQ(f->payload, "abc");
}

TEST_F(WebSocket, SignOutClosesWith1008AndDropsTheReply)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    ws.send_text(R"({"rid":1,"op":"test.hang"})");
    for (int i = 0; i < 2000 && started == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(started, 1);
    ASSERT_TRUE(server::sign_out_everywhere(server.state()));
    auto f = ws.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode(), 8) << f->payload;
    EXPECT_EQ(f->close_code(), 1008);
    EXPECT_TRUE(ws.closed_within(5000));
}

// A stop ends every task of the server while the runtime still runs: a WebSocket is closed with
// 1001 and its hanging request is cancelled, an idle keep-alive connection is closed, and nothing
// is accepted any more.
TEST_F(WebSocket, ServerStopClosesWith1001AndEndsEveryConnection)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    ws.send_text(R"({"rid":1,"op":"test.hang"})");
    for (int i = 0; i < 2000 && started == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(started, 1);
    // A keep-alive connection that has had its answer and waits for the next request.
    int idle = connect_local(server.port());
    ASSERT_GE(idle, 0);
    send_all(idle, "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
    pollfd readable { idle, POLLIN, 0 };
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    char answer[4096];
    ASSERT_GT(::recv(idle, answer, sizeof answer, 0), 0);

    ASSERT_TRUE(server::stop_server(server.state()));
    auto f = ws.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode(), 8) << f->payload;
    EXPECT_EQ(f->close_code(), 1001);
    EXPECT_TRUE(ws.closed_within(5000));
    ssize_t got = 0;
    do {
        ASSERT_EQ(::poll(&readable, 1, 5000), 1);
        got = ::recv(idle, answer, sizeof answer, 0);
    } while (got > 0);
    EXPECT_EQ(got, 0);
    ::close(idle);
    EXPECT_LT(connect_local(server.port()), 0);
}

TEST_F(WebSocket, EventsFollowTopics)
{
    WsClient chat(server.port(), token);
    WsClient side(server.port(), token);
    ASSERT_TRUE(chat.ok() && side.ok());
    chat.send_text(R"({"rid":1,"op":"subscribe","topics":["chat:abc"]})");
    side.send_text(R"({"rid":1,"op":"subscribe","topics":["sidebar"]})");
    EXPECT_EQ(chat.next()->payload, R"({"ok":true,"re":1,"result":{"topics":["chat:abc"]}})");
    EXPECT_EQ(side.next()->payload, R"({"ok":true,"re":1,"result":{"topics":["sidebar"]}})");

    publish_event(*hub->bus, { "chat:abc" }, "row.added", json { { "n", 1 } });
    publish_event(*hub->bus, { "sidebar", "chat:abc" }, "chat.updated", json { { "n", 2 } });
    EXPECT_EQ(chat.next()->payload, R"({"ev":"row.added","n":1})");
    EXPECT_EQ(chat.next()->payload, R"({"ev":"chat.updated","n":2})");
    EXPECT_EQ(side.next()->payload, R"({"ev":"chat.updated","n":2})");
    EXPECT_FALSE(side.next(200));
}

TEST_F(WebSocket, LaggingConnectionIsToldToResync)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    ws.send_text(R"({"rid":1,"op":"subscribe","topics":["sidebar"]})");
    ASSERT_TRUE(ws.next());
    // The client reads nothing meanwhile: the socket fills and the forwarder falls behind the bus.
    std::string filler(400, 'x');
    for (int i = 0; i < 60000; ++i)
        publish_event(*hub->bus, { "sidebar" }, "x.filler", json { { "i", i }, { "pad", filler } });
    EXPECT_TRUE(ws.next_text_with(R"({"ev":"resync"})", 20000));
    publish_event(*hub->bus, { "sidebar" }, "x.after", json::object());
    EXPECT_TRUE(ws.next_text_with("x.after", 20000));
}

// Without an intercepting hook, quick operations are answered where their request is read and
// written straight to the socket, while the forwarder writes events: neither may cut into the
// other's frames, and each keeps its own order, also once the socket is full and writes back up.
class WebSocketServed : public ::testing::Test {
protected:
    TestHub test_hub;
    std::shared_ptr<Hub> hub = test_hub.shared();
    TestServer server { hub };
    std::string token = server.sign_in();

    // A client that follows the "sidebar" topic.
    void follow_sidebar(WsClient& ws)
    {
        ASSERT_TRUE(ws.ok());
        ws.send_text(R"({"rid":"s","op":"subscribe","topics":["sidebar"]})");
        ASSERT_TRUE(ws.next());
    }
};

TEST_F(WebSocketServed, RepliesAndEventsKeepTheirOrderWhileWritesBackUp)
{
    WsClient ws(server.port(), token);
    ASSERT_NO_FATAL_FAILURE(follow_sidebar(ws));
    // More than the socket buffers hold, so writes wait part-way through frames.
    constexpr int kEvents = 120;
    constexpr int kRequests = 1500;
    const std::string pad(100'000, 'x');
    for (int i = 0; i < kEvents; ++i)
        publish_event(*hub->bus, { "sidebar" }, "x.order", json { { "i", i }, { "pad", pad } });
    std::string burst;
    for (int i = 0; i < kRequests; ++i)
        burst += WsClient::frame(0x81, R"({"rid":)" + std::to_string(i) + R"(,"op":"hello"})");
    ASSERT_TRUE(ws.send_raw(burst));
    // Nothing is read for a while, so the server's writes wait for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int replies = 0;
    int events = 0;
    while (replies < kRequests || events < kEvents) {
        auto f = ws.next(20000);
        ASSERT_TRUE(f) << replies << " replies, " << events << " events";
        ASSERT_EQ(f->opcode(), 1) << f->payload;
        auto v = json::parse(f->payload, nullptr, false);
        ASSERT_FALSE(v.is_discarded()) << f->payload.substr(0, 200);
        if (v.contains("re")) {
            ASSERT_EQ(v["re"], replies);
            EXPECT_EQ(v["ok"], true);
            ++replies;
        } else {
            ASSERT_EQ(v["ev"], "x.order") << f->payload.substr(0, 200);
            ASSERT_EQ(v["i"], events);
            ++events;
        }
    }
}

// Events ready together go out joined in one write, a big one ending the group: small and big
// events mixed, published while the client reads nothing (so joined writes stop part-way), all
// arrive whole and in order.
TEST_F(WebSocketServed, EventsJoinedInOneWriteArriveWholeAndInOrder)
{
    WsClient ws(server.port(), token);
    ASSERT_NO_FATAL_FAILURE(follow_sidebar(ws));
    constexpr int kEvents = 3000;
    auto pad_of = [](int i) { return std::string(i % 97 == 0 ? 40'000 : i % 7 == 0 ? 3'000 : 20, 'a' + i % 26); };
    for (int i = 0; i < kEvents; ++i)
        publish_event(*hub->bus, { "sidebar" }, "x.joined", json { { "i", i }, { "pad", pad_of(i) } });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < kEvents; ++i) {
        auto f = ws.next(20000);
        ASSERT_TRUE(f) << "event " << i;
        auto v = json::parse(f->payload, nullptr, false);
        ASSERT_FALSE(v.is_discarded()) << f->payload.substr(0, 200);
        ASSERT_EQ(v["i"], i);
        ASSERT_EQ(v["pad"], pad_of(i));
    }
}

// Lists of megabytes go out from buffers that are kept and written into again by later lists: a
// buffer still being sent (the client reads nothing for a while, so the socket is full) is
// never handed to the next list, and every reply arrives whole.
TEST_F(WebSocketServed, LargeListsStayWholeWhileTheirBuffersAreReused)
{
    ASSERT_TRUE(with_writer(test_hub.db(), [](DbConn& c) {
        return c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                      "INSERT INTO chats(id, title, created_at, updated_at, activity_at) "
                      "SELECT printf('chat-%05d', i), printf('A chat with a long enough title, number %d', i), "
                      "i, i, i FROM n");
    }));
    auto list = server::op_chats_list_text(*hub, json::object());
    ASSERT_TRUE(list);
    ASSERT_GT(list->size(), 2u << 20);
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    for (int round = 0; round < 2; ++round) {
        std::string burst;
        for (int rid = 0; rid < 3; ++rid)
            burst += WsClient::frame(0x81, R"({"rid":)" + std::to_string(rid) + R"(,"op":"chats.list"})");
        ASSERT_TRUE(ws.send_raw(burst));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The requests run side by side: their replies come in any order.
        std::set<int> answered;
        for (int i = 0; i < 3; ++i) {
            auto f = ws.next(20000);
            ASSERT_TRUE(f) << "round " << round << ", reply " << i;
            const std::string head = R"({"ok":true,"re":)";
            ASSERT_GT(f->payload.size(), head.size() + 1) << f->payload;
            const int rid = f->payload[head.size()] - '0';
            answered.insert(rid);
            EXPECT_TRUE(f->payload == server::reply_success_text(std::to_string(rid), *list))
                << "round " << round << ", reply " << rid << ": " << f->payload.substr(0, 200);
        }
        EXPECT_EQ(answered, (std::set<int> { 0, 1, 2 }));
    }
}

// Messages that arrive together are served in their order whatever each one needs: quick requests
// answered where they are read, a ping, a text that is not JSON, a request that runs as a task, a
// frame cut across two writes, and a close that ends the connection.
TEST_F(WebSocketServed, MixedMessagesInOneWriteKeepTheirOrder)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    const auto hello
        = [](int rid) { return WsClient::frame(0x81, R"({"rid":)" + std::to_string(rid) + R"(,"op":"hello"})"); };
    ASSERT_TRUE(ws.send_raw(hello(1) + WsClient::frame(0x81, "not json") + WsClient::frame(0x89, "p") + hello(2)
        + WsClient::frame(0x82, "bin") + hello(3)));
    const std::string cut = hello(4);
    ASSERT_TRUE(ws.send_raw(cut.substr(0, 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ws.send_raw(
        cut.substr(5) + hello(5) + WsClient::frame(0x81, R"({"rid":"s","op":"subscribe","topics":["sidebar"]})")));
    std::vector<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto f = ws.next(20000);
        ASSERT_TRUE(f) << "frame " << i;
        if (f->opcode() == 10) {
            seen.push_back("pong " + f->payload);
            continue;
        }
        auto v = json::parse(f->payload, nullptr, false);
        ASSERT_TRUE(v.is_object()) << f->payload;
        seen.push_back(v["re"].dump() + (v["ok"] == true ? " ok" : " " + v["error"]["code"].get<std::string>()));
    }
    EXPECT_EQ(seen,
        (std::vector<std::string> { "1 ok", "null invalid", "pong p", "2 ok", "3 ok", "4 ok", "5 ok", "\"s\" ok" }));
    ASSERT_TRUE(ws.send_raw(WsClient::frame(0x88, std::string("\x03\xe8", 2)) + hello(6)));
    auto closing = ws.next(20000);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->opcode(), 8);
    EXPECT_EQ(closing->close_code(), 1000);
}

// An operation registered again is answered by its new registration, inline or not, even on a
// connection that has just used the old one.
TEST_F(WebSocketServed, ARegistrationReplacesTheOperationAnsweredInline)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    const auto ask = [&ws] {
        ws.send_text(R"({"rid":1,"op":"test.replaced"})");
        auto f = ws.next();
        return f ? f->payload : std::string("<nothing>");
    };
    server::register_operation("test.replaced",
        server::inline_operation([](Hub&, const std::string&, const json&) { return Result<json>(json("first")); }));
    EXPECT_EQ(ask(), R"({"ok":true,"re":1,"result":"first"})");
    server::register_operation("test.replaced",
        server::inline_operation([](Hub&, const std::string&, const json&) { return Result<json>(json("second")); }));
    EXPECT_EQ(ask(), R"({"ok":true,"re":1,"result":"second"})");
    server::register_operation("test.replaced",
        [](server::OperationCall) -> asio::awaitable<Result<json>> { co_return Result<json>(json("task")); });
    EXPECT_EQ(ask(), R"({"ok":true,"re":1,"result":"task"})");
}

// Sends `asked` on one connection while every reader is held, as by four long page reads, then
// "hello" on another: that is answered meanwhile, and each request once the readers are free (with
// a result where `each_ok`).
void ask_while_every_reader_is_held(
    TestServer& server, Hub& hub, const std::string& token, const std::vector<json>& asked, bool each_ok)
{
    std::vector<std::unique_lock<std::mutex>> held;
    for (auto& reader : hub.db->readers)
        held.emplace_back(reader.mutex);
    WsClient reading(server.port(), token);
    WsClient other(server.port(), token);
    ASSERT_TRUE(reading.ok() && other.ok());
    for (const json& request : asked)
        reading.send_text(request.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.send_text(R"({"rid":"hello","op":"hello"})");
    auto hello = other.next(20000);
    held.clear();
    ASSERT_TRUE(hello) << "another connection waited for a reader";
    EXPECT_EQ(json::parse(hello->payload)["ok"], true) << hello->payload;
    std::set<std::string> asked_rids;
    std::set<std::string> answered;
    for (const json& request : asked) {
        asked_rids.insert(request["rid"].get<std::string>());
        auto reply = reading.next(20000);
        ASSERT_TRUE(reply);
        json frame = json::parse(reply->payload);
        if (each_ok) {
            EXPECT_EQ(frame["ok"], true) << reply->payload;
        }
        answered.insert(frame["re"].get<std::string>());
    }
    EXPECT_EQ(answered, asked_rids);
}

TEST_F(WebSocketServed, AReadThatFindsEveryReaderBusyWaitsWhereNoOtherConnectionWaitsBehindIt)
{
    NewChat input;
    input.mode = "edit";
    input.title = "Small";
    auto chat = create_chat(*hub, input);
    ASSERT_TRUE(chat);
    ask_while_every_reader_is_held(server, *hub, token,
        { { { "rid", "get" }, { "op", "chat.get" }, { "chatId", chat->id } },
            { { "rid", "reference" }, { "op", "chat.reference" }, { "chatId", chat->id } } },
        true);
}

// The other subsystems' reads (favicons, agents, a connection's test and models) wait for a reader
// away from the connection's thread as well; what they answer without a connection does not matter.
TEST_F(WebSocketServed, OtherOperationsThatWaitForAReaderHoldUpNoOtherConnection)
{
    ask_while_every_reader_is_held(server, *hub, token,
        { { { "rid", "favicons" }, { "op", "browser.favicons" }, { "keys", json::array({ std::string(64, 'a') }) } },
            { { "rid", "agents" }, { "op", "acp.list" } },
            { { "rid", "test" }, { "op", "connections.test" }, { "connectionId", "no-such-connection" } },
            { { "rid", "models" }, { "op", "connections.models" }, { "connectionId", "no-such-connection" } } },
        false);
}

// After a restart no token is cached: a token's first check, made on a thread that serves every
// connection, must not wait for a reader that long page reads hold.
TEST_F(WebSocketServed, ATokensFirstCheckAfterARestartWaitsForNoReader)
{
    const std::int64_t now = server::system_session_clock().wall_ms();
    const std::string live(64, 'l');
    const std::string expired(64, 'x');
    auto inserted = with_writer(*hub->db, [&](DbConn& conn) -> Result<void> {
        for (const auto& [token, seen] : { std::pair { live, now - 2 * server::kSeenRefreshMs },
                 std::pair { expired, now - server::kSessionLifetimeMs - 1000 } }) {
            TRY_ASSIGN(auto stmt, conn.cached("INSERT INTO sessions(token, created_at, seen_at) VALUES (?1, ?2, ?2)"));
            stmt.bind(1, sha256_hex(token)).bind(2, seen);
            TRY(stmt.run());
        }
        return {};
    });
    ASSERT_TRUE(inserted) << inserted.error().message;
    // What a restarted process sees: a new store over the same table. Started before the expired
    // row is purged, so its refusal is the check's own.
    server::SessionStore restarted;
    auto rows = server::db_session_rows(hub->db);
    rows.purge = nullptr;
    server::init_session_store(restarted, std::move(rows), server::system_session_clock());

    std::vector<std::unique_lock<std::mutex>> held;
    for (auto& reader : hub->db->readers)
        held.emplace_back(reader.mutex);
    auto checks = std::async(std::launch::async, [&] {
        return std::vector<bool> { server::check_session(restarted, live), server::check_session(restarted, expired),
            server::check_session(restarted, std::string(64, 'u')) };
    });
    const bool answered = checks.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    held.clear();
    ASSERT_TRUE(answered) << "a first check waited for a reader";
    EXPECT_EQ(checks.get(), (std::vector<bool> { true, false, false }));
    // The first check refreshed the live session's last-seen time.
    auto seen = with_reader(*hub->db, [&](DbConn& conn) -> Result<std::int64_t> {
        TRY_ASSIGN(auto stmt, conn.cached("SELECT seen_at FROM sessions WHERE token=?1"));
        stmt.bind(1, sha256_hex(live));
        TRY(stmt.step_row());
        return stmt.int64(0);
    });
    ASSERT_TRUE(seen);
    EXPECT_GE(*seen, now);
}

// A connection that was answered before a sign-out is never answered with a result after it.
TEST_F(WebSocketServed, NoResultAfterSignOut)
{
    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok());
    ws.send_text(R"({"rid":1,"op":"hello"})");
    auto first = ws.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(first->payload)["ok"], true);
    ASSERT_TRUE(server::sign_out_everywhere(server.state()));
    ws.send_text(R"({"rid":2,"op":"hello"})");
    for (;;) {
        auto f = ws.next();
        ASSERT_TRUE(f) << "no close frame";
        if (f->opcode() == 8) {
            EXPECT_EQ(f->close_code(), 1008);
            break;
        }
        EXPECT_EQ(f->payload,
            R"({"error":{"code":"unauthorized","message":"This session was signed out"},"ok":false,"re":2})");
    }
}

} // namespace
