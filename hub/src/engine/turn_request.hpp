#pragma once
// The provider request of a chat's next step, as the turn sends it and the context meter counts it.

#include <memory>
#include <optional>
#include <string>

#include "engine/request.hpp"
#include "engine/tools/tool_owners.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "util/error.hpp"

namespace vindo::engine {

struct PreparedTurn {
    ToolContext tools; // hub, engine, chat, stop, project folder
    Connection connection;
    std::string model;
    ProviderRequest request;
    OfferedTools offered;
};

// Reads the chat's connection and project, asks every tool owner what it offers and composes the
// instructions. `with_key` adds the connection's key from the vault (the meter counts without it).
// Blocking: it reads the database and the instruction files, which may run the sandboxed helper.
Result<PreparedTurn> prepare_turn_request(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Engine>& engine,
    const Chat& chat, StopSignalPtr stop, bool with_key);

} // namespace vindo::engine
