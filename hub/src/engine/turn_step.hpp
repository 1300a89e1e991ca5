#pragma once
// What one step of a turn holds while its tool calls run, and the per-call procedure.

#include <memory>
#include <optional>
#include <string>

#include "engine/reply.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_owners.hpp"
#include "engine/tools/tools.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo {

struct TurnStep {
    ToolContext tools; // hub, engine, chat, stop, project folder
    // The tool owners as the step found them; a call goes to the first that handles its name.
    engine::ToolOwners owners;
};

// Runs one call of a reply: the refusal after a stop, the running row, the owner, the finished
// row. Fails only when the call's own rows cannot be written.
awaitable<Result<void>> run_tool_call(std::shared_ptr<TurnStep> step, engine::ToolCall call);

// The agent tool that waits for sub-agents, the owner's input or a time-out.
awaitable<Result<std::pair<std::string, json>>> run_wait_agent(ToolContext context, json arguments);

// The engine's part of the agent family: it answers "wait_agent" and offers nothing itself; the
// agent team's owner replaces it (same family name) with the whole family.
engine::ToolOwner agent_wait_owner();

} // namespace vindo
