#pragma once
// The agents' side of the task board: the update_task and list_tasks tools, the steps that keep
// the board in step with a sub-agent's runs (spawn, run start, run end) and the live status line
// of the tasks a working chat owns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_def.hpp"
#include "engine/tools/tool_owners.hpp"
#include "store/chats.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::tasks {

// The first non-blank line, trimmed, at most 80 characters (79 and "…" when longer).
std::string first_line_brief(std::string_view text);
// The status line of one tool call ("Running make", "Reading src/a.cpp", ...).
std::string describe_tool_activity(std::string_view name, const json& args);
// Publishes "task.activity" for every open task the chat owns; the empty text clears the line.
// Non-empty lines of one chat are published at most once per 300 ms; the rest are dropped.
void publish_task_activity(Hub& hub, const std::string& chat_id, const std::string& text);

// update_task, list_tasks.
std::vector<engine::ToolDef> task_tool_definitions();
Result<std::string> run_update_task(const ToolContext& ctx, const json& args);
Result<std::string> run_list_tasks(const ToolContext& ctx, const json& args);

// The spawn hands the named task of this board, or a new one, to the new sub-agent; failures are
// logged, never returned.
void start_board_task(Hub& hub, const std::string& root_id, const Chat& agent, const std::string& message,
    std::optional<std::int64_t> task_id);
// A sub-agent's run starts: its open tasks are working again.
void mark_tasks_thinking(Hub& hub, const std::string& chat_id);
// A sub-agent's run ended with `status`: its open tasks not waiting on a question go to the owner.
void finish_board_task(
    Hub& hub, const std::string& chat_id, const std::string& status, const std::optional<std::string>& text);

// The "tasks" family of the turn's tools and its paragraph of the instructions.
engine::ToolOwner task_tool_owner();

} // namespace vindo::tasks
