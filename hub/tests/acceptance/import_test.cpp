// Chat import through the built service: a generated companion folder is scanned, two chats and
// their connection come over while progress is reported, and an imported chat carries on
// against the scripted provider. Hostile companion folders (endless views, a journal swapped for
// a FIFO) end every scan and run with an error instead of holding the service.

#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "acceptance/hub_process.hpp"
#include "import/companion_fixture.hpp"
#include "import/journal_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/small_disk.hpp"

namespace vindo::test {
namespace {

void write_chat(CompanionDb& db, const std::filesystem::path& root, const std::string& id, int messages)
{
    json header = { { "type", "session" }, { "version", 3 }, { "id", id }, { "cwd", root.string() } };
    JournalText text(header.dump());
    for (int i = 0; i < messages; ++i) {
        const char* role = i % 2 ? "assistant" : "user";
        text.add(id + "-" + std::to_string(i),
            std::string(R"("type":"message","message":{"role":")") + role + R"(","content":")" + id + " message "
                + std::to_string(i) + R"(","timestamp":)" + std::to_string(1700000000000LL + i) + "}");
    }
    std::filesystem::create_directories(root / "Workspaces/w1/Sessions");
    std::ofstream(root / "Workspaces/w1/Sessions" / (id + ".jsonl")) << text.str();
    db.chat(id, { { "model", "test-model" }, { "sidebarOrder", 1700000000000000LL } });
}

void write_chat(CompanionDb& db, const std::filesystem::path& root, const std::string& id, const JournalText& text)
{
    std::filesystem::create_directories(root / "Workspaces/w1/Sessions");
    std::ofstream(root / "Workspaces/w1/Sessions" / (id + ".jsonl")) << text.str();
    db.chat(id, { { "model", "test-model" }, { "sidebarOrder", 1700000000000000LL } });
}

// SQL run on a database the test builds by hand (not the companion fixture, which makes its own
// table).
void run_sql(const std::filesystem::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string text = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

constexpr const char* kEndlessRows = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) ";

bool finished_run(const json& e, const json& run)
{
    return is_event(e, "import.finished") && run.is_object() && e["runId"] == run["runId"];
}

// A chat list whose records are an endless view, and a request log whose attempts are one, are
// refused at once: scans answer, runs end (also when cancelled), a later run is not "busy", the
// rest of the service stays served and the service stops in order.
TEST(ImportThroughTheService, EndlessViewsAreRefusedAndEveryRunEnds)
{
    TempHome data;
    const auto root = std::filesystem::canonical(data.path()) / "companion";
    std::filesystem::create_directories(root);
    run_sql(root / "desktop.sqlite",
        std::string("PRAGMA journal_mode=WAL; CREATE VIEW records AS ") + kEndlessRows
            + "SELECT 'c' || n AS id, 'chat' AS kind, '{}' AS value, n AS revision FROM r;");
    const auto logged = std::filesystem::canonical(data.path()) / "logged";
    std::filesystem::create_directories(logged / "Requests-v1");
    {
        CompanionDb db((logged / "desktop.sqlite").string());
        write_chat(db, logged, "one", 2);
    }
    run_sql(logged / "Requests-v1/requests.sqlite",
        std::string("CREATE VIEW attempts AS ") + kEndlessRows
            + "SELECT '{\"url\":\"https://x.example/v1/responses\"}' AS metadata FROM r;");

    HubProcess hub({ "VINDO_HUB_IMPORT_ROOT=" + root.string() });
    ASSERT_TRUE(hub.started());
    const std::string token = hub.sign_in();
    ASSERT_EQ(token.size(), 64u) << hub.diagnostics();
    ApiSession api(hub.port(), token);
    ASSERT_TRUE(api.ok());
    ASSERT_TRUE(api.call("subscribe", { { "topics", { "sidebar" } } }).is_object());

    // Five scans at once, each on a connection of its own, while the service keeps answering.
    std::vector<std::future<json>> scans;
    for (int i = 0; i < 5; ++i)
        scans.push_back(std::async(std::launch::async, [&hub, &token] {
            ApiSession own(hub.port(), token);
            return own.request("import.scan");
        }));
    EXPECT_EQ(api.request("search.all", { { "query", "anything" } })["ok"], true);
    for (auto& scan : scans) {
        json reply = scan.get();
        ASSERT_TRUE(reply.is_object()) << "the scan did not answer\n" << hub.diagnostics();
        EXPECT_EQ(reply["error"],
            (json { { "code", "unreadable" },
                { "message", "Vindo Agent's chat list cannot be read: records is not a table" } }));
    }

    // The request log is only a convenience: its endless view leaves the connection without an
    // address.
    json scan = api.call("import.scan", { { "root", logged.string() } });
    ASSERT_TRUE(scan.is_object()) << hub.diagnostics();
    ASSERT_EQ(scan["chats"].size(), 1u) << scan.dump();
    ASSERT_EQ(scan["connections"].size(), 1u) << scan.dump();
    EXPECT_FALSE(scan["connections"][0].contains("address") && scan["connections"][0]["address"].is_string())
        << scan.dump();

    // A run over the endless chat list ends with the chat list's error, or as cancelled.
    json run = api.call("import.run", { { "chats", { "c1" } } });
    ASSERT_TRUE(run.is_object());
    ASSERT_TRUE(api.call("import.cancel").is_object());
    json finished = api.wait_event([&](const json& e) { return finished_run(e, run); }, std::chrono::seconds(60));
    ASSERT_TRUE(finished.is_object()) << hub.diagnostics();
    const json& error = finished["result"]["error"];
    EXPECT_TRUE(error
            == json({ { "code", "unreadable" },
                { "message", "Vindo Agent's chat list cannot be read: records is not a table" } })
        || error == json({ { "code", "cancelled" }, { "message", "The import was cancelled" } }))
        << finished.dump();
    EXPECT_TRUE(api.call("import.status")["running"].is_null());

    json again = api.call("import.run", { { "chats", { "c1" } } });
    ASSERT_TRUE(again.is_object()) << "a later run was refused";
    EXPECT_TRUE(
        api.wait_event([&](const json& e) { return finished_run(e, again); }, std::chrono::seconds(60)).is_object());
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
}

// The companion's journal is replaced by a FIFO after it was read and before it is opened again
// for the rows: that chat fails with its own error, the next chat still comes over, the run ends.
TEST(ImportThroughTheService, AJournalSwappedForAFifoFailsOnlyThatChat)
{
    TempHome data;
    const auto root = std::filesystem::canonical(data.path()) / "companion";
    std::filesystem::create_directories(root);
    const auto swapped = root / "Workspaces/w1/Sessions/swapped.jsonl";
    {
        CompanionDb db((root / "desktop.sqlite").string());
        json header = { { "type", "session" }, { "version", 3 }, { "id", "swapped" }, { "cwd", root.string() } };
        JournalText text(header.dump());
        text.add("m0", R"("type":"message","message":{"role":"user","content":"hello","timestamp":1700000000000})");
        // A run state, which is read again on its own before the rows.
        text.add("st", R"("customType":"qo-app.native.state.v1","data":{"queue":[{"text":"later"}]})");
        write_chat(db, root, "swapped", text);
        write_chat(db, root, "after", 2);
    }
    HubProcess hub({ "VINDO_HUB_IMPORT_ROOT=" + root.string() });
    auto session = open_session(hub);
    ASSERT_TRUE(session);
    ApiSession& api = *session;
    ASSERT_TRUE(api.call("subscribe", { { "topics", { "sidebar" } } }).is_object());

    // Every close of the journal after a read is seen here; the job reads its head, then reads it
    // whole, then opens it again for the rows. Opens are watched too: two closes in a row that
    // were not read yet would be reported as one.
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, swapped.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    // Holding the service's database for writing keeps the job from inserting the chat, which it
    // does between reading the journal and opening it again.
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open((hub.home() / "hub.db").c_str(), &lock), SQLITE_OK);
    sqlite3_busy_timeout(lock, 10000);
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    json run = api.call("import.run", { { "chats", { "swapped", "after" } }, { "addProjects", false } });
    ASSERT_TRUE(run.is_object());
    int closes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (closes < 2 && std::chrono::steady_clock::now() < deadline) {
        pollfd p { watch, POLLIN, 0 };
        if (::poll(&p, 1, 100) <= 0)
            continue;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
            for (char* at = buf; at < buf + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
                if (reinterpret_cast<inotify_event*>(at)->mask & IN_CLOSE_NOWRITE)
                    ++closes;
    }
    ::close(watch);
    ASSERT_GE(closes, 2) << hub.diagnostics();
    const auto fifo = root / "Workspaces/w1/Sessions/fifo.tmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::rename(fifo, swapped);
    sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock);

    json finished = api.wait_event([&](const json& e) { return finished_run(e, run); }, std::chrono::seconds(60));
    ASSERT_TRUE(finished.is_object()) << "the run never ended\n" << hub.diagnostics();
    const json& chats = finished["result"]["chats"];
    ASSERT_EQ(chats.size(), 2u) << finished.dump();
    EXPECT_EQ(chats[0]["status"], "failed");
    EXPECT_EQ(chats[0]["message"], "The conversation file is not a regular file");
    EXPECT_EQ(chats[1]["status"], "imported") << finished.dump();
    EXPECT_TRUE(api.call("import.status")["running"].is_null());

    json again = api.call("import.run", { { "chats", { "after" } } });
    ASSERT_TRUE(again.is_object()) << "a later run was refused";
    json second = api.wait_event([&](const json& e) { return finished_run(e, again); }, std::chrono::seconds(60));
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(second["result"]["skipped"], 1) << second.dump();
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
}

// A companion chat list larger than the disk of the hub's home: made of holes, it is copied as
// holes and imported as usual; made of data, it is refused with a clear error before the disk
// fills, and the hub's own writes go on.
TEST(ImportThroughTheService, AChatListLargerThanTheHomesDisk)
{
    TempHome data;
    const auto root = std::filesystem::canonical(data.path()) / "companion";
    std::filesystem::create_directories(root);
    {
        CompanionDb db((root / "desktop.sqlite").string());
        write_chat(db, root, "first", 2);
    }
    // 2 GiB, nearly all of it a hole: no cost on the disk it lies on.
    ASSERT_EQ(::truncate((root / "desktop.sqlite").c_str(), 2LL << 30), 0);
    const auto dense = std::filesystem::canonical(data.path()) / "dense";
    std::filesystem::create_directories(dense);
    {
        std::ofstream out(dense / "desktop.sqlite", std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 80; ++i)
            out << block;
    }

    SmallDisk small;
    bool home_made = false;
    HubProcess hub({ "VINDO_HUB_IMPORT_ROOT=" + root.string() }, false, [&](const std::filesystem::path& home) {
        home_made = true;
        small.mount_on(home, "64m");
    });
    ASSERT_TRUE(home_made) << hub.diagnostics();
    SKIP_WITHOUT_MOUNT_RIGHT(small);
    auto session = open_session(hub);
    ASSERT_TRUE(session);
    ApiSession& api = *session;
    ASSERT_TRUE(api.call("subscribe", { { "topics", { "sidebar" } } }).is_object());
    const std::uint64_t before = small.available();

    json scan = api.call("import.scan");
    ASSERT_TRUE(scan.is_object()) << hub.diagnostics();
    ASSERT_EQ(scan["chats"].size(), 1u) << scan.dump();
    json run = api.call("import.run", { { "chats", { "first" } } });
    ASSERT_TRUE(run.is_object());
    json finished = api.wait_event([&](const json& e) { return finished_run(e, run); }, std::chrono::seconds(60));
    ASSERT_TRUE(finished.is_object()) << hub.diagnostics();
    EXPECT_EQ(finished["result"]["imported"], 1) << finished.dump();
    // The staging copies are gone and took nothing for good.
    EXPECT_GT(small.available() + (8 << 20), before);

    json refused = api.request("import.scan", { { "root", dense.string() } });
    ASSERT_TRUE(refused.is_object()) << hub.diagnostics();
    EXPECT_EQ(refused["error"]["code"], "io") << refused.dump();
    const std::string message = refused["error"].value("message", "");
    EXPECT_EQ(message.rfind("Vindo Agent's chat list needs 80 MB to copy, more than the disk of the hub's home "
                            "can spare (",
                  0),
        0u)
        << message;
    EXPECT_GT(small.available() + (8 << 20), before);
    // The hub still writes: a project and a chat come and go.
    TempHome project;
    json added = api.call("projects.add", { { "path", std::filesystem::canonical(project.path()).string() } });
    EXPECT_TRUE(added.is_object()) << hub.diagnostics();
    EXPECT_EQ(hub.stop(), 0) << hub.diagnostics();
    small.unmount();
}

TEST(ImportThroughTheService, ScanRunReadAndContinue)
{
    FakeProvider fake;
    TempHome data;
    const auto root = std::filesystem::canonical(data.path()) / "companion";
    std::filesystem::create_directories(root);
    {
        CompanionDb db((root / "desktop.sqlite").string());
        write_chat(db, root, "first", 2);
        write_chat(db, root, "second", 6000);
        write_chat(db, root, "third", 2);
    }
    ::setenv("VINDO_HUB_IMPORT_ROOT", root.c_str(), 1);
    HubProcess hub;
    ::unsetenv("VINDO_HUB_IMPORT_ROOT");
    auto session = open_session(hub);
    ASSERT_TRUE(session);
    ApiSession& api = *session;
    ASSERT_TRUE(api.call("subscribe", { { "topics", { "sidebar" } } }).is_object());

    json scan = api.call("import.scan");
    ASSERT_TRUE(scan.is_object()) << hub.diagnostics();
    EXPECT_EQ(scan["chats"].size(), 3u);
    ASSERT_EQ(scan["connections"].size(), 1u);
    EXPECT_EQ(scan["connections"][0]["id"], "p1");
    EXPECT_EQ(scan["connections"][0]["chats"], 3);

    const auto started = std::chrono::steady_clock::now();
    json run = api.call("import.run",
        { { "chats", { "first", "second" } },
            { "connections", { { { "id", "p1" }, { "address", fake.base_url() } } } } });
    ASSERT_TRUE(run.is_object());
    json finished
        = api.wait_event([](const json& e) { return is_event(e, "import.finished"); }, std::chrono::seconds(120));
    ASSERT_TRUE(finished.is_object()) << hub.diagnostics();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const json& result = finished["result"];
    EXPECT_EQ(result["imported"], 2) << result.dump();
    ASSERT_EQ(result["connections"][0]["status"], "imported") << result.dump();

    // Two forced publications per chat; the rest at most one per 150 ms.
    std::size_t progress = 0;
    for (const auto& e : api.events())
        if (is_event(e, "import.progress"))
            ++progress;
    EXPECT_GE(progress, 4u);
    EXPECT_LE(progress, 4u + 1 + static_cast<std::size_t>(elapsed / std::chrono::milliseconds(150)));

    const std::string first = result["chats"][0]["chatId"];
    json page = api.call("chat.page", { { "chatId", first } });
    ASSERT_TRUE(page.is_object());
    ASSERT_EQ(page["rows"].size(), 2u);
    EXPECT_EQ(page["rows"][0]["body"]["text"], "first message 0");
    json second_page = api.call("chat.page", { { "chatId", result["chats"][1]["chatId"] } });
    EXPECT_TRUE(second_page.is_object() && !second_page["rows"].empty());

    // The imported connection gets its key from the user, then the chat continues.
    const std::string connection = result["connections"][0]["connectionId"];
    json saved = api.call("connections.save",
        { { "connection",
              { { "id", connection }, { "name", "Imported" }, { "api", "responses" }, { "baseUrl", fake.base_url() },
                  { "model", "test-model" } } },
            { "key", "sk-import-1" } });
    ASSERT_TRUE(saved.is_object());
    fake.push(sse_answer(ResponseEvents().text({ "Carried on" }).completed(usage_json(5, 2))));
    fake.push(sse_answer(ResponseEvents().text({ "Title: Imported" }).completed(usage_json(5, 2))));
    ASSERT_TRUE(api.call("subscribe", { { "topics", { "sidebar", "chat:" + first } } }).is_object());
    const std::size_t from = api.events().size();
    json sent = api.request("chat.send", { { "chatId", first }, { "text", "and now?" } });
    ASSERT_EQ(sent["ok"], true) << sent.dump();
    auto idle = api.wait_event_index(from, [&](const json& e) {
        return is_event(e, "chat.updated") && e["chat"]["id"] == first && e["chat"]["status"] == "idle"
            && fake.request_count() > 0;
    });
    ASSERT_TRUE(idle) << hub.diagnostics();
    ASSERT_GE(fake.request_count(), 1u);
    const auto request = fake.requests()[0];
    EXPECT_NE(request.body.find("first message 1"), std::string::npos);
    json after = api.call("chat.page", { { "chatId", first } });
    ASSERT_GE(after["rows"].size(), 4u);
    EXPECT_EQ(after["rows"][3]["body"]["text"], "Carried on");
}

} // namespace
} // namespace vindo::test
