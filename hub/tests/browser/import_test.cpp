// Tab snapshots becoming tasks and tabs: the document rules, the entry rules, and importing the
// same snapshot twice.

#include <gtest/gtest.h>

#include "browser/import.hpp"
#include "browser_fixture.hpp"

using namespace vindo;
using namespace vindo::test;

namespace {

// A null parent or vindo leaves its key out altogether, so the entry looks like one that never had
// it.
json tab(const std::string& url, const std::string& title, json parent = nullptr, json vindo = nullptr)
{
    json t = { { "url", url }, { "title", title } };
    if (!parent.is_null())
        t["parentIndex"] = parent;
    if (!vindo.is_null())
        t["vindo"] = vindo;
    return t;
}

json envelope(json payload)
{
    return { { "format", "vindo-tree-style-tab-snapshot" }, { "version", 2 }, { "snapshot", std::move(payload) } };
}

class BrowserImport : public BrowserTest {
protected:
    // Takes the snapshot as given, bare or wrapped by envelope, and goes through the request
    // handler, so document errors and write errors come back the same way.
    Result<json> import(json snapshot)
    {
        return request("browser.import.vtabs", { { "snapshot", std::move(snapshot) } });
    }
};

// Follows one snapshot through task matching, parent links, skipped entries and the archive, then
// imports it again to show that tasks and tabs are found rather than made twice.
TEST_F(BrowserImport, ImportingTwiceCreatesNothingTheSecondTime)
{
    make_task(1, "Research");
    // parentIndex counts from zero within the window's tabs, skipped ones included: 0 is a.example
    // and 4 is the javascript entry. The window names the tasks Research, Inbox, Orphan, Reading
    // and Pin, and the archive adds Old; Research exists already, which leaves five to create.
    json snapshot = envelope({
        { "windows",
            json::array({
                { { "tabs",
                    json::array({
                        tab("https://a.example/", "Research"), // joins the existing task
                        tab("https://b.example/", "child", 0),
                        tab("https://b.example/", "same url again", 0),
                        tab("https://c.example/", "", nullptr),
                        tab("javascript:void(0)", "Skipped parent"),
                        tab("https://d.example/", "Orphan", 4),
                        tab("https://e.example/", "Elsewhere", 0,
                            { { "prefix", "  Reading  " }, { "status", "inProgress" }, { "dueAt", "2030-01-02" } }),
                        { { "url", "https://x.example/" }, { "pinnedUrl", "https://pinned.example/" },
                            { "title", "Pin" } },
                        { { "url", "https://y.example/" }, { "pinnedUrl", "" }, { "title", "Pin" } },
                    }) } },
            }) },
        { "archivedRecords",
            json::array({ { { "url", "https://old.example/" }, { "title", "Old" },
                { "children",
                    json::array({ { { "url", "https://old.example/1" }, { "title", "one" },
                        { "children",
                            json::array({ { { "url", "https://old.example/2" }, { "title", "two" } } }) } } }) } } }) },
    });

    // Throws away the event from make_task, so the single event counted below belongs to the
    // import.
    drained();
    auto first = import(snapshot);
    ASSERT_TRUE(first) << first.error().message;
    // Nine window entries less the javascript one and the repeated b.example give seven tabs, and
    // the three archive records bring that to ten. The repeat is the one match: it finds the tab
    // made by the entry just before it.
    EXPECT_EQ(
        *first, json({ { "tasksCreated", 5 }, { "tabsCreated", 10 }, { "matchedTabs", 1 }, { "skippedTabs", 1 } }))
        << first->dump();
    auto events = drained();
    ASSERT_EQ(events.size(), 1u);
    // An import sends one reload notice in place of the row lists that single writes send.
    EXPECT_EQ(events[0], json({ { "ev", "browser.changed" }, { "reload", true } }));

    auto research = uid(1);
    // a.example and one b.example; the repeat added no row, and e.example went to the task named
    // by its prefix.
    EXPECT_EQ(text("SELECT COUNT(*) FROM browser_tabs WHERE task_id='" + research + "'"), "2");
    EXPECT_EQ(text("SELECT parent_id FROM browser_tabs WHERE url='https://b.example/'"),
        text("SELECT id FROM browser_tabs WHERE url='https://a.example/'"));
    // With neither a title nor a prefix to name a task, the tab lands in Inbox.
    EXPECT_EQ(text("SELECT t.title FROM browser_tabs b JOIN browser_tasks t ON t.id=b.task_id WHERE "
                   "b.url='https://c.example/'"),
        "Inbox");
    // A child whose parent was skipped goes to the task named by its own title, without a parent.
    EXPECT_EQ(text("SELECT t.title||'/'||COALESCE(b.parent_id,'none') FROM browser_tabs b JOIN browser_tasks t ON "
                   "t.id=b.task_id WHERE b.url='https://d.example/'"),
        "Orphan/none");
    // The prefix is trimmed before it names the task, inProgress is stored as doing, and the date
    // becomes midnight UTC in milliseconds.
    EXPECT_EQ(text("SELECT status||'/'||due_at||'/'||archived FROM browser_tasks WHERE title='Reading'"),
        "doing/1893542400000/0");
    // Its parentIndex points at a.example, but the prefix put the two in different tasks, and a
    // parent has to be in the same task, so the link is dropped.
    EXPECT_EQ(text("SELECT COALESCE(parent_id,'none') FROM browser_tabs WHERE url='https://e.example/'"), "none");
    // A non-empty pinnedUrl replaces url, while an empty one falls back to it.
    EXPECT_EQ(
        text("SELECT COUNT(*) FROM browser_tabs WHERE url IN ('https://pinned.example/','https://y.example/')"), "2");
    // The outermost archive record names an archived task, and its nested children keep their
    // depth: two hangs under one.
    EXPECT_EQ(text("SELECT archived FROM browser_tasks WHERE title='Old'"), "1");
    EXPECT_EQ(text("SELECT p.url FROM browser_tabs b JOIN browser_tabs p ON p.id=b.parent_id WHERE "
                   "b.url='https://old.example/2'"),
        "https://old.example/1");
    // New tasks follow the existing ones, new tabs the task's existing tabs, 1024 apart.
    EXPECT_EQ(scalar("SELECT MAX(position) FROM browser_tasks"), 1024 * 6);
    // Research held no tabs, so its first sits at 1024; the six tasks likewise end at 6 * 1024.
    EXPECT_EQ(scalar("SELECT position FROM browser_tabs WHERE url='https://a.example/'"), 1024);
    // A task made by the import gets a selected tab as well; c.example is the sole tab in Inbox.
    EXPECT_EQ(text("SELECT selected_tab FROM browser_tasks WHERE title='Inbox'"),
        text("SELECT id FROM browser_tabs WHERE url='https://c.example/'"));

    auto second = import(snapshot);
    ASSERT_TRUE(second) << second.error().message;
    // All ten stored tabs match, and the repeated entry matches again, which makes 11. The
    // archived task Old is found too, or tasksCreated would not be 0.
    EXPECT_EQ(
        *second, json({ { "tasksCreated", 0 }, { "tabsCreated", 0 }, { "matchedTabs", 11 }, { "skippedTabs", 1 } }));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM browser_tabs"), 10);
}

// Runs a table of bad documents against one empty database, so a row or event left behind by any
// of them shows up in the checks after the loop.
TEST_F(BrowserImport, DocumentAndEntryErrorsWriteNothing)
{
    // A window object doubles as a whole snapshot: tabs may stand at the top level, without
    // windows or an envelope.
    const json window = { { "tabs", json::array({ tab("https://a.example/", "A") }) } };
    struct Case {
        std::string name;
        json snapshot;
        std::string error;
    };
    // Wraps the entries in a single window, so parent indexes count from the start of the given
    // array.
    auto with_tabs = [](json tabs) { return json { { "windows", json::array({ { { "tabs", tabs } } }) } }; };
    // Several cases put a good tab before the bad one, to prove that an entry already accepted is
    // not kept when a later one fails. The version must be the integer 2, since 2.0 is refused,
    // and a parent index must be smaller than the entry's own. The ftp tab shows that status is
    // checked even where the address is unusual. The long prefix is one byte over its limit, and
    // the long due date is a readable date padded to 41 characters.
    const std::vector<Case> cases = {
        { "not an object", json::array(), "Invalid snapshot" },
        { "wrong format", { { "format", "other" }, { "version", 2 }, { "snapshot", window } },
            "Unsupported VindoTabs snapshot format" },
        { "no version", { { "format", "vindo-tree-style-tab-snapshot" }, { "snapshot", window } },
            "Unsupported VindoTabs snapshot format" },
        { "version 2.0", { { "format", "vindo-tree-style-tab-snapshot" }, { "version", 2.0 }, { "snapshot", window } },
            "Unsupported VindoTabs snapshot format" },
        { "no payload", { { "format", "vindo-tree-style-tab-snapshot" }, { "version", 2 } },
            "Missing snapshot payload" },
        { "windows not array", { { "windows", 1 } }, "Invalid snapshot windows" },
        { "window without tabs", { { "windows", json::array({ json::object() }) } }, "Snapshot window has no tabs" },
        { "tab not object", with_tabs(json::array({ 1 })), "Invalid snapshot tab" },
        { "parent is self", with_tabs(json::array({ tab("https://a.example/", "A", 0) })),
            "Snapshot parent must precede its child" },
        { "parent negative",
            with_tabs(json::array({ tab("https://a.example/", "A"), tab("https://b.example/", "B", -1) })),
            "Snapshot parent must precede its child" },
        { "archive not array", { { "tabs", json::array() }, { "archivedRecords", 1 } }, "Invalid archived records" },
        { "archive record", { { "tabs", json::array() }, { "archivedRecords", json::array({ 1 }) } },
            "Invalid archive record" },
        { "archive children",
            { { "tabs", json::array() }, { "archivedRecords", json::array({ { { "children", 1 } } }) } },
            "Invalid archive children" },
        { "status",
            with_tabs(json::array(
                { tab("https://a.example/", "A"), tab("ftp://x", "B", nullptr, { { "status", "Done" } }) })),
            "Unknown imported status" },
        { "title type",
            with_tabs(json::array(
                { tab("https://a.example/", "A"), { { "url", "https://b.example/" }, { "title", nullptr } } })),
            "Invalid title" },
        { "long prefix",
            with_tabs(
                json::array({ tab("https://a.example/", "A", nullptr, { { "prefix", std::string(2049, 'p') } }) })),
            "Invalid prefix (maximum 2048 bytes)" },
        { "due before 1970",
            with_tabs(json::array({ tab("https://a.example/", "A", nullptr, { { "dueAt", "1969-12-31" } }) })),
            "Invalid imported due date" },
        { "due unreadable",
            with_tabs(json::array({ tab("https://a.example/", "A", nullptr, { { "dueAt", "soon" } }) })),
            "Invalid imported due date" },
        { "due too long",
            with_tabs(json::array(
                { tab("https://a.example/", "A", nullptr, { { "dueAt", "2030-01-01" + std::string(31, ' ') } }) })),
            "Invalid imported due date" },
        { "due negative", with_tabs(json::array({ tab("https://a.example/", "A", nullptr, { { "dueAt", -1 } }) })),
            "Invalid imported due date" },
    };
    for (const auto& c : cases) {
        auto r = import(c.snapshot);
        // Stops here on an unexpected success, because the lines below read the error.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
        EXPECT_EQ(r.error().code, "invalid") << c.name;
    }
    // Checked once after the whole table, so it covers each case.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM browser_tasks"), 0);
    EXPECT_TRUE(drained().empty());

    // The same window that failed above inside a wrong envelope imports when sent bare.
    auto bare = import(window);
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)["tabsCreated"], 1);
    // No windows is a valid snapshot with nothing in it, unlike a window that lacks its tabs.
    auto nothing = import({ { "windows", json::array() } });
    ASSERT_TRUE(nothing);
    EXPECT_EQ(
        *nothing, json({ { "tasksCreated", 0 }, { "tabsCreated", 0 }, { "matchedTabs", 0 }, { "skippedTabs", 0 } }));
}

// Checks both sides of the entry limit, then the size limit on the document as a whole.
TEST_F(BrowserImport, AtMostFiftyThousandEntries)
{
    json tabs = json::array();
    for (int i = 0; i < 50000; ++i)
        tabs.push_back({ { "url", "https://a.example/" } });
    json payload = { { "windows", json::array({ { { "tabs", tabs } } }) } };
    // Calls the flattening step directly, so the largest accepted snapshot is tested without
    // writing 50,000 entries to the database.
    auto full = browser::flatten_tab_snapshot(payload);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->size(), 50000u);

    // Archive records count towards the same total as window tabs: 50,000 and one more is too
    // many.
    payload["archivedRecords"] = json::array({ { { "url", "https://b.example/" } } });
    EXPECT_EQ(import(payload).error().message, "Snapshot exceeds 50,000 tabs");

    // Takes the archive out again, so that the extra window tab alone crosses the limit.
    payload.erase("archivedRecords");
    payload["windows"][0]["tabs"].push_back({ { "url", "https://b.example/" } });
    EXPECT_EQ(import(payload).error().message, "Snapshot exceeds 50,000 tabs");

    // The title alone is 32 * 1024 * 1024 bytes, and the JSON around it pushes the document over.
    // The size error is the one reported, ahead of any complaint about the title.
    json big
        = { { "tabs", json::array({ { { "url", "https://a.example/" }, { "title", std::string(33554432, 'x') } } }) } };
    EXPECT_EQ(import(big).error().message, "Snapshot exceeds 32 MB");
}

} // namespace
