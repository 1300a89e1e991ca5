#pragma once
// What one step of a turn hands to the hub's own tools (agent, task-board, memory, mcp) and to
// the title task.

#include <memory>
#include <optional>
#include <string>

#include "store/chats.hpp"
#include "util/async.hpp"

namespace vindo {

struct Hub;
struct Engine;

struct ToolContext {
    std::shared_ptr<Hub> hub;
    std::shared_ptr<Engine> engine;
    Chat chat; // as the step read it after its safe point
    StopSignalPtr stop;
    std::optional<std::string> project_folder;
};

} // namespace vindo
