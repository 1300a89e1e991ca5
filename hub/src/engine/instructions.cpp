#include "engine/instructions.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "engine/tools/tools.hpp"
#include "sandbox/policy.hpp"
#include "util/paths.hpp"
#include "util/util.hpp"

namespace vindo::engine {

Result<std::string> load_turn_instructions(const std::optional<std::string>& project,
    const std::optional<std::string>& home, const std::string& extra, const Sandbox& sandbox)
{
    std::vector<std::string> candidates;
    if (home) {
        std::string codex = path_in(*home, ".codex");
        candidates.push_back(path_in(codex, "AGENTS.md"));
        candidates.push_back(path_in(codex, "AGENTS.override.md"));
        candidates.push_back(path_in(codex, "skills"));
        candidates.push_back(path_in(path_in(*home, ".agents"), "skills"));
    }
    if (project) {
        candidates.push_back(path_in(*project, "AGENTS.md"));
        candidates.push_back(path_in(*project, "AGENTS.override.md"));
        candidates.push_back(path_in(path_in(*project, ".agents"), "skills"));
    }
    for (const auto& place : candidates) {
        struct stat st { };
        // A dangling link counts: it is the helper, under the sandbox, that finds it unreadable.
        if (::lstat(place.c_str(), &st) != 0)
            continue;
        json args = { { "project", project ? json(*project) : json() }, { "home", home ? json(*home) : json() },
            { "extra", extra } };
        TRY_ASSIGN(Outcome reply, run_work_tool_sandboxed(sandbox, "instructions", args));
        return std::move(reply.output);
    }
    return compose_instructions(project, home, extra, false);
}

} // namespace vindo::engine
