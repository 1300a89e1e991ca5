#pragma once
// The memory core (the owner's taste and decisions, put into every turn's instructions, cached as
// the setting "memory.core") and the change notice that tells the interface notes changed.

#include <cstdint>
#include <string>
#include <vector>

#include "memory/note.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

inline constexpr int kMemoryCoreLimit = 200;

// Never fails: an error is written to standard error and the core is empty for this turn.
std::string memory_core_text(Hub& hub);
Result<std::string> rebuild_memory_core(Db& db);
Result<std::vector<MemoryNote>> query_core_notes(DbConn& conn);
std::string format_memory_core(const std::vector<MemoryNote>& notes);
std::string format_core_line(const MemoryNote& note);
Result<std::int64_t> count_needing_review(Db& db);
// Rebuilds the core when asked and publishes "memory.changed"; never fails.
void memory_changed(Hub& hub, const std::vector<std::int64_t>& ids, bool rebuild_core);

} // namespace vindo::memory
