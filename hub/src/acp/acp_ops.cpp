#include "acp/acp_ops.hpp"

#include <boost/asio/this_coro.hpp>

#include "acp/client.hpp"
#include "acp/config.hpp"
#include "acp/permissions.hpp"
#include "acp/redact.hpp"
#include "acp/state.hpp"
#include "api/dispatcher.hpp"
#include "api/operation_table.hpp"
#include "process/login_env.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "util/unavailable.hpp"

namespace vindo::acp {

namespace {

void publish_acp_changed(Hub& hub)
{
    publish_event(*hub.bus, { "sidebar" }, "acp.changed", json::object());
}

// Releases the configuration lock however the operation ends.
struct ConfigLockHeld {
    Permits& lock;
    ~ConfigLockHeld() { lock.release(); }
};

awaitable<Result<json>> acp_save(std::shared_ptr<Hub> hub, json request)
{
    auto& state = *hub->acp;
    if (!co_await state.config_lock.acquire())
        co_return fail("stopped", "The ACP turn stopped");
    AcpAgent saved;
    {
        ConfigLockHeld held { state.config_lock };
        auto body = request.contains("agent") ? request["agent"] : json(nullptr);
        // The writer may be held by another's work, and ending the agent's processes waits for each
        // to be reaped: off the connection's thread.
        auto saving = run_blocking([&hub, &body, &state]() -> Result<AcpAgent> {
            TRY_ASSIGN(auto stored, save_acp_agent(*hub, body));
            retire_agent(state, stored.id);
            return stored;
        });
        CO_TRY_ASSIGN(auto stored, co_await std::move(saving));
        CO_TRY_ASSIGN(saved, std::move(stored));
    }
    publish_acp_changed(*hub);
    co_return acp_agent_json(saved);
}

awaitable<Result<json>> acp_remove(std::shared_ptr<Hub> hub, json request)
{
    CO_TRY_ASSIGN(auto id, server::required_string_field(request, "id"));
    CO_TRY(check_agent_id_for_removal(id));
    auto& state = *hub->acp;
    if (!co_await state.config_lock.acquire())
        co_return fail("stopped", "The ACP turn stopped");
    {
        ConfigLockHeld held { state.config_lock };
        auto removing = run_blocking([&hub, &id, &state]() -> Result<void> {
            TRY(remove_acp_agent(*hub, id));
            retire_agent(state, id);
            return {};
        });
        CO_TRY_ASSIGN(auto removed, co_await std::move(removing));
        CO_TRY(std::move(removed));
    }
    publish_acp_changed(*hub);
    co_return json(nullptr);
}

}

json agent_capability_summary(const json& capabilities)
{
    json out = json::object();
    if (!capabilities.is_object())
        return out;
    if (auto load = capabilities.find("loadSession"); load != capabilities.end() && load->is_boolean())
        out["loadSession"] = *load;
    if (auto prompt = capabilities.find("promptCapabilities"); prompt != capabilities.end() && prompt->is_object())
        if (auto image = prompt->find("image"); image != prompt->end() && image->is_boolean())
            out["promptCapabilities"] = json { { "image", *image } };
    return out;
}

namespace {

json redacted_text_or_null(const SecretList& secrets, const json& info, const char* key)
{
    if (!info.is_object())
        return nullptr;
    auto it = info.find(key);
    if (it == info.end() || !it->is_string())
        return nullptr;
    return redact_text(secrets, it->get_ref<const std::string&>());
}

} // namespace

awaitable<Result<json>> acp_test(std::shared_ptr<Hub> hub, std::string id)
{
    CO_TRY_ASSIGN(auto agent, find_acp_agent(*hub, id));
    // The agent starts in the login HOME, with the login environment: its capture is awaited here,
    // where it holds no thread.
    co_await login_environment_ready(hub->child_env);
    std::string folder = env_value(hub->child_env, "HOME").value_or(hub->home);
    auto started = co_await start_agent_process(
        agent, hub->child_env, folder, new_stop_signal(), hub->acp->connections, hub->sandbox);
    if (!started)
        co_return fail(started.error());
    AcpConnectionPtr connection = std::move(*started);
    const json& result = connection->initialize_result;
    json info = result.contains("agentInfo") ? result["agentInfo"] : json(nullptr);
    json caps = result.contains("agentCapabilities") ? result["agentCapabilities"] : json(nullptr);
    json reply { { "capabilities", agent_capability_summary(caps) },
        { "name", redacted_text_or_null(connection->secrets, info, "name") },
        { "version", redacted_text_or_null(connection->secrets, info, "version") } };
    // Nothing is kept: dropping the connection ends the agent and reaps it before the reply.
    connection.reset();
    co_return reply;
}

void register_acp_operations()
{
    // Every ACP operation waits: the list for a reader and the agents' secrets for the vault, a save
    // or removal for the writer and the end of the agent's processes, a test for the agent's start,
    // a permission's answer for the writer. Each is a task on the blocking pool.
    server::register_operation_family(
        "acp.", server::pool_task_operation([](server::OperationCall call) -> awaitable<Result<json>> {
            if (call.op == "acp.list") {
                auto reading = run_blocking([hub = call.hub] { return load_acp_agents(*hub); });
                CO_TRY_ASSIGN(auto loaded, co_await std::move(reading));
                CO_TRY_ASSIGN(auto agents, std::move(loaded));
                json list = json::array();
                for (const auto& a : agents)
                    list.push_back(acp_agent_json(a));
                co_return json { { "agents", std::move(list) } };
            }
            if (call.op == "acp.save")
                co_return co_await acp_save(call.hub, std::move(call.request));
            if (call.op == "acp.remove")
                co_return co_await acp_remove(call.hub, std::move(call.request));
            if (call.op == "acp.test") {
                CO_TRY_ASSIGN(auto id, server::required_string_field(call.request, "id"));
                co_return co_await acp_test(call.hub, std::move(id));
            }
            if (call.op == "acp.permission")
                co_return co_await acp_permission(call.hub, std::move(call.request));
            co_return fail("unknown_op", "Unknown ACP operation");
        }));
}

} // namespace vindo::acp
