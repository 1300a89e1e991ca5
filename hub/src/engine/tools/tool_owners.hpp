#pragma once
// The tool-owner table: each family of tools a turn may offer (the workspace tools, the agent
// team, the task board, the shared memory, MCP) registers one owner on the Engine. The turn, the
// context meter and the tool dispatch all read the offered tools from here, so they agree on one
// list, and the turn's instructions only speak of tools that are offered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_def.hpp"
#include "engine/tools/tools.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace vindo {
struct Engine;
}

namespace vindo::engine {

// One call of an offered tool, as its owner receives it.
struct ToolCallInput {
    ToolContext context;
    std::string name;
    json arguments; // always an object
    std::int64_t seq = 0; // the call's running row
};

struct ToolOwner {
    std::string name; // the family, for diagnostics and replacement
    int order = 0; // families are listed and recognised by ascending order
    // Whether a call of this name belongs to the family, offered in this step or not (a workspace
    // tool in a chat without a project folder is still answered by the workspace family).
    std::function<bool(std::string_view name)> handles;
    // The tools this family offers in this step; empty when it offers none.
    std::function<std::vector<ToolDef>(const ToolContext&)> definitions;
    // What decides the family's definitions in this step, as a short key (whether the chat has a
    // project folder, its mode, whether an MCP server is enabled...): while every family's key
    // stays the same, the steps reuse the list built before instead of building it again. Unset,
    // or nullopt for a step (its state could not be read), builds the definitions again.
    std::function<std::optional<std::string>(const ToolContext&)> definitions_key;
    // The family's paragraph of the hub block of the instructions, given every name offered in
    // this step; empty for none. May be left unset.
    std::function<std::string(const ToolContext&, const std::vector<std::string>& offered)> instructions;
    // Runs one call of a tool this family offered.
    std::function<awaitable<Outcome>(ToolCallInput)> call;
};

using ToolOwners = std::vector<std::shared_ptr<const ToolOwner>>;

// What one step offers: the definitions in order, the owners as they stood when the step asked,
// and the hub block of the instructions (the owners' non-empty paragraphs joined with one empty
// line).
struct OfferedTools {
    ToolList definitions;
    ToolOwners owners;
    std::string instructions;
};

// Registering a family name again replaces its owner.
void add_tool_owner(Engine& engine, ToolOwner owner);
OfferedTools offered_tools(Engine& engine, const ToolContext& context);
// The first owner, by order, that handles `name`; null when none does.
std::shared_ptr<const ToolOwner> owner_of(const ToolOwners& owners, std::string_view name);

// The workspace tools (read, ls, find, grep, and unless read-only write, edit, bash) of a chat with
// a project folder; first in every turn's list.
ToolOwner workspace_tool_owner();

} // namespace vindo::engine
