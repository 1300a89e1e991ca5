/*
 * Gives each browser test its own hub, a receiver for that hub's events, and short helpers that
 * send input and read back results. Writes pass through op straight to the write runner, and ok
 * and error wrap it to assert the outcome; request instead runs the coroutine request handler
 * until it returns. scalar and text then look at the rows behind a reply, and drained at the
 * events it caused. Setup writes send events too, so a test drains those before the step it wants
 * to count.
 */
#pragma once
// A real hub for the browser tests, with the writes run the way the client API runs them.

#include <string>

#include <gtest/gtest.h>

#include "browser/browser_ops.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "support/event_drain.hpp"
#include "support/run_coro.hpp"
#include "support/test_hub.hpp"
#include "util/util.hpp"

namespace vindo::test {

// A fixed identifier per number, so a test reads like its story.
inline std::string uid(int n)
{
    // 24 fixed characters, 12 digits and the terminator fill the 37 bytes; uid(7) ends in
    // 000000000007.
    char buf[37];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// A PNG that passes the favicon checks: signature, header chunk, `filler` bytes, closing chunk.
inline std::string png_bytes(std::uint32_t width, std::uint32_t height, std::size_t filler = 0)
{
    // The explicit lengths matter: these literals contain zero bytes, and a plain C string would
    // end at the first.
    std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (auto v : { width, height })
        for (int shift = 24; shift >= 0; shift -= 8)
            b += static_cast<char>((v >> shift) & 0xFF);
    // Eight size bytes and these five make the 13 that the header chunk's length field, 0x0d,
    // announces.
    b += std::string("\x08\x06\0\0\0", 5);
    b += std::string("\x12\x34\x56\x78", 4);
    b += std::string(filler, 'x');
    b += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return b;
}

inline std::string png_data_url(std::uint32_t width, std::uint32_t height, std::size_t filler = 0)
{
    return "data:image/png;base64," + base64_encode(png_bytes(width, height, filler));
}

class BrowserTest : public ::testing::Test {
protected:
    BrowserTest()
        : events(subscribe_events(*test_hub.hub().bus))
    {
    }

    Result<json> op(const std::string& name, json request)
    {
        return browser::run_browser_write(test_hub.hub(), name, request);
    }

    json ok(const std::string& name, json request)
    {
        // A failure is recorded but doesn't stop the test; the caller goes on with a null value.
        auto r = op(name, std::move(request));
        EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message);
        return r ? *r : json();
    }

    std::string error(const std::string& name, json request)
    {
        auto r = op(name, std::move(request));
        EXPECT_FALSE(r) << name << " succeeded: " << (r ? r->dump() : "");
        return r ? "" : r.error().message;
    }

    Result<json> request(const std::string& name, json body)
    {
        return run_coro(browser::handle_browser_request(test_hub.shared(), name, std::move(body)));
    }

    void sql(const std::string& text)
    {
        auto done = with_writer(test_hub.db(), [&](DbConn& conn) { return conn.exec(text); });
        // ASSERT leaves this helper, not the calling test.
        ASSERT_TRUE(done) << done.error().message;
    }

    double scalar(const std::string& query)
    {
        auto v = with_reader(test_hub.db(), [&](DbConn& conn) -> Result<double> {
            TRY_ASSIGN(auto stmt, conn.prepare(query));
            TRY(stmt.step_row());
            // Reads the first row's first column.
            return stmt.real(0);
        });
        EXPECT_TRUE(v) << query;
        return v ? *v : -1;
    }

    std::string text(const std::string& query)
    {
        auto v = with_reader(test_hub.db(), [&](DbConn& conn) -> Result<std::string> {
            TRY_ASSIGN(auto stmt, conn.prepare(query));
            TRY(stmt.step_row());
            // A marker keeps SQL NULL apart from an empty string.
            return stmt.is_null(0) ? std::string("<null>") : stmt.text(0);
        });
        EXPECT_TRUE(v) << query;
        return v ? *v : "";
    }

    std::string make_task(int n, const std::string& title = "Task")
    {
        ok("browser.task.create", { { "taskId", uid(n) }, { "title", title } });
        return uid(n);
    }

    std::string make_tab(int n, const std::string& task, const json& extra = json::object())
    {
        json body = { { "tabId", uid(n) }, { "taskId", task }, { "url", "https://example.com/" + std::to_string(n) } };
        // Keys in extra replace the defaults, url included.
        body.update(extra);
        ok("browser.tab.add", body);
        return uid(n);
    }

    std::vector<json> drained() { return drain_events(events); }

    // Must stay above events, whose initializer subscribes to this hub's bus.
    TestHub test_hub;
    EventReceiver events;
};

} // namespace vindo::test
