/*
 * Checks how open_database brings a hub file to the current schema. Most tests build a file at a
 * chosen version with build_at, fill it through a Raw connection in an inner block so that
 * connection closes first, then open it with open_database and read the result through a second
 * Raw. The object list, the stamped version and the kept data are compared with fixed values. Two
 * tests read query plans to show that certain statements go through the intended index and need no
 * sorting step. The last two cover a file newer than the program and a step that fails halfway.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/search.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using vindo::test::TempHome;

namespace {

// A plain connection for building and inspecting files the way older versions left them.
struct Raw {
    // Owned by this struct and closed in the destructor. Pass a Raw by reference, as objects does,
    // because a copy would close the same handle a second time.
    sqlite3* db = nullptr;
    explicit Raw(const std::string& path) { sqlite3_open(path.c_str(), &db); }
    ~Raw() { sqlite3_close(db); }
    // ASSERT_EQ leaves the function it stands in, so exec has to return void, and a failed
    // statement ends exec but not the calling test. The failing SQL is printed with the message to
    // show which step broke.
    void exec(const std::string& sql)
    {
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        // The message is copied before sqlite3_free releases it. err stays null when the SQL
        // succeeds, hence the empty string.
        std::string msg = err ? err : "";
        sqlite3_free(err);
        ASSERT_EQ(rc, SQLITE_OK) << msg << "\n" << sql;
    }
    // Prepares the first statement in sql and returns its rows as text, so the tests compare
    // numbers as strings. If the statement does not compile, the expectation fails and the result
    // is empty.
    std::vector<std::vector<std::string>> query(const std::string& sql)
    {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                auto* t = sqlite3_column_text(st, i);
                // SQL NULL becomes the word <null>, so a check can tell it from an empty string.
                // The review_at check of the decision note relies on this.
                row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
            }
            out.push_back(row);
        }
        // A statement left open would keep its read on the file and make sqlite3_close refuse to
        // close the connection.
        sqlite3_finalize(st);
        return out;
    }
    int version() { return std::stoi(query("PRAGMA user_version")[0][0]); }
};

// Builds a file at `version` by running the same steps older hubs ran.
void build_at(const std::string& path, int version)
{
    // The connection closes when build_at returns, so the file is complete on disk before a test
    // opens it again.
    Raw raw(path);
    for (int step = 1; step <= version; ++step)
        raw.exec(std::string(schema_step_sql(step)));
    raw.exec("PRAGMA user_version=" + std::to_string(version));
}

// Returns names such as table:chats or index:rows_kind. The two patterns drop SQLite's own objects
// and the helper tables that a full-text table creates: rows_fts_data is left out, while rows_fts
// stays because the pattern wants at least one more character after fts.
std::set<std::string> objects(Raw& raw)
{
    std::set<std::string> names;
    for (auto& r : raw.query("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                             "AND name NOT LIKE '%_fts_%'"))
        names.insert(r[0]);
    return names;
}

// Compared for equality, so an object missing from the file and one missing from this list both
// fail. A schema step that adds or drops a table, index or trigger needs the same change here.
const std::set<std::string> kCurrentObjects = {
    "table:settings",
    "table:sessions",
    "table:projects",
    "table:connections",
    "table:chats",
    "index:chats_list",
    "index:chats_working",
    "index:chats_importing",
    "index:chats_asking",
    "index:chats_connected_activity",
    "index:chats_parent",
    "table:rows",
    "index:rows_kind",
    "index:rows_open",
    "table:row_texts",
    "table:row_texts_pending",
    "table:row_pieces",
    "table:chat_keys",
    "table:rows_fts",
    "trigger:row_texts_ai",
    "trigger:row_texts_ad",
    "trigger:row_texts_au",
    "table:mail",
    "index:mail_pending",
    "table:tasks",
    "index:tasks_root",
    "table:task_events",
    "index:task_events_task",
    "table:memories",
    "index:memories_status",
    "index:memories_curated",
    "index:memories_review",
    "index:memories_scope",
    "index:memories_questions",
    "index:memories_live_changed",
    "index:memories_needing_review",
    "table:memory_counts",
    "trigger:memories_counts_ai",
    "trigger:memories_counts_ad",
    "trigger:memories_counts_au",
    "table:memories_fts",
    "trigger:memories_ai",
    "trigger:memories_ad",
    "trigger:memories_au",
    "table:memory_versions",
    "index:memory_versions_note",
    "table:memory_comments",
    "index:memory_comments_note",
    "table:memory_evidence",
    "index:memory_evidence_note",
    "table:browser_tasks",
    "table:browser_tabs",
    "index:browser_tabs_task",
    "table:browser_favicons",
};

} // namespace

TEST(Schema, NewFileGetsEveryObjectAtTheCurrentVersion)
{
    TempHome home;
    // The test does not create the two directories in between, so opening has to cope with a path
    // whose parents may be absent.
    auto path = (home / "nested/dir/hub.db").string();
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    Raw raw(path);
    EXPECT_EQ(raw.version(), kSchemaVersion);
    EXPECT_EQ(objects(raw), kCurrentObjects);
    // Names four columns and leaves the rest to their defaults, which the next check reads back.
    raw.exec("INSERT INTO chats(id, created_at, updated_at, activity_at) VALUES ('c', 1, 1, 1)");
    EXPECT_EQ(raw.query("SELECT engine, usage, title_state, mode, status FROM chats")[0],
        (std::vector<std::string> { "vindo", "{}", "", "edit", "idle" }));
    // WAL mode is stored in the file itself, so this separate connection sees what open_database
    // set.
    EXPECT_EQ(raw.query("PRAGMA journal_mode")[0][0], "wal");
    // The rows table carries a rowid column now.
    EXPECT_EQ(raw.query("SELECT name FROM pragma_table_info('rows') WHERE pk=1")[0][0], "id");
}

TEST(Schema, FromVersion1KeepsRowsAndIndexesOnlySearchableText)
{
    TempHome home;
    auto path = (home / "hub.db").string();
    // Starts from the first schema, so each later step runs on this data.
    build_at(path, 1);
    {
        Raw raw(path);
        // Chat b goes in before chat a, and the rows below are mixed too, so a rebuild that just
        // kept insertion order would fail the order check.
        raw.exec("INSERT INTO chats(id, created_at, updated_at, activity_at, last_seq) VALUES ('b', 1, 1, 1, 2), "
                 "('a', 1, 1, 1, 7)");
        // Each row stands for one case: finished text in both chats, an answer still streaming,
        // finished tool output, mail with a textless event in the middle, a seed, an empty notice
        // and a running tool.
        raw.exec(R"(INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) VALUES
            ('b', 2, 'user', 'done', 1, 1, '{"text":"bravo two"}'),
            ('a', 1, 'user', 'done', 1, 1, '{"text":"alpha one"}'),
            ('b', 1, 'assistant', 'done', 1, 1, '{"text":"bravo one"}'),
            ('a', 2, 'assistant', 'streaming', 1, 1, '{"text":"unfinished words"}'),
            ('a', 3, 'tool', 'done', 1, 1, '{"output":"toolish output"}'),
            ('a', 4, 'mail', 'done', 1, 1, '{"events":[{"text":"first"},{"x":1},{"text":"third"}]}'),
            ('a', 5, 'seed', 'done', 1, 1, '{"text":"seedtext"}'),
            ('a', 6, 'notice', 'done', 1, 1, '{"text":""}'),
            ('a', 7, 'tool', 'running', 1, 1, '{"output":"runningtool"}'))");
        // An ordinary setting that the upgrade has to carry over; the last check reads it back.
        raw.exec("INSERT INTO settings(key, value) VALUES ('retries', '{}')");
    }
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    Raw raw(path);
    EXPECT_EQ(raw.version(), kSchemaVersion);
    EXPECT_EQ(objects(raw), kCurrentObjects);
    // The ids are given out by the rebuild, so ordering by id shows the order in which it copied
    // the rows: by chat, then by seq.
    auto rows = raw.query("SELECT chat_id, seq, kind FROM rows ORDER BY id");
    ASSERT_EQ(rows.size(), 9u);
    std::vector<std::string> order;
    for (auto& r : rows)
        order.push_back(r[0] + r[1]);
    EXPECT_EQ(order, (std::vector<std::string> { "a1", "a2", "a3", "a4", "a5", "a6", "a7", "b1", "b2" }));
    // Five of the nine rows have text to find. a2 and a7 are unfinished, a5 is a seed and a6 is
    // empty.
    auto texts = raw.query("SELECT chat_id || seq, text FROM row_texts ORDER BY chat_id, seq");
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], (std::vector<std::string> { "a1", "alpha one" }));
    EXPECT_EQ(texts[1], (std::vector<std::string> { "a3", "toolish output" }));
    // The upgrade leaves out the event without text, so the two texts are joined by one line
    // break. row_search_text, used for new rows, keeps an empty line in that place.
    EXPECT_EQ(texts[2], (std::vector<std::string> { "a4", "first\nthird" }));
    EXPECT_EQ(texts[3][0], "b1");
    EXPECT_EQ(texts[4][0], "b2");
    // Goes through the opened database rather than the raw connection, so it shows that the
    // full-text index was filled along with row_texts. Both rows of chat b match.
    auto hits = search_rows(**db, "bravo", 50);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 2u);
    // The word stands in a2, which was still streaming when the file was upgraded.
    auto none = search_rows(**db, "unfinished", 50);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(raw.query("SELECT value FROM settings")[0][0], "{}");
}

TEST(Schema, FromVersion3RebuildsRowsInOrderAndAddsLaterSteps)
{
    TempHome home;
    auto path = (home / "hub.db").string();
    build_at(path, 3);
    {
        Raw raw(path);
        raw.exec("INSERT INTO chats(id, created_at, updated_at, activity_at, last_seq) VALUES ('z', 1, 1, 1, 3), "
                 "('m', 1, 1, 1, 2)");
        // z3 has its own times, 5 and 6, so a rebuild that swapped or reset the time columns would
        // show. z2 is stopped to check that a status other than done survives.
        raw.exec(R"(INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) VALUES
            ('z', 3, 'user', 'done', 5, 6, '{"text":"z3"}'),
            ('m', 2, 'user', 'done', 1, 1, '{"text":"m2"}'),
            ('z', 1, 'user', 'done', 1, 1, '{"text":"z1"}'),
            ('m', 1, 'user', 'done', 1, 1, '{"text":"m1"}'),
            ('z', 2, 'user', 'stopped', 1, 1, '{"text":"z2"}'))");
        // The three kinds differ in how their review time is set, and the distinct updated_at
        // values show which note a time came from. The word learned is later searched as learn
        // without a prefix star, so the rebuilt index has to match word forms, not just whole
        // words.
        raw.exec("INSERT INTO memories(kind, topic, text, created_at, updated_at) VALUES "
                 "('knowledge', 't', 'fact', 1, 1000), ('lesson', 't', 'learned', 1, 2000), "
                 "('decision', 't', 'chosen', 1, 3000)");
        // The upgrade removes memory.core and leaves keep alone, so the later check expects a
        // single key.
        raw.exec("INSERT INTO settings(key, value) VALUES ('memory.core', 'x'), ('keep', '1')");
    }
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    Raw raw(path);
    EXPECT_EQ(raw.version(), kSchemaVersion);
    EXPECT_EQ(objects(raw), kCurrentObjects);
    auto rows = raw.query("SELECT id, chat_id, seq, status, created_at, updated_at, body FROM rows ORDER BY id");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0][1] + rows[0][2], "m1");
    EXPECT_EQ(rows[1][1] + rows[1][2], "m2");
    EXPECT_EQ(rows[2][1] + rows[2][2], "z1");
    EXPECT_EQ(rows[3][1] + rows[3][2] + rows[3][3], "z2stopped");
    // Ids run from 1 without gaps over the sorted rows, so z3, the first row inserted, ends up
    // with id 5.
    EXPECT_EQ(rows[4], (std::vector<std::string> { "5", "z", "3", "done", "5", "6", "{\"text\":\"z3\"}" }));
    EXPECT_EQ(raw.query("SELECT engine, title_state, usage FROM chats WHERE id='z'")[0],
        (std::vector<std::string> { "vindo", "", "{}" }));
    // The review time is counted from updated_at. Knowledge gets 30 days in milliseconds, 1000 +
    // 2592000000 = 2592001000, a lesson gets 90 days, 2000 + 7776000000 = 7776002000, and a
    // decision gets none.
    auto notes = raw.query("SELECT kind, review_at, freshness, body FROM memories ORDER BY id");
    EXPECT_EQ(notes[0], (std::vector<std::string> { "knowledge", "2592001000", "fresh", "" }));
    EXPECT_EQ(notes[1], (std::vector<std::string> { "lesson", "7776002000", "fresh", "" }));
    EXPECT_EQ(notes[2][1], "<null>");
    EXPECT_EQ(raw.query("SELECT key FROM settings"), (std::vector<std::vector<std::string>> { { "keep" } }));
    // The rebuilt note index finds the existing notes.
    EXPECT_EQ(raw.query("SELECT rowid FROM memories_fts WHERE memories_fts MATCH 'learn'")[0][0], "2");
}

TEST(Schema, FromVersion7KeepsChatsAndRows)
{
    TempHome home;
    auto path = (home / "hub.db").string();
    build_at(path, 7);
    {
        Raw raw(path);
        // The engine differs from the default vindo, so an upgrade that reset the column would be
        // noticed.
        raw.exec("INSERT INTO chats(id, created_at, updated_at, activity_at, engine, last_seq) "
                 "VALUES ('c', 1, 1, 1, 'acp:x', 2)");
        raw.exec(R"(INSERT INTO rows(chat_id, seq, kind, created_at, updated_at, body) VALUES
            ('c', 1, 'user', 1, 1, '{"text":"one"}'), ('c', 2, 'user', 1, 1, '{"text":"two"}'))");
        raw.exec("INSERT INTO memories(kind, text, created_at, updated_at) VALUES ('knowledge', 'n', 1, 10)");
    }
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    Raw raw(path);
    EXPECT_EQ(raw.version(), kSchemaVersion);
    EXPECT_EQ(raw.query("SELECT engine FROM chats")[0][0], "acp:x");
    // The inner query sorts by id before the values are joined, so the string shows id order as
    // well as content.
    EXPECT_EQ(raw.query("SELECT group_concat(seq) FROM (SELECT seq FROM rows ORDER BY id)")[0][0], "1,2");
    // 10 + 2592000000: the same 30 days for knowledge, counted from this note's updated_at.
    EXPECT_EQ(raw.query("SELECT review_at FROM memories")[0][0], "2592000010");
}

// The start-up recovery finds the rows and chats left open, and the chat list reads the chats in
// its order, through their indexes, however many rows and chats there are.
TEST(Schema, LargeReadsGoThroughAnIndex)
{
    TempHome home;
    auto path = (home / "hub.db").string();
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    Raw raw(path);
    // Pairs a statement with the index its plan has to name. The chat list's SQL comes from
    // chat_list_statement instead of a copy, so the check follows changes to it.
    struct Case {
        std::string sql;
        std::string index;
    } cases[] = {
        { "UPDATE rows SET status='stopped' WHERE status IN ('streaming','running')", "rows_open" },
        { "SELECT id FROM chats WHERE status IN ('running','waiting','compacting')", "chats_working" },
        { "DELETE FROM chats WHERE status='importing'", "chats_importing" },
        { "UPDATE chats SET title_state='placeholder' WHERE title_state='asking'", "chats_asking" },
        { chat_list_statement(), "chats_list" },
    };
    for (const auto& c : cases) {
        std::string plan;
        // EXPLAIN QUERY PLAN plans a statement without running it, so the UPDATE and DELETE cases
        // change nothing. The last column of each plan row holds the readable step.
        for (auto& r : raw.query("EXPLAIN QUERY PLAN " + c.sql))
            plan += r.back() + "\n";
        EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
        // SQLite writes SEARCH when it jumps to a key and SCAN when it walks a whole table or
        // index. A walk through the right index therefore fails here too.
        EXPECT_EQ(plan.find("SCAN "), std::string::npos) << plan;
        // This step appears when SQLite has to sort the rows itself, which means the index did not
        // deliver them in the wanted order.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
}

// Texts written by earlier versions get the ids of their chat's stretch, and the search in one
// chat reads that stretch only.
TEST(Schema, FromVersion9GroupsSearchableTextsByChat)
{
    TempHome home;
    auto path = (home / "hub.db").string();
    build_at(path, 9);
    {
        Raw raw(path);
        raw.exec("INSERT INTO chats(id, created_at, updated_at, activity_at, last_seq) VALUES ('p', 1, 1, 1, 2), "
                 "('q', 1, 1, 1, 2)");
        // Interleaved in time, as two chats working at once leave them.
        raw.exec(R"(INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) VALUES
            ('p', 1, 'user', 'done', 1, 1, '{"text":"walrus one"}'),
            ('q', 1, 'user', 'done', 1, 1, '{"text":"walrus two"}'),
            ('p', 2, 'assistant', 'done', 1, 1, '{"text":"walrus three"}'),
            ('q', 2, 'assistant', 'done', 1, 1, '{"text":"other"}'))");
        // The texts go in as p1, q1, p2, q2. After the upgrade their ids have to sort as p1, p2,
        // q1, q2.
        raw.exec(R"(INSERT INTO row_texts(chat_id, seq, kind, text) VALUES ('p', 1, 'user', 'walrus one'),
            ('q', 1, 'user', 'walrus two'), ('p', 2, 'assistant', 'walrus three'), ('q', 2, 'assistant', 'other'))");
    }
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    {
        Raw raw(path);
        EXPECT_EQ(raw.version(), kSchemaVersion);
        EXPECT_EQ(objects(raw), kCurrentObjects);
        EXPECT_EQ(
            raw.query(
                "SELECT group_concat(chat_id || seq) FROM (SELECT chat_id, seq FROM row_texts ORDER BY id)")[0][0],
            "p1,p2,q1,q2");
        // A text's id holds the chat's key in the upper bits and seq in the lower 32. With key 1
        // and seq 2 the id is 4294967298; shifted right by 32 it gives 1, and masked with
        // 4294967295 it gives 2. The count of 4 means that each of the four texts fits.
        EXPECT_EQ(raw.query("SELECT count(*) FROM row_texts WHERE id >> 32 = (SELECT key FROM chat_keys WHERE "
                            "chat_id = row_texts.chat_id) AND (id & 4294967295) = seq")[0][0],
            "4");
        // The index has to follow the texts to their new ids without losing or doubling an entry:
        // three of the four contain the word.
        EXPECT_EQ(raw.query("SELECT count(*) FROM rows_fts WHERE rows_fts MATCH 'walrus'")[0][0], "3");
    }
    auto in_p = search_chat_rows(**db, "p", "walrus", 10);
    ASSERT_TRUE(in_p) << in_p.error().message;
    ASSERT_EQ(in_p->size(), 2u);
    EXPECT_EQ((*in_p)[0].seq, 1);
    EXPECT_EQ((*in_p)[1].seq, 2);
    auto in_q = search_chat_rows(**db, "q", "walr", 10);
    ASSERT_TRUE(in_q);
    ASSERT_EQ(in_q->size(), 1u);
    // The marks surround the whole word although four letters were typed. In such literals a hex
    // escape swallows following hex digits, so a word beginning with a to f would need a split
    // string after \x01.
    EXPECT_EQ((*in_q)[0].snippet, "\x01walrus\x02 two");
}

// Rows an earlier version left without search text (imported, or closed as stopped at a start)
// are marked and found; the texts already indexed stay as they were.
TEST(Schema, FromVersion11MarksRowsLeftWithoutText)
{
    TempHome home;
    auto path = (home / "hub.db").string();
    build_at(path, 11);
    {
        Raw raw(path);
        raw.exec("INSERT INTO chats(id, created_at, updated_at, activity_at, last_seq) VALUES ('m', 1, 1, 1, 4)");
        // Row 1 gets its text below. Rows 2 and 3 are finished but have none, and row 4 is still
        // open.
        raw.exec(R"(INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) VALUES
            ('m', 1, 'user', 'done', 1, 1, '{"text":"indexed narwhal"}'),
            ('m', 2, 'assistant', 'stopped', 1, 1, '{"text":"stopped narwhal"}'),
            ('m', 3, 'user', 'done', 1, 1, '{"text":"imported narwhal"}'),
            ('m', 4, 'assistant', 'streaming', 1, 1, '{"text":"open narwhal"}'))");
        // The first key in the empty table is 1, and the id in the next insert is built on that:
        // (1 << 32) | 1 is key 1, seq 1.
        raw.exec("INSERT INTO chat_keys(chat_id) VALUES ('m')");
        raw.exec("INSERT INTO row_texts(id, chat_id, seq, kind, text) VALUES ((1 << 32) | 1, 'm', 1, 'user', "
                 "'indexed narwhal')");
    }
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    {
        Raw raw(path);
        EXPECT_EQ(raw.version(), kSchemaVersion);
        // Row 1 already has its text and row 4 is still streaming, so neither is marked.
        EXPECT_EQ(raw.query("SELECT group_concat(seq) FROM row_texts_pending")[0][0], "2,3");
        // The upgrade just marks the rows and does not index them, so the index still knows the
        // one text it held before.
        EXPECT_EQ(raw.query("SELECT count(*) FROM rows_fts WHERE rows_fts MATCH 'narwhal'")[0][0], "1");
    }
    // Finds the two marked rows as well as the indexed one, in seq order, and leaves out the open
    // row. Hit 1 is therefore the stopped row, seq 2.
    auto hits = search_chat_rows(**db, "m", "narwhal", 10);
    ASSERT_TRUE(hits) << hits.error().message;
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ((*hits)[1].snippet, "stopped \x01narwhal\x02");
}

// The Memory page's figures start from the notes a file already holds, and its notes with a
// question, its default page (live notes, last changed first), the review page (notes that need
// review, most used first) and the curator's fallback connection (the latest chat's) are read in
// order from their indexes, without reading or sorting every note or chat.
TEST(Schema, FromVersion14CountsTheNotesOnce)
{
    TempHome home;
    auto path = (home / "hub.db").string();
    build_at(path, 14);
    {
        Raw raw(path);
        // The notes get ids 1 to 6, equal to their updated_at, and mix the states that the figures
        // and the four reads below depend on.
        raw.exec(R"(INSERT INTO memories(kind, text, status, freshness, question, curated, created_at, updated_at)
            VALUES ('knowledge', 'a', 'active', 'fresh', NULL, 0, 1, 1),
                   ('knowledge', 'b', 'active', 'due', NULL, 1, 1, 2),
                   ('decision', 'c', 'review', 'fresh', '{"qid":"q"}', 0, 1, 3),
                   ('lesson', 'd', 'retired', 'changed', '{"qid":"q"}', 0, 1, 4),
                   ('flavor', 'e', 'conflict', 'fresh', NULL, 0, 1, 5),
                   ('knowledge', 'f', 'active', 'fresh', '{"qid":"r"}', 0, 1, 6))");
    }
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    Raw raw(path);
    EXPECT_EQ(raw.version(), kSchemaVersion);
    // Five notes are live because d is retired. Four of those need review: b is due, c is in
    // review, e is in conflict and f has a question. Five notes have curated 0 but one is counted
    // as uncurated, so that figure depends on more than the column.
    EXPECT_EQ(raw.query("SELECT live, needing_review, uncurated FROM memory_counts")[0],
        (std::vector<std::string> { "5", "4", "1" }));
    struct Case {
        std::string sql;
        std::string index;
    } cases[] = {
        { "SELECT id FROM memories WHERE question IS NOT NULL ORDER BY updated_at DESC, id DESC LIMIT 40",
            "memories_questions" },
        { "SELECT m.id FROM memories m  WHERE m.status!='retired' ORDER BY m.updated_at DESC,m.id DESC LIMIT 200 "
          "OFFSET 0",
            "memories_live_changed" },
        { "SELECT m.id FROM memories m  WHERE m.status!='retired' AND (m.freshness!='fresh' OR m.status IN "
          "('review','conflict') OR m.question IS NOT NULL) ORDER BY m.uses DESC,m.updated_at DESC,m.id DESC LIMIT "
          "200 OFFSET 0",
            "memories_needing_review" },
        { "SELECT connection_id FROM chats WHERE connection_id IS NOT NULL ORDER BY activity_at DESC LIMIT 1",
            "chats_connected_activity" },
    };
    // Unlike the plan check for the large reads, a SCAN is accepted here: walking an index in
    // order and stopping at LIMIT is what these reads want. A sorting step is still refused.
    for (const auto& c : cases) {
        std::string plan;
        for (auto& r : raw.query("EXPLAIN QUERY PLAN " + c.sql))
            plan += r.back() + "\n";
        EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
    // Notes 3, 4 and 6 hold a question. Note 4 is retired but still listed, since this read does
    // not look at the status.
    EXPECT_EQ(raw.query("SELECT group_concat(id) FROM (SELECT id FROM memories WHERE question IS NOT NULL ORDER BY "
                        "updated_at DESC, id DESC LIMIT 40)")[0][0],
        "6,4,3");
}

TEST(Schema, NewerVersionIsLeftUntouched)
{
    TempHome home;
    auto path = (home / "hub.db").string();
    {
        Raw raw(path);
        // sqlite3_exec runs both statements. The version is one above the current one, so the test
        // keeps its meaning when kSchemaVersion grows.
        raw.exec("CREATE TABLE future (x); PRAGMA user_version=" + std::to_string(kSchemaVersion + 1) + ";");
    }
    // Opening succeeds. The checks below show that it neither lowered the version nor added any of
    // the hub's own tables.
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    Raw raw(path);
    EXPECT_EQ(raw.version(), kSchemaVersion + 1);
    EXPECT_EQ(objects(raw), (std::set<std::string> { "table:future" }));
}

TEST(Schema, FailedStepLeavesNothingOfItAndCanBeRetried)
{
    TempHome home;
    auto path = (home / "hub.db").string();
    build_at(path, 5);
    {
        // The last table of step 6 is already there, so step 6 fails after its first tables.
        Raw raw(path);
        raw.exec("CREATE TABLE browser_favicons (x)");
    }
    auto db = open_database(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, "internal");
    // rfind with position 0 looks at the start alone, so this is a prefix check; the SQLite text
    // after it may vary.
    EXPECT_EQ(db.error().message.rfind("Storage failed: ", 0), 0u);
    {
        Raw raw(path);
        // The version stays at the last completed step, and browser_tasks, which step 6 creates
        // before it fails, is gone again. Without both, the next open would skip the step or trip
        // over its own leftovers.
        EXPECT_EQ(raw.version(), 5);
        EXPECT_TRUE(raw.query("SELECT name FROM sqlite_master WHERE name='browser_tasks'").empty());
        // Removes the obstacle, so the second open can start again at step 6 and run to the end.
        raw.exec("DROP TABLE browser_favicons");
    }
    auto again = open_database(path);
    ASSERT_TRUE(again) << again.error().message;
    Raw raw(path);
    EXPECT_EQ(raw.version(), kSchemaVersion);
    EXPECT_EQ(objects(raw), kCurrentObjects);
}
