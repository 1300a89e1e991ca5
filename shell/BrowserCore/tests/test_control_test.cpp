// The headless command channel: replies, commands that inspect and act, and its reader.
#include "scenario.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vindo::browser_core::testing {
namespace {

TEST(TestControl, StatusRightAfterLaunch)
{
    Scenario s;
    // Set after construction, yet it shows in the reply, because the hook reads the state when the
    // status is asked for.
    s.serviceState = "starting";
    // Goes straight to handleLine, and the reply is there without settling, so status is answered
    // within the call.
    s.control->handleLine(R"({"id": 7, "cmd": "status"})");
    auto reply = s.events("reply").back();
    EXPECT_EQ(reply["id"], 7);
    const auto& status = reply["result"];
    EXPECT_EQ(status["state"], "starting");
    EXPECT_EQ(status["servicePid"], 4242);
    EXPECT_EQ(status["live"], json::array());
    EXPECT_EQ(status["selected"], nullptr);
    EXPECT_EQ(status["zoom"], 1.0);
    EXPECT_EQ(status["handlersInPages"], false);
    EXPECT_EQ(status["terminal"], false);
    EXPECT_EQ(status["errorVisible"], false);
    EXPECT_EQ(status["onScreenWindows"], 0) << "a headless window is never on screen";
    // No tab has been opened, so the page area shows its placeholder text.
    EXPECT_EQ(s.window().pageText(), kNoTabText);
}

TEST(TestControl, RepliesAndSkippedLines)
{
    Scenario s;
    auto replies = [&] { return s.events("reply").size(); };
    // None of these is a JSON object: one does not parse, two are valid JSON of another kind and
    // one is empty. They get no reply at all, unlike an object with a bad command below.
    for (const char* skipped : { "not json", "[1,2]", "\"status\"", "" }) {
        s.control->handleLine(skipped);
        s.settle();
    }
    EXPECT_EQ(replies(), 0u);

    s.control->handleLine(R"({"cmd": "status"})");
    EXPECT_EQ(s.events("reply").back()["id"], nullptr) << "a command without id is answered with null";
    // These are objects with an id, so they are answered with false: cmd is missing, is not text,
    // or differs only in case, since command names are case-sensitive.
    for (const char* line : { R"({"id": "a"})", R"({"id": "a", "cmd": 3})", R"({"id": "a", "cmd": "Status"})" }) {
        s.control->handleLine(line);
        EXPECT_EQ(s.events("reply").back(), json({ { "event", "reply" }, { "id", "a" }, { "result", false } })) << line;
    }
    // The reply tells whether the message was accepted, so an unknown type and a missing body both
    // give false.
    EXPECT_EQ(s.command({ { "cmd", "message" }, { "message", { { "type", "nope" } } } }), false);
    EXPECT_EQ(s.command({ { "cmd", "message" } }), false);
    EXPECT_EQ(s.command({ { "cmd", "retry" } }), true);
    EXPECT_EQ(s.retries, 1);
    EXPECT_EQ(s.command({ { "cmd", "external" }, { "url", "https://x.example/a" } }), true);
    EXPECT_EQ(s.command({ { "cmd", "external" } }), false);
    // The list holds one entry, so the command without a url did not reach the hook.
    EXPECT_EQ(s.externals, std::vector<std::string> { "https://x.example/a" });
    // Without panels or a menu of the application's own, there is nothing to show or answer.
    EXPECT_EQ(s.command({ { "cmd", "panel" } }), nullptr);
    EXPECT_EQ(s.command({ { "cmd", "panel.answer" }, { "button", 0 } }), false);
    EXPECT_EQ(s.command({ { "cmd", "menu" }, { "accel", "<Control>t" } }), false);

    // Not headless: the channel does nothing at all.
    Scenario visible(std::map<std::string, std::string> { { "VINDO_BROWSER_HOME", "/tmp/vindo-visible" } });
    visible.control->handleLine(R"({"id": 1, "cmd": "status"})");
    EXPECT_TRUE(visible.events("reply").empty());
}

TEST(TestControl, EvalRunsInTheNamedTabOrElseTheInterface)
{
    Scenario s;
    s.signIn();
    // The tab has to exist before web(kTabA) is used to set its script answer.
    s.message({ { "type", "tab.open" }, { "tabId", kTabA }, { "url", "https://a.example/" } });
    // A json value stands for a result and a std::string for an error, so the text "Interface" is
    // wrapped in json to count as a value. Returning nullopt leaves the script without a prepared
    // answer.
    s.ui().scriptAnswer = [](const std::string& script) -> std::optional<ScriptResult> {
        if (script == "document.title")
            return json("Interface");
        if (script == "boom()")
            return std::string("ReferenceError: Can't find variable: boom");
        return std::nullopt;
    };
    s.web(kTabA).scriptAnswer = [](const std::string&) -> std::optional<ScriptResult> { return json(42); };

    EXPECT_EQ(s.command({ { "cmd", "eval" }, { "js", "document.title" } }), "Interface");
    // No tab named kTabB is open, so the script falls back to the interface. The answer of tab A
    // is always 42, which tells the two targets apart.
    EXPECT_EQ(s.command({ { "cmd", "eval" }, { "tabId", kTabB }, { "js", "document.title" } }), "Interface");
    EXPECT_EQ(s.command({ { "cmd", "eval" }, { "tabId", kTabA }, { "js", "1" } }), 42);
    EXPECT_EQ(s.command({ { "cmd", "eval" } }), nullptr);
    // A null result alone could also mean that no reply came. The recorded script shows that a
    // missing js is run as the text "null".
    EXPECT_EQ(s.ui().scripts.back(), "null");
    // The command helper returns the whole reply when it carries an error, so the error key can be
    // checked here.
    auto failed = s.command({ { "cmd", "eval" }, { "js", "boom()" } });
    EXPECT_EQ(failed["error"], "ReferenceError: Can't find variable: boom");
    EXPECT_FALSE(failed.contains("result"));
}

TEST(TestControl, ActionsActOnTheSelectedTabOrGoToTheInterface)
{
    Scenario s;
    s.signIn();
    // A name that is no action goes to the interface as a shortcut.
    EXPECT_EQ(s.command({ { "cmd", "action" }, { "name", "zoomOut" } }), true);
    EXPECT_EQ(s.ui().received.back(), json({ { "type", "shortcut" }, { "name", "zoomOut" } }));
    EXPECT_EQ(s.command({ { "cmd", "action" } }), true);
    // A missing name is treated as empty text and still forwarded, not refused.
    EXPECT_EQ(s.ui().received.back(), json({ { "type", "shortcut" }, { "name", "" } }));

    // Submitting an address without a tab hands it to the interface.
    EXPECT_EQ(s.command({ { "cmd", "action" }, { "name", "addressSubmit" }, { "text", "localhost:3000/x" } }), true);
    EXPECT_EQ(s.ui().received.back(), json({ { "type", "link.external" }, { "url", "https://localhost:3000/x" } }));
    auto count = s.ui().received.size();
    s.command({ { "cmd", "action" }, { "name", "addressSubmit" }, { "text", "   " } });
    EXPECT_EQ(s.ui().received.size(), count) << "a blank address does nothing";

    // The show field selects the new tab. From here on the same addressSubmit action loads in that
    // tab instead of going to the interface.
    s.message(
        { { "type", "tab.open" }, { "tabId", kTabA }, { "url", "https://Docs.Example.com/a" }, { "show", true } });
    s.command({ { "cmd", "action" }, { "name", "addressSubmit" }, { "text", "https://b.example/" } });
    EXPECT_EQ(s.web(kTabA).loads.back(), "https://b.example/");
    EXPECT_EQ(s.status()["pageHasFocus"], true) << "the page takes the focus from the address field";
    EXPECT_EQ(s.status()["address"]["editing"], false);

    // Zoom is remembered per host and held between 0.5 and 3.
    for (int i = 0; i < 25; ++i)
        s.command({ { "cmd", "action" }, { "name", "zoomIn" } });
    // The 25 steps are more than it takes to reach the upper end, so the zoom stops at 3.0. The
    // key uses b.example, the host of the address just submitted, and not the one the tab was
    // opened with.
    EXPECT_EQ(s.status()["zoom"], 3.0);
    EXPECT_EQ(s.preferences.number("zoom.b.example"), 3.0);
    s.command({ { "cmd", "action" }, { "name", "zoomReset" } });
    // A reset stores 1.0 under the host's key; it does not remove the entry.
    EXPECT_EQ(s.preferences.number("zoom.b.example"), 1.0);

    // Find: in the page it opens the find bar; from the interface it hands command-F over.
    s.command({ { "cmd", "action" }, { "name", "find" } });
    EXPECT_EQ(s.status()["findVisible"], true);
    s.command({ { "cmd", "action" }, { "name", "findUI" } });
    // The handover is a script that makes a keydown event in the interface page, so the page's own
    // find shortcut can respond.
    EXPECT_NE(s.ui().scripts.back().find("KeyboardEvent('keydown'"), std::string::npos);

    s.command({ { "cmd", "action" }, { "name", "settings" } });
    EXPECT_EQ(s.ui().scripts.back(), "location.hash = '/browser/settings'");
}

TEST(TestControl, AddressEditTypesIntoTheField)
{
    Scenario s;
    s.signIn();
    // Without a location the replacement goes in at the end. The address has 19 characters, so
    // adding "yz" leaves an empty selection at 21.
    auto edit = s.command({ { "cmd", "address.edit" }, { "url", "https://a.example/x" }, { "replacement", "yz" } });
    EXPECT_EQ(edit["before"], "https://a.example/x");
    EXPECT_EQ(edit["after"], "https://a.example/xyz");
    EXPECT_EQ(edit["focused"], true);
    EXPECT_EQ(edit["selection"], json({ { "location", 21 }, { "length", 0 } }));

    // Ranges count UTF-16 units: "é" is one unit (and two bytes).
    const std::string accented = "https://a.example/\xC3\xA9";
    // The address is 19 UTF-16 units long but 20 bytes. A length of 19 replaces all of it, while
    // 20 is one unit too many and is refused, although it would fit if bytes were counted.
    edit = s.command({ { "cmd", "address.edit" }, { "url", accented }, { "replacement", "x" }, { "location", 0 },
        { "length", 19 } });
    EXPECT_EQ(edit["after"], "x");
    EXPECT_EQ(s.command({ { "cmd", "address.edit" }, { "url", accented }, { "replacement", "x" }, { "location", 0 },
                  { "length", 20 } }),
        false);
    EXPECT_EQ(s.status()["address"]["url"], accented) << "the address was set before the range check";
    EXPECT_EQ(s.command({ { "cmd", "address.edit" }, { "replacement", "x" }, { "location", -1 } }), false);

    // With no field editor there is nothing to type into, and the reply carries an error instead
    // of the plain false given for a bad range.
    s.window().hasFieldEditor = false;
    EXPECT_EQ(s.command({ { "cmd", "address.edit" }, { "url", "https://a.example/" } })["error"], kNoFieldEditor);
}

TEST(TestControl, ShotChecksItsSizesAndWritesThePicture)
{
    Scenario s;
    s.signIn();
    auto folder = std::filesystem::temp_directory_path() / ("vindo-shot-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto path = (folder / "window.png").string();

    // Each entry has one size that is out of range, so each refusal has one cause. The loop
    // variable is a copy, which lets the body add the command and the path.
    for (json bad : { json { { "width", 319 } }, json { { "height", 2161 } }, json { { "scale", 3 } },
             json { { "width", 4097 } } }) {
        bad["cmd"] = "shot";
        bad["path"] = path;
        EXPECT_EQ(s.command(bad), false) << bad.dump();
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    // The picture comes after the delay, on the main queue.
    auto id = 9001;
    // Uses handleLine instead of command(), which only settles: the delay needs the platform's
    // clock to advance, so command() would return before the reply.
    s.control->handleLine(
        json({ { "id", id }, { "cmd", "shot" }, { "path", path }, { "divider", 100 }, { "theme", "dark" } }).dump());
    s.settle();
    // The refused commands above have already been answered, so the check is that the last reply
    // has another id, not that there is none.
    EXPECT_TRUE(s.events("reply").empty() || s.events("reply").back()["id"] != id);
    s.platform.advance(Seconds(0.5));
    EXPECT_EQ(s.events("reply").back(), json({ { "event", "reply" }, { "id", id }, { "result", true } }));
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These eight bytes are the standard PNG signature. The file is read in binary mode so that
    // its line-ending bytes arrive unchanged.
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(s.window().divider(), 260) << "the divider is held at 260";
    EXPECT_TRUE(s.window().dark());

    // The toolbar alone: its report line comes before the reply.
    s.control->handleLine(json({ { "id", 2 }, { "cmd", "shot" }, { "path", path }, { "toolbarOnly", true },
                                   { "previewURL", "https://preview.example/" } })
                              .dump());
    s.platform.advance(Seconds(0.5));
    ASSERT_GE(s.lines.size(), 2u);
    // The reply is the last line and the toolbar's report the one before it. The ASSERT_GE above
    // keeps the index from wrapping around when there are fewer than two lines.
    auto toolbar = s.lines[s.lines.size() - 2];
    EXPECT_EQ(toolbar["event"], "toolbar.shot");
    EXPECT_EQ(toolbar["url"], "https://preview.example/");
    // The field shows just the host, while the report's url keeps the full address.
    EXPECT_EQ(toolbar["text"], "preview.example");
    EXPECT_EQ(toolbar["height"], 38.0);
    EXPECT_EQ(s.lines.back()["id"], 2);

    // No image: reported, and the reply is false. An empty path writes nothing.
    s.window().failSnapshot = std::optional<std::string>();
    s.control->handleLine(json({ { "id", 3 }, { "cmd", "shot" }, { "path", path } }).dump());
    s.platform.advance(Seconds(0.5));
    // The failure was set up without a text of its own, so the fixed message is reported.
    EXPECT_EQ(s.events("shot.failed").back()["message"], kNoImageMessage);
    EXPECT_EQ(s.lines.back()["result"], false);
    // Clearing the failure first means that the next false can come only from the missing path.
    s.window().failSnapshot.reset();
    s.control->handleLine(json({ { "id", 4 }, { "cmd", "shot" } }).dump());
    s.platform.advance(Seconds(0.5));
    EXPECT_EQ(s.lines.back()["result"], false);
    std::filesystem::remove_all(folder);
}

TEST(TestControl, EndOfInputEndsTheApplication)
{
    Scenario s;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The reader starts on an empty pipe and waits. The four lines are then written in one go, and
    // closing the write end is what tells it that the input is over.
    s.control->startReader(fds[0]);
    std::string lines
        = "{\"id\":1,\"cmd\":\"status\"}\nnot json\n{\"id\":2,\"cmd\":\"quit\"}\n{\"id\":3,\"cmd\":\"status\"}";
    ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(fds[1]);
    // The write end has to be closed before this join, or the reader would go on waiting for
    // input. The read end is closed only afterwards, when nothing reads from it.
    s.control->joinReader();
    ::close(fds[0]);
    // Lets the work that the reader queued run on this thread before the replies are counted.
    s.settle();
    auto replies = s.events("reply");
    // Four lines give three replies, because "not json" is skipped. The status after quit is still
    // answered, since the terminate hook here only counts and ends nothing.
    ASSERT_EQ(replies.size(), 3u) << "the last line counts even without a line feed";
    EXPECT_EQ(replies[0]["id"], 1);
    EXPECT_EQ(replies[1], json({ { "event", "reply" }, { "id", 2 }, { "result", true } }));
    EXPECT_EQ(s.terminations, 2) << "once for quit, once for the end of input";
}

} // namespace
} // namespace vindo::browser_core::testing
