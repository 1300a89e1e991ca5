/*
 * Checks how another application's chat database is read for import, how the folder holding it is
 * found, and how single chat records and agent paths are parsed. The catalog tests build a
 * temporary home, write "root/desktop.sqlite" through CompanionDb and hand both folders to
 * load_companion_catalog, then compare the catalog or the exact error code and message. A
 * CompanionDb in its own block is closed before the reading; one left open is there because the
 * reading has to cope with a live writer. Several tests also look into "import-tmp" under the
 * home, where the reading stages its private copy, to see that success and failure both leave it
 * empty.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "import/catalog.hpp"
#include "import/companion_fixture.hpp"
#include "import/outside_db.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using namespace vindo::import;
using vindo::test::CompanionDb;

namespace fs = std::filesystem;

namespace {

// Keeps the catalog's own order, so a comparison with the result checks the sorting as well as
// which chats were taken.
std::vector<std::string> session_ids(const CompanionCatalog& c)
{
    std::vector<std::string> out;
    for (const auto& s : c.sessions)
        out.push_back(s.id);
    return out;
}

// A set, because a directory iterator gives entries in no fixed order. The iterator throws when
// the folder does not exist, so a check that the listing is empty also requires the folder itself
// to be there. Names alone are compared; contents need a file stamp.
std::set<std::string> listing(const fs::path& folder)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

// The companion keeps writing (its connection stays open and never checkpoints), so the new
// chats exist only in its write-ahead log; the reading sees them through its private copy and
// leaves the companion's files as they were.
TEST(Catalog, ReadsAnUncheckpointedLogThroughTheCopy)
{
    test::TempHome home;
    auto root = home / "root";
    fs::create_directories(root);
    const auto db_path = (root / "desktop.sqlite").string();
    // Has to stay alive until the end of the test: when the last connection closes, SQLite
    // checkpoints the log into the main file and deletes it, and the state under test would be
    // gone.
    CompanionDb companion(db_path, false);
    companion.chat("a", { { "lastActivityAt", 100 } });
    companion.chat("b", { { "lastActivityAt", 200 } });
    // Guards the premise. With an empty log the checks below would say nothing about reading
    // through it.
    ASSERT_GT(fs::file_size(db_path + "-wal"), 0u);

    // The main file alone does not even hold the table yet.
    {
        // The copy goes outside the root, without its "-wal" file, so SQLite opens just what the
        // main file holds. A count of 0 in sqlite_master means that even the CREATE TABLE still
        // sits in the log, so a reading that copied the main file alone would find no chats.
        auto lone = home / "lone.sqlite";
        fs::copy_file(db_path, lone);
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(lone.c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(st, 0), 0);
        // Finalized before the close, since sqlite3_close refuses with SQLITE_BUSY while a
        // statement is still open.
        sqlite3_finalize(st);
        sqlite3_close(raw);
    }

    // Taken after the last write and before the reading, so a difference afterwards can come from
    // the reading alone. The listing catches added or removed files, the stamps a change to the
    // database or its log.
    const auto before = listing(root);
    const auto db_stamp = test::file_stamp(db_path), wal_stamp = test::file_stamp(db_path + "-wal");
    auto catalog = load_companion_catalog(home.str(), root.string());
    // The streamed message is evaluated when the assertion fails, so error() is not called on a
    // result that holds a catalog.
    ASSERT_TRUE(catalog) << catalog.error().message;
    // The most recent activity comes first: b at 200 before a at 100, the reverse of the order
    // they were written in.
    EXPECT_EQ(session_ids(*catalog), (std::vector<std::string> { "b", "a" }));
    EXPECT_EQ(catalog->root, root.string());
    EXPECT_EQ(listing(root), before);
    EXPECT_EQ(test::file_stamp(db_path), db_stamp);
    EXPECT_EQ(test::file_stamp(db_path + "-wal"), wal_stamp);
    // The staging copy is gone.
    EXPECT_TRUE(listing(home / "import-tmp").empty());
}

// A companion that holds its database exclusively does not block the reading, and a closed
// companion database gets no lock files or logs from it.
TEST(Catalog, NeverLocksOrWritesTheCompanionFiles)
{
    test::TempHome home;
    auto root = home / "root";
    fs::create_directories(root);
    const auto db_path = (root / "desktop.sqlite").string();
    {
        CompanionDb companion(db_path);
        companion.chat("a");
    }
    // The block above closed the last connection, which removed SQLite's side files. A "-wal" or
    // "-shm" file found after the reading would therefore have been made by the reading.
    const auto closed = listing(root);
    EXPECT_EQ(closed, (std::set<std::string> { "desktop.sqlite" }));
    const auto stamp = test::file_stamp(db_path);
    auto catalog = load_companion_catalog(home.str(), root.string());
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_EQ(session_ids(*catalog), (std::vector<std::string> { "a" }));
    EXPECT_EQ(listing(root), closed);
    EXPECT_EQ(test::file_stamp(db_path), stamp);

    CompanionDb exclusive(db_path, false);
    exclusive.exec("PRAGMA locking_mode=EXCLUSIVE");
    exclusive.chat("b", { { "lastActivityAt", 5 } });
    catalog = load_companion_catalog(home.str(), root.string());
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_EQ(session_ids(*catalog), (std::vector<std::string> { "b", "a" }));
}

TEST(Catalog, RecordsTombstonesOrderAndDrafts)
{
    test::TempHome home;
    auto root = home / "root";
    fs::create_directories(root);
    {
        CompanionDb db((root / "desktop.sqlite").string());
        db.chat("gone");
        // The tombstone is a second record under the same id. The chat record stays in the table,
        // so the reading has to match the two to leave the chat out.
        db.put("gone", "session-deleted", "{}");
        db.chat("late", { { "lastActivityAt", 20 } });
        db.chat("pin5", { { "pinnedAt", 1 }, { "sidebarOrder", 5 } });
        db.chat("pin9", { { "pinnedAt", 1.5 }, { "lastActivityAt", 3 }, { "sidebarOrder", 9 } });
        // Equal activity, written with tie-b first, so the expected tie-a, tie-b cannot come from
        // the order of insertion.
        db.chat("tie-b", { { "lastActivityAt", 1 } });
        db.chat("tie-a", { { "lastActivityAt", 1 } });
        // The id inside the JSON differs from the row's id, which makes the record unreadable
        // rather than a chat under either id.
        db.put("other", "chat", R"({"id":"someone-else","workspaceID":"w","title":"t","profileID":"p"})");
        // The title alone fills kMaxChatRecordBytes, so the JSON around it pushes the record over
        // the limit though it is otherwise well formed.
        db.put("big", "chat",
            R"({"id":"big","workspaceID":"w","title":")" + std::string(kMaxChatRecordBytes, 'x')
                + R"(","profileID":"p"})");
        db.chat("deleg", { { "delegation", json::object() } });
        db.put("broken", "chat", "{not json");
        db.put("untitled", "chat", R"({"id":"untitled","workspaceID":"w","profileID":"p"})");
        // Two drafts under one id: the later text is the one expected. The d2 and d3 records below
        // have a text that is not a string and a value that is not JSON.
        db.put("d1", "draft", R"({"text":"first"})");
        db.put("d1", "draft", R"({"text":"second"})");
        db.put("d2", "draft", R"({"text":7})");
        db.put("d3", "draft", "nope");
        db.put("x", "settings", "{}");
    }
    auto catalog = load_companion_catalog(home.str(), root.string());
    ASSERT_TRUE(catalog) << catalog.error().message;
    // Pinned chats come before the others whatever their activity: pin9, last active at 3,
    // precedes late at 20. The unpinned ones follow by activity, 20 and then the two at 1.
    EXPECT_EQ(session_ids(*catalog), (std::vector<std::string> { "pin9", "pin5", "late", "tie-a", "tie-b" }));
    // Wrong id, too long, empty delegation, not JSON, no title; the tombstoned chat is not counted.
    EXPECT_EQ(catalog->unreadable, 5u);
    // The bad drafts d2 and d3 are dropped without a trace: they are missing here and are not in
    // the count above, which covers chat records. The "settings" record is passed over in the same
    // way.
    EXPECT_EQ(catalog->drafts, (std::map<std::string, std::string> { { "d1", "second" } }));
}

// Tells a database that is not there ("not_found") from one that is there but cannot be used
// ("unreadable", with the reason appended).
TEST(Catalog, UnreadableChatLists)
{
    test::TempHome home;
    auto root = home / "root";
    fs::create_directories(root);
    auto missing = load_companion_catalog(home.str(), root.string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (ApiError { "not_found", "No Vindo Agent data was found in " + root.string() }));

    // Must not be empty: SQLite takes a file of zero bytes for a valid empty database, and the
    // reading would then fail for another reason than the one expected here.
    test::write_file(root / "desktop.sqlite", std::string(8192, 'g'));
    auto garbage = load_companion_catalog(home.str(), root.string());
    ASSERT_FALSE(garbage);
    EXPECT_EQ(
        garbage.error(), (ApiError { "unreadable", "Vindo Agent's chat list cannot be read: file is not a database" }));

    // Removed so that CompanionDb starts a new database instead of opening the garbage.
    fs::remove(root / "desktop.sqlite");
    {
        CompanionDb db((root / "desktop.sqlite").string());
        db.exec("DROP TABLE records");
    }
    auto no_table = load_companion_catalog(home.str(), root.string());
    ASSERT_FALSE(no_table);
    EXPECT_EQ(no_table.error(),
        (ApiError { "unreadable", "Vindo Agent's chat list cannot be read: no such table: records" }));
}

// The copy comes from another application: only an ordinary table with the four columns stored
// is read, since a view can compute rows without end and a virtual table or a computed column
// would run code of ours.
struct ShapeCase {
    // Becomes the last part of the test's name, so it has to be unique among the cases and made of
    // letters and digits.
    const char* name;
    std::vector<const char*> schema; // run after the fixture's own table is dropped
    std::string fault; // after "Vindo Agent's chat list cannot be read: "; empty: read
};

class CatalogShape : public ::testing::TestWithParam<ShapeCase> { };

// Replaces the usual table with the case's schema and adds no rows, so a case that passes reads an
// empty table. The staging folder must end up empty whether the shape was accepted or refused.
TEST_P(CatalogShape, OnlyAnOrdinaryTableIsRead)
{
    test::TempHome home;
    auto root = home / "root";
    fs::create_directories(root);
    {
        CompanionDb db((root / "desktop.sqlite").string());
        db.exec("DROP TABLE records");
        for (const char* sql : GetParam().schema)
            db.exec(sql);
    }
    auto r = load_companion_catalog(home.str(), root.string());
    if (GetParam().fault.empty()) {
        EXPECT_TRUE(r) << r.error().message;
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error(), (ApiError { "unreadable", "Vindo Agent's chat list cannot be read: " + GetParam().fault }));
    }
    EXPECT_TRUE(listing(home / "import-tmp").empty());
}

// The shape has to be judged before a row is fetched, as EndlessView never runs out of rows.
// "Records" and "RECORDS" check that names are matched without regard to case, as SQLite does: the
// first is still found to be a virtual table, the second is still read. ComputedColumn would
// answer a plain SELECT, yet is refused because kind is not stored.
INSTANTIATE_TEST_SUITE_P(Catalog, CatalogShape,
    ::testing::Values(ShapeCase { "EndlessView",
                          { "CREATE VIEW records AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                            "SELECT 'c' || n AS id, 'chat' AS kind, '{}' AS value, n AS revision FROM r" },
                          "records is not a table" },
        ShapeCase { "ViewOverVirtualTable",
            { "CREATE VIRTUAL TABLE store USING fts4(id, kind, value, revision)",
                "CREATE VIEW records AS SELECT id, kind, value, revision FROM store" },
            "records is not a table" },
        ShapeCase { "VirtualTable", { "CREATE VIRTUAL TABLE Records USING fts4(id, kind, value, revision)" },
            "records is not a table" },
        ShapeCase { "ComputedColumn",
            { "CREATE TABLE records(id TEXT, value BLOB, revision INTEGER, kind TEXT AS ('chat'))" },
            "the table records has no stored column kind" },
        ShapeCase { "MissingColumn", { "CREATE TABLE records(id TEXT, kind TEXT, revision INTEGER)" },
            "the table records has no stored column value" },
        ShapeCase {
            "OtherCaseIsTheSameTable", { "CREATE TABLE RECORDS(ID TEXT, Kind TEXT, VALUE BLOB, revision)" }, "" }),
    [](const auto& info) { return std::string(info.param.name); });

// An ordinary table is read whole, so the reading is bounded by what the copy holds, and a
// reading past its bounds or cancelled ends.
TEST(Catalog, BoundedInRecordsAndTimeAndEndedByCancel)
{
    test::TempHome home;
    auto root = home / "root";
    fs::create_directories(root);
    {
        CompanionDb db((root / "desktop.sqlite").string());
        db.chat("a");
        db.chat("b");
        db.put("a", "draft", R"({"text":"x"})");
    }
    CatalogLimits limits;
    // Two chats and one draft make three records, so drafts count too. The bound is inclusive: 3
    // records pass with a limit of 3 and fail with a limit of 2.
    limits.records = 3;
    auto within = load_companion_catalog(home.str(), root.string(), limits);
    ASSERT_TRUE(within) << within.error().message;
    limits.records = 2;
    auto over = load_companion_catalog(home.str(), root.string(), limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(),
        (ApiError { "unreadable", "Vindo Agent's chat list cannot be read: it holds more than 2 records" }));

    // Back to the defaults, or the limit of 2 records could end the reading before the time does.
    limits = {};
    // No time at all, so the deadline has passed as soon as the reading starts and the result does
    // not depend on the machine's speed.
    limits.time = std::chrono::milliseconds(0);
    auto late = load_companion_catalog(home.str(), root.string(), limits);
    ASSERT_FALSE(late);
    EXPECT_EQ(
        late.error(), (ApiError { "unreadable", "Vindo Agent's chat list cannot be read: it took too long to read" }));

    limits = {};
    // Set before the call, so this covers a cancel that came before the reading; one that comes
    // during a statement is covered by the next test.
    limits.cancel = std::make_shared<std::atomic<bool>>(true);
    auto cancelled = load_companion_catalog(home.str(), root.string(), limits);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), (ApiError { "cancelled", "The import was cancelled" }));
    EXPECT_TRUE(listing(home / "import-tmp").empty());
}

// A statement that never ends by itself is ended by the deadline or the cancel flag while it
// runs, not only between rows.
TEST(Catalog, AnEndlessStatementEndsAtTheDeadlineOrOnCancel)
{
    test::TempHome home;
    const auto path = (home / "empty.sqlite").string();
    {
        CompanionDb db(path);
    }
    // count(*) gives its row after the recursion ends, which it never does. The row callback is
    // thus never reached, and a check made there could not stop the statement. No table is read,
    // so an empty database is enough.
    const char* endless = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r";
    auto no_row = [](sqlite3_stmt*) { return true; };
    {
        // No cancel flag, and the last bound at its maximum, which leaves the 100 ms deadline to
        // end the statement.
        OutsideDb db(bounds_from_now(nullptr, std::chrono::milliseconds(100), UINT64_MAX));
        ASSERT_TRUE(db.open(path, false));
        auto r = db.each(endless, no_row, "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (ApiError { "unreadable", "it took too long to read" }));
    }
    {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        OutsideDb db(ReadBounds { cancel });
        ASSERT_TRUE(db.open(path, false));
        // The flag is captured as a shared pointer by value, so the thread holds its own share of
        // it. The 50 ms give the statement time to be running when the flag changes.
        std::thread later([cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            cancel->store(true);
        });
        auto r = db.each(endless, no_row, "");
        // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the whole process.
        later.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (ApiError { "cancelled", "The import was cancelled" }));
    }
}

TEST(Catalog, StaleStagingFoldersAreRemoved)
{
    test::TempHome home;
    auto root = home / "root";
    fs::create_directories(root);
    {
        CompanionDb db((root / "desktop.sqlite").string());
    }
    auto tmp = home / "import-tmp";
    // The entries are all made before any age is set, because creating something inside a folder
    // renews that folder's modification time. "old" has a subfolder, so removing it has to be
    // recursive.
    fs::create_directories(tmp / "old" / "inner");
    fs::create_directories(tmp / "fresh");
    test::write_file(tmp / "old-file", "x");
    test::write_file(tmp / "future", "x");
    // Sets access and modification time to the same moment. A negative age lies in the future. The
    // ASSERT inside returns from the lambda, not from the test.
    auto set_age = [](const fs::path& p, long long seconds_ago) {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds_ago;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    // The cutoff lies between 3500 and 3601 seconds: "old" at 3601 goes and "fresh" at 3500 stays,
    // with 100 seconds or so to spare for a slow run. "future", dated an hour ahead, must not be
    // taken for stale.
    set_age(tmp / "old", 3601);
    set_age(tmp / "old-file", 7200);
    set_age(tmp / "fresh", 3500);
    set_age(tmp / "future", -3600);
    ASSERT_TRUE(load_companion_catalog(home.str(), root.string()));
    // The sweep happens as part of an ordinary reading, and that reading's own staging copy must
    // be gone as well.
    EXPECT_EQ(listing(tmp), (std::set<std::string> { "fresh", "future" }));
}

struct RootCase {
    const char* name;
    // The body of the import request; its "root", when it is a string that is not empty, names the
    // folder.
    json request;
    ChildEnvironment env;
    std::string expected; // the root, or "code: message"; "$" stands for the test's folder
};

class ImportRoot : public ::testing::TestWithParam<RootCase> { };

// Builds the folders the cases refer to, puts the test's real path in place of "$" and folds the
// result into one string, so that a root and an error can be compared the same way.
TEST_P(ImportRoot, Resolves)
{
    test::TempHome home;
    // Resolved first, since the temporary folder may itself be reached through a link and the
    // expected roots are written without links.
    const auto base = fs::canonical(home.path()).string();
    fs::create_directories(home / "data");
    fs::create_directories(home / "Library/Application Support/com.vindoware.QoApp");
    fs::create_symlink(home / "data", home / "link");
    test::write_file(home / "file", "x");
    // Searches from the start after each replacement, so the folder's path must not contain "$"
    // itself, or the loop would not end.
    auto fill = [&](std::string s) {
        for (auto at = s.find('$'); at != std::string::npos; at = s.find('$'))
            s.replace(at, 1, base);
        return s;
    };
    // A copy, because the environment values are filled in place below and the parameter is const.
    auto c = GetParam();
    // Filled in the serialized text, which reaches strings at any depth. This relies on the path
    // having no character that JSON escapes.
    json request = json::parse(fill(c.request.dump()));
    for (auto& [k, v] : c.env)
        v = fill(v);
    auto r = resolve_import_root(c.env, request);
    std::string got = r ? *r : r.error().code + ": " + r.error().message;
    EXPECT_EQ(got, fill(c.expected));
}

// The sources are tried in turn: an empty or non-string "root" falls through to
// VINDO_HUB_IMPORT_ROOT, an empty variable to the default folder under HOME, and with no HOME the
// result is an error. A link with a trailing slash resolves to its target. In MissingFolder,
// "$/none/../data" must not be shortened to the existing "$/data": "none" does not exist, so the
// path leads nowhere, and the message repeats it as given.
INSTANTIATE_TEST_SUITE_P(Catalog, ImportRoot,
    ::testing::Values(RootCase { "RequestRoot", { { "root", "$/data" } }, {}, "$/data" },
        RootCase { "RequestRootThroughLink", { { "root", "$/link/" } }, {}, "$/data" },
        RootCase {
            "RelativeRequestRoot", { { "root", "Users/me/x" } }, {}, "invalid: Choose a folder by its full path" },
        RootCase { "OverlongRequestRoot", { { "root", "/" + std::string(4096, 'a') } }, {},
            "invalid: Choose a folder by its full path" },
        RootCase { "EmptyRootFallsBackToEnvironment", { { "root", "" } }, { { "VINDO_HUB_IMPORT_ROOT", "$/data" } },
            "$/data" },
        RootCase { "RootOfAnotherTypeIsAbsent", { { "root", 7 } }, { { "HOME", "$" }, { "VINDO_HUB_IMPORT_ROOT", "" } },
            "$/Library/Application Support/com.vindoware.QoApp" },
        RootCase { "NoHome", json::object(), {}, "internal: The home folder is unknown" },
        RootCase { "MissingFolder", json::object(), { { "VINDO_HUB_IMPORT_ROOT", "$/none/../data" } },
            "not_found: No Vindo Agent data was found in $/none/../data" },
        RootCase { "NotAFolder", { { "root", "$/file" } }, {}, "not_found: No Vindo Agent data was found in $/file" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Catalog, ParsesChatRecords)
{
    // Starts from the four fields a record needs and lays the given ones over them. The merge is
    // by top-level key, so {"title": null} replaces the valid title.
    auto parse = [](const json& extra) {
        json v = { { "id", "s" }, { "workspaceID", "w" }, { "title", "t" }, { "profileID", "p" } };
        v.update(extra);
        return parse_companion_session(v.dump());
    };
    // A delegation that is present must name its budget owner as a string; an empty object or a
    // number there rejects the whole record, while null below counts as no delegation.
    EXPECT_FALSE(parse({ { "delegation", json::object() } }));
    EXPECT_FALSE(parse({ { "delegation", { { "budgetOwnerSessionID", 3 } } } }));
    EXPECT_FALSE(parse({ { "title", nullptr } }));
    EXPECT_FALSE(parse_companion_session("[1]"));
    // Optional fields with an unusable value are left unset without costing the chat: 1.5 is not a
    // whole number, subagent 0 and cost limit -1 are out of range, and model 4 is not a string.
    // The flags are as strict, so "yesterday" does not pin and the string "true" does not mark a
    // connection test.
    auto plain = parse({ { "delegation", nullptr }, { "contextWindow", 1.5 }, { "subagentNumber", 0 },
        { "costLimit", -1 }, { "toolMode", "full" }, { "pinnedAt", "yesterday" }, { "backgroundTask", false },
        { "connectionTest", "true" }, { "model", 4 } });
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->budget_owner_session_id);
    EXPECT_FALSE(plain->context_window);
    EXPECT_FALSE(plain->subagent_number);
    EXPECT_FALSE(plain->cost_limit);
    EXPECT_FALSE(plain->model);
    EXPECT_FALSE(plain->read_only || plain->pinned || plain->archived || plain->utility);

    // The accepted edges: 128000.0 is whole and so becomes an integer, 1e30 is clamped to the
    // largest 64-bit value instead of being dropped, a sidebar order may be negative, and a cost
    // limit of 0 is kept as a limit rather than read as none.
    auto full = parse({ { "delegation", { { "budgetOwnerSessionID", "owner" } } }, { "contextWindow", 128000.0 },
        { "maxOutputTokens", 1e30 }, { "sidebarOrder", -7 }, { "subagentNumber", 2 }, { "costLimit", 0 },
        { "toolMode", "read-only" }, { "pinnedAt", 1 }, { "archivedAt", 2.5 }, { "connectionTest", true },
        { "path", "/x/Workspaces/w/Sessions/s.jsonl" }, { "thinkingLevel", "high" }, { "parentSessionID", "par" },
        { "subagentTaskName", "/root/reviewer" } });
    ASSERT_TRUE(full);
    // An empty optional never equals a value, so these comparisons also check that the field was
    // set.
    EXPECT_EQ(full->budget_owner_session_id, "owner");
    EXPECT_EQ(full->context_window, 128000);
    EXPECT_EQ(full->max_output_tokens, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(full->sidebar_order, -7);
    EXPECT_EQ(full->subagent_number, 2);
    EXPECT_EQ(full->cost_limit, 0.0);
    EXPECT_TRUE(full->read_only && full->pinned && full->archived && full->utility);
    EXPECT_EQ(full->path, "/x/Workspaces/w/Sessions/s.jsonl");
    EXPECT_EQ(full->thinking_level, "high");
    EXPECT_EQ(full->parent_session_id, "par");
    EXPECT_EQ(full->subagent_task_name, "/root/reviewer");

    // A string in backgroundTask marks the chat as utility, where false in the plain record did
    // not.
    EXPECT_TRUE(parse({ { "backgroundTask", "title" } })->utility);
}

// "/root" alone is the main agent; otherwise the prefix "/root/" is cut off once and the rest kept
// whole, so "/root/a/b" gives "a/b" and "/root/" gives an empty name. The slash belongs to the
// prefix, which is why "/rooted" comes back unchanged.
TEST(Catalog, AgentNames)
{
    EXPECT_EQ(agent_name_from_path("/root"), "main");
    EXPECT_EQ(agent_name_from_path("/root/reviewer"), "reviewer");
    EXPECT_EQ(agent_name_from_path("/root/a/b"), "a/b");
    EXPECT_EQ(agent_name_from_path("/root/"), "");
    EXPECT_EQ(agent_name_from_path("/rooted"), "/rooted");
}

} // namespace
