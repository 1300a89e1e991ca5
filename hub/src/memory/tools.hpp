#pragma once
// The five memory tools a model may call during a turn, their argument checks, and the "memory"
// tool owner that offers them, answers them and puts the memory core into the instructions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_def.hpp"
#include "engine/tools/tool_owners.hpp"
#include "memory/note.hpp"
#include "sandbox/outcome.hpp"

namespace vindo::memory {

using sandbox::Outcome;

std::vector<engine::ToolDef> memory_tool_definitions();
bool is_memory_tool(std::string_view name);

Result<void> check_memory_tool_arguments(
    const json& arguments, const std::vector<std::string_view>& allowed, const std::vector<std::string_view>& required);
Result<std::string> tool_text_arg(const json& arguments, std::string_view name);
Result<std::optional<std::int64_t>> tool_note_id_arg(const json& arguments, std::string_view name);
// `now` is the wall clock in ms.
std::string format_search_hit(const MemoryNote& note, std::int64_t now);

// `call_seq` is the seq of the call's running row when the caller knows it.
Result<Outcome> run_memory_search(const ToolContext& context, const json& arguments);
Result<Outcome> run_memory_comment(const ToolContext& context, const std::string& call_id, const json& arguments,
    std::optional<std::int64_t> call_seq = std::nullopt);
Result<Outcome> run_memory_confirm(const ToolContext& context, const std::string& call_id, const json& arguments,
    std::optional<std::int64_t> call_seq = std::nullopt);
Result<Outcome> run_memory_save(const ToolContext& context, const std::string& call_id, const json& arguments,
    std::optional<std::int64_t> call_seq = std::nullopt);
Result<Outcome> run_memory_forget(const ToolContext& context, const std::string& call_id, const json& arguments,
    std::optional<std::int64_t> call_seq = std::nullopt);

// The writer transactions behind saving and forgetting.
struct SavedFields {
    std::string kind;
    std::string topic;
    std::string text;
    json source;
    std::string status;
    std::optional<std::string> body;
    std::optional<std::string> scope;
};
Result<MemoryNote> save_tool_note_tx(Db& db, const SavedFields& fields);
Result<MemoryNote> replace_memory_note(Db& db, const MemoryNote& updated, const MemoryNote& old, TrustLevel trust);
Result<MemoryNote> propose_replacement(Db& db, const SavedFields& fields, const MemoryNote& old);
// Writes `note` (the note as read, with its question attached) unless the stored note changed
// since `read`.
Result<MemoryNote> retire_note_tx(Db& db, const MemoryNote& note, const MemoryNote& read);

// The "memory" family of the turn's tools (order 30).
engine::ToolOwner memory_tool_owner();

} // namespace vindo::memory
