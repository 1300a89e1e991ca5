#include "open_hub.hpp"

#include <filesystem>
#include <system_error>

#include "acp/state.hpp"
#include "engine/registry.hpp"
#include "engine/retry.hpp"
#include "mcp/mcp.hpp"
#include "store/projects.hpp"
#include "store/recovery.hpp"
#include "terminal/registry.hpp"
#include "util/util.hpp"

namespace vindo {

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
    hub->mcp = new_mcp_manager();
    hub->acp = new_acp_state();
    hub->terminals = new_terminal_registry();
    hub->started_at = now_ms();
    return hub;
}

Result<std::shared_ptr<Hub>> open_hub(
    const std::string& home, ChildEnvironment child_env, const std::vector<std::string>& protect)
{
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec)
        return fail(io_error(ec.value()));

    TRY_ASSIGN(Sandbox sandbox, build_sandbox_policy(home, child_env, protect));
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
