/*
 * Checks the messages that pass between the interface page and the shell, in both directions.
 * Incoming ones go through ShellMessage::parse, which yields nothing for a bad body, and
 * bridgeAccepts, which decides from the sender's frame whether to listen. Outgoing ones wait in
 * PendingMessages until they are taken, and receiveScript turns one into the JavaScript call that
 * delivers it. The cases are pure value checks and need no platform or controller.
 */
#include "BrowserCore/shell_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vindo::browser_core {
namespace {

using json = nlohmann::json;

const std::string kTab = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Repeats whole units, so a character made of several bytes is never cut in the middle.
std::string repeat(const std::string& unit, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

TEST(ShellMessage, TakesWellFormedMessagesAndKeepsTheWholeBody)
{
    // Neither the text "true" for show nor the unknown field extra makes the message fail; unknown
    // fields stay readable through fields.
    auto open = ShellMessage::parse({ { "type", "tab.open" }, { "tabId", kTab }, { "url", "https://example.com/" },
        { "show", "true" }, { "extra", 1 } });
    ASSERT_TRUE(open);
    EXPECT_EQ(open->type, "tab.open");
    EXPECT_EQ(open->tabID, kTab);
    ASSERT_TRUE(open->url);
    EXPECT_EQ(open->url->buffer(), "https://example.com/");
    EXPECT_EQ(open->fields["extra"], 1);
    EXPECT_EQ(open->fields["type"], "tab.open");

    // The identifier is kept exactly as sent, so a lower-case close names another tab.
    auto close = ShellMessage::parse({ { "type", "tab.close" }, { "tabId", "0f8fad5b-d9cb-469f-a165-70867728950e" } });
    ASSERT_TRUE(close);
    EXPECT_EQ(close->tabID, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_NE(close->tabID, kTab);

    EXPECT_TRUE(ShellMessage::parse({ { "type", "ready" } }));
    // A tabId of the wrong type does not matter here, unlike for the tab messages refused in the
    // next test.
    EXPECT_TRUE(ShellMessage::parse({ { "type", "address.focus" }, { "tabId", 5 } }));
}

TEST(ShellMessage, RefusesBadMessages)
{
    // Covers bodies that are not objects, types that are missing or unknown, and fields that are
    // missing or malformed. An appended "0" makes the identifier 37 characters long, and the final
    // G in another is no hexadecimal digit. A notify needs its tag, and a null title does not
    // count as text.
    json refused[] = {
        json::array({ "type", "ready" }),
        "ready",
        { { "kind", "ready" } },
        { { "type", 3 } },
        { { "type", "tab.unknown" }, { "tabId", kTab } },
        { { "type", "tab.show" }, { "tabId", kTab } }, // no url, even for an open tab
        { { "type", "tab.open" }, { "tabId", kTab }, { "url", "ftp://example.com/" } },
        { { "type", "tab.navigate" }, { "tabId", kTab }, { "url", 7 } },
        { { "type", "tab.open" }, { "tabId", "not-a-uuid" }, { "url", "https://example.com/" } },
        { { "type", "tab.close" } },
        { { "type", "tab.reload" }, { "tabId", kTab + "0" } },
        { { "type", "tab.back" }, { "tabId", "0F8FAD5B-D9CB-469F-A165-70867728950G" } },
        { { "type", "page.empty" } },
        { { "type", "notify" }, { "title", "t" }, { "body", "b" } },
        { { "type", "notify" }, { "title", "t" }, { "body", 4 }, { "tag", "x" } },
        { { "type", "window.title" }, { "title", nullptr } },
    };
    for (const auto& body : refused)
        EXPECT_FALSE(ShellMessage::parse(body)) << body.dump();
}

TEST(ShellMessage, TextLimitsCountUserPerceivedCharacters)
{
    // Each "e" + combining acute accent is one character of three bytes.
    const std::string accented = "e\xCC\x81";
    // Four repeats are twelve bytes and eight code points, yet count as 4.
    EXPECT_EQ(characterCount(repeat(accented, 4)), 4u);
    struct Case {
        const char* type;
        const char* key;
        std::size_t limit;
    } cases[] = { { "page.empty", "text", 16384 }, { "window.title", "title", 1024 } };
    // Exactly the limit passes and one more fails. The accented text shows that bytes are not what
    // is measured: 1024 characters of title take 3072 bytes and still pass.
    for (const auto& c : cases) {
        EXPECT_TRUE(ShellMessage::parse({ { "type", c.type }, { c.key, std::string(c.limit, 'x') } })) << c.type;
        EXPECT_FALSE(ShellMessage::parse({ { "type", c.type }, { c.key, std::string(c.limit + 1, 'x') } })) << c.type;
        EXPECT_TRUE(ShellMessage::parse({ { "type", c.type }, { c.key, repeat(accented, c.limit) } })) << c.type;
    }
    json notify = { { "type", "notify" }, { "title", "t" }, { "body", std::string(16384, 'b') }, { "tag", "x" } };
    EXPECT_TRUE(ShellMessage::parse(notify));
    // The body stays at its limit of 16384, so the refusal comes from the tag alone, which is one
    // character over.
    notify["tag"] = std::string(16385, 't');
    EXPECT_FALSE(ShellMessage::parse(notify));
}

TEST(BridgeOrigin, OnlyTheInterfaceMainFrameOfTheServiceOrigin)
{
    auto base = parseUrl("http://127.0.0.1:4000/");
    // The frame's URL carries a fragment that the base lacks, and it is still accepted, so the two
    // need not be equal as text.
    ScriptMessageSource good { true, true, "http://127.0.0.1:4000/#/chats" };
    EXPECT_TRUE(bridgeAccepts(good, base));
    EXPECT_FALSE(bridgeAccepts(good, std::nullopt)); // before the base is known

    auto iframe = good;
    iframe.mainFrame = false;
    auto page = good;
    page.fromUIWebView = false;
    auto elsewhere = good;
    elsewhere.frameURL = "https://example.com/";
    auto byName = good;
    byName.frameURL = "http://localhost:4000/";
    auto withUser = good;
    withUser.frameURL = "http://me@127.0.0.1:4000/";
    auto noURL = good;
    noURL.frameURL.reset();
    for (const auto& source : { iframe, page, elsewhere, byName, withUser, noURL })
        EXPECT_FALSE(bridgeAccepts(source, base));
}

// Equal arguments give equal JSON, so the tests can compare a held message as a whole.
json updated(const std::string& tab, const std::string& title)
{
    return { { "type", "tab.updated" }, { "tabId", tab }, { "title", title } };
}

TEST(PendingMessages, KeepsOrderAndEmptiesOnTake)
{
    PendingMessages pending;
    pending.push({ { "type", "tab.created" }, { "tabId", "a" } });
    pending.push(updated("a", "one"));
    pending.push({ { "type", "shortcut" }, { "name", "find" } });
    auto held = pending.take();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0]["type"], "tab.created");
    EXPECT_EQ(held[1]["type"], "tab.updated");
    EXPECT_EQ(held[2]["type"], "shortcut");
    EXPECT_TRUE(pending.empty());
    // The first take moved everything out, so a second one finds nothing and no message is
    // delivered twice.
    EXPECT_TRUE(pending.take().empty());
}

TEST(PendingMessages, ANewerTabSummaryReplacesTheHeldOne)
{
    PendingMessages pending;
    pending.push(updated("a", "one"));
    pending.push(updated("b", "other"));
    pending.push({ { "type", "shortcut" }, { "name", "find" } });
    // Each new summary for "a" removes the held one and goes to the end. The 10000 pushes
    // therefore leave one entry, and the queue ends as b, shortcut, a, with three messages in all.
    for (int i = 0; i < 10000; ++i)
        pending.push(updated("a", "title " + std::to_string(i)));
    auto held = pending.take();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0], updated("b", "other"));
    EXPECT_EQ(held[1]["type"], "shortcut");
    EXPECT_EQ(held[2], updated("a", "title 9999")); // after what was posted before it
}

TEST(PendingMessages, DropsTheOldestPastTheBoundAndHandsItBack)
{
    // With a bound of 3, the messages 0, 1 and 2 fit and each push returns an empty list. Pushing
    // 3 returns message 0 and leaves 1, 2 and 3, so the caller learns exactly what was lost.
    PendingMessages pending(3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(pending.push({ { "type", "link.external" }, { "n", i } }).empty());
    auto dropped = pending.push({ { "type", "link.external" }, { "n", 3 } });
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0]["n"], 0);
    auto held = pending.take();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held.front()["n"], 1);
    EXPECT_EQ(held.back()["n"], 3);
}

TEST(ReceiveScript, PassesThePlainObjectWithSlashesEscaped)
{
    // JSON reads \/ as a plain slash, so the page receives the same URL while the script text
    // never contains a literal closing script tag. The ?. makes the call do nothing when the page
    // has no vindoShell object.
    auto script = receiveScript({ { "type", "link.external" }, { "url", "https://a.example/</script>" } });
    ASSERT_TRUE(script);
    EXPECT_EQ(
        *script, R"(window.vindoShell?.receive({"type":"link.external","url":"https:\/\/a.example\/<\/script>"}))");
    // Text that is not UTF-8 cannot be serialised: the message is dropped.
    EXPECT_FALSE(receiveScript({ { "type", "tab.updated" }, { "title", std::string("\xFF\xFE") } }));
}

} // namespace
} // namespace vindo::browser_core
