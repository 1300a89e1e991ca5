// A reply is stored while it streams, so that a crash (SIGKILL, then a start on the same home) or a
// stop loses at most about the last second of what a client was shown: however fast the provider
// sends, whatever the storage refused for a while, however many calls the reply makes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "outside_connection.hpp"
#include "support/fake_provider.hpp"
#include "support/small_disk.hpp"

namespace vindo::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class StoredWhileStreaming : public ::testing::Test {
protected:
    // With `disk_size`, the home is a small disk of its own that the test can fill.
    explicit StoredWhileStreaming(const char* disk_size = nullptr)
        : hub({}, false, [this, disk_size](const std::filesystem::path& home) {
            if (disk_size)
                disk.mount_on(home, disk_size);
        })
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(hub.started()) << hub.diagnostics();
        api = open_session(hub);
        ASSERT_TRUE(api);
        json saved = save_scripted_connection(*api, fake.base_url(), "sk-test");
        ASSERT_TRUE(saved.is_object());
        connection_id = saved["id"];
        new_chat();
    }

    // A chat of its own for each case, followed by the session.
    void new_chat()
    {
        json chat = api->call("chat.create", { { "connectionId", connection_id }, { "title", "Streaming" } });
        ASSERT_TRUE(chat.is_object());
        chat_id = chat["id"];
        ASSERT_TRUE(api->call("subscribe", { { "topics", { "chat:" + chat_id } } }).is_object());
    }

    // Sends the message and waits for the reply's row; its seq.
    json send()
    {
        EXPECT_EQ(api->call("chat.send", { { "chatId", chat_id }, { "text", "Go on" } })["queued"], false);
        json added = api->wait_event([&](const json& e) {
            return is_event(e, "row.added") && e["chatId"] == chat_id && e["row"]["kind"] == "assistant";
        });
        EXPECT_TRUE(added.is_object()) << hub.diagnostics();
        return added.is_object() ? added["row"]["seq"] : json(nullptr);
    }

    // The reply row as a reader of the chat sees it now.
    json stored_reply(ApiSession& session, const json& seq)
    {
        // The row alone: a page stops short of a row past its budget unless it is its first.
        json page = session.call(
            "chat.page", { { "chatId", chat_id }, { "before", seq.get<std::int64_t>() + 1 }, { "limit", 1 } });
        if (page.is_object())
            for (const auto& row : page["rows"])
                if (row["seq"] == seq)
                    return row;
        return nullptr;
    }

    // Kills the service, starts it on the same home and reads the reply row back through a new
    // session, which then follows the chat.
    json reply_after_kill(const json& seq)
    {
        api.reset();
        hub.kill_and_restart();
        api = open_session(hub);
        if (!api || !api->call("subscribe", { { "topics", { "chat:" + chat_id } } }).is_object())
            return nullptr;
        return stored_reply(*api, seq);
    }

    FakeProvider fake;
    SmallDisk disk;
    HubProcess hub;
    std::unique_ptr<ApiSession> api;
    std::string connection_id;
    std::string chat_id;
};

// What a client was shown of the reply's text, sampled as the pieces arrive.
struct LiveText {
    std::vector<std::pair<Clock::time_point, std::size_t>> samples;
    std::size_t shown = 0;
    // What had been shown by `at` (0 before the first piece).
    std::size_t shown_by(Clock::time_point at) const
    {
        std::size_t out = 0;
        for (const auto& [when, size] : samples)
            if (when <= at)
                out = size;
        return out;
    }
};

// Follows the reply's text pieces for `span` from now on (or until `until` says stop).
void follow_text(ApiSession& api, const std::string& chat_id, LiveText& live, std::size_t& from, Clock::duration span,
    const std::function<bool()>& until = {})
{
    const auto end = Clock::now() + span;
    while (Clock::now() < end && !(until && until())) {
        auto at = api.wait_event_index(
            from, [&](const json& e) { return is_event(e, "row.delta") && e["chatId"] == chat_id; },
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (!at)
            break;
        from = *at + 1;
        const json& e = api.events()[*at];
        if (e.contains("text")) {
            live.shown += e["text"].get_ref<const std::string&>().size();
            live.samples.emplace_back(Clock::now(), live.shown);
        }
    }
}

struct FastReply {
    const char* name;
    std::size_t piece_size;
    std::size_t pieces;
    std::chrono::milliseconds gap;
};

// A provider that sends faster than the service reads: big pieces at a steady pace, and a flood of
// tiny ones. The kill comes while the reply still flows.
TEST_F(StoredWhileStreaming, AFastReplyIsStoredWhileItFlows)
{
    const FastReply cases[]
        = { { "pieces of 16 KiB 10 ms apart", 16 * 1024, 1000, 10ms }, { "tiny pieces at once", 6, 150'000, 0ms } };
    for (const FastReply& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(api);
        if (&c != cases)
            new_chat();
        std::vector<std::string> deltas;
        std::string text;
        for (std::size_t i = 0; i < c.pieces; ++i) {
            std::string piece = std::to_string(i) + ":";
            piece.resize(c.piece_size, static_cast<char>('a' + i % 26));
            text += piece;
            deltas.push_back(std::move(piece));
        }
        fake.push(sse_answer(ResponseEvents().text(deltas).completed(), c.gap));
        const json seq = send();
        ASSERT_FALSE(seq.is_null());

        LiveText live;
        std::size_t from = 0;
        follow_text(*api, chat_id, live, from, 30s, [&] { return live.shown > 0; });
        ASSERT_GT(live.shown, 0u) << hub.diagnostics();
        const auto first = Clock::now();
        follow_text(*api, chat_id, live, from, 4s);
        const auto killed_at = Clock::now();
        ASSERT_LT(live.shown, text.size()) << "the reply ended before the kill";
        const std::size_t owed = live.shown_by(killed_at - 2s);
        ASSERT_GT(owed, 0u) << "nothing was shown in the first " << (killed_at - 2s - first).count() << " ns";

        json row = reply_after_kill(seq);
        ASSERT_TRUE(row.is_object()) << hub.diagnostics();
        const std::string& stored = row["body"]["text"].get_ref<const std::string&>();
        EXPECT_GE(stored.size(), owed) << "shown live two seconds before the kill: " << owed << " of " << live.shown;
        EXPECT_EQ(text.compare(0, stored.size(), stored), 0) << "the stored text is not what streamed";
    }
}

class OnASmallDisk : public StoredWhileStreaming {
protected:
    OnASmallDisk()
        : StoredWhileStreaming("24m")
    {
    }
};

// A save the storage refuses (a writer held past the service's busy time-out, a full disk) is made
// again with everything not yet stored: the row never shows text after a gap, live or after a kill.
TEST_F(OnASmallDisk, ARefusedSaveLeavesNoHole)
{
    SKIP_WITHOUT_MOUNT_RIGHT(disk);
    std::vector<std::string> tokens;
    std::string text;
    for (int i = 0; i < 60; ++i) {
        tokens.push_back("A" + std::to_string(i) + " ");
        text += tokens.back();
    }
    for (const bool held : { true, false }) {
        SCOPED_TRACE(held ? "a writer held for 11 s" : "a full disk for 4 s");
        ASSERT_TRUE(api);
        if (!held)
            new_chat();
        fake.push(sse_answer(ResponseEvents().text(tokens).completed(), 500ms));
        const json seq = send();
        ASSERT_FALSE(seq.is_null());
        LiveText live;
        std::size_t from = 0;
        follow_text(*api, chat_id, live, from, 30s, [&] { return live.shown >= text.find("A4 "); });
        ASSERT_GE(live.shown, text.find("A4 ")) << hub.diagnostics();

        {
            OutsideConnection outside(hub.home().path() / "hub.db");
            if (held) {
                ASSERT_TRUE(outside.begin_immediate());
            } else {
                disk.fill(0);
            }
            follow_text(*api, chat_id, live, from, held ? 11s : 4s);
            if (held)
                outside.end();
            else
                disk.free_space();
        }
        // Storage works again: a few seconds later the row holds everything up to then, no gap.
        follow_text(*api, chat_id, live, from, 4s);
        json row = stored_reply(*api, seq);
        ASSERT_TRUE(row.is_object());
        const std::string live_stored = row["body"]["text"];
        EXPECT_EQ(text.compare(0, live_stored.size(), live_stored), 0) << live_stored;
        EXPECT_GE(live_stored.size(), live.shown_by(Clock::now() - 2s)) << live_stored;

        const std::size_t owed = live.shown_by(Clock::now() - 2s);
        ASSERT_LT(live.shown, text.size()) << "the reply ended before the kill";
        json after = reply_after_kill(seq);
        ASSERT_TRUE(after.is_object()) << hub.diagnostics();
        const std::string stored = after["body"]["text"];
        EXPECT_EQ(text.compare(0, stored.size(), stored), 0) << stored;
        EXPECT_GE(stored.size(), owed) << stored;
    }
}

// Every call of a reply of many calls is stored while it streams, and survives a kill.
TEST_F(StoredWhileStreaming, TwelveThousandCallsSurviveAKill)
{
    ResponseEvents events;
    for (int i = 0; i < 12000; ++i)
        events.function_call("c" + std::to_string(i), "read", "{\"path\":\"f" + std::to_string(i) + "\"}");
    fake.push(stall_after(events.events()));
    const json seq = send();
    ASSERT_FALSE(seq.is_null());
    ASSERT_TRUE(api->wait_event(
                       [&](const json& e) {
                           return is_event(e, "row.delta") && e["chatId"] == chat_id && e.contains("call")
                               && e["call"].value("index", -1) == 11999 && e["call"].contains("args");
                       },
                       60s)
                    .is_object())
        << hub.diagnostics();
    // Within a few seconds the row holds them all, as any reader sees it.
    std::size_t seen = 0;
    for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
        json row = stored_reply(*api, seq);
        seen = row.is_object() ? row["body"]["calls"].size() : 0;
        if (seen == 12000)
            break;
    }
    EXPECT_EQ(seen, 12000u);

    json row = reply_after_kill(seq);
    ASSERT_TRUE(row.is_object()) << hub.diagnostics();
    const json& calls = row["body"]["calls"];
    ASSERT_EQ(calls.size(), 12000u);
    for (int i = 0; i < 12000; ++i) {
        ASSERT_EQ(calls[i]["id"], "c" + std::to_string(i)) << i;
        ASSERT_EQ(calls[i]["arguments"], "{\"path\":\"f" + std::to_string(i) + "\"}") << i;
    }
}

} // namespace
} // namespace vindo::test
