// The chat import's second half: row plan, conversion, writing, and the import job with its
// control operations, against a real hub.db and a companion folder built on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "companion_fixture.hpp"
#include "import/connections.hpp"
#include "import/convert.hpp"
#include "import/import_ops.hpp"
#include "import/job.hpp"
#include "import/row_plan.hpp"
#include "import/write.hpp"
#include "journal_fixture.hpp"
#include "store/checkpointer.hpp"
#include "store/db.hpp"
#include "store/search.hpp"
#include "support/event_drain.hpp"
#include "support/test_hub.hpp"
#include "util/util.hpp"

namespace fs = std::filesystem;
using namespace vindo;
using namespace vindo::import;

namespace {

// ---- Row plan --------------------------------------------------------------------------------

struct PlanCase {
    // Goes to SCOPED_TRACE, so a mismatch in the shared loop names the row of the table it came
    // from.
    const char* name;
    std::vector<std::pair<std::string, char>>
        entries; // id, kind: m message, c compaction, b branch, a aside, n not replayed
    // `shown` and `kept` are ids in the order the index is to hold them. Each must also stand in
    // `entries`, where the loop gets its record number.
    std::vector<std::string> shown;
    std::vector<std::string> kept;
    std::vector<std::string> plan; // id, then flags: +n notice, +o replay off, +e edited
    // Expected `summary_moved`. It is true where a compaction has to go ahead of a message that
    // comes before it in `kept`.
    bool moved;
};

// Writes a plan as one line, such as "m1 c+n m2+e", so that a whole case compares as one string.
// Flags are appended in the fixed order +n, +o, +e; an expected id with several flags must spell
// them in that order.
std::string plan_text(const JournalIndex& index, const RowPlan& plan)
{
    std::string out;
    for (const auto& item : plan.items) {
        if (!out.empty())
            out += " ";
        out += std::string(journal_entry_id(index, item.record));
        if (item.as_notice)
            out += "+n";
        if (item.replay_off)
            out += "+o";
        if (item.edited)
            out += "+e";
    }
    return out;
}

// Builds each journal index by hand, without a file: the planner is given kinds, flags and the two
// id lists, and offsets and lengths stay zero.
TEST(ImportRowPlan, ReconcilesShownAndKept)
{
    // The two summary cases differ in `kept`. In SummaryMovesBeforeKept it already begins with
    // `s`, so `s` goes in front of m2 and the flag stays false; in SummaryLeadsKept m1 comes
    // before `s`, so the plan turns them round and sets the flag. In EditAcrossCompaction the
    // compaction is not kept and becomes a notice, the branch gets no row of its own, and m2 after
    // it carries the edit mark.
    const std::vector<PlanCase> cases = {
        { "NothingReplayable", { { "m1", 'n' }, { "c", 'c' } }, { "m1", "c" }, {}, { "m1+o", "c+n" }, false },
        { "SummaryMovesBeforeKept", { { "m1", 'm' }, { "m2", 'm' }, { "s", 'c' } }, { "m1", "m2", "s" }, { "s", "m2" },
            { "m1", "s", "m2" }, false },
        { "SummaryLeadsKept", { { "m1", 'm' }, { "s", 'c' }, { "m2", 'm' } }, { "m1", "s", "m2" }, { "m1", "s", "m2" },
            { "s", "m1", "m2" }, true },
        { "EditAcrossCompaction", { { "m1", 'm' }, { "b", 'b' }, { "c", 'c' }, { "m2", 'm' } },
            { "m1", "b", "c", "m2" }, { "m1", "m2" }, { "m1", "c+n", "m2+e" }, false },
        { "KeptNotShownInserted", { { "m1", 'm' }, { "m3", 'm' }, { "m2", 'm' } }, { "m1", "m2" }, { "m1", "m3", "m2" },
            { "m1", "m3", "m2" }, false },
        { "AsideLeftOut", { { "m1", 'm' }, { "x", 'a' } }, { "m1", "x" }, { "m1" }, { "m1" }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = new_journal_index();
        std::map<std::string, std::uint32_t> ids;
        for (const auto& [id, kind] : c.entries) {
            // A letter other than 'c' or 'b' makes a message. The last two arguments then split
            // those: 'a' is an aside, 'm' can be replayed, and 'n' is neither.
            auto k = kind == 'c' ? JournalKind::Compaction : kind == 'b' ? JournalKind::Branch : JournalKind::Message;
            ids[id] = add_journal_entry(index, id, 0, 0, k, kind == 'a', kind == 'm' || kind == 'c');
        }
        // at() throws on an id missing from `entries`. With operator[] a misspelt id would quietly
        // stand for record 0 and the case would test something else.
        for (const auto& id : c.shown)
            index.shown.push_back(ids.at(id));
        for (const auto& id : c.kept)
            index.kept.push_back(ids.at(id));
        auto plan = plan_imported_rows(index);
        std::string expected;
        // Joined with single spaces, as plan_text does it.
        for (const auto& p : c.plan)
            expected += (expected.empty() ? "" : " ") + p;
        EXPECT_EQ(plan_text(index, plan), expected);
        EXPECT_EQ(plan.summary_moved, c.moved);
    }
}

// ---- Conversion ------------------------------------------------------------------------------

json convert_one(const std::string& message, bool subagent = false)
{
    // A fresh state for each call, so nothing from an earlier message, such as a tool call waiting
    // for its result, reaches this one.
    ConversionState state;
    state.is_subagent = subagent;
    // The message is spliced in as text, so `message` must be a complete JSON object. A failed
    // conversion is reported with EXPECT because ASSERT needs a function that returns void; the
    // caller then gets whatever rows are pending.
    auto done = convert_journal_message(state, 0, R"({"type":"message","message":)" + message + "}", false, false);
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    json rows = json::array();
    // Bodies are stored as JSON text. Parsing them here lets the tests compare values whatever the
    // order of keys.
    for (const auto& r : state.pending)
        rows.push_back({ { "kind", r.kind }, { "status", r.status }, { "body", json::parse(r.body) } });
    return rows;
}

TEST(ImportConversion, ToolImagesAndTimesAndImages)
{
    auto two = convert_one(
        R"({"role":"toolResult","toolCallId":"c","content":[{"type":"image","data":"AA","mimeType":"image/png"},{"type":"image","data":"AA","mimeType":"image/png"}]})");
    // Two images and no text give the marker once, not once per image.
    EXPECT_EQ(two[0]["body"]["output"], "(tool image omitted)");
    auto with_text = convert_one(
        R"({"role":"toolResult","toolCallId":"c","content":[{"type":"text","text":"ok"},{"type":"image","data":"AA","mimeType":"image/png"}]})");
    EXPECT_EQ(with_text[0]["body"]["output"], "ok\n(tool image omitted)");
    // No call with the id "c" went through this state before its result, so there are no arguments
    // to show and `args` is null.
    EXPECT_TRUE(with_text[0]["body"]["args"].is_null());

    // The fraction counts as part of a second, not as a number of milliseconds: ".5" adds 500, not
    // 5. A time without a zone is refused further down, since it names no definite instant.
    EXPECT_EQ(parse_iso_millis("2024-05-01T10:00:00.5Z"), parse_iso_millis("2024-05-01T10:00:00Z").value() + 500);
    EXPECT_EQ(parse_iso_millis("2024-05-01T10:00:00Z"), 1714557600000);
    EXPECT_FALSE(parse_iso_millis("2024-05-01T10:00:00"));

    // Only image types become data URLs: anything else could be rendered as a page.
    auto images = convert_one(
        R"({"role":"user","content":[{"type":"text","text":"see"},{"type":"image","data":"AA","mimeType":"image/png"},{"type":"image","data":"PHNjcmlwdD4=","mimeType":"text/html"},{"type":"image","data":"AA"}]})");
    // One of three images is left: the text/html one and the one without a mimeType are dropped,
    // and the rest of the message still converts.
    EXPECT_EQ(images[0]["body"]["images"], json::parse(R"([{"dataUrl":"data:image/png;base64,AA"}])"));

    // In a sub-agent's journal a user message is the task its parent gave it, so it becomes a mail
    // row with a NEW_TASK event where the main chat would have a user message.
    auto task = convert_one(R"({"role":"user","content":"do it"})", true);
    EXPECT_EQ(task[0]["kind"], "mail");
    EXPECT_EQ(task[0]["body"]["events"][0]["type"], "NEW_TASK");
}

TEST(ImportConversion, RepeatedCallIdsAreMadeUnique)
{
    // One state for all three rounds: the ids already used are remembered there, and with a new
    // state each time every call would stay "c1".
    ConversionState state;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(convert_journal_message(state, 0,
            R"({"message":{"role":"assistant","content":[{"type":"toolCall","id":"c1","name":"x","arguments":{"a":1}}]}})",
            false, false));
    // The second and third use of "c1" become "c1~2" and "c1~3"; the suffix counts uses and starts
    // at 2.
    EXPECT_EQ(json::parse(state.pending[1].body)["calls"][0]["id"], "c1~2");
    EXPECT_EQ(json::parse(state.pending[2].body)["calls"][0]["id"], "c1~3");
}

// Arguments given as text are kept parsed in the call's tool row, one level down: text that nests
// as deep as the reader takes is kept as text only (in the reply's calls), so that the row reads
// back; one level less is kept parsed.
TEST(ImportConversion, ArgumentsTooDeepForTheirToolRowAreKeptAsTextOnly)
{
    // The two sides of the limit. Inside the tool row the arguments sit one level deeper, so
    // kJsonMaxDepth - 1 comes to exactly the limit and is still readable, while kJsonMaxDepth
    // would be one over.
    for (std::size_t depth : { kJsonMaxDepth - 1, kJsonMaxDepth }) {
        ConversionState state;
        const std::string arguments = std::string(depth, '[') + std::string(depth, ']');
        // `arguments` is a JSON string here, not nested arrays, so the record itself stays shallow
        // and the depth matters only once the text is parsed.
        const json call = { { "type", "message" },
            { "message",
                { { "role", "assistant" },
                    { "content",
                        json::array({ { { "type", "toolCall" }, { "id", "c1" }, { "name", "x" },
                            { "arguments", arguments } } }) } } } };
        ASSERT_TRUE(convert_journal_message(state, 0, call.dump(), false, false));
        // The result must go through the same state after its call: the tool row takes its
        // arguments from the call with the same id.
        ASSERT_TRUE(convert_journal_message(state, 0,
            R"({"type":"message","message":{"role":"toolResult","toolCallId":"c1","content":[{"type":"text","text":"ok"}]}})",
            false, false));
        ASSERT_EQ(state.pending.size(), 2u);
        EXPECT_EQ(json::parse(state.pending[0].body)["calls"][0]["arguments"], arguments) << depth;
        // Read with parse_json rather than json::parse, because the point is that the hub's own
        // reader, with its depth limit, accepts the row.
        auto row = parse_json(state.pending[1].body);
        ASSERT_TRUE(row) << depth << ": the tool row does not read back";
        EXPECT_EQ((*row)["args"].is_null(), depth == kJsonMaxDepth) << depth;
    }
}

TEST(ImportConnections, AddressesNormaliseAndCheckAgainstTheirHash)
{
    // The expected value is the full endpoint, or nullopt for an address that is refused.
    // Surrounding spaces are trimmed and a missing /v1/responses is added after any path, while a
    // space inside, a query, a user name, an upper-case scheme, another scheme or an empty host
    // are refused.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        { "https://api.example.test", "https://api.example.test/v1/responses" },
        { "  https://api.example.test/v1/responses ", "https://api.example.test/v1/responses" },
        { "http://127.0.0.1:8080/openai", "http://127.0.0.1:8080/openai/v1/responses" },
        { "https://a b.test", std::nullopt },
        { "https://x.test/?q", std::nullopt },
        { "https://user@x.test", std::nullopt },
        { "HTTPS://x.test", std::nullopt },
        { "ftp://x.test", std::nullopt },
        { "https://", std::nullopt },
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(normalize_endpoint_address(address), expected) << address;
    // The hash covers the normalised endpoint, not the text as typed. That is why the bare host
    // below still matches.
    const std::string hash = sha256_hex("https://api.example.test/v1/responses");
    auto checked = check_import_address({ { "address", "https://api.example.test" }, { "endpointSHA256", hash } });
    ASSERT_TRUE(checked);
    // The address given back ends at /v1, without the /responses that was part of the hashed form.
    EXPECT_EQ(*checked, json::parse(R"({"address":"https://api.example.test/v1","matches":true,"valid":true})"));
    // The hash is one digit short at 63 and the address is no URL either; both faults share one
    // message.
    EXPECT_EQ(check_import_address({ { "address", "x" }, { "endpointSHA256", hash.substr(1) } }).error().message,
        "Invalid address or hash");
}

// ---- Companion folder -----------------------------------------------------------------------

struct Companion {
    fs::path root;
    // Filled in the constructor's body and not in its initialiser list, because SQLite creates the
    // database file but not the folder it lies in.
    std::unique_ptr<test::CompanionDb> db;

    explicit Companion(const fs::path& where)
        : root(where / "companion")
    {
        fs::create_directories(root);
        db = std::make_unique<test::CompanionDb>((root / "desktop.sqlite").string());
    }

    // A chat with `messages` user and assistant messages in workspace w1, working in `cwd`.
    void chat(const std::string& id, int messages, json extra = json::object(), const std::string& cwd = "/tmp")
    {
        // The header's id must be the chat's id, as the reader refuses a journal that belongs to
        // another chat.
        json header = { { "type", "session" }, { "version", 3 }, { "id", id }, { "cwd", cwd } };
        test::JournalText text(header.dump());
        // Even numbers are user messages and odd ones replies, with timestamps one millisecond
        // apart. Message i has the id "<chat>-i" and the text "m<i>", so with 1001 messages the
        // last one reads "m1000".
        for (int i = 0; i < messages; ++i) {
            const char* role = i % 2 ? "assistant" : "user";
            text.add(id + "-" + std::to_string(i),
                std::string(R"("type":"message","message":{"role":")") + role + R"(","content":"m)" + std::to_string(i)
                    + R"(","timestamp":)" + std::to_string(1700000000000LL + i) + "}");
        }
        // An argument written as {} arrives as JSON null, not as an empty object, and value()
        // below would throw on it.
        if (!extra.is_object())
            extra = json::object();
        // The default has to agree with the workspace that CompanionDb::chat writes, or the record
        // would point to a folder without the journal.
        std::string workspace = extra.value("workspaceID", "w1");
        fs::create_directories(root / "Workspaces" / workspace / "Sessions");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the record that leads to it is added.
        std::ofstream(root / "Workspaces" / workspace / "Sessions" / (id + ".jsonl")) << text.str();
        extra["sidebarOrder"] = 1700000000000000LL;
        db->chat(id, extra);
    }
};

// Polls until the job is over and returns its report, or null with a test failure after 600 waits
// of 50 ms, about 30 seconds.
json wait_finished(Hub& hub)
{
    for (int i = 0; i < 600; ++i) {
        auto status = import_status(hub);
        // Both conditions are needed: before the first import `running` and `last` are both null,
        // so an empty `running` alone does not mean that a job has ended.
        if (status["running"].is_null() && !status["last"].is_null())
            return status["last"];
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the import did not finish";
    return nullptr;
}

TEST(ImportWrite, BatchesOf500AndCancelDeletesTheChat)
{
    test::TestHub th;
    Companion companion(th.home().path());
    // 1001 messages make two full batches of 500 and a last one with a single row.
    companion.chat("big", 1001);
    auto catalog = load_companion_catalog(th.hub().home, companion.root.string());
    ASSERT_TRUE(catalog);
    ChatToWrite entry;
    entry.session = catalog->sessions.at(0);
    entry.journal = (companion.root / "Workspaces/w1/Sessions/big.jsonl").string();
    std::vector<double> batches;
    // Reading and converting fill the progress up to 0.4 and writing takes the rest, so reports
    // above 0.4 are one per written batch. The first is 0.4 + 0.6 * 500 / 1001, about 0.6997, and
    // the second about 0.9994.
    auto written = write_imported_chat(th.hub(), entry, std::make_shared<std::atomic<bool>>(false), [&](double f) {
        if (f > 0.4)
            batches.push_back(f);
    });
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(written->rows, 1001u);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_NEAR(batches[0], 0.4 + 0.6 * 500 / 1001, 1e-9);
    EXPECT_NEAR(batches[1], 0.4 + 0.6 * 1000 / 1001, 1e-9);
    EXPECT_DOUBLE_EQ(batches[2], 1.0);
    auto seqs = with_reader(th.db(), [&](DbConn& conn) -> Result<std::vector<std::int64_t>> {
        auto st = conn.prepare("SELECT seq FROM rows WHERE chat_id=?1 ORDER BY seq");
        st->bind(1, written->chat.id);
        std::vector<std::int64_t> out;
        // An error ends the loop just like the end of the rows; the size check below would then
        // find too few.
        while (st->step().value_or(false))
            out.push_back(st->int64(0));
        return out;
    });
    ASSERT_TRUE(seqs);
    ASSERT_EQ(seqs->size(), 1001u);
    EXPECT_EQ(seqs->front(), 1);
    EXPECT_EQ(seqs->back(), 1001);
    EXPECT_EQ(written->chat.status, "idle");
    // Imported rows are found by search like rows written here.
    auto found = search_chat_rows(th.db(), written->chat.id, "m1000", 10);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->size(), 1u);
    // Texts count from m0 and rows from 1, so "m1000" is row 1001.
    EXPECT_EQ(found->front().seq, 1001);

    // Cancelled after the first batch: the half-written chat goes again.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The same session goes in a second time and is not refused at this level: it gets as far as
    // its first batch, whose report sets the flag. Skipping chats that are already here is the
    // job's work.
    auto again = write_imported_chat(th.hub(), entry, cancel, [&](double f) {
        if (f > 0.4)
            cancel->store(true);
    });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "cancelled");
    auto count = with_reader(th.db(), [](DbConn& conn) -> Result<std::int64_t> {
        auto st = conn.prepare("SELECT (SELECT count(*) FROM chats), (SELECT count(*) FROM rows)");
        (void)st->step();
        // Packs both counts into one number, chats * 100000 + rows. 101001 therefore means one
        // chat with 1001 rows: the first import is untouched and nothing of the cancelled one is
        // left.
        return st->int64(0) * 100000 + st->int64(1);
    });
    EXPECT_EQ(*count, 1 * 100000 + 1001);
}

TEST(ImportControl, ValidationAndIdleStatus)
{
    test::TestHub th;
    Companion companion(th.home().path());
    companion.chat("a", 2);
    EXPECT_EQ(import_status(th.hub()), json::parse(R"({"last":null,"running":null})"));
    EXPECT_EQ(cancel_import(th.hub()), json::parse(R"({"cancelled":false})"));
    const std::string root = companion.root.string();
    auto run = [&](json request) {
        request["root"] = root;
        return start_import(th.shared(), request);
    };
    auto empty = run(json::object());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), (ApiError { "invalid", "Choose at least one chat or connection" }));
    json many = json::array();
    // One more than the 128 that are allowed.
    for (int i = 0; i < 129; ++i)
        many.push_back({ { "id", "p" + std::to_string(i) }, { "address", "https://x.test" } });
    auto too_many = run({ { "connections", many } });
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message, "connections must be a list of at most 128");
    EXPECT_EQ(run({ { "chats", "a" } }).error().message, "chats must be a list of at most 10,000 chat ids");
    EXPECT_EQ(run({ { "chats", { "" } } }).error().message, "chats must be a list of chat ids");
    EXPECT_EQ(run({ { "connections", { { { "id", "p" }, { "address", "https://x" }, { "reasoning", "yes" } } } } })
                  .error()
                  .message,
        "reasoning must be true or false");
    EXPECT_EQ(run({ { "connections", { { { "address", "https://x" } } } } }).error().message, "Missing id");
}

TEST(ImportJob, ImportsSkipsAndKeepsTheCheckpointRaisedOnlyWhileRunning)
{
    test::TestHub th;
    Companion companion(th.home().path());
    // The home folder as the hub's child processes see it, with a path that need not exist if the
    // variable is unset.
    const auto home = env_value(th.hub().child_env, "HOME").value_or("/nonexistent-home");
    companion.chat("main", 4000, { { "thinkingLevel", "max" }, { "model", "gpt-test" } }, home);
    // Sub-agents are created in the order 3, unnumbered, 1, so that the order in the report must
    // come from their numbers and not from the database.
    companion.chat("sub3", 2, { { "delegation", { { "budgetOwnerSessionID", "main" } } }, { "subagentNumber", 3 } });
    companion.chat("subx", 2, { { "delegation", { { "budgetOwnerSessionID", "main" } } } });
    companion.chat("sub1", 2, { { "delegation", { { "budgetOwnerSessionID", "main" } } }, { "subagentNumber", 1 } });
    companion.chat("other", 2, {}, "/");
    // Subscribed before the start, so that the first progress event cannot be missed.
    auto rx = subscribe_events(*th.hub().bus);
    // "sub1" is asked for by itself although it belongs to "main", "main" is named twice and
    // "nope" does not exist.
    json request = { { "root", companion.root.string() }, { "chats", { "main", "sub1", "other", "main", "nope" } },
        { "connections", { { { "id", "p1" }, { "address", "https://api.example.test" } } } } };

    // Hold the writer from the first progress on: the job cannot have restored the threshold.
    auto started = start_import(th.shared(), request);
    ASSERT_TRUE(started);
    for (int i = 0; i < 400; ++i) {
        auto names = test::event_names(test::drain_events(rx));
        if (std::find(names.begin(), names.end(), "import.progress") != names.end())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        // The lease ends with this block. Kept any longer it would hold up the job, which needs
        // the writer for its rows, and wait_finished would give up.
        auto lease = lease_writer(th.db());
        ASSERT_TRUE(lease);
        // A quick job may be over by now; the checks inside apply only to one that still runs.
        if (!import_status(th.hub())["running"].is_null()) {
            EXPECT_EQ(checkpoint_frames(th.db()), 16384);
            auto busy = start_import(th.shared(), request);
            ASSERT_FALSE(busy);
            EXPECT_EQ(busy.error(), (ApiError { "busy", "An import is already running" }));
        }
    }
    auto result = wait_finished(th.hub());
    EXPECT_EQ(checkpoint_frames(th.db()), 1000);
    ASSERT_EQ(result["connections"].size(), 1u);
    EXPECT_EQ(result["connections"][0]["status"], "imported");
    EXPECT_EQ(result["connections"][0]["name"], "api.example.test \u00b7 gpt-test");
    std::vector<std::string> order, statuses;
    for (const auto& c : result["chats"]) {
        order.push_back(c["id"]);
        statuses.push_back(c["status"]);
    }
    // Failures come first: "sub1", which cannot be chosen without its parent, and "nope". Then
    // "main" once, followed by its sub-agents by number with the unnumbered one last, then
    // "other". That makes five imported and two failed, with "sub1" in both groups.
    EXPECT_EQ(order, (std::vector<std::string> { "sub1", "nope", "main", "sub1", "sub3", "subx", "other" }));
    EXPECT_EQ(result["imported"], 5);
    EXPECT_EQ(result["failed"], 2);
    EXPECT_EQ(result["chats"][3]["parent"], "main");
    EXPECT_EQ(result["chats"][2]["rows"], 4000);
    auto main_chat = get_chat(th.hub(), result["chats"][2]["chatId"]);
    ASSERT_TRUE(main_chat);
    // The companion's level "max" is stored as "xhigh".
    EXPECT_EQ(main_chat->effort, std::optional<std::string>("xhigh"));
    // Neither the home folder nor the whole disk becomes a project.
    EXPECT_FALSE(main_chat->project_id);
    EXPECT_FALSE(get_chat(th.hub(), result["chats"][6]["chatId"])->project_id);
    auto sub = get_chat(th.hub(), result["chats"][3]["chatId"]);
    EXPECT_EQ(sub->parent_id, main_chat->id);
    EXPECT_EQ(sub->task_name, std::optional<std::string>("sub-agent 1"));

    // A second run over the same choice skips everything and announces no changes.
    test::drain_events(rx);
    ASSERT_TRUE(start_import(th.shared(), request));
    auto second = wait_finished(th.hub());
    EXPECT_EQ(second["skipped"], 5);
    EXPECT_EQ(second["imported"], 0);
    // Skipped chats keep their place in the report and name the chat made by the first run.
    EXPECT_EQ(second["chats"][2]["chatId"], main_chat->id);
    EXPECT_EQ(second["connections"][0]["status"], "skipped");
    EXPECT_EQ(main_chat->connection_id, std::optional<std::string>(result["connections"][0]["connectionId"]));
    for (const auto& name : test::event_names(test::drain_events(rx)))
        EXPECT_TRUE(name != "connections.changed" && name != "projects.changed" && name != "chat.updated") << name;
}

TEST(ImportJob, AJobThatFailsAfterRaisingTheCheckpointRestoresIt)
{
    test::TestHub th;
    Companion companion(th.home().path());
    companion.chat("a", 2);
    // The index of earlier imports cannot be read: the job ends with the storage error.
    ASSERT_TRUE(with_writer(
        th.db(), [](DbConn& conn) { return conn.exec("ALTER TABLE chats RENAME COLUMN imported_from TO gone"); }));
    ImportJobInput input { "run", companion.root.string(), { "a" }, {}, true,
        std::make_shared<std::atomic<bool>>(false) };
    // Called directly and not through start_import, so it runs on this thread and its result can
    // be checked without waiting.
    auto result = run_import_job(th.hub(), input);
    ASSERT_FALSE(result);
    EXPECT_EQ(checkpoint_frames(th.db()), 1000);
}

} // namespace
