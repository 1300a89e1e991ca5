/*
 * Gathers what one model step of a chat needs, each lookup feeding the next: connection, project
 * folder, tool context, offered tools, instructions and lastly the provider request. A lookup
 * wrapped in TRY_ASSIGN ends the chain with its error.
 */
#include "engine/turn_request.hpp"

#include "engine/registry.hpp"
#include "engine/tools/tool_set.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "store/vault.hpp"

namespace vindo::engine {

Result<PreparedTurn> prepare_turn_request(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Engine>& engine,
    const Chat& chat, StopSignalPtr stop, bool with_key)
{
    if (!chat.connection_id)
        return fail("no_connection", "Choose a connection for this chat first");
    PreparedTurn out;
    TRY_ASSIGN(out.connection, get_connection(*hub, *chat.connection_id));
    std::optional<std::string> folder;
    if (chat.project_id) {
        TRY_ASSIGN(Project project, get_project(*hub, *chat.project_id));
        folder = project.path;
    }
    // The context must be complete before the owners are asked, since their offer supplies both
    // the instructions and the definitions used below.
    out.tools = ToolContext { hub, engine, chat, std::move(stop), folder };
    out.offered = offered_tools(*engine, out.tools);
    TRY_ASSIGN(std::string instructions,
        turn_instructions(folder, agent_env_home(*engine), out.offered.instructions, hub->sandbox));
    // A model set on the chat wins over the connection's own.
    out.model = chat.model ? *chat.model : out.connection.model;
    std::optional<std::string> key;
    if (with_key)
        key = get_vault_value(hub->vault, out.connection.id);
    out.request = connection_request_options(out.connection.base_url, out.connection.options, std::move(key), out.model,
        chat.effort, instructions, out.offered.definitions);
    return out;
}

} // namespace vindo::engine
