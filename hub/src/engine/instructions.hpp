#pragma once
// The instructions text of every provider request: base rules (with or without a project
// folder), the user's and the project's instruction files, the implicit skills, the rule on
// explicit skill selections, and the hub's own block. Instruction files and skill folders are
// never read in the hub's process: when any place that could hold one exists, the text is
// composed inside the sandboxed work-tool helper.

#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/file_keys.hpp"

namespace vindo {
struct Sandbox;
}

namespace vindo::engine {

// Composes the text; reads the instruction files and skills only when `read_files` (inside the
// helper). Never fails: unreadable, blank or non-UTF-8 files are passed over. With `seen`, every
// path the text rests on is keyed there before it is read.
std::string compose_instructions(const std::optional<std::string>& project, const std::optional<std::string>& home,
    const std::string& extra, bool read_files, std::vector<FileKey>* seen = nullptr);

// Whether any place that could hold an instruction file or a skill exists, so that the text is
// composed by the helper (a few looks at the file system).
bool instructions_need_helper(const std::optional<std::string>& project, const std::optional<std::string>& home);

// The instructions of one step. Blocks until the helper (when one is needed) has exited; its
// failure is returned unchanged and ends the turn. What the helper composed is kept, with the keys
// of every path it read, and used again while all of them look the same, so that a turn's steps
// after the first start no helper while nothing changed.
Result<std::string> load_turn_instructions(const std::optional<std::string>& project,
    const std::optional<std::string>& home, const std::string& extra, const Sandbox& sandbox);

} // namespace vindo::engine
