/*
 * Checks that a request body put together from input kept between requests is byte for byte the
 * body built from a fresh read of the same rows. The first test works on plain row lists and
 * compares the joined item text for every prefix it reaches. The others use a test hub's database,
 * where one helper builds the body both ways and compares them. Each such comparison also leaves
 * kept state for the next one to start from, so the order of steps within a test is part of what
 * is tested.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/context.hpp"
#include "engine/kept_input.hpp"
#include "engine/request.hpp"
#include "store/chats.hpp"
#include "store/context.hpp"
#include "store/context_cache.hpp"
#include "store/lifecycle.hpp"
#include "store/rows.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using namespace vindo::engine;
using vindo::test::TestHub;

namespace {

// Makes a row without a database. The status falls back to "done", so a stopped reply or tool row
// has to name its status.
Row kept_row(std::int64_t seq, std::string kind, json body, std::string status = "done")
{
    return Row { "c", seq, std::move(kind), std::move(status), 0, 0, std::move(body) };
}

// Name and arguments are the same for every call, so two calls differ in their id alone. That lets
// the rows below reuse an id on purpose.
json kept_call_item(const std::string& id)
{
    return { { "type", "function_call" }, { "call_id", id }, { "name", "bash" }, { "arguments", "{}" } };
}

json kept_text(const std::string& s)
{
    return json { { "text", s } };
}

// Joins the items with commas and adds no enclosing brackets, the same shape as the settled text
// and the rest after it, so the strings can be compared directly. No items give an empty string.
std::string kept_items_text(const std::vector<json>& items)
{
    std::string out;
    // A dumped item is never empty, so an empty `out` marks the first item and no comma leads the
    // text.
    for (const auto& item : items)
        out += (out.empty() ? "" : ",") + dump_json(item);
    return out;
}

ProviderRequest kept_request()
{
    // One list for every request, as a chat's turns reuse theirs: the kept frame is then reused.
    static const ToolList tools { ToolDef { "read", "Reads a file", json::parse(R"({"type":"object"})") } };
    // Nothing is sent in these tests; the address only fills the request. The instructions hold a
    // dash outside ASCII, so the comparison also covers multi-byte text. The space after \x94 ends
    // the hex escape; a letter such as "a" there would be read as part of it.
    auto r = connection_request_options("http://127.0.0.1:1/v1",
        json::parse(R"({"effort":"high","maxOutputTokens":900,"compat":{"supportsStrictMode":true}})"),
        std::string("k"), "m", std::nullopt, "be brief \xE2\x80\x94 and exact", tools);
    request_headers(r, "chat", "turn");
    return r;
}

// What a request built from a fresh read of the whole context sends, beside what the kept
// context and its settled items send.
void expect_same_kept_body(
    TestHub& t, const std::string& chat, const std::string& after, const ProviderRequest& req = kept_request())
{
    // The expected side goes through all rows again and takes nothing from the kept state.
    auto fresh_rows = read_model_context(t.db(), chat);
    ASSERT_TRUE(fresh_rows) << fresh_rows.error().message;
    const std::string fresh = dump_json(build_request_body(req, rows_to_input(*fresh_rows).items));
    auto kept = read_kept_context(t.db(), chat);
    ASSERT_TRUE(kept) << kept.error().message;
    ProviderHttpRequest sent;
    // The body comes back in pieces and is joined only for the comparison. Building it also moves
    // the chat's kept state on, which is why a later call in the same test starts from this one's
    // result.
    sent.body_pieces = kept_request_body(t.db(), chat, req, *kept);
    EXPECT_EQ(request_body_of(sent), fresh) << "after " << after;
}

} // namespace

// Every way a context can grow, moved on one row at a time from the settled items of the rows
// before: replies answered, interrupted by a user message or by the next reply, late and
// stopped tool rows, call ids reused across replies, hidden replies and rows, mail and a summary.
TEST(KeptInput, SettledItemsMovedOnRowByRowEqualAFreshBuild)
{
    // Ids repeat on purpose: c0 is called in rows 2, 4, 7 and 15, so a tool row can't be paired by
    // id alone. Row 3 answers row 2, whose c1 never gets an output before the reply in row 4, and
    // row 9 arrives after the user message in row 8.
    const std::vector<Row> rows {
        kept_row(1, "user", kept_text("go")),
        kept_row(2, "assistant", { { "items", json::array({ kept_call_item("c0"), kept_call_item("c1") }) } }),
        kept_row(3, "tool", { { "callId", "c0" }, { "output", "one" } }),
        kept_row(4, "assistant", { { "items", json::array({ kept_call_item("c0") }) } }),
        kept_row(5, "tool", { { "callId", "c0" }, { "output", "two" } }, "stopped"),
        kept_row(6, "assistant", { { "text", "hidden" }, { "replay", false } }),
        kept_row(7, "assistant", { { "calls", json::array({ { { "id", "c0" }, { "name", "ls" } } }) } }, "stopped"),
        kept_row(8, "user", kept_text("wait")),
        kept_row(9, "tool", { { "callId", "c0" }, { "output", "late" } }),
        kept_row(10, "mail", { { "envelope", "from a helper" } }),
        kept_row(11, "assistant", { { "text", "done" } }),
        kept_row(12, "notice", kept_text("n")),
        kept_row(13, "compaction", { { "summary", "s" } }),
        kept_row(14, "user", { { "text", "hidden" }, { "replay", false } }),
        kept_row(15, "assistant", { { "items", json::array({ kept_call_item("c0"), kept_call_item("r4_c0") }) } }),
        kept_row(16, "assistant", { { "text", "\xFF broken" } }),
        // One reply calling twice under one id, then under none: each call pairs with its rows in
        // order, and the ids sent are made unique against everything sent before.
        kept_row(17, "assistant", { { "items", json::array({ kept_call_item("d"), kept_call_item("d") }) } }),
        kept_row(18, "tool", { { "callId", "d" }, { "output", "first d" } }),
        kept_row(19, "tool", { { "callId", "d" }, { "output", "second d" } }),
        kept_row(20, "assistant",
            { { "calls", json::array({ { { "id", "" }, { "name", "ls" } }, { { "id", "" }, { "name", "ls" } } }) } },
            "stopped"),
        kept_row(21, "tool", { { "callId", "" }, { "output", "first empty" } }),
        kept_row(22, "tool", { { "callId", "" }, { "output", "second empty" } }, "stopped"),
        kept_row(23, "assistant",
            { { "items", json::array({ { { "type", "function_call" }, { "name", "ls" }, { "arguments", "{}" } } }) } }),
        kept_row(24, "user", kept_text("last")),
    };
    // Larger steps let several replies settle in one move, as when a chat gained many rows between
    // two requests.
    for (std::size_t step : { 1u, 2u, 5u }) {
        // One object per step size, carried through all its prefixes, so each pass continues from
        // what the last one settled.
        SettledInput settled;
        // The loop ends at the break, after the full list was checked. With 24 rows and steps of
        // 5, n runs 0, 5, 10, 15, 20, 24; without the min it would jump to 25, past the end.
        for (std::size_t n = 0;; n = std::min(n + step, rows.size())) {
            const std::vector<Row> head(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
            const std::string rest = input_text_after_settled(head, settled);
            // Read only after the call above, which may have moved the settled text on.
            std::string joined = settled.text;
            if (!rest.empty())
                joined += (joined.empty() ? "" : ",") + rest;
            EXPECT_EQ(joined, kept_items_text(rows_to_input(head).items)) << n << " rows, " << step << " at a time";
            // Settled text must not depend on rows beyond the prefix it was given.
            ASSERT_LE(settled_rests_on(settled), n);
            if (n == rows.size())
                break;
        }
        // Row 23 is the last reply not hidden from replay, which leaves the 22 rows before it,
        // whatever the step size.
        EXPECT_EQ(settled.rows, 22u) << "settled up to the last visible reply";
    }
}

TEST(KeptInput, BodyEqualsAFreshBuildAfterEachKindOfChange)
{
    TestHub t;
    auto chat = t.make_chat();
    expect_same_kept_body(t, chat, "nothing");
    t.add_row(chat, "user", kept_text("u1"));
    t.add_row(chat, "assistant", { { "items", json::array({ kept_call_item("a") }) } });
    t.add_row(chat, "tool", { { "callId", "a" }, { "output", "x" } });
    t.add_row(chat, "assistant", { { "text", "r1" } });
    t.add_row(chat, "user", kept_text("u2"));
    expect_same_kept_body(t, chat, "the first rows");
    {
        auto kept = read_kept_context(t.db(), chat);
        ASSERT_TRUE(kept);
        // Without this the comparisons would still pass if everything were built afresh each time.
        ASSERT_TRUE(kept->derived) << "the settled items stay beside the context";
        // Rows 1 to 4: r1 is the fourth row, and u2 after it is not counted.
        EXPECT_EQ(kept->derived->rests_on, 4u);
        // Hands the derived part back for the next request. The checks come first because the move
        // gives it away.
        keep_context_derived(t.db(), chat, kept->rows, std::move(kept->derived));
    }
    auto reply = t.add_row(chat, "assistant", kept_text("partial"), "streaming");
    expect_same_kept_body(t, chat, "a streaming reply");
    // Changes a row in place that the last request already included, and reuses the call id "a" of
    // row 2.
    ASSERT_TRUE(update_row(t.db(), chat, reply, "done", { { "items", json::array({ kept_call_item("a") }) } }));
    t.add_row(chat, "tool", { { "callId", "a" }, { "output", "y" } });
    t.add_row(chat, "assistant", kept_text("r2"));
    expect_same_kept_body(t, chat, "a reply finished and appends");
    ASSERT_TRUE(update_row(t.db(), chat, 3, "done", { { "callId", "a" }, { "output", "edited" } }));
    expect_same_kept_body(t, chat, "an edit among the settled rows");
    ASSERT_TRUE(delete_row(t.db(), chat, 4));
    expect_same_kept_body(t, chat, "the reply the settled part ended at removed");
    // The tool row that answered this reply stays behind without its call.
    ASSERT_TRUE(update_row(t.db(), chat, reply, "done", { { "text", "gone" }, { "replay", false } }));
    expect_same_kept_body(t, chat, "a reply hidden");
    ASSERT_TRUE(delete_row(t.db(), chat, 1));
    expect_same_kept_body(t, chat, "the first row removed");

    auto compaction = t.add_row(chat, "compaction", json::object(), "running");
    t.add_row(chat, "assistant", kept_text("r3"));
    expect_same_kept_body(t, chat, "a running compaction");
    // The rows to keep start right after `reply`, at the tool row that answered it.
    ASSERT_TRUE(update_row(t.db(), chat, compaction, "done", { { "summary", "s" }, { "keepFrom", reply + 1 } }));
    t.add_row(chat, "user", kept_text("after"));
    expect_same_kept_body(t, chat, "a finished compaction");
    ASSERT_TRUE(delete_row(t.db(), chat, compaction));
    expect_same_kept_body(t, chat, "the checkpoint removed");

    // `reply + 2` is the row of r2, so the fork point lies before the compaction and r3.
    auto fork = fork_chat(t.hub(), *get_chat(t.hub(), chat), reply + 2, "Fork");
    ASSERT_TRUE(fork);
    t.add_row(fork->id, "assistant", kept_text("f1"));
    t.add_row(fork->id, "user", kept_text("f2"));
    expect_same_kept_body(t, fork->id, "a fork");
    // The check asks only that the kept and the fresh read of the fork agree after this edit, not
    // which text the fork shows.
    ASSERT_TRUE(update_row(t.db(), chat, 2, "done", kept_text("edited in the source")));
    expect_same_kept_body(t, fork->id, "an edit in the source");
}

// A body still held (being sent, or kept for a retry) keeps its text while the next request
// moves the settled items on.
TEST(KeptInput, HeldBodyKeepsItsTextWhenTheNextRequestMovesOn)
{
    TestHub t;
    auto chat = t.make_chat();
    t.add_row(chat, "user", kept_text("u1"));
    t.add_row(chat, "assistant", kept_text("r1"));
    t.add_row(chat, "user", kept_text("u2"));
    // Declared outside the block so that the pieces outlive the context they were built from.
    ProviderHttpRequest held;
    {
        auto kept = read_kept_context(t.db(), chat);
        ASSERT_TRUE(kept);
        held.body_pieces = kept_request_body(t.db(), chat, kept_request(), *kept);
    }
    ASSERT_EQ(held.body_pieces.size(), 3u) << "the settled items travel as a piece of their own";
    // A copy of the text, taken before the chat grows, to compare with once r2 has moved the
    // settled part on.
    const std::string before = request_body_of(held);
    t.add_row(chat, "assistant", kept_text("r2"));
    t.add_row(chat, "user", kept_text("u3"));
    expect_same_kept_body(t, chat, "moving on while an earlier body is held");
    EXPECT_EQ(request_body_of(held), before);
}

// The frame around the items is kept from one request of a chat to the next: a request whose
// instructions, tools or settings differ from the one before still sends its own.
TEST(KeptInput, NextRequestWithOtherSettingsSendsItsOwnFrame)
{
    // Each entry alters one thing in an otherwise equal request, so a failure names the setting
    // whose change was missed.
    const std::vector<std::pair<std::string, std::function<void(ProviderRequest&)>>> changes {
        { "instructions", [](ProviderRequest& r) { r.instructions += " still"; } },
        { "model", [](ProviderRequest& r) { r.model = "m2"; } },
        { "effort", [](ProviderRequest& r) { r.effort = "low"; } },
        { "output limit", [](ProviderRequest& r) { r.max_output_tokens.reset(); } },
        { "compat", [](ProviderRequest& r) { r.compat = json::object(); } },
        { "reasoning", [](ProviderRequest& r) { r.reasons = false; } },
        { "session", [](ProviderRequest& r) { request_headers(r, "other", "turn"); } },
        { "no tools", [](ProviderRequest& r) { r.tools = ToolList(); } },
        { "other tools",
            [](ProviderRequest& r) {
                r.tools = ToolList({ ToolDef { "write", "Writes a file", json::parse(R"({"type":"object"})") } });
            } },
    };
    for (const auto& [name, change] : changes) {
        // A new hub for each change, so no frame kept for an earlier entry can play a part.
        TestHub t;
        auto chat = t.make_chat();
        t.add_row(chat, "user", kept_text("u1"));
        t.add_row(chat, "assistant", kept_text("r1"));
        t.add_row(chat, "user", kept_text("u2"));
        expect_same_kept_body(t, chat, "the first request");
        ProviderRequest changed = kept_request();
        change(changed);
        expect_same_kept_body(t, chat, "a change of " + name, changed);
        // The frame kept by now belongs to the changed request, so going back has to be noticed as
        // well.
        expect_same_kept_body(t, chat, "the change undone");
    }
}
