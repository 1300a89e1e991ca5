// The "acp." operations through the client API's table, with the example agent of the npm ACP SDK
// and a scripted agent.
#include <filesystem>

#include "acp/acp_ops.hpp"
#include "acp/support.hpp"
#include "api/operation_table.hpp"
#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/events.hpp"

using namespace vindo;
using namespace vindo::acp;
using namespace vindo::acp::test;

namespace {

// Runs the "acp." operations by name, as a client's request would, and checks their replies,
// errors, published events and the agent processes they leave. The helper finds the handler in the
// operation table, gives it the fixture's hub and waits for its coroutine, so the steps of a test
// follow one another. The AcpState tests start no agent: each calls the functions behind the
// operations directly, on values or a hub of its own. Where they touch shared agent state, they
// hold the mutex that guards it.
class AcpOps : public AcpFixture {
protected:
    Result<json> call(const std::string& op, json request)
    {
        auto handler = server::find_operation(op);
        if (!handler)
            return fail("unknown_op", "no handler");
        server::OperationCall c { th_.shared(), nullptr, op, std::move(request) };
        // The handler is kept in a local because its coroutine may still use it while suspended;
        // run() returns only after the coroutine has ended.
        auto h = *handler;
        return run(h(std::move(c)));
    }
};

TEST_F(AcpOps, SaveListRemovePublishOnlyOnSuccess)
{
    // Subscribed before the first save, so that the events of every call below can be counted.
    auto events = subscribe_events(*th_.hub().bus);
    auto saved = call("acp.save",
        { { "agent", { { "id", "x" }, { "name", "X" }, { "command", "x" }, { "env", { { "API_KEY", "v" } } } } } });
    ASSERT_TRUE(saved) << saved.error().message;
    // The reply tells that API_KEY is set but does not carry its value "v".
    EXPECT_EQ((*saved)["env"], json::parse(R"([{"name":"API_KEY","set":true}])"));
    EXPECT_EQ(call("acp.save", json::object()).error().message, "Expected an agent object");
    auto list = call("acp.list", json::object());
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["agents"].size(), 1u);
    EXPECT_EQ(call("acp.remove", { { "id", "nope" } }).error().message, "That ACP agent is not configured");
    EXPECT_EQ(call("acp.remove", json::object()).error(), (ApiError { "invalid", "Missing id" }));
    ASSERT_TRUE(call("acp.remove", { { "id", "x" } }));
    // The message differs from the helper's own "no handler", which shows that the table did find
    // a handler for this name and that the handler refused it.
    EXPECT_EQ(call("acp.rename", json::object()).error(), (ApiError { "unknown_op", "Unknown ACP operation" }));
    int changed = 0;
    while (auto e = events.try_receive())
        if (e->kind == Received::Kind::Event && e->event->json.find("\"acp.changed\"") != std::string::npos)
            ++changed;
    // One event for the save of "x" and one for its removal; the list and the four refused calls
    // add none.
    EXPECT_EQ(changed, 2);
}

TEST_F(AcpOps, TestShowsTheRedactedNameAndLeavesNoProcess)
{
    auto saved = call("acp.save",
        { { "agent",
            { { "id", "s" }, { "name", "S" }, { "command", "node" }, { "args", { scripted_agent(), "ok" } },
                { "env", { { "AGENT_TOKEN", "tok-1234" } } }, { "sandbox", false } } } });
    ASSERT_TRUE(saved) << saved.error().message;
    // The value of AGENT_TOKEN counts as a secret, so the name the agent reports comes back with
    // that part masked.
    auto r = call("acp.test", { { "id", "s" } });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(dump_json(*r),
        R"({"capabilities":{"loadSession":true,"promptCapabilities":{"image":true}},"name":"Agent [redacted]","version":"1.2"})");
    // Zombies count as children here, so an empty list means the agent was reaped as well as
    // ended.
    EXPECT_TRUE(own_children().empty());
    EXPECT_EQ(call("acp.test", { { "id", "nope" } }).error().message, "That ACP agent is not configured");
}

TEST_F(AcpOps, TheSdkExampleAgentRunsUnderTheSandbox)
{
    VINDO_REQUIRE_SANDBOX(th_.hub().sandbox);
    ASSERT_TRUE(std::filesystem::exists(sdk_example_agent())) << "npm test peers are not installed";
    auto saved = call("acp.save",
        { { "agent",
            { { "id", "sdk" }, { "name", "SDK example" }, { "command", "node" },
                { "args", { sdk_example_agent() } } } } });
    ASSERT_TRUE(saved) << saved.error().message;
    // The request had no "sandbox" key, so this is the default; the scripted agents above and
    // below turn it off explicitly.
    EXPECT_EQ((*saved)["sandbox"], true);
    auto r = call("acp.test", { { "id", "sdk" } });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(dump_json(*r), R"({"capabilities":{"loadSession":false},"name":null,"version":null})");
    EXPECT_TRUE(own_children().empty());
}

TEST_F(AcpOps, SavingRetiresTheAgentsKeptProcesses)
{
    ASSERT_TRUE(call("acp.save",
        { { "agent",
            { { "id", "scripted" }, { "name", "S" }, { "command", "node" }, { "args", { scripted_agent(), "ok" } },
                { "sandbox", false } } } }));
    // Started past the operations and then put into the map by hand, as a process kept for
    // "chat1". Its agent id, "scripted", is the one saved above and again below.
    auto c = start(scripted("ok"));
    ASSERT_TRUE(c);
    auto& state = *th_.hub().acp;
    {
        // Held for this block only: the save below has to empty the same map.
        std::lock_guard lock(state.agents_m);
        state.agents["chat1"] = std::make_shared<RunningAgent>(RunningAgent { scripted("ok"), work_.str(), *c });
    }
    // The process handle is taken before the test drops its own reference to the connection. The
    // map's entry then holds the connection without the test's help, and the process can still be
    // asked about after the save.
    auto process = (*c)->process;
    c->reset();
    ASSERT_TRUE(call("acp.save",
        { { "agent",
            { { "id", "scripted" }, { "name", "S2" }, { "command", "node" }, { "args", { scripted_agent(), "ok" } },
                { "sandbox", false } } } }));
    std::lock_guard lock(state.agents_m);
    EXPECT_TRUE(state.agents.empty());
    EXPECT_FALSE(agent_process_alive(*process));
    EXPECT_TRUE(own_children().empty());
}

TEST(AcpState, EngineWords)
{
    vindo::test::TestHub th;
    // An engine is "vindo" exactly, or "acp:" and an id of letters, digits, "_" and "-". An id of
    // 128 characters passes and one of 129 is refused, as are a missing id and one with a dot.
    for (std::string ok : { std::string("vindo"), "acp:" + std::string(128, 'a'), std::string("acp:a_B-9") }) {
        NewChat in;
        in.mode = "edit";
        in.engine = ok;
        EXPECT_TRUE(create_chat(th.hub(), in)) << ok;
    }
    for (std::string bad : { std::string("Vindo"), "acp:" + std::string(129, 'a'), std::string("acp:"),
             std::string("acp:a.b"), std::string("") }) {
        NewChat in;
        in.mode = "edit";
        in.engine = bad;
        EXPECT_EQ(create_chat(th.hub(), in).error(), (ApiError { "invalid", "Engine must be vindo or acp:<agent id>" }))
            << bad;
    }
}

TEST(AcpState, ReadModeRefusesFileChangesOnTheAgentsBehalf)
{
    json options = json::parse(
        R"([{"kind":"allow_once","optionId":"a"},{"kind":"reject_always","optionId":"ra"},{"kind":"reject_once","optionId":"r"}])");
    // "reject_once" is chosen although "reject_always" comes before it in the list, so one refusal
    // does not settle later requests.
    for (const char* kind : { "edit", "delete", "move" })
        EXPECT_EQ(answer_for_mode("read", kind, options), (json { { "optionId", "r" }, { "outcome", "selected" } }))
            << kind;
    // With no option that rejects, the answer is "cancelled"; the allowing option is not taken in
    // its place.
    EXPECT_EQ(answer_for_mode("read", "edit", json::parse(R"([{"kind":"allow_once","optionId":"a"}])")),
        (json { { "outcome", "cancelled" } }));
    // No answer means that the mode does not decide the request: this holds for reading and
    // executing in read mode, and for an edit in edit mode.
    EXPECT_FALSE(answer_for_mode("read", "read", options));
    EXPECT_FALSE(answer_for_mode("read", "execute", options));
    EXPECT_FALSE(answer_for_mode("edit", "edit", options));
}

TEST(AcpState, WorkingFolderAndChatChecks)
{
    vindo::test::TestHub th;
    auto& hub = th.hub();
    Chat chat;
    chat.id = th.make_chat();
    // Without HOME in the agents' environment the folder is the hub's home, in canonical form. A
    // HOME that is set but does not exist is an error, with no fall back to the hub's home.
    hub.child_env = ChildEnvironment {};
    auto folder = acp_working_folder(hub, chat);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, std::filesystem::canonical(hub.home).string());
    hub.child_env = { { "HOME", hub.home + "/missing" } };
    EXPECT_EQ(acp_working_folder(hub, chat).error(), (ApiError { "invalid", "The ACP working folder does not exist" }));

    auto stored = get_chat(hub, chat.id);
    ASSERT_TRUE(stored);
    {
        std::lock_guard turn(hub.acp->turn_m);
        EXPECT_TRUE(confirm_chat_unchanged(hub, *stored));
        // A copy that differs from the stored chat only in its engine is enough to be refused.
        Chat other = *stored;
        other.engine = "acp:x";
        EXPECT_EQ(confirm_chat_unchanged(hub, other).error().message,
            "The chat changed while the ACP agent was starting; retry");
    }
    // The test deletes no stored chat: forgetting it in the ACP state alone turns the same
    // snapshot from unchanged into "not_found".
    forget_acp_chat(*hub.acp, chat.id);
    {
        std::lock_guard turn(hub.acp->turn_m);
        EXPECT_EQ(
            confirm_chat_unchanged(hub, *stored).error(), (ApiError { "not_found", "That chat no longer exists" }));
    }
    // The chat is still forgotten at this point, so "stopped" below shows that a stop is reported
    // ahead of a missing chat.
    stop_all_agents(*hub.acp);
    std::lock_guard turn(hub.acp->turn_m);
    EXPECT_EQ(confirm_chat_unchanged(hub, *stored).error(), (ApiError { "stopped", "The ACP turn stopped" }));
}

} // namespace
