#include "open_hub.hpp"

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include <mutex>

#include "acp/acp_engine.hpp"
#include "acp/acp_ops.hpp"
#include "acp/state.hpp"
#include "api/dispatcher.hpp"
#include "browser/browser_ops.hpp"
#include "engine/agents/agents_ops.hpp"
#include "engine/registry.hpp"
#include "engine/retry.hpp"
#include "engine/tools/tool_owners.hpp"
#include "engine/turn_step.hpp"
#include "import/import_ops.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_ops.hpp"
#include "mcp/tool.hpp"
#include "memory/curator.hpp"
#include "memory/curator_ops.hpp"
#include "memory/memory_ops.hpp"
#include "memory/tools.hpp"
#include "store/projects.hpp"
#include "store/recovery.hpp"
#include "store/text_indexer.hpp"
#include "tasks/task_ops.hpp"
#include "terminal/registry.hpp"
#include "terminal/terminal_ops.hpp"
#include "util/util.hpp"

namespace vindo {

namespace {

// Every subsystem's client operations, registered once per process before any request is served.
void register_operations()
{
    static std::once_flag once;
    std::call_once(once, [] {
        server::register_core_operations();
        browser::register_browser_operations();
        terminal::register_terminal_operations();
        acp::register_acp_operations();
        register_mcp_operations();
        tasks::register_task_operations();
        agents::register_agent_operations();
        memory::register_memory_operations();
        memory::register_curator_operations();
        register_import_operations();
    });
}

// The tools a turn offers, family by family, in the order the turn lists them.
void register_tool_owners(Engine& engine)
{
    engine::add_tool_owner(engine, engine::workspace_tool_owner());
    engine::add_tool_owner(engine, agent_wait_owner());
    agents::register_agent_team(engine);
    engine::add_tool_owner(engine, memory::memory_tool_owner());
    engine::add_tool_owner(engine, mcp::mcp_tool_owner());
}

// What each subsystem starts with the hub and closes in the orderly shutdown, after the chats:
// the search indexer, the curator, imports and scans (told to end, not waited for), MCP clients,
// then terminals, then ACP agents.
void register_steps(Hub& hub)
{
    // The indexer stops first: a batch of long rows holds the writer for a while, and every later
    // step that writes (the curator's last pass) would wait behind its batches.
    auto indexer = std::make_shared<TextIndexer>();
    add_hub_step(hub,
        HubStep { "search index", 5, [indexer](const std::shared_ptr<Hub>& h) { start_text_indexer(h->db, *indexer); },
            [indexer](Hub&) { stop_text_indexer(*indexer); } });
    auto curator = std::make_shared<memory::CuratorTask>();
    add_hub_step(hub,
        HubStep { "curator", 10, [curator](const std::shared_ptr<Hub>& h) { memory::start_curator(h, *curator); },
            [curator](Hub&) { memory::stop_curator(*curator); } });
    add_hub_step(hub, HubStep { "import", 20, nullptr, [](Hub& h) { import::stop_imports(h); } });
    add_hub_step(hub, HubStep { "mcp", 30, nullptr, [](Hub& h) {
                                   if (h.mcp)
                                       mcp::close_mcp_manager(*h.mcp);
                               } });
    add_hub_step(hub, HubStep { "terminals", 40, nullptr, [](Hub& h) {
                                   if (h.terminals)
                                       terminal::close_all_terminals(*h.terminals);
                               } });
    add_hub_step(hub, HubStep { "acp", 50, nullptr, [](Hub& h) { acp::stop_all_agents(*h.acp); } });
}

} // namespace

std::shared_ptr<Hub> new_hub(std::shared_ptr<Db> db, Vault vault, std::string home, Sandbox sandbox,
    ChildEnvironment child_env, std::set<std::string> held)
{
    auto hub = std::make_shared<Hub>();
    hub->db = std::move(db);
    hub->vault.vault = std::move(vault);
    hub->bus = new_event_bus();
    hub->engine = new_engine(hub, std::move(held));
    hub->home = std::move(home);
    hub->sandbox = std::move(sandbox);
    hub->child_env = std::move(child_env);
    hub->mcp = mcp::new_mcp_manager();
    hub->acp = acp::new_acp_state();
    hub->terminals = terminal::new_terminal_registry();
    hub->started_at = now_ms();
    register_operations();
    register_tool_owners(*hub->engine);
    acp::register_acp_engine(*hub->engine);
    register_steps(*hub);
    return hub;
}

namespace {

// An empty or relative home names the working folder or a folder below it. The hub keeps it
// absolute, because its children (the agents' tools) run in other folders.
Result<std::string> absolute_home(const std::string& home)
{
    if (!home.empty() && home.front() == '/')
        return home;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf))
        return fail(io_error(errno));
    std::string cwd = buf;
    if (home.empty())
        return cwd;
    return cwd.back() == '/' ? cwd + home : cwd + "/" + home;
}

} // namespace

Result<std::shared_ptr<Hub>> open_hub(const std::string& given_home, ChildEnvironment child_env,
    const std::vector<std::string>& protect, const std::string& web)
{
    TRY_ASSIGN(std::string home, absolute_home(given_home));
    // Chats, keys and logs live here: other users of the machine have no business in it.
    TRY(create_private_directory(home));

    TRY_ASSIGN(Sandbox sandbox, build_sandbox_policy_serving(home, child_env, protect, web));
    TRY_ASSIGN(std::shared_ptr<Db> db, open_database((std::filesystem::path(home) / "hub.db").string()));
    if (!db->set_agent_policy(sandbox.profile))
        return fail("internal", "new database has no agent policy");
    TRY_ASSIGN(Vault vault, load_vault(home));
    TRY_ASSIGN(std::set<std::string> held, recover_on_start(*db));
    TRY_ASSIGN(std::optional<json> retries, get_setting(*db, "retries"));
    if (retries)
        engine::set_retry_policy(engine::retry_policy_from_setting(*retries));
    return new_hub(std::move(db), std::move(vault), home, std::move(sandbox), std::move(child_env), std::move(held));
}

} // namespace vindo
