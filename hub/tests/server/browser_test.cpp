// A real browser signs in through a one-time link, loads the interface from the web folder and
// talks to the hub over the WebSocket.

#include <filesystem>

#include <gtest/gtest.h>

#include "server/sessions.hpp"
#include "server_fixture.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::test;
namespace fs = std::filesystem;

namespace {

// The script is a separate file because the server's content security policy has script-src
// 'self', which blocks inline code.
const char* kPage = R"(<!doctype html><meta charset=utf-8><title>test</title><script src="/app.js"></script>)";

// Sends both requests as soon as the socket opens and collects the replies in window.testResults.
// The done flag is set by the second reply or by a close, so a refused or dropped socket also
// reaches an end state, with its close code recorded.
const char* kScript = R"(
window.testResults = { replies: [] };
const socket = new WebSocket('ws://' + location.host + '/ws');
socket.onopen = () => {
  socket.send(JSON.stringify({ rid: 1, op: 'hello' }));
  socket.send(JSON.stringify({ rid: 2, op: 'chats.list' }));
};
socket.onmessage = (event) => {
  window.testResults.replies.push(JSON.parse(event.data));
  if (window.testResults.replies.length === 2) window.testResults.done = true;
};
socket.onclose = (event) => { window.testResults.closed = event.code; window.testResults.done = true; };
)";

TEST(Browser, SignsInLoadsThePageAndTalksOverWebSocket)
{
    fs::path peers = fs::path(VINDO_SOURCE_DIR) / "hub" / "tests" / "peers";
    if (!fs::exists("/usr/bin/chromium") || !fs::exists(peers / "node_modules" / "playwright-core"))
        GTEST_SKIP() << "chromium or the test peers are not installed (scripts/setup installs them)";

    TestHub test_hub;
    auto chat = test_hub.make_chat("From the browser");
    TestServer server(test_hub.shared());
    write_file(server.web() / "index.html", kPage);
    write_file(server.web() / "app.js", kScript);
    write_file(server.web() / "favicon.ico", "icon"); // browsers ask for it on their own
    auto code = server::new_login_code(server.state().session_store);
    auto link = "http://127.0.0.1:" + std::to_string(server.port()) + "/login?code=" + code;

    auto out = run_command("node '" + (peers / "browser_ws.mjs").string() + "' '" + link + "' 2>&1");
    // The output includes stderr, so the report is found by its first key and parsed from there to
    // the end; nothing may follow it.
    auto start = out.find("{\"location\"");
    ASSERT_NE(start, std::string::npos) << out;
    auto report = json::parse(out.substr(start));
    // The address no longer holds the code, because the sign-in redirects to "/".
    EXPECT_EQ(report["location"], "http://127.0.0.1:" + std::to_string(server.port()) + "/");
    EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump();
    auto replies = report["results"]["replies"];
    ASSERT_EQ(replies.size(), 2u) << report.dump();
    for (const auto& reply : replies) {
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        // Replies are told apart by "re", which repeats the request's rid, so their order does not
        // matter.
        if (reply["re"] == 1) {
            EXPECT_EQ(reply["result"]["service"], "vindo-hub");
        }
        if (reply["re"] == 2) {
            // The hub holds just the chat made above, so the list has one entry.
            ASSERT_EQ(reply["result"].size(), 1u);
            EXPECT_EQ(reply["result"][0]["id"], chat);
            EXPECT_EQ(reply["result"][0]["title"], "From the browser");
        }
    }
}

} // namespace
