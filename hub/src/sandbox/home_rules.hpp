#pragma once
// The hub's ruleset of the right to change entries outside the guarded folders: built once for a set
// of guarded names (a walk past every folder of the home) and handed to every launcher while it
// still describes the disk, brought up to date with what changed meanwhile.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vindo::sandbox {

struct OutsideRulesGiven {
    std::shared_ptr<const void> entry; // keeps `fd` open
    int fd = -1;
    std::uint64_t identity = 0; // the same while the ruleset is the same one; never used again
    std::string text; // the record as it stands for this command
    unsigned revision = 0; // how often rules were added to the ruleset since it was built
    std::size_t rules = 0; // how many folders it gives the right to
};

// From how many rules a command's own copy of the home's ruleset costs more than taking its program
// from a forker that holds it (the copy's cost grows with the rules; the forker's does not).
inline constexpr std::size_t kForkerFromRules = 1000;

// The ruleset for `names`, brought up to date for a command with the folders `always`, or built
// anew where it no longer holds; none where the launcher is to walk itself.
std::optional<OutsideRulesGiven> outside_rules_for(
    const std::vector<std::string>& names, const std::vector<std::string>& always);

} // namespace vindo::sandbox
