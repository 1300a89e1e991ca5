// The browser operations through the real server: a signed-in WebSocket, replies and events.

#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "browser_fixture.hpp"
#include "server/http_server.hpp"
#include "server/sessions.hpp"
#include "support/ws_client.hpp"

using namespace vindo;
using namespace vindo::test;
namespace asio = boost::asio;

namespace {

// Runs the real server on a loopback port with three threads for as long as the object lives. The
// io_context is declared before the state and the threads, so it is destroyed after them.
class LiveServer {
public:
    explicit LiveServer(std::shared_ptr<Hub> hub)
    {
        // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
        // real number has to be read back before the state is built with it and before the
        // acceptor is moved away.
        asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acceptor.local_endpoint().port();
        state_ = server::build_server_state(std::move(hub), web_.str(), port);
        // A fresh login code is traded for a session. The first value_or turns an error into an
        // empty optional and the second turns that into an empty token, so nothing throws here.
        token = server::create_session(state_->session_store, server::new_login_code(state_->session_store))
                    .value_or(std::nullopt)
                    .value_or("");
        // The server is started before the threads because run() returns as soon as the io_context
        // has no work.
        server::start_server(io_.get_executor(), std::move(acceptor), state_);
        for (int i = 0; i < 3; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    ~LiveServer()
    {
        // The server is stopped first, then the io_context, which makes each run() return. The
        // joins must come last but cannot be left out: destroying a thread that is still joinable
        // ends the process.
        server::stop_server(*state_);
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }
    std::uint16_t port = 0;
    std::string token;

private:
    TempHome web_;
    asio::io_context io_;
    std::shared_ptr<server::ServerState> state_;
    std::vector<std::thread> threads_;
};

// Reads frames until one holds each needle; a reply and an event may come in either order.
std::vector<json> frames_with(WsClient& ws, const std::vector<std::string>& needles)
{
    // Results are in the order of the needles, not of arrival. A needle that was not found leaves
    // a null.
    std::vector<json> found(needles.size());
    std::size_t missing = needles.size();
    while (missing > 0) {
        auto frame = ws.next();
        if (!frame)
            break;
        for (std::size_t i = 0; i < needles.size(); ++i) {
            // A frame fills at most one needle, the first open one it contains, and a needle is
            // filled only once, so the count stays right. Frames that match none are dropped.
            if (found[i].is_null() && frame->payload.find(needles[i]) != std::string::npos) {
                found[i] = json::parse(frame->payload);
                --missing;
                break;
            }
        }
    }
    EXPECT_EQ(missing, 0u);
    return found;
}

// The match is on text, so "re":1 would also be found in "re":10; the ids here stay within one
// digit. Without a reply the result is null, and the checks on it fail instead of throwing.
json reply(WsClient& ws, int rid)
{
    auto text = ws.next_text_with("\"re\":" + std::to_string(rid));
    EXPECT_TRUE(text) << "no reply to " << rid;
    return text ? json::parse(*text) : json();
}

// One socket carries the whole story, and each step builds on the task and tab stored before it.
TEST(BrowserServer, WritesReadsAndImportsOverTheWebSocket)
{
    TestHub test_hub;
    LiveServer server(test_hub.shared());
    WsClient ws(server.port, server.token);
    ASSERT_TRUE(ws.ok()) << ws.handshake();

    // The subscription has to be in place before the first write, or the waits for browser.changed
    // below would find no event.
    ws.send_text(R"({"rid":1,"op":"subscribe","topics":["browser"]})");
    EXPECT_EQ(reply(ws, 1)["ok"], true);

    ws.send_text(
        json({ { "rid", 2 }, { "op", "browser.task.create" }, { "taskId", uid(1) }, { "title", " Trip " } }).dump());
    auto got = frames_with(ws, { "browser.changed", "\"re\":2" });
    // The title was sent with a space on either side and is stored trimmed.
    EXPECT_EQ(got[0]["tasks"][0]["title"], "Trip");
    auto created = got[1];
    EXPECT_EQ(created["ok"], true) << created.dump();
    EXPECT_EQ(created["result"]["position"], 1024.0);

    ws.send_text(json({ { "rid", 3 }, { "op", "browser.tab.add" }, { "tabId", uid(2) }, { "taskId", uid(1) },
                          { "url", "https://example.com/" } })
                     .dump());
    EXPECT_EQ(frames_with(ws, { "browser.changed", "\"re\":3" })[1]["result"]["taskId"], uid(1));

    ws.send_text(R"({"rid":4,"op":"browser.state"})");
    auto state = reply(ws, 4);
    ASSERT_EQ(state["result"]["tabs"].size(), 1u) << state.dump();
    // No request selected the tab; adding it to a task without tabs did.
    EXPECT_EQ(state["result"]["tasks"][0]["selectedTab"], uid(2));

    // A refused request gets an error reply and leaves the connection usable for the next one.
    ws.send_text(R"({"rid":5,"op":"browser.state","archived":"yes"})");
    auto refused = reply(ws, 5);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"]["message"], "Invalid archived");

    ws.send_text(R"({"rid":6,"op":"browser.import.vtabs"})");
    EXPECT_EQ(reply(ws, 6)["error"]["message"], "Missing snapshot");

    // The one tab in the snapshot has the address of the tab added above, so the import counts it
    // as matched.
    json snapshot = { { "tabs", json::array({ { { "url", "https://example.com/" }, { "title", "Trip" } } }) } };
    ws.send_text(json({ { "rid", 7 }, { "op", "browser.import.vtabs" }, { "snapshot", snapshot } }).dump());
    got = frames_with(ws, { "\"reload\"", "\"re\":7" });
    // The whole event is compared: an import tells clients to reload and does not list the changed
    // tasks as the create event does.
    EXPECT_EQ(got[0], json({ { "ev", "browser.changed" }, { "reload", true } }));
    auto imported = got[1];
    EXPECT_EQ(imported["result"]["matchedTabs"], 1) << imported.dump();

    ws.send_text(json({ { "rid", 8 }, { "op", "browser.favicons" }, { "keys", json::array({ "abc" }) } }).dump());
    EXPECT_EQ(reply(ws, 8)["error"]["message"], "Invalid favicon key");
}

} // namespace
