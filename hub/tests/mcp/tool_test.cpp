// The mcp tool against the scripted server: offering, list and describe, invocation with its
// masking, timeouts, stops and refusals, the unknown-outcome gate and the client operations.
#include <filesystem>

#include "mcp/outcomes.hpp"
#include "mcp/support.hpp"
#include "mcp/tool.hpp"
#include "store/events.hpp"
#include "store/projects.hpp"
#include "store/vault.hpp"
#include "support/run_coro.hpp"

using namespace vindo;
using namespace vindo::mcp;
using namespace vindo::mcp::test;

namespace {

// Passed to the scripted server as `SECRET_TOKEN`. Tests search whole outputs for it, so it has to
// be a text that could not turn up there by chance.
const std::string kToken = "tok-7f3a9c51e08d4b26";

// Adds one saved server named scripted and one chat to the base fixture. Calls go straight to
// `run_mcp_tool` without the engine, so no chat row exists for a call unless the test adds it, and
// this decides what happens to the call's marker later.
class McpTool : public McpFixture {
protected:
    void SetUp() override
    {
        McpFixture::SetUp();
        // A skip or fatal failure in the base `SetUp` only returns from that function, so it has
        // to be asked for here before anything is saved.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(save(server_json("scripted", 30)));
        chat = th_.make_chat();
    }
    json server_json(const std::string& name, int timeout, json extra = json::object())
    {
        json body { { "name", name }, { "command", "node" },
            { "args", { peers_dir() + "/mcp_scripted_server.mjs", "tools" } }, { "timeoutSeconds", timeout },
            { "env", { { "SECRET_TOKEN", kToken } } } };
        // `update` replaces whole top-level values, so an `env` in `extra` would drop the token
        // instead of adding to it.
        body.update(extra);
        return body;
    }
    Result<json> save(json body) { return save_mcp_server(th_.hub(), json { { "server", std::move(body) } }); }
    Result<json> edit(json body)
    {
        // The body is copied, not moved, because its name is read again for `previousName`. That
        // field makes the save replace the existing entry; without it the same name is refused as
        // already taken.
        json request { { "server", body }, { "previousName", body["name"] } };
        return save_mcp_server(th_.hub(), request);
    }
    // Without a folder the call belongs to the home folder, which the fixture points at `work_`.
    // Outcomes and connections are kept per workspace, so passing another folder gives a test a
    // separate ledger entry and a separate server process.
    ToolContext context(std::optional<std::string> folder = std::nullopt, std::string mode = "edit",
        StopSignalPtr stop = new_stop_signal())
    {
        Chat c;
        c.id = chat;
        c.mode = std::move(mode);
        return ToolContext { th_.shared(), th_.hub().engine, c, std::move(stop), std::move(folder) };
    }
    Outcome call(json args, ToolContext ctx, std::string call_id = "")
    {
        // Only calls without an id of their own advance the counter, so a test can predict ids:
        // its fifth plain call is `call-5`.
        if (call_id.empty())
            call_id = "call-" + std::to_string(++calls_);
        return run(run_mcp_tool(std::move(ctx), call_id, std::move(args)));
    }
    Outcome call(json args) { return call(std::move(args), context()); }
    static json invoke(const std::string& server, const std::string& tool, json arguments = json::object())
    {
        return json { { "action", "invoke" }, { "server", server }, { "tool", tool }, { "arguments", arguments } };
    }

    std::string chat;
    int calls_ = 0;
};

TEST_F(McpTool, OfferedOnlyWhileAServerIsEnabled)
{
    auto defs = mcp_tool_definition(th_.hub());
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].name, "mcp");
    EXPECT_EQ(defs[0].description, kMcpToolDescription);
    // Comparing the dumped text rather than the values also catches an added key or a changed
    // limit anywhere in the schema.
    EXPECT_EQ(dump_json(defs[0].parameters),
        R"({"additionalProperties":false,"properties":{"action":{"enum":["list","describe","invoke"],"type":"string"},)"
        R"("arguments":{"type":"object"},"server":{"type":"string"},"targets":{"items":{"additionalProperties":false,)"
        R"("properties":{"server":{"type":"string"},"tool":{"type":"string"}},"required":["server","tool"],)"
        R"("type":"object"},"maxItems":32,"type":"array"},"tool":{"type":"string"}},"required":["action"],)"
        R"("type":"object"})");
    // Disabling the only server is enough to withdraw the tool; the entry itself stays saved.
    ASSERT_TRUE(edit(server_json("scripted", 30, { { "enabled", false } })));
    EXPECT_TRUE(mcp_tool_definition(th_.hub()).empty());
    // The turn's owners agree: nothing offered, but a call of the name is still answered by the family.
    auto owner = mcp_tool_owner();
    EXPECT_TRUE(owner.definitions(context()).empty());
    EXPECT_TRUE(owner.handles("mcp"));
    EXPECT_EQ(call(json { { "action", "list" } }).output, R"({"outcomeUnknown":false,"servers":[]})");
}

TEST_F(McpTool, ArgumentRefusals)
{
    // One more than the 32 targets that the schema allows, each valid by itself, so only the count
    // can be the reason for the refusal.
    json targets33 = json::array();
    for (int i = 0; i < 33; ++i)
        targets33.push_back({ { "server", "scripted" }, { "tool", "echo" } });
    // The cases follow the order of the checks: keys, action, the shape each action demands,
    // names, size, server, and last the tool. Each one expects the first check it fails, so moving
    // a check changes which message comes back. A forbidden key counts even when its value is
    // null, as with `targets` in an invocation.
    struct Case {
        json args;
        std::string code, message;
    } cases[] = {
        { json::object(), "tool_arguments", "Missing or unsupported tool arguments" },
        { { { "action", "list" }, { "extra", 1 } }, "tool_arguments", "Missing or unsupported tool arguments" },
        { { { "action", "run" } }, "mcp_arguments", "Use list, describe, or invoke" },
        { { { "action", "list" }, { "tool", "echo" } }, "mcp_arguments", "List accepts only an optional server" },
        { { { "action", "list" }, { "server", "nobody" } }, "mcp_server", "Unknown or disabled MCP server" },
        { { { "action", "describe" }, { "targets", json::array() } }, "mcp_arguments",
            "Describe requires a list of 1–32 server/tool pairs" },
        { { { "action", "describe" }, { "targets", targets33 } }, "mcp_arguments",
            "Describe requires a list of 1–32 server/tool pairs" },
        { { { "action", "describe" }, { "server", "scripted" },
              { "targets", { { { "server", "scripted" }, { "tool", "echo" } } } } },
            "mcp_arguments", "Describe requires a list of 1–32 server/tool pairs" },
        { { { "action", "describe" }, { "targets", { { { "server", "scripted" } } } } }, "mcp_arguments",
            "Each target must contain exactly server and tool" },
        { { { "action", "describe" }, { "targets", { { { "server", "" }, { "tool", "echo" } } } } }, "invalid_params",
            "Invalid server" },
        { { { "action", "invoke" }, { "server", "scripted" }, { "tool", "echo" }, { "arguments", json::object() },
              { "targets", nullptr } },
            "mcp_arguments",
            "Invoke requires exactly one server, tool and arguments object; batches are not supported" },
        { { { "action", "invoke" }, { "server", "scripted" }, { "tool", "echo" }, { "arguments", "x" } },
            "mcp_arguments",
            "Invoke requires exactly one server, tool and arguments object; batches are not supported" },
        { invoke("", ""), "invalid_params", "Invalid server" },
        { invoke("nobody", "echo"), "mcp_server", "Unknown or disabled MCP server" },
        // {"s":"…"} of 4,128,769 bytes: one byte over the limit, refused before the server is looked up.
        { invoke("nobody", "echo", { { "s", std::string(kMaxArgumentsBytes + 1 - 8, 'x') } }), "mcp_arguments",
            "The arguments are larger than 4 MiB" },
        { invoke("scripted", "missing"), "mcp_tool", "Unknown or disallowed MCP tool" },
    };
    for (const auto& c : cases) {
        auto out = call(c.args);
        EXPECT_TRUE(out.is_error) << c.args.dump();
        EXPECT_EQ(out.output, c.message) << c.args.dump();
        EXPECT_EQ(out.details["code"], c.code) << c.args.dump();
    }
    // Exactly at the limit the arguments pass the size check (and reach the server lookup).
    auto at_limit = call(invoke("nobody", "echo", { { "s", std::string(kMaxArgumentsBytes - 8, 'x') } }));
    // The wrapper `{"s":""}` takes 8 bytes, so `kMaxArgumentsBytes - 8` letters make exactly the
    // limit. The unknown server is what gets refused here, which proves that the size was
    // accepted.
    EXPECT_EQ(at_limit.details["code"], "mcp_server");
    // A list whose server is not a text lists every server.
    auto all = call(json { { "action", "list" }, { "server", 5 } });
    EXPECT_FALSE(all.is_error) << all.output;
    // Without a usable server name the count is of servers, and the fixture saved one.
    EXPECT_EQ(all.details["count"], 1);
    // Refusals before the call leave nothing in the ledger.
    auto saved = read_mcp_outcomes(th_.hub());
    ASSERT_TRUE(saved);
    // Neither a running marker nor an unknown outcome may remain, or a mere typing error could
    // block the workspace.
    EXPECT_TRUE(saved->calls.empty() && saved->unknown.empty());
}

TEST_F(McpTool, ListAndDescribe)
{
    const std::string home = work_.str();
    auto all = call(json { { "action", "list" } });
    // Listing all servers starts none of them, hence `connected` is still false.
    EXPECT_EQ(all.output, R"({"outcomeUnknown":false,"servers":[{"connected":false,"server":"scripted"}]})");
    EXPECT_EQ(all.details, (json { { "action", "list" }, { "count", 1 } }));

    auto one = call(json { { "action", "list" }, { "server", "scripted" } });
    ASSERT_FALSE(one.is_error) << one.output;
    json listed = json::parse(one.output);
    // Naming one server does connect to it, because its tools can only come from the server. The
    // count then means tools, not servers.
    ASSERT_EQ(listed["tools"].size(), 6u);
    EXPECT_EQ(listed["tools"][0], (json { { "description", "the echo tool" }, { "name", "echo" } }));
    EXPECT_EQ(one.details["count"], 6);
    // The connection stays open after the call and is filed under the server's name and the
    // workspace.
    EXPECT_TRUE(mcp_connected(*th_.hub().mcp, "scripted", home));

    auto described = call(json { { "action", "describe" },
        { "targets",
            { { { "server", "scripted" }, { "tool", "fail" } }, { { "server", "scripted" }, { "tool", "fail" } } } } });
    ASSERT_FALSE(described.is_error) << described.output;
    json d = json::parse(described.output);
    // The same target given twice is described twice; duplicates are neither merged nor refused.
    ASSERT_EQ(d["tools"].size(), 2u);
    EXPECT_EQ(d["tools"][0]["schema"]["inputSchema"], (json { { "type", "object" } }));
    EXPECT_EQ(described.details["count"], 2);

    // A tool that allowedTools leaves out cannot be described or invoked.
    ASSERT_TRUE(edit(server_json("scripted", 30, { { "allowedTools", { "echo" } } })));
    auto hidden
        = call(json { { "action", "describe" }, { "targets", { { { "server", "scripted" }, { "tool", "slow" } } } } });
    EXPECT_EQ(hidden.output, "Unknown or disallowed MCP tool");
    // The narrowed list has to hold for the invocation as well as for the description, although
    // the server itself still offers the tool.
    EXPECT_EQ(call(invoke("scripted", "slow")).output, "Unknown or disallowed MCP tool");
}

TEST_F(McpTool, InvocationResultsAreMaskedAndKeptAsTheyEnd)
{
    auto echo = call(invoke("scripted", "echo", { { "say", "hi" } }));
    EXPECT_FALSE(echo.is_error) << echo.output;
    EXPECT_EQ(echo.output, R"({"say":"hi"})");
    EXPECT_EQ(echo.details,
        (json { { "action", "invoke" }, { "isError", false }, { "server", "scripted" }, { "tool", "echo" } }));

    // The server echoes its own token: neither the text nor the structured content shows it.
    auto secret = call(invoke("scripted", "secret"));
    EXPECT_FALSE(secret.is_error);
    EXPECT_EQ(secret.output, "token is \u2022\u2022\u2022\nStructured content:\n{\"token\":\"\u2022\u2022\u2022\"}");

    // The server answered, so the outcome is known: the result is an error, but it carries no
    // `outcome` and does not block the next call.
    auto failed = call(invoke("scripted", "fail"));
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.output, "it failed");
    EXPECT_EQ(failed.details["isError"], true);
    EXPECT_FALSE(failed.details.contains("outcome"));

    // A rejected call counts as not run, so it does not block either. Its message comes from the
    // server and has to be masked like a result.
    auto rejected = call(invoke("scripted", "reject"));
    EXPECT_TRUE(rejected.is_error);
    EXPECT_EQ(rejected.details["outcome"], "not_run");
    EXPECT_EQ(rejected.details["code"], "mcp_rejected");
    EXPECT_EQ(rejected.output.find(kToken), std::string::npos) << rejected.output;
    EXPECT_NE(rejected.output.find("\u2022\u2022\u2022"), std::string::npos) << rejected.output;

    // 60000 bytes is more than the result keeps inline, so the whole text goes to a file whose
    // path is in the details. The file has to hold every byte.
    auto big = call(invoke("scripted", "big", { { "bytes", 60000 } }));
    ASSERT_TRUE(big.details.contains("fullOutput"));
    EXPECT_EQ(vindo::test::read_file(big.details["fullOutput"].get<std::string>()), std::string(60000, 'y'));

    // A completed call stays as a running marker until a reconciliation finds its row finished
    // (here: missing, so the next invocation's reconciliation drops it).
    auto saved = read_mcp_outcomes(th_.hub());
    ASSERT_TRUE(saved);
    // Five invocations ran but one marker is left: no call has a row here, so each reconciliation
    // dropped the markers of the calls before it. The last id is `call-5` because every call above
    // took its id from the counter.
    ASSERT_EQ(saved->calls.size(), 1u);
    EXPECT_EQ(saved->calls.begin()->second.call_id, "call-5");
    EXPECT_TRUE(saved->unknown.empty());
}

TEST_F(McpTool, TimeoutBlocksTheWorkspaceUntilAcknowledged)
{
    // Subscribed before the call, since the event is sent while the call is ending and the test
    // looks for it only afterwards.
    auto events = subscribe_events(*th_.hub().bus);
    const std::string home = work_.str();
    // A server that answers within 2 s or never. Starting node may itself take longer on a loaded
    // machine; that ends as not run and is simply tried again.
    ASSERT_TRUE(edit(server_json("scripted", 2)));
    Outcome timed_out;
    // Only an attempt that reached the server can end as unknown. One that ended as not run leaves
    // nothing that would block the next attempt, so repeating is possible.
    for (int i = 0; i < 5; ++i) {
        timed_out = call(invoke("scripted", "slow"));
        if (timed_out.details["outcome"] == "unknown")
            break;
    }
    EXPECT_TRUE(timed_out.is_error);
    EXPECT_EQ(timed_out.details["outcome"], "unknown");
    EXPECT_EQ(timed_out.details["code"], "mcp_timeout");
    // The loop empties the queue and remembers a hit, because other events, or an `mcp.changed`
    // with an empty `unknown` list, may come before or after the one wanted.
    bool changed = false;
    while (auto r = events.try_receive())
        if (r->kind == Received::Kind::Event && r->event->json.find("\"ev\":\"mcp.changed\"") != std::string::npos)
            changed = changed || json::parse(r->event->json)["unknown"].size() == 1;
    EXPECT_TRUE(changed);

    // The blocked call is itself `not_run`: it is refused before anything is sent, so it adds no
    // second unknown outcome, as the overview confirms below.
    auto blocked = call(invoke("scripted", "echo"));
    EXPECT_EQ(blocked.details["code"], "mcp_outcome_unknown");
    EXPECT_EQ(blocked.details["outcome"], "not_run");
    EXPECT_EQ(blocked.output,
        "A previous invocation has an unknown outcome. The user must verify it and acknowledge before another "
        "invocation. (scripted \u203A slow; the owner acknowledges it in Settings \u203A MCP servers.)");
    // Listing stays allowed while the workspace is blocked, and tells the model about it through
    // the flag.
    EXPECT_EQ(json::parse(call(json { { "action", "list" } }).output)["outcomeUnknown"], true);

    // Another workspace is not blocked.
    auto project = work_ / "project";
    std::filesystem::create_directories(project);
    auto elsewhere = call(invoke("scripted", "echo"), context(project.string()));
    EXPECT_FALSE(elsewhere.is_error) << elsewhere.output;

    auto overview = mcp_overview(th_.hub());
    ASSERT_TRUE(overview);
    ASSERT_EQ((*overview)["unknown"].size(), 1u);
    json u = (*overview)["unknown"][0];
    EXPECT_EQ(u["folder"], "Chats without a project");
    EXPECT_EQ(u["workspace"], home);
    EXPECT_EQ(u["tool"], "slow");
    // Connections are counted over all workspaces: one for the home folder, which outlived the
    // timeout, and one for the project folder.
    EXPECT_EQ((*overview)["servers"][0]["running"], 2);

    // `confirmed` must be the boolean true; the text "true" and the number 1 are both refused. It
    // is checked before the workspace, so the request lacking both gets `confirmation_required`,
    // and only the confirmed one without a workspace gets `invalid`.
    struct Ack {
        json request;
        std::string code;
    } refusals[] = {
        { { { "workspace", home }, { "confirmed", "true" } }, "confirmation_required" },
        { { { "confirmed", "true" } }, "confirmation_required" },
        { { { "workspace", home }, { "confirmed", 1 } }, "confirmation_required" },
        { { { "confirmed", true } }, "invalid" },
    };
    for (const auto& a : refusals) {
        auto r = acknowledge_mcp_outcome(th_.hub(), a.request);
        ASSERT_FALSE(r) << a.request.dump();
        EXPECT_EQ(r.error().code, a.code) << a.request.dump();
    }
    {
        std::lock_guard lock(th_.hub().mcp->running_m);
        // Stands in for an invocation still running in this workspace. The key is arbitrary; the
        // value, the workspace, is what the acknowledgement is held against. The map is shared
        // with the running calls, hence the lock.
        th_.hub().mcp->running_invocations["x/y"] = home;
    }
    auto busy = acknowledge_mcp_outcome(th_.hub(), json { { "workspace", home }, { "confirmed", true } });
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "mcp_busy");
    {
        std::lock_guard lock(th_.hub().mcp->running_m);
        // Without this removal the acknowledgement below would be refused as busy too.
        th_.hub().mcp->running_invocations.clear();
    }
    auto acked = acknowledge_mcp_outcome(th_.hub(), json { { "workspace", home }, { "confirmed", true } });
    ASSERT_TRUE(acked) << acked.error().message;
    EXPECT_EQ(*acked, (json { { "acknowledged", true } }));
    // Acknowledging again is no error; false says that there was nothing left to acknowledge.
    EXPECT_EQ(*acknowledge_mcp_outcome(th_.hub(), json { { "workspace", home }, { "confirmed", true } }),
        (json { { "acknowledged", false } }));
    EXPECT_FALSE(call(invoke("scripted", "echo")).is_error);
}

TEST_F(McpTool, ReadOnlyChatsAndStops)
{
    auto refused = call(json { { "action", "invoke" }, { "bad", 1 } }, context(std::nullopt, "read"));
    // The unknown key is refused by the tool before the invocation looks at the chat.
    EXPECT_EQ(refused.details["code"], "tool_arguments");
    // The server is a number and the tool is missing, yet the answer is about the chat: the
    // read-only check comes before the arguments are examined. The details therefore repeat the
    // raw values, 1 for the server and null for the tool.
    auto read_only = call(json { { "action", "invoke" }, { "server", 1 } }, context(std::nullopt, "read"));
    EXPECT_EQ(read_only.output, "MCP invocation is disabled in read-only chats; annotations are not authorization");
    EXPECT_EQ(read_only.details,
        (json { { "action", "invoke" }, { "code", "read_only" }, { "outcome", "not_run" }, { "server", 1 },
            { "tool", nullptr } }));

    // With 60 seconds the timeout cannot come before the stop, which is raised after half a
    // second.
    ASSERT_TRUE(save(server_json("patient", 60)));
    auto project = work_ / "stopped";
    std::filesystem::create_directories(project);
    // Starts the connection for this folder in advance. Otherwise starting node could use up the
    // 500 ms, and the stop would arrive before the request was sent, when the outcome is not yet
    // unknown.
    ASSERT_FALSE(call(invoke("patient", "echo"), context(project.string())).is_error);
    auto stop = new_stop_signal();
    // `call` blocks this thread until the tool returns, so the stop has to be raised from another
    // one.
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop->raise();
    });
    auto stopped = call(invoke("patient", "slow"), context(project.string(), "edit", stop), "stop-call");
    raiser.join();
    EXPECT_EQ(stopped.output, kStoppedMessage);
    EXPECT_EQ(stopped.details["code"], "stopped");
    EXPECT_EQ(stopped.details["outcome"], "unknown");
    auto saved = read_mcp_outcomes(th_.hub());
    ASSERT_TRUE(saved);
    // The server may have finished the work despite the stop, so the workspace is blocked just as
    // after a timeout, with the stop message as the reason.
    ASSERT_EQ(saved->unknown.count(project.string()), 1u);
    EXPECT_EQ(saved->unknown.at(project.string()).reason, std::optional<std::string>(kStoppedMessage));
    EXPECT_EQ(saved->unknown.at(project.string()).call_id, "stop-call");
}

TEST_F(McpTool, AnOrphanOfAnEarlierRunBecomesUnknown)
{
    // A call an earlier process began and whose row it never finished.
    const std::string home = work_.str();
    th_.add_row(chat, "tool", json { { "callId", "old" }, { "name", "mcp" } }, "running");
    // The start time lies before the hub's own start, which marks the call as one that this
    // process cannot still be running. A running row alone does not make an orphan: the marker
    // test below has such rows for calls of this run, and they block nothing.
    Marker m { home, "scripted", "echo", chat, "old", 5, th_.hub().started_at - 1000, std::nullopt };
    ASSERT_TRUE(record_mcp_invocation(th_.hub(), m));
    // No separate startup step is needed: the invocation reconciles the ledger first, turns the
    // orphan into an unknown outcome and is then refused because of it.
    auto blocked = call(invoke("scripted", "echo"));
    EXPECT_EQ(blocked.details["code"], "mcp_outcome_unknown");
    auto overview = mcp_overview(th_.hub());
    ASSERT_TRUE(overview);
    ASSERT_EQ((*overview)["unknown"].size(), 1u);
    EXPECT_EQ((*overview)["unknown"][0]["reason"], kOrphanReason);
    EXPECT_EQ((*overview)["unknown"][0]["chatId"], chat);
}

TEST_F(McpTool, EveryChangeOfTheServersReachesTheNextCall)
{
    // Brings up a connection and its catalog first, so that the steps below would notice if a call
    // went on using either after a change.
    ASSERT_FALSE(call(invoke("scripted", "echo")).is_error);
    // Each step sends a complete entry built from the same base, so nothing carries over: the
    // second has no allow-list any more, and the empty third one enables the server again.
    struct Step {
        json extra;
        std::string code; // empty: the echo runs
    } steps[] = {
        { { { "allowedTools", { "secret" } } }, "mcp_tool" },
        { { { "enabled", false } }, "mcp_server" },
        { json::object(), "" },
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(edit(server_json("scripted", 30, step.extra)));
        auto echo = call(invoke("scripted", "echo"));
        // A successful result has no `code`, so the default makes it compare equal to the empty
        // code of the last step.
        EXPECT_EQ(echo.details.value("code", ""), step.code) << step.extra.dump() << ": " << echo.output;
    }
    // A new secret value changes the vault alone: the next call already masks it.
    const std::string fresh = "fresh-secret-4d1b";
    // Written straight to the vault under `mcp:` and the server's name, so no save takes place
    // that could tell the manager about the change.
    ASSERT_TRUE(set_vault_value(th_.hub().vault, "mcp:scripted",
        json { { "env", { { "SECRET_TOKEN", fresh } } }, { "headers", json::object() } }.dump()));
    // The new value travels as an ordinary argument and comes back in the echo, so it is masked
    // only if this call read the vault anew.
    auto masked = call(invoke("scripted", "echo", { { "say", fresh } }));
    EXPECT_FALSE(masked.is_error) << masked.output;
    EXPECT_EQ(masked.output, "{\"say\":\"\u2022\u2022\u2022\"}");
    auto token = call(invoke("scripted", "secret"));
    // Neither value may show, whichever of the two the answering process has in its environment.
    EXPECT_EQ(token.output.find(fresh), std::string::npos) << token.output;
    EXPECT_EQ(token.output.find(kToken), std::string::npos) << token.output;
}

TEST_F(McpTool, AMarkerStaysUntilItsCallsRowIsSaved)
{
    // Gives the ids in the order of the ledger's keys. A failed read is reported and yields an
    // empty list, so the caller's comparison fails instead of crashing.
    auto stored_calls = [&] {
        std::vector<std::string> ids;
        auto saved = read_mcp_outcomes(th_.hub());
        EXPECT_TRUE(saved);
        if (saved)
            for (const auto& [key, m] : saved->calls)
                ids.push_back(m.call_id);
        return ids;
    };
    // The engine keeps a running row for each call while it runs and saves its end afterwards.
    th_.add_row(chat, "tool", json { { "callId", "a" }, { "name", "mcp" } }, "running");
    // The test plays the engine's part by adding the row before the call. A row that is still
    // running protects the marker, even after the call itself has returned.
    ASSERT_FALSE(call(invoke("scripted", "echo"), context(), "a").is_error);
    th_.add_row(chat, "tool", json { { "callId", "b" }, { "name", "mcp" } }, "running");
    ASSERT_FALSE(call(invoke("scripted", "echo"), context(), "b").is_error);
    EXPECT_EQ(stored_calls(), (std::vector<std::string> { "a", "b" }));
    // `done` and `error` both count as finished. The call "c" reconciles before it records itself,
    // so the two older markers go and only its own is left.
    th_.add_row(chat, "tool", json { { "callId", "a" }, { "name", "mcp" } }, "done");
    th_.add_row(chat, "tool", json { { "callId", "b" }, { "name", "mcp" } }, "error");
    ASSERT_FALSE(call(invoke("scripted", "echo"), context(), "c").is_error);
    EXPECT_EQ(stored_calls(), (std::vector<std::string> { "c" }));

    // The marker is stored before the request leaves: a process that died while the server ran
    // the call would find it.
    auto stop = new_stop_signal();
    // The spawned task writes its result here, so this has to outlive the task. `run` is not used
    // because it would block, and the test needs to look at the ledger while the call is under
    // way.
    std::optional<Outcome> slow;
    auto task = spawn(runtime_->executor(),
        vindo::detail::run_into<Outcome>(
            run_mcp_tool(context(std::nullopt, "edit", stop), "slow-call", invoke("scripted", "slow")), &slow));
    auto sent = [&] {
        // The slot's lock is a channel used as a mutex: a successful `try_send` takes it and
        // `try_receive` gives it back. If the call holds it, for instance while connecting, the
        // answer is false for now and the loop below asks again. The connection is read only while
        // the lock is held.
        auto slot = mcp_connection_slot(*th_.hub().mcp, "scripted", work_.str());
        if (!slot->lock.try_send(0))
            return false;
        const bool in_flight = slot->connection && mcp_in_flight(*slot->connection);
        (void)slot->lock.try_receive();
        return in_flight;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!sent() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asking once more tells a request that was seen in flight from a loop that ran out of time.
    // The answer stays true, because the slow tool does not reply before the stop.
    ASSERT_TRUE(sent());
    // "c" has no row at all (as after its chat was deleted): this call's record dropped it.
    EXPECT_EQ(stored_calls(), (std::vector<std::string> { "slow-call" }));
    stop->raise();
    ASSERT_TRUE(task.wait_done_for(std::chrono::seconds(30)));
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->details["outcome"], "unknown");
}

TEST_F(McpTool, TestOperation)
{
    // A test has to work on a server that is still disabled, and reports the tools outside the
    // allow-list as hidden instead of leaving them out.
    ASSERT_TRUE(edit(server_json("scripted", 30, { { "allowedTools", { "echo" } }, { "enabled", false } })));
    auto tested = run(test_mcp_server(th_.shared(), json { { "name", "scripted" } }));
    ASSERT_TRUE(tested) << tested.error().message;
    EXPECT_EQ((*tested)["tools"], (json { "echo" }));
    EXPECT_EQ((*tested)["hidden"], (json { "slow", "secret", "fail", "reject", "big" }));
    EXPECT_TRUE((*tested)["ms"].is_number_integer());
    // The test uses a connection of its own and leaves none behind in the manager.
    EXPECT_EQ(mcp_live_count(*th_.hub().mcp), 0u);

    auto unknown = run(test_mcp_server(th_.shared(), json { { "name", "nobody" } }));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "No MCP server is named nobody");
    auto unnamed = run(test_mcp_server(th_.shared(), json::object()));
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message, "Missing name");

    // Saving does not look for the command, so an entry whose program is absent is accepted, and
    // the lack shows only when something tries to start it.
    ASSERT_TRUE(save(json { { "name", "ghost" }, { "command", "no-such-command-here" } }));
    auto missing = run(test_mcp_server(th_.shared(), json { { "name", "ghost" } }));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "missing_executable");
}

TEST_F(McpTool, SaveAndRemove)
{
    auto bad = save_mcp_server(th_.hub(), json { { "server", "text" } });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Missing server");
    // A `previousName` that is not a text is treated as absent. The request is then a new entry
    // and collides with the saved one.
    auto dup = save_mcp_server(th_.hub(), json { { "server", server_json("scripted", 30) }, { "previousName", 3 } });
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "An MCP server named scripted already exists");

    // Gives the rename a live connection to close. Without it the count of 0 afterwards would
    // prove nothing.
    ASSERT_FALSE(call(invoke("scripted", "echo")).is_error);
    EXPECT_EQ(mcp_live_count(*th_.hub().mcp, "scripted"), 1u);
    auto renamed
        = save_mcp_server(th_.hub(), json { { "server", server_json("renamed", 30) }, { "previousName", "scripted" } });
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_EQ((*renamed)["name"], "renamed");
    // Connections are filed by server name, so one kept under the old name could no longer be
    // reached. The count is taken over all servers, which also shows that the rename started no
    // new one.
    EXPECT_EQ(mcp_live_count(*th_.hub().mcp), 0u);

    auto gone = remove_mcp_server(th_.hub(), json { { "name", "scripted" } });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "No MCP server is named scripted");
    auto removed = remove_mcp_server(th_.hub(), json { { "name", "renamed" } });
    ASSERT_TRUE(removed);
    // A successful removal has nothing to report and returns null, which differs from the error
    // for an unknown name above.
    EXPECT_TRUE(removed->is_null());
    auto listed = mcp_overview(th_.hub());
    ASSERT_TRUE(listed);
    // The rename replaced the entry instead of adding a second, so one removal leaves the list
    // empty.
    EXPECT_EQ(*listed, (json { { "servers", json::array() }, { "unknown", json::array() } }));
}

} // namespace
