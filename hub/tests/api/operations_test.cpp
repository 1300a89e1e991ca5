// Client API operations through the dispatcher, on a real hub.

#include <filesystem>

#include <gtest/gtest.h>

#include "api/dispatcher.hpp"
#include "api/inline_operations.hpp"
#include "api/operation_table.hpp"
#include "api/operations.hpp"
#include "server/client_connection.hpp"
#include "server/sessions.hpp"
#include "store/chats.hpp"
#include "store/events.hpp"
#include "support/run_coro.hpp"
#include "support/test_hub.hpp"
#include "util/util.hpp"

using namespace vindo;
using namespace vindo::test;
namespace fs = std::filesystem;

namespace {

// Sends requests through the dispatcher the way a client would. All calls of one test share one
// connection, so topics followed in one call are still followed in the next, while each test
// starts with a new hub.
class Operations : public ::testing::Test {
protected:
    Result<ordered_json> call(const std::string& op, json request = json::object())
    {
        // The name goes into the request as well as into its own argument, as in a message from a
        // client.
        request["op"] = op;
        return run_coro(server::dispatch_operation(state, connection, op, request));
    }
    // Folds a result into one string, "ok" or "code: message", so that a table can hold the
    // expected outcome as plain text.
    std::string error_of(const std::string& op, json request = json::object())
    {
        auto r = call(op, std::move(request));
        return r ? std::string("ok") : r.error().code + ": " + r.error().message;
    }

    // The order of these members matters: state is built from test_hub, so the hub has to be
    // constructed first and, as members are destroyed in reverse, goes last.
    TestHub test_hub;
    std::shared_ptr<server::ServerState> state = server::build_server_state(test_hub.shared(), "/nonexistent", 4711);
    std::shared_ptr<server::ClientConnection> connection = std::make_shared<server::ClientConnection>();
};

TEST_F(Operations, TheServerStateRecordsTheBaseAddressOnce)
{
    EXPECT_EQ(base_address(test_hub.hub()), "http://127.0.0.1:4711");
    // A second state on the same hub with another port leaves the recorded address as it was.
    server::build_server_state(test_hub.shared(), "/nonexistent", 9999);
    EXPECT_EQ(base_address(test_hub.hub()), "http://127.0.0.1:4711");
}

TEST_F(Operations, SessionsAreStoredAsHashes)
{
    auto& store = state->session_store;
    // The session is made from a fresh login code. The result can fail or hold no token, hence the
    // two checks on the next line.
    auto made = server::create_session(store, server::new_login_code(store));
    ASSERT_TRUE(made && *made);
    const std::optional<std::string>& token = *made;
    // Reads the column directly. This new hub has one session, so the first row is the one just
    // made.
    auto stored = with_reader(*test_hub.hub().db, [](DbConn& conn) -> Result<std::string> {
        TRY_ASSIGN(auto stmt, conn.prepare("SELECT token FROM sessions"));
        TRY(stmt.step_row());
        return stmt.text(0);
    });
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, sha256_hex(*token));

    // A restart reads the table; the sign-out everywhere empties it.
    auto restarted = server::build_server_state(test_hub.shared(), "/nonexistent", 4711);
    // A new state on the same hub accepts the token, so the session comes from the table and not
    // from the first state's memory.
    EXPECT_TRUE(server::check_session(restarted->session_store, *token));
    // The stored hash does not work as a token: it is hashed again when checked, so reading the
    // table does not give a usable session.
    EXPECT_FALSE(server::check_session(restarted->session_store, *stored));
    ASSERT_TRUE(server::sign_out_everywhere(*restarted));
    // A third state shows that the sign-out reached the table and not just the memory of the state
    // it was called on.
    auto again = server::build_server_state(test_hub.shared(), "/nonexistent", 4711);
    EXPECT_FALSE(server::check_session(again->session_store, *token));
}

TEST_F(Operations, FieldRulesAndRouting)
{
    // One table covers both field checks and unknown names. An empty or numeric chatId counts as
    // missing, and a string where an array is expected counts as missing topics. The sizes sit at
    // the limits: 1000 favicon keys pass and 1001 do not, and a key has 64 hex digits in either
    // case, so 63 characters or a "g" are refused.
    struct Case {
        const char* op;
        json request;
        // Written in the form error_of returns, with "ok" for success.
        std::string expected;
    } cases[] = {
        { "chat.get", json::object(), "invalid: Missing chatId" },
        { "chat.get", { { "chatId", "" } }, "invalid: Missing chatId" },
        { "chat.get", { { "chatId", 5 } }, "invalid: Missing chatId" },
        { "chat.get", { { "chatId", "nope" } }, "not_found: That chat no longer exists" },
        { "search.all", json::object(), "invalid: Missing query" },
        { "subscribe", { { "topics", "sidebar" } }, "invalid: Missing topics" },
        { "chat.create", { { "engine", 3 } }, "invalid: engine must be a string" },
        { "tasks", json::object(), "unknown_op: Unknown operation tasks" },
        { "tasksx", json::object(), "unknown_op: Unknown operation tasksx" },
        { "mcp.nope", json::object(), "unknown_op: Unknown operation mcp.nope" },
        { "acp.nope", json::object(), "unknown_op: Unknown ACP operation" },
        { "terminal.open", { { "tabId", std::string(65, 'a') } }, "invalid: Invalid terminal tabId" },
        { "terminal.open", json::object(), "invalid: Missing tabId" },
        { "memory.nope", json::object(), "unknown_op: Unknown operation memory.nope" },
        { "browser.favicons", { { "keys", json(std::vector<std::string>(1000, std::string(64, 'A'))) } }, "ok" },
        { "browser.favicons", { { "keys", json(std::vector<std::string>(1001, std::string(64, 'a'))) } },
            "invalid: Expected at most 1000 favicon keys" },
        { "browser.favicons", { { "keys", { std::string(63, 'a') } } }, "invalid: Invalid favicon key" },
        { "browser.favicons", { { "keys", { std::string(63, 'a') + "g" } } }, "invalid: Invalid favicon key" },
        { "browser.import.vtabs", json::object(), "invalid: Missing snapshot" },
        { "chat.unqueue", { { "chatId", "c" }, { "id", 1.5 } }, "invalid: Missing id" },
        { "chat.stop", json::object(), "invalid: Missing chatId" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.op, c.request), c.expected) << c.op << " " << c.request.dump();

    // A valid terminal id subscribes the connection to terminal events even though the terminal
    // itself is not served here.
    error_of("terminal.attach", { { "tabId", std::string(64, 'a') } });
    // The table above refuses an id of 65 characters; this one has 64 and is accepted.
    EXPECT_EQ(connection->topics.count("terminal"), 1u);
}

// A connection answers a name where it reads it only while an inline registration is the one the
// dispatcher would use; both ways give the same result.
TEST_F(Operations, InlineAnswersFollowTheRegistrationTheDispatcherUses)
{
    using server::find_inline_operation;
    // Registrations are shared by the whole process and outlast this test, so it uses names of its
    // own instead of replacing real operations.
    const std::string text_name = "test.inline.text", plain_name = "test.inline.plain";
    // The text puts "b" before "a" on purpose. The dispatcher returns an ordered document, so the
    // order survives and both ways give the same bytes.
    server::register_text_operation(
        text_name, server::inline_text_operation([](Hub&, const std::string& op, const json&) -> Result<std::string> {
            return R"({"b":1,"a":")" + op + R"("})";
        }));
    // This operation returns a json value, whose keys are sorted, so both ways write "a" before
    // "z" although "z" is set first.
    server::register_operation(plain_name, server::inline_operation([](Hub&, const std::string&, const json&) {
        return Result<json>(json { { "z", 1 }, { "a", 2 } });
    }));
    for (const auto& name : { text_name, plain_name }) {
        auto inline_answer = find_inline_operation(name);
        ASSERT_TRUE(inline_answer) << name;
        // Called directly, without the dispatcher, as a connection does when it answers where it
        // reads.
        auto written = (*inline_answer)(test_hub.hub(), name, json::object());
        ASSERT_TRUE(written) << name;
        auto dispatched = call(name);
        ASSERT_TRUE(dispatched) << name;
        EXPECT_EQ(*written, dispatched->dump()) << name;
    }
    // A registration that runs elsewhere takes the name over from the inline one.
    auto elsewhere = server::blocking_text_operation(
        [](std::shared_ptr<Hub>, const std::string&, const json&) { return Result<std::string>("2"); }, "stopped");
    // plain_name was registered through the other function. The text registration still takes it
    // over, so the inline lookup must stop finding it too, or the two ways would give different
    // answers.
    server::register_text_operation(text_name, elsewhere);
    server::register_text_operation(plain_name, elsewhere);
    EXPECT_FALSE(find_inline_operation(text_name));
    EXPECT_FALSE(find_inline_operation(plain_name));
    // The "2" comes from the new registration and shows that the dispatcher uses it for this name.
    EXPECT_EQ(call(plain_name)->dump(), "2");
}

TEST_F(Operations, SubscribeChecksEveryTopicFirst)
{
    // The underscore makes the chat topic invalid. "sidebar" comes before it and is valid, yet it
    // is not followed either, because nothing is applied until the whole list has been checked.
    EXPECT_EQ(error_of("subscribe", { { "topics", { "sidebar", "chat:a_b" } } }), "invalid: Unknown topic chat:a_b");
    EXPECT_TRUE(connection->topics.empty());
    // An entry that is not a string is skipped without an error, unlike a string that names no
    // topic. The reply lists the topics in sorted order, not in the order asked for.
    auto r = call("subscribe", { { "topics", { "sidebar", 7, "chat:abc" } } });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"topics":["chat:abc","sidebar"]})");
    // Leaving a topic that was never followed is no error. The reply is the list that remains.
    r = call("unsubscribe", { { "topics", { "sidebar", "inbox" } } });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"topics":["chat:abc"]})");
}

// Every event is matched against each connection's topics, so a connection follows a bounded
// number of them; a refused subscription changes nothing.
TEST_F(Operations, TopicsPerConnectionAreCapped)
{
    json topics = json::array();
    // Stops one short of the limit, so that exactly one place is left: with a limit of 1024 this
    // adds chat:c0 to chat:c1022.
    for (std::size_t i = 0; i + 1 < server::kMaxTopics; ++i)
        topics.push_back("chat:c" + std::to_string(i));
    ASSERT_TRUE(call("subscribe", { { "topics", topics } }));
    // Topics already followed, or named twice, count once.
    ASSERT_TRUE(call("subscribe", { { "topics", { "chat:c0", "sidebar", "sidebar" } } }));
    // Of the three names just sent, chat:c0 was already followed and sidebar came twice, so the
    // set grew by one and is now full.
    EXPECT_EQ(connection->topics.size(), server::kMaxTopics);
    EXPECT_EQ(error_of("subscribe", { { "topics", { "inbox" } } }),
        "invalid: A connection follows at most 1024 topics; unsubscribe from some first");
    EXPECT_EQ(connection->topics.count("inbox"), 0u);
    // Leaving one topic frees a place, and the subscription refused above now succeeds.
    ASSERT_TRUE(call("unsubscribe", { { "topics", { "sidebar" } } }));
    EXPECT_TRUE(call("subscribe", { { "topics", { "inbox" } } }));
}

TEST_F(Operations, CreateUpdateAndListChats)
{
    // Subscribed before the chat is created, so that its event is waiting when the call returns.
    auto events = subscribe_events(*test_hub.hub().bus);
    // An empty model means none is chosen and reads back as null.
    auto created = call("chat.create", { { "title", "First" }, { "model", "" } });
    ASSERT_TRUE(created) << created.error().message;
    auto id = (*created)["id"].get<std::string>();
    EXPECT_EQ((*created)["running"], false);
    EXPECT_TRUE((*created)["waiting"].is_null());
    EXPECT_EQ((*created)["mode"], "edit");
    EXPECT_EQ((*created)["engine"], "vindo");
    EXPECT_TRUE((*created)["model"].is_null());

    // Does not wait: the event has to be in the queue already when chat.create answers.
    auto ev = events.try_receive();
    ASSERT_TRUE(ev && ev->kind == Received::Kind::Event);
    // One event goes out under two topics, so it reaches both those who follow the chat list and
    // those who follow this chat.
    EXPECT_EQ(ev->event->topics, (std::vector<std::string> { "sidebar", "chat:" + id }));
    auto payload = json::parse(ev->event->json);
    EXPECT_EQ(payload["ev"], "chat.updated");
    EXPECT_EQ(payload["chat"]["id"], id);
    EXPECT_TRUE(payload["chat"]["waiting"].is_null());
    // The event differs from the reply on this point: running is given in the answer to the call
    // but not in the published chat.
    EXPECT_FALSE(payload["chat"].contains("running"));

    auto updated = call("chat.update", { { "chatId", id }, { "fields", { { "title", "Renamed" } } } });
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ((*updated)["title"], "Renamed");

    auto list = call("chats.list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["title"], "Renamed");
    // The chat was never archived, so this list is empty; the two lists do not overlap.
    auto archived = call("chats.list", { { "archived", true } });
    ASSERT_TRUE(archived);
    EXPECT_TRUE(archived->empty());

    auto got = call("chat.get", { { "chatId", id } });
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["id"], id);
}

// The chat list is written as text straight from the stored columns; its bytes are those of each
// chat's own JSON document, whatever the stored texts hold.
TEST_F(Operations, ChatListTextMatchesChatJson)
{
    auto parent = test_hub.make_chat("parent");
    // Each title strains one part of JSON writing: characters to escape, control characters, text
    // outside the basic plane, and bytes that are not valid UTF-8. The second is built as a
    // std::string because a plain literal would end at its NUL.
    const std::string titles[] = {
        "quote \" backslash \\ slash / delete \x7f",
        std::string("controls \x01\x1f\t\n\r\b\f and NUL ") + '\0' + " inside",
        "non-BMP \xF0\x9F\x98\x80 and \xC3\xA9",
        "invalid UTF-8 \xFF\xC3 and a lone surrogate \xED\xA0\x80 end",
    };
    // Stored usage texts: the form the hub writes, and others that must be read and written again.
    const std::string usages[] = {
        R"({"cachedInput":0,"input":12,"output":345678901234567890,"requests":3})",
        R"({"output":2,"input":5,"nested":{"b":1,"a":[1,2]}})",
        R"({ "input": 1 })",
        R"({"input":-0,"output":007})",
        R"({"a":1,"a":2})",
        R"({"":1,"":2})",
        R"({"huge":1234567890123456789012})",
        R"([1,2])",
        "not json",
        "{}",
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < std::size(usages); ++i)
        ids.push_back(test_hub.make_chat("chat " + std::to_string(i)));
    // Writes the columns directly, since the test needs stored values that did not pass through
    // the checks of an operation.
    ASSERT_TRUE(with_writer(test_hub.db(), [&](DbConn& conn) -> Result<void> {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            TRY_ASSIGN(auto stmt,
                conn.prepare("UPDATE chats SET title=?2, draft=?3, usage=?4, parent_id=?5, task_name=?6, model=?7, "
                             "limit_micros=?8, pinned=?9, archived=?10, activity_at=?11 WHERE id=?1"));
            // The remainders mix set and null columns across the rows. The archived ones are 4 and
            // 9. The activity time is 1000 + (i * 7) % 5, so rows five apart, such as 0 and 5 with
            // 1000 each, have equal times, and both writers must order such ties alike.
            stmt.bind(1, ids[i])
                .bind(2, titles[i % std::size(titles)])
                .bind(3, titles[(i + 1) % std::size(titles)])
                .bind(4, usages[i])
                .bind(5, i % 2 ? std::optional<std::string>(parent) : std::nullopt)
                .bind(6, i % 3 ? std::optional<std::string>("task \"" + std::to_string(i) + "\"") : std::nullopt)
                .bind(7, i % 2 ? std::optional<std::string>() : std::optional<std::string>("m\xF0\x9F\x98\x80"))
                .bind(8, i % 2 ? std::optional<std::int64_t>(5000) : std::nullopt)
                .bind(9, static_cast<std::int64_t>(i % 4 == 0))
                .bind(10, static_cast<std::int64_t>(i % 5 == 4))
                .bind(11, static_cast<std::int64_t>(1000 + (i * 7) % 5));
            TRY(stmt.run());
        }
        return {};
    }));
    for (bool archived : { false, true }) {
        json request = { { "archived", archived } };
        // The same request goes through both ways of building the list, once as a document and
        // once as text.
        auto document = server::op_chats_list(test_hub.hub(), request);
        auto text = server::op_chats_list_text(test_hub.hub(), request);
        ASSERT_TRUE(document && text);
        // The bytes are compared and not the parsed values, so key order, escaping and number
        // format have to agree as well.
        EXPECT_EQ(dump_json(ordered_json(*document)), *text);
        // Two of the ten chats are archived; the other eight and the parent make nine.
        EXPECT_EQ(document->size(), archived ? 2u : 9u);
    }
    // Through the dispatcher the text reads back as the same list.
    auto listed = call("chats.list");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(dump_json(*listed), *server::op_chats_list_text(test_hub.hub(), json::object()));
}

TEST_F(Operations, PagesKeepRowFieldOrder)
{
    auto id = test_hub.make_chat("paged");
    for (int i = 0; i < 5; ++i)
        test_hub.add_row(id, "user", { { "text", "row " + std::to_string(i) } });
    // A negative or fractional limit falls back to the default, which covers all five rows. Zero
    // is raised to one and gives the newest row, 5. A limit of 2 before row 5 gives rows 3 and 4,
    // so a page holds the rows nearest to the mark, in ascending order.
    struct Case {
        json request;
        std::size_t rows;
        std::int64_t first_seq;
    } cases[] = {
        { { { "limit", -5 } }, 5, 1 },
        { { { "limit", 2.5 } }, 5, 1 },
        { { { "limit", 0 } }, 1, 5 },
        { { { "limit", 2 }, { "before", 5 } }, 2, 3 },
    };
    for (auto c : cases) {
        c.request["chatId"] = id;
        auto page = call("chat.page", c.request);
        ASSERT_TRUE(page) << page.error().message;
        ASSERT_EQ((*page)["rows"].size(), c.rows) << c.request.dump();
        EXPECT_EQ((*page)["rows"][0]["seq"], c.first_seq) << c.request.dump();
    }
    // "around" takes precedence over "before".
    auto around = call("chat.page", { { "chatId", id }, { "limit", 3 }, { "around", 2 }, { "before", 2 } });
    ASSERT_TRUE(around);
    // Rows before 2 would be row 1 alone, so finding row 2 on the page shows that "around"
    // decided.
    EXPECT_NE(around->dump().find(R"("seq":2,)"), std::string::npos) << around->dump();

    auto page = call("chat.page", { { "chatId", id }, { "limit", 1 } });
    ASSERT_TRUE(page);
    auto text = page->dump();
    // Checked as text because the order of the fields is the point, and a comparison of parsed
    // values could miss it. With a limit of 1 the page holds row 5, so older rows exist and newer
    // ones do not.
    EXPECT_EQ(text.find(R"({"hasNewer":false,"hasOlder":true,"rows":[{"chatId":")"), 0u) << text;
    EXPECT_NE(text.find(R"(,"seq":5,"kind":"user","status":"done","createdAt":)"), std::string::npos) << text;
}

TEST_F(Operations, ForkChecksAndReferenceText)
{
    // The title is empty, which is why the reference text below calls the chat "New chat".
    auto id = test_hub.make_chat("");
    test_hub.add_row(id, "user", { { "text", "hi" } });
    EXPECT_EQ(error_of("chat.fork", { { "chatId", id } }), "invalid: Missing seq");
    // The chat has the single row 1, so 0 and 2 are the nearest numbers on either side of it.
    EXPECT_EQ(error_of("chat.fork", { { "chatId", id }, { "seq", 0 } }), "invalid: That row is not in this chat");
    EXPECT_EQ(error_of("chat.fork", { { "chatId", id }, { "seq", 2 } }), "invalid: That row is not in this chat");

    auto ref = call("chat.reference", { { "chatId", id } });
    ASSERT_TRUE(ref);
    auto text = (*ref)["text"].get<std::string>();
    auto db = test_hub.hub().home + "/hub.db";
    // The exact text is fixed, with the database path and chat id filled in, because it contains a
    // command meant to be run as it stands.
    EXPECT_EQ(text,
        "Vindo Hub chat \"New chat\" (id " + id + ")\nDatabase: " + db + "\nRead it: sqlite3 -readonly '" + db
            + "' \"SELECT seq, kind, status, body FROM rows WHERE chat_id='" + id
            + "' ORDER BY seq\"\nTokens: not reported\nCost: not reported");

    // Reasoning tokens are part of the output and are not added again: 10 + 5 is 15, not 18. A
    // cached count of zero is left out of the text.
    EXPECT_EQ(server::chat_token_text({ { "input", 10 }, { "output", 5 }, { "cachedInput", 0 }, { "reasoning", 3 } }),
        "10 input, 5 output (3 reasoning), 15 total");
    // Cached tokens are likewise part of the input, so the total remains 15.
    EXPECT_EQ(server::chat_token_text({ { "input", 10 }, { "output", 5 }, { "cachedInput", 4 } }),
        "10 input (4 cached), 5 output, 15 total");
    // A count that is not an integer makes the whole usage unreported instead of being rounded.
    EXPECT_EQ(server::chat_token_text({ { "input", 1.5 }, { "output", 5 } }), "not reported");
}

TEST_F(Operations, ChatSendImageChecks)
{
    auto id = test_hub.make_chat("send");
    // One message serves three cases: a type that is not on the list, a prefix in capitals, as the
    // comparison respects case, and an image without a dataUrl.
    const std::string refused = "invalid: Images must be PNG, JPEG, GIF or WebP";
    EXPECT_EQ(error_of("chat.send",
                  { { "chatId", id }, { "images", { { { "dataUrl", "data:image/svg+xml;base64,AA" } } } } }),
        refused);
    EXPECT_EQ(
        error_of("chat.send", { { "chatId", id }, { "images", { { { "dataUrl", "DATA:IMAGE/PNG;base64,AA" } } } } }),
        refused);
    EXPECT_EQ(error_of("chat.send", { { "chatId", id }, { "images", { { { "url", "x" } } } } }), refused);
    EXPECT_EQ(error_of("chat.send", json::object()), "invalid: Missing chatId");
    // Calls the check by itself to see the cleaned request. Text and steer of the wrong type fall
    // back to empty and false, whereas a bad image refuses the whole message.
    auto checked = server::check_chat_send(test_hub.hub(),
        { { "chatId", id }, { "text", 5 }, { "steer", "yes" },
            { "images", { { { "dataUrl", "data:image/webp;base64,AA" } } } } });
    ASSERT_TRUE(checked);
    EXPECT_EQ((*checked)["text"], "");
    EXPECT_EQ((*checked)["steer"], false);
    EXPECT_EQ((*checked)["images"].size(), 1u);
}

TEST_F(Operations, FolderBrowser)
{
    // The folder holds a hidden folder, two plain ones, a link to a folder and a file, so that one
    // listing shows which kinds are left out.
    auto base = fs::path(test_hub.home().str()) / "browse";
    fs::create_directories(base / ".git");
    fs::create_directories(base / "target");
    fs::create_symlink(base / "target", base / "link");
    write_file(base / "file.txt", "x");
    auto only = base / "only";
    fs::create_directories(only / ".git");
    fs::create_directory_symlink(base / "target", only / "link");

    auto r = call("fs.folders", { { "path", only.string() } });
    ASSERT_TRUE(r);
    // This folder has just a hidden folder and a link to a folder in it, and neither is listed.
    EXPECT_TRUE((*r)["folders"].empty());
    EXPECT_EQ((*r)["parent"], base.string());

    // The ".." is resolved before the answer is built, so the path that comes back is the base
    // folder itself.
    auto listed = call("fs.folders", { { "path", (base / "only" / "..").string() } });
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["path"], base.string());
    // The hidden folder, the link and the file are missing, and the names are sorted.
    EXPECT_EQ((*listed)["folders"].dump(), R"(["only","target"])");

    // The root has nothing above it, so its parent is null and a client can tell where to stop
    // going up.
    auto root = call("fs.folders", { { "path", "/" } });
    ASSERT_TRUE(root);
    EXPECT_TRUE((*root)["parent"].is_null());

    // Without a path: the HOME of the captured login environment.
    auto home = call("fs.folders");
    ASSERT_TRUE(home);
    // The answer has its links resolved, so the expected path is made canonical too; a temporary
    // folder may itself be reached through a link.
    EXPECT_EQ((*home)["path"], fs::canonical(test_hub.home().path()).string());

    EXPECT_EQ(error_of("fs.folders", { { "path", "/no/such/folder" } }), "invalid: /no/such/folder does not exist");
}

// A chat without a project gives an empty list and not an error, while a request that names no
// chat is refused.
TEST_F(Operations, SkillsOfAChatWithoutProject)
{
    auto id = test_hub.make_chat("no project");
    auto skills = call("skills.list", { { "chatId", id } });
    ASSERT_TRUE(skills) << skills.error().message;
    EXPECT_EQ(skills->dump(), "[]");
    EXPECT_EQ(error_of("skills.list"), "invalid: Missing chatId");
}

TEST_F(Operations, HelloNamesTheService)
{
    auto r = call("hello");
    ASSERT_TRUE(r);
    // Compared as text, so the order of the fields counts. The version is written out here and has
    // to change together with the hub's.
    EXPECT_EQ(r->dump(),
        R"({"service":"vindo-hub","startedAt":)" + std::to_string(test_hub.hub().started_at)
            + R"(,"version":"0.1.0"})");
}

} // namespace

namespace {

TEST_F(Operations, StateProjectsAndRememberedChoice)
{
    auto folder = fs::path(test_hub.home().str()) / "work";
    fs::create_directories(folder);
    auto project = call("projects.add", { { "path", folder.string() }, { "name", "Work" } });
    ASSERT_TRUE(project) << project.error().message;
    auto project_id = (*project)["id"].get<std::string>();

    // Saved without a key, which is why hasKey is false in the state further down.
    auto saved = call("connections.save",
        { { "connection", { { "name", "Local" }, { "baseUrl", "https://a.example" }, { "model", "m1" } } } });
    ASSERT_TRUE(saved) << saved.error().message;
    auto connection_id = (*saved)["id"].get<std::string>();

    // A main chat's model choice is remembered for its connection...
    auto first = call("chat.create", { { "projectId", project_id }, { "connectionId", connection_id } });
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)["projectId"], project_id);
    auto first_id = (*first)["id"].get<std::string>();
    // Model and effort are set through an update, which shows that a later change to a chat is
    // remembered and not just the choice made at its creation.
    ASSERT_TRUE(
        call("chat.update", { { "chatId", first_id }, { "fields", { { "model", "m2" }, { "effort", "high" } } } }));

    // ...and used by the next chat of that connection that names neither model nor effort.
    auto second = call("chat.create", { { "connectionId", connection_id } });
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["model"], "m2");
    EXPECT_EQ((*second)["effort"], "high");
    // An empty model is still a choice. It turns off the remembered values altogether, so the
    // effort is null as well and not "high".
    auto third = call("chat.create", { { "connectionId", connection_id }, { "model", "" } });
    ASSERT_TRUE(third);
    EXPECT_TRUE((*third)["model"].is_null());
    EXPECT_TRUE((*third)["effort"].is_null());

    // The three refused requests must leave no chat behind; the count in the state below is still
    // 3.
    EXPECT_EQ(error_of("chat.create", { { "projectId", "nope" } }), "not_found: That project no longer exists");
    EXPECT_EQ(error_of("chat.create", { { "connectionId", "nope" } }), "not_found: That connection no longer exists");
    EXPECT_EQ(error_of("chat.create", { { "engine", "other" } }), "invalid: Engine must be vindo or acp:<agent id>");

    auto st = call("state");
    // The state gathers chats, projects and connections in one answer, so a client can start from
    // a single call.
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ((*st)["chats"].size(), 3u);
    EXPECT_EQ((*st)["projects"][0]["id"], project_id);
    EXPECT_EQ((*st)["connections"][0]["id"], connection_id);
    EXPECT_EQ((*st)["connections"][0]["hasKey"], false);

    EXPECT_TRUE(call("projects.remove", { { "id", project_id } }));
    auto after = call("state");
    ASSERT_TRUE(after);
    EXPECT_TRUE((*after)["projects"].empty());
}

TEST_F(Operations, ForkAndDelete)
{
    auto id = test_hub.make_chat("Plan");
    test_hub.add_row(id, "user", { { "text", "one" } });
    test_hub.add_row(id, "user", { { "text", "two" } });
    // Subscribed after the chat and its rows exist, so the list of events below starts with the
    // first fork.
    auto events = subscribe_events(*test_hub.hub().bus);

    // Row 2 is the last one, and a fork may start there. Without a title of its own the fork is
    // named after the original.
    auto fork = call("chat.fork", { { "chatId", id }, { "seq", 2 } });
    ASSERT_TRUE(fork) << fork.error().message;
    EXPECT_EQ((*fork)["title"], "Fork of Plan");
    auto named = call("chat.fork", { { "chatId", id }, { "seq", 1 }, { "title", "Mine" } });
    ASSERT_TRUE(named);
    EXPECT_EQ((*named)["title"], "Mine");

    auto deleted = call("chat.delete", { { "chatId", id } });
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_TRUE(deleted->is_null());
    // The forks are chats of their own; this checks that the original can no longer be fetched.
    EXPECT_EQ(error_of("chat.get", { { "chatId", id } }), "not_found: That chat no longer exists");

    std::vector<std::string> names;
    // Drains the queue without waiting, which works because each call has published its events
    // before it returns.
    while (auto ev = events.try_receive())
        if (ev->kind == Received::Kind::Event)
            names.push_back(json::parse(ev->event->json)["ev"]);
    // Each fork announces its new chat with one chat.updated event, and the deletion comes last as
    // a single event.
    EXPECT_EQ(names, (std::vector<std::string> { "chat.updated", "chat.updated", "chat.deleted" }));
}

} // namespace
