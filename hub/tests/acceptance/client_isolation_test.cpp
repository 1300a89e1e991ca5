// Clients of one service do not wait for each other: while a chat's run waits for the database's
// writer (held by another process), a second client's reads are answered as quickly as ever, and
// the run's pieces keep coming; and while the login environment is still being captured, the
// requests of a page that just opened are answered at once; and while many clients page a very long
// reply, another client's requests are answered as quickly as ever.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "open_hub.hpp"
#include "outside_connection.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_home.hpp"
#include "support/ws_client.hpp"
#include "util/util.hpp"

namespace vindo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Holds every request to the provider until let go, then answers it with `answer` (at once, unless
// the test changes it).
class HeldAnswer {
public:
    explicit HeldAnswer(FakeProvider& fake)
    {
        fake.respond([this](const RecordedRequest&) -> std::optional<FakeAnswer> {
            std::unique_lock lock(m_);
            arrived_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            return answer;
        });
    }
    FakeAnswer answer = sse_answer(ResponseEvents().text({ "Sure." }).completed());
    ~HeldAnswer() { release(); }
    bool wait_arrived()
    {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_; });
    }
    void release()
    {
        std::lock_guard lock(m_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool released_ = false;
};

class ClientIsolation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hub.started()) << hub.diagnostics();
        token = hub.sign_in();
        a = client();
        b = client();
        ASSERT_TRUE(a->ok() && b->ok());
        json saved = save_scripted_connection(*a, fake.base_url(), "sk-test");
        ASSERT_TRUE(saved.is_object());
        connection_id = saved["id"];
        json chat = a->call("chat.create", { { "connectionId", connection_id }, { "title", "Isolation" } });
        ASSERT_TRUE(chat.is_object());
        chat_id = chat["id"];
        ASSERT_TRUE(a->call("subscribe", { { "topics", { "chat:" + chat_id } } }).is_object());
    }

    // Client A's message; returns once its run waits for the provider's answer.
    void send_and_hold()
    {
        ASSERT_EQ(a->call("chat.send", { { "chatId", chat_id }, { "text", "Hello" } })["queued"], false);
        ASSERT_TRUE(held.wait_arrived()) << hub.diagnostics();
    }

    // Client B reads the chat every 50 ms until `done`; the slowest answer.
    std::chrono::milliseconds worst_read_until(const std::function<bool()>& done)
    {
        std::chrono::milliseconds worst { 0 };
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!done() && Clock::now() < deadline) {
            const auto sent = Clock::now();
            json reply = b->request("chat.get", { { "chatId", chat_id } });
            EXPECT_EQ(reply["ok"], true) << reply.dump();
            worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return worst;
    }

    // Another signed-in client of the same owner.
    std::unique_ptr<ApiSession> client() { return std::make_unique<ApiSession>(hub.port(), token); }

    json wait_idle()
    {
        return a->wait_event([&](const json& e) { return chat_status(e, chat_id, "idle"); });
    }

    HubProcess hub;
    FakeProvider fake;
    HeldAnswer held { fake };
    std::string token;
    std::unique_ptr<ApiSession> a;
    std::unique_ptr<ApiSession> b;
    std::string connection_id;
    std::string chat_id;
};

TEST_F(ClientIsolation, ARunWaitingForAnotherProcesssWriterHoldsNoOtherClient)
{
    send_and_hold();
    OutsideConnection outside(hub.home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    held.release();
    const auto locked_until = Clock::now() + std::chrono::seconds(2);
    const auto worst = worst_read_until([&] { return Clock::now() >= locked_until; });
    outside.end();
    EXPECT_LT(worst.count(), 1000) << "client B waited behind client A's run";
    // The run did wait for the writer: its reply was stored only once the lock was gone.
    ASSERT_TRUE(wait_idle().is_object()) << hub.diagnostics();
    json rows = b->call("chat.page", { { "chatId", chat_id } });
    ASSERT_TRUE(rows.is_object());
    EXPECT_EQ(rows["rows"].back()["status"], "done") << rows.dump();
}

TEST_F(ClientIsolation, AMessageSentWhileAnotherProcessHoldsTheWriterWaitsForItAloneAndIsStored)
{
    // The writer is taken before the message comes: storing the message's row (with its run's
    // start) waits for it, as it would behind the curator, the indexer or an import.
    OutsideConnection outside(hub.home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    const auto locked_until = Clock::now() + std::chrono::seconds(2);
    json sent;
    std::thread sender([&] { sent = a->request("chat.send", { { "chatId", chat_id }, { "text", "Hello" } }); });
    held.release();
    const auto worst = worst_read_until([&] { return Clock::now() >= locked_until; });
    outside.end();
    sender.join();
    EXPECT_LT(worst.count(), 1000) << "client B waited behind client A's message";
    // The message waited for the writer rather than failing at once with "database is locked".
    EXPECT_EQ(sent["ok"], true) << sent.dump();
    EXPECT_EQ(sent["result"]["queued"], false) << sent.dump();
    ASSERT_TRUE(wait_idle().is_object()) << hub.diagnostics();
    json rows = b->call("chat.page", { { "chatId", chat_id } });
    ASSERT_TRUE(rows.is_object());
    EXPECT_EQ(rows["rows"].back()["body"]["text"], "Sure.") << rows.dump();
}

TEST_F(ClientIsolation, AMessageWaitingForTheWriterHoldsNoOtherChatsStopOrCompaction)
{
    // Client A's message waits for the writer that another process holds; client B's requests
    // about chats of its own need no write (a stop of an idle chat, a compaction of a working
    // one, which is refused), so they must not wait for A's.
    json other = b->call("chat.create", { { "connectionId", connection_id }, { "title", "Other" } });
    ASSERT_TRUE(other.is_object());
    const std::string other_id = other["id"];
    json busy = b->call("chat.create", { { "connectionId", connection_id }, { "title", "Busy" } });
    ASSERT_TRUE(busy.is_object());
    const std::string busy_id = busy["id"];
    ASSERT_EQ(b->call("chat.send", { { "chatId", busy_id }, { "text", "Hello" } })["queued"], false);
    ASSERT_TRUE(held.wait_arrived()) << hub.diagnostics();

    OutsideConnection outside(hub.home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    json sent;
    std::thread sender([&] { sent = a->request("chat.send", { { "chatId", chat_id }, { "text", "Hello" } }); });
    // A's message has reached the writer's wait once it is in flight a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto timed = [&](const std::string& op, const std::string& id) {
        const auto start = Clock::now();
        json reply = b->request(op, { { "chatId", id } });
        return std::make_pair(reply, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    };
    const auto [stopped, stop_took] = timed("chat.stop", other_id);
    const auto [compacted, compact_took] = timed("chat.compact", busy_id);
    // Held for 3 s from here, whatever the answers: done wrong, they come only once it ends.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    outside.end();
    sender.join();
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_EQ(stopped["result"]["stopped"], false) << stopped.dump();
    EXPECT_LT(stop_took.count(), 1000) << "a stop waited behind another chat's message";
    EXPECT_EQ(compacted["error"]["code"], "busy") << compacted.dump();
    EXPECT_LT(compact_took.count(), 1000) << "a compaction waited behind another chat's message";
    // A's message was stored once the writer was free, and its run went ahead.
    EXPECT_EQ(sent["ok"], true) << sent.dump();
    EXPECT_EQ(sent["result"]["queued"], false) << sent.dump();
    held.release();
    ASSERT_TRUE(wait_idle().is_object()) << hub.diagnostics();
}

// A snapshot of 50,000 tabs in 50 windows, each a tree of tens.
json large_tab_snapshot()
{
    json windows = json::array();
    for (int w = 0; w < 50; ++w) {
        json tabs = json::array();
        for (int i = 0; i < 1000; ++i) {
            json tab = { { "url",
                             "https://site" + std::to_string(i % 97) + ".example/" + std::to_string(w) + "/"
                                 + std::to_string(i) },
                { "title", "Tab " + std::to_string(i) } };
            if (i % 10 != 0)
                tab["parentIndex"] = i - i % 10;
            tabs.push_back(std::move(tab));
        }
        windows.push_back({ { "tabs", std::move(tabs) } });
    }
    return { { "format", "vindo-tree-style-tab-snapshot" }, { "version", 2 },
        { "snapshot", { { "windows", std::move(windows) } } } };
}

TEST_F(ClientIsolation, ARunEndingDuringALargeImportHoldsNoOtherClient)
{
    send_and_hold();
    auto importer = client();
    ASSERT_TRUE(importer->ok());
    const std::string request
        = json { { "rid", 1 }, { "op", "browser.import.vtabs" }, { "snapshot", large_tab_snapshot() } }.dump();
    std::string imported;
    std::atomic<bool> done { false };
    // Client B reads from before the import's request is sent to after its reply: the request's
    // megabytes are read and parsed, the tabs written in one long transaction, the snapshot freed.
    std::chrono::milliseconds worst { 0 };
    std::thread reads([&] { worst = worst_read_until([&] { return done.load(); }); });
    std::thread import([&] {
        // The import alone takes seconds in the sanitizer build, more on a loaded machine.
        imported = importer->request_text(request, std::chrono::seconds(120));
        done = true;
    });
    // The run's answer comes once the import holds the writer (for 20 ms on end, so not a short
    // write of another kind): the run's end then waits for the import's transaction.
    OutsideConnection probe(hub.home().path() / "hub.db");
    std::optional<Clock::time_point> taken_since;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done && Clock::now() < deadline) {
        if (!probe.writer_taken()) {
            taken_since.reset();
        } else if (!taken_since) {
            taken_since = Clock::now();
        } else if (Clock::now() - *taken_since >= std::chrono::milliseconds(20)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(done) << "the import ended before it was seen holding the writer";
    held.release();
    import.join();
    reads.join();
    // Done wrong, B waits for the import's parse (1.4 s in the sanitizer build) or its whole
    // transaction (seconds), and the run's end behind it. Done right, B's reads take milliseconds,
    // yet the import keeps a core busy for seconds: pinned to two cores that two other programs
    // keep busy, B's slowest read took up to 0.3 s, the threads that read and answer it waiting for
    // a core. 0.5 s holds between the two.
    EXPECT_LT(worst.count(), 500) << "client B waited behind the import or the run's end";
    EXPECT_NE(imported.find("\"tabsCreated\":50000"), std::string::npos) << imported.substr(0, 300);
    ASSERT_TRUE(wait_idle().is_object()) << hub.diagnostics();
    json rows = b->call("chat.page", { { "chatId", chat_id } });
    ASSERT_TRUE(rows.is_object());
    EXPECT_EQ(rows["rows"].back()["body"]["text"], "Sure.") << rows.dump();
}

TEST_F(ClientIsolation, AReplysPiecesKeepComingWhileItsRowCannotBeSaved)
{
    // 30 pieces 100 ms apart, while another process holds the writer for 2 s: the row's save, due
    // after a second, waits; the pieces do not wait for it.
    std::vector<std::string> pieces;
    for (int i = 0; i < 30; ++i)
        pieces.push_back("piece " + std::to_string(i) + " ");
    held.answer = sse_answer(ResponseEvents().text(pieces).completed(), std::chrono::milliseconds(100));
    send_and_hold();
    ASSERT_TRUE(a->wait_event([&](const json& e) {
                     return is_event(e, "row.added") && e["chatId"] == chat_id && e["row"]["kind"] == "assistant";
                 }).is_object());
    OutsideConnection outside(hub.home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    held.release();
    std::thread unlock([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        outside.end();
    });
    std::chrono::milliseconds widest { 0 };
    std::size_t from = a->events().size();
    auto last = Clock::now();
    for (int i = 0; i < 30; ++i) {
        auto at = a->wait_event_index(
            from, [&](const json& e) { return is_event(e, "row.delta") && e["chatId"] == chat_id; });
        if (!at)
            break;
        from = *at + 1;
        const auto now = Clock::now();
        if (i > 0)
            widest = std::max(widest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
        last = now;
    }
    unlock.join();
    EXPECT_LT(widest.count(), 500) << "the pieces waited for the row's save";
    ASSERT_TRUE(wait_idle().is_object()) << hub.diagnostics();
    json rows = b->call("chat.page", { { "chatId", chat_id } });
    EXPECT_EQ(rows["rows"].back()["body"]["text"], std::accumulate(pieces.begin(), pieces.end(), std::string()));
}

// Sends the operations in turn, one every 20 ms, from a client of its own until `stop`; the
// slowest answer. Every answer must be a success.
std::chrono::milliseconds worst_answer(HubProcess& hub, const std::string& token,
    const std::vector<std::pair<std::string, json>>& ops, const std::atomic<bool>& stop)
{
    ApiSession api(hub.port(), token);
    EXPECT_TRUE(api.ok());
    std::chrono::milliseconds worst { 0 };
    for (std::size_t i = 0; !stop; ++i) {
        const auto& [op, fields] = ops[i % ops.size()];
        const auto sent = Clock::now();
        json reply = api.request(op, fields);
        EXPECT_EQ(reply["ok"], true) << op << ": " << reply.dump().substr(0, 300);
        worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return worst;
}

TEST_F(ClientIsolation, RunsEndingWhileAnotherProcessHoldsTheWriterHoldNoOtherClient)
{
    // Five chats' replies come a second after their requests, once another process holds the
    // writer: the five runs' ends wait for it, up to the pool's size and beyond.
    held.release();
    held.answer = sse_answer(ResponseEvents().text({ "Sure." }).completed());
    held.answer.header_delay = std::chrono::milliseconds(1000);
    std::vector<std::string> chats;
    for (int i = 0; i < 5; ++i) {
        json chat
            = a->call("chat.create", { { "connectionId", connection_id }, { "title", "Run " + std::to_string(i) } });
        ASSERT_TRUE(chat.is_object());
        chats.push_back(chat["id"]);
        ASSERT_TRUE(a->call("subscribe", { { "topics", { "chat:" + chats.back() } } }).is_object());
    }
    for (const auto& id : chats)
        ASSERT_EQ(a->call("chat.send", { { "chatId", id }, { "text", "Hello" } })["queued"], false);
    ASSERT_TRUE(fake.wait_for_requests(5, std::chrono::seconds(30))) << hub.diagnostics();
    OutsideConnection outside(hub.home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    const auto locked_until = Clock::now() + std::chrono::seconds(4);
    std::atomic<bool> stop { false };
    std::chrono::milliseconds worst { 0 };
    std::thread others([&] {
        worst = worst_answer(hub, token,
            { { "chats.list", json::object() }, { "chat.page", { { "chatId", chat_id } } }, { "state", json::object() },
                { "memory.list", json::object() } },
            stop);
    });
    while (Clock::now() < locked_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    others.join();
    outside.end();
    // Done wrong, the pool's threads all wait for the writer and these wait for the lock's end
    // (seconds, or the client's time-out); done right, they take milliseconds.
    EXPECT_LT(worst.count(), 500) << "another client waited behind the runs' ends";
    for (const auto& id : chats) {
        ASSERT_TRUE(a->wait_event([&](const json& e) { return chat_status(e, id, "idle"); }).is_object())
            << hub.diagnostics();
        json rows = b->call("chat.page", { { "chatId", id } });
        EXPECT_EQ(rows["rows"].back()["body"]["text"], "Sure.") << rows.dump();
    }
}

// The slowest of client B's hellos, sent one after another until `done` (at least once).
std::chrono::milliseconds worst_hello_until(ApiSession& b, const std::function<bool()>& done)
{
    std::chrono::milliseconds worst { 0 };
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    do {
        const auto sent = Clock::now();
        json reply = b.request("hello");
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
    } while (!done() && Clock::now() < deadline);
    return worst;
}

TEST(LargeMessage, AMessageBeingReadHoldsNoOtherClient)
{
    HubProcess hub;
    ASSERT_TRUE(hub.started()) << hub.diagnostics();
    const std::string token = hub.sign_in();
    ApiSession b(hub.port(), token);
    WsClient a(hub.port(), token);
    ASSERT_TRUE(b.ok() && a.ok());
    // Just under the largest message taken, of characters of three bytes each: every byte of it is
    // unmasked and checked as UTF-8 before it is a request.
    std::string pad;
    while (pad.size() < (47u << 20))
        pad += "日本語";
    const std::string frame = WsClient::frame(0x81, R"({"rid":"big","op":"hello","pad":")" + pad + R"("})");
    constexpr int kMessages = 3;

    const auto alone = worst_hello_until(b, [n = 0]() mutable { return ++n >= 30; });
    std::atomic<bool> done { false };
    int answered = 0;
    std::thread sender([&] {
        for (int i = 0; i < kMessages && a.send_raw(frame) && a.next_text_with(R"("re":"big")", 120'000); ++i)
            ++answered;
        done = true;
    });
    const auto beside = worst_hello_until(b, [&] { return done.load(); });
    sender.join();
    EXPECT_EQ(answered, kMessages) << hub.diagnostics();
    // Done wrong, B's hello waits while the lane that serves every connection checks the whole
    // message: 170 ms in the optimised build, 0.6 s and more in the sanitizer build. Done right, it
    // waits for one read's worth of the message at most, as little as with no message beside it
    // but for a loaded machine's noise, up to tens of milliseconds here.
    EXPECT_LT(beside, std::max(std::chrono::milliseconds(500), 4 * alone))
        << "client B waited behind client A's message (alone: " << alone.count() << " ms)";
}

template <class F> std::int64_t elapsed_ms(F&& f)
{
    const auto start = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_F(ClientIsolation, SessionChecksAndSignInsAnswerWhileAnotherProcessHoldsTheWriter)
{
    // A session the service has not seen since it (re)started, last seen two hours ago: its first
    // check refreshes seen_at, which needs the writer.
    const std::string earlier(64, 'e');
    const auto wall_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::int64_t before = wall_ms();
    const std::string stale = std::to_string(before - 2 * 3'600'000);
    OutsideConnection outside(hub.home().path() / "hub.db");
    ASSERT_TRUE(outside.exec("INSERT INTO sessions(token, created_at, seen_at) VALUES ('" + sha256_hex(earlier) + "', "
        + stale + ", " + stale + ")"));
    const std::string seen_sql = "SELECT seen_at FROM sessions WHERE token='" + sha256_hex(earlier) + "'";
    hub.kill_and_restart();
    ASSERT_TRUE(hub.started()) << hub.diagnostics();
    b = client();
    ASSERT_TRUE(b->ok());
    ASSERT_TRUE(hub.new_login());
    ASSERT_TRUE(outside.begin_immediate());

    // A sign-in, whose new row waits for the writer meanwhile.
    std::string signed_in;
    std::thread signing_in([&] { signed_in = hub.sign_in(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Done wrong, each of these waits for the writer, or for the session lock held by a wait for
    // it: the service's 10 s.
    int status = 0;
    EXPECT_LT(elapsed_ms([&] { status = hub.status_of("/session", earlier); }), 5000);
    EXPECT_EQ(status, 204);
    EXPECT_LT(elapsed_ms([&] { status = hub.status_of("/session", token); }), 5000);
    EXPECT_EQ(status, 204);
    json reply;
    EXPECT_LT(elapsed_ms([&] { reply = b->request("chat.get", { { "chatId", chat_id } }); }), 5000);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    std::unique_ptr<ApiSession> earlier_api;
    EXPECT_LT(elapsed_ms([&] { earlier_api = std::make_unique<ApiSession>(hub.port(), earlier); }), 5000);
    EXPECT_TRUE(earlier_api->ok()) << earlier_api->handshake();

    outside.end();
    signing_in.join();
    EXPECT_EQ(signed_in.size(), 64u) << hub.diagnostics();
    EXPECT_EQ(hub.status_of("/session", signed_in), 204);
    // The refresh the held writer put off is made at a later check (the service's own writes may
    // put it off once more).
    EXPECT_LT(outside.number(seen_sql).value_or(0), before);
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (outside.number(seen_sql).value_or(0) < before && Clock::now() < limit) {
        EXPECT_EQ(hub.status_of("/session", earlier), 204);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(outside.number(seen_sql).value_or(0), before);
}

TEST_F(ClientIsolation, ASignOutWaitingForTheWriterHoldsNoCheck)
{
    OutsideConnection outside(hub.home().path() / "hub.db");
    ASSERT_TRUE(outside.begin_immediate());
    json signed_out;
    std::thread signing_out([&] { signed_out = hub.command("signout"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The sign-out holds already, while its delete waits.
    int status = 0;
    EXPECT_LT(elapsed_ms([&] { status = hub.status_of("/session", token); }), 5000);
    EXPECT_EQ(status, 401);
    outside.end();
    signing_out.join();
    EXPECT_EQ(signed_out, json({ { "signedOut", true } })) << signed_out.dump();
    // A sign-in after it stands, in the table too.
    ASSERT_TRUE(hub.new_login());
    const std::string fresh = hub.sign_in();
    EXPECT_EQ(hub.status_of("/session", fresh), 204);
    EXPECT_EQ(outside.number("SELECT count(*) FROM sessions"), 1);
}

constexpr std::size_t kLongReply = 20u << 20;

// A reply of kLongReply bytes in lines of about 1 KB, as a model writes a long one.
std::string long_reply_text()
{
    std::string line;
    while (line.size() < 1000)
        line += "A line of the reply as a model writes it, word after word. ";
    line += "\n";
    std::string text;
    text.reserve(kLongReply);
    while (text.size() + line.size() <= kLongReply)
        text += line;
    return text;
}

// A chat whose newest row is a finished reply of `text`, stored before the service starts; its id.
std::string seed_long_reply(const std::filesystem::path& home, const std::string& text)
{
    auto hub = open_hub(home.string(), { { "HOME", home.string() } }, {});
    if (!hub)
        return {};
    NewChat input;
    input.mode = "edit";
    input.title = "A long reply";
    auto chat = create_chat(**hub, input);
    if (!chat || !append_row(*(*hub)->db, chat->id, "user", "done", json { { "text", "Write a lot." } })
        || !append_row(*(*hub)->db, chat->id, "assistant", "done",
            json { { "calls", json::array() }, { "model", "m" }, { "reasoning", "" }, { "text", text } }))
        return {};
    return chat->id;
}

// The times of B's requests that need no reader ("hello", "subscribe"), one every 20 ms until
// `done` (at least `at_least` of them), slowest last.
std::vector<std::chrono::milliseconds> plain_times_until(ApiSession& b, int at_least, const std::function<bool()>& done)
{
    std::vector<std::chrono::milliseconds> times;
    const auto deadline = Clock::now() + std::chrono::seconds(180);
    for (int i = 0; (i < at_least || !done()) && Clock::now() < deadline; ++i) {
        const auto sent = Clock::now();
        json reply = i % 2 == 0 ? b.request("hello") : b.request("subscribe", { { "topics", { "sidebar" } } });
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(times.begin(), times.end());
    return times;
}

TEST(ManyPagers, ClientsPagingALongReplyHoldNoOtherClient)
{
    const std::string text = long_reply_text();
    std::string chat_id;
    HubProcess hub({}, false, [&](const std::filesystem::path& home) { chat_id = seed_long_reply(home, text); });
    ASSERT_FALSE(chat_id.empty());
    ASSERT_TRUE(hub.started()) << hub.diagnostics();
    const std::string token = hub.sign_in();
    ApiSession b(hub.port(), token);
    ASSERT_TRUE(b.ok());
    // The page every pager must get, byte for byte: read once and checked.
    const std::string page_request = json { { "op", "chat.page" }, { "chatId", chat_id }, { "limit", 50 } }.dump();
    std::string result;
    {
        WsClient reader(hub.port(), token);
        ASSERT_TRUE(reader.send_text(R"({"rid":0,)" + page_request.substr(1)));
        auto page = reader.next_text_with(R"("re":0,)", 120'000);
        ASSERT_TRUE(page) << hub.diagnostics();
        json parsed = json::parse(*page, nullptr, false);
        ASSERT_EQ(parsed["ok"], true) << page->substr(0, 300);
        ASSERT_EQ(parsed["result"]["rows"].back()["body"]["text"], text);
        const std::string head = R"({"ok":true,"re":0,"result":)";
        ASSERT_EQ(page->substr(0, head.size()), head);
        result = page->substr(head.size());
    }
    const auto alone = plain_times_until(b, 50, [] { return true; });

    constexpr int kPagers = 12;
    std::atomic<bool> stop { false };
    std::atomic<int> with_two_pages { 0 };
    std::vector<int> pages(kPagers, 0);
    std::vector<std::string> faults(kPagers);
    std::vector<std::thread> pagers;
    for (int p = 0; p < kPagers; ++p)
        pagers.emplace_back([&, p] {
            WsClient pager(hub.port(), token);
            for (int rid = 1; pager.ok() && !stop; ++rid) {
                const std::string head = R"({"ok":true,"re":)" + std::to_string(rid) + R"(,"result":)";
                auto page = pager.send_text(R"({"rid":)" + std::to_string(rid) + "," + page_request.substr(1))
                    ? pager.next_text_with(R"("re":)" + std::to_string(rid) + ",", 120'000)
                    : std::nullopt;
                if (!page || page->compare(0, head.size(), head) != 0
                    || page->compare(head.size(), std::string::npos, result) != 0) {
                    faults[p] = page ? page->substr(0, 300) : "no page";
                    return;
                }
                if (++pages[p] == 2)
                    ++with_two_pages;
            }
        });
    // From before the pages go out to after every pager has read two whole.
    const auto beside = plain_times_until(b, 100, [&] { return with_two_pages == kPagers; });
    stop = true;
    for (auto& pager : pagers)
        pager.join();
    for (int p = 0; p < kPagers; ++p) {
        EXPECT_EQ(faults[p], "") << "pager " << p;
        EXPECT_GE(pages[p], 2) << "pager " << p;
    }
    // Done wrong, the lane that serves every connection copies each page whole into its socket
    // while its reader keeps up, and B's requests wait behind one such copy or several whenever a
    // page goes out: a tenth of them 340-370 ms or more, even on a quiet machine. Done right, B waits
    // for a slice of each page at most: the same tenth takes 13-14 ms there. The worst of them
    // tells only a hang: on a loaded machine it is a wait for a core.
    const auto p90 = [](const std::vector<std::chrono::milliseconds>& times) { return times[times.size() * 9 / 10]; };
    std::printf("B alone: %lld ms p90; beside the pagers: %lld ms median, %lld ms p90, %lld ms worst\n",
        static_cast<long long>(p90(alone).count()), static_cast<long long>(beside[beside.size() / 2].count()),
        static_cast<long long>(p90(beside).count()), static_cast<long long>(beside.back().count()));
    EXPECT_LT(p90(beside), std::max(std::chrono::milliseconds(250), 10 * p90(alone)))
        << "client B waited behind the pagers";
    EXPECT_LT(beside.back(), std::chrono::seconds(20));
}

TEST(SlowLogin, APagesFirstRequestsAnswerWhileTheLoginEnvironmentIsCaptured)
{
    TempHome scratch;
    HubProcess hub({ slow_login_shell(scratch.path()) }, true);
    const auto started = Clock::now();
    auto api = open_session(hub);
    ASSERT_TRUE(api);
    for (const char* op : { "mcp.list", "hello", "chats.list", "acp.list", "state" }) {
        const auto sent = Clock::now();
        json reply = api->request(op);
        EXPECT_EQ(reply["ok"], true) << op << ": " << reply.dump();
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count(), 2000) << op;
    }
    // Still within the capture: the answers did not come from an environment already there.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

} // namespace
} // namespace vindo::test
