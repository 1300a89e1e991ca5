#include "engine/instructions.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <vector>

#include "engine/tools/tools.hpp"
#include "sandbox/policy.hpp"
#include "util/paths.hpp"
#include "util/util.hpp"

namespace vindo::engine {

bool instructions_need_helper(const std::optional<std::string>& project, const std::optional<std::string>& home)
{
    // A place inside a folder that is not there cannot be there either: the folder is looked at
    // once instead of each place in it, since every look is a system call on the turn's path. A
    // dangling link counts: it is the helper, under the sandbox, that finds it unreadable.
    const auto present = [](const std::string& place) {
        struct stat st { };
        return ::lstat(place.c_str(), &st) == 0;
    };
    const auto any_in = [&](const std::string& folder, std::initializer_list<const char*> names) {
        if (!present(folder))
            return false;
        for (const char* name : names)
            if (present(path_in(folder, name)))
                return true;
        return false;
    };
    bool found = false;
    if (home)
        found = any_in(path_in(*home, ".codex"), { "AGENTS.md", "AGENTS.override.md", "skills" })
            || any_in(path_in(*home, ".agents"), { "skills" });
    if (!found && project)
        found = present(path_in(*project, "AGENTS.md")) || present(path_in(*project, "AGENTS.override.md"))
            || any_in(path_in(*project, ".agents"), { "skills" });
    return found;
}

Result<std::string> load_turn_instructions(const std::optional<std::string>& project,
    const std::optional<std::string>& home, const std::string& extra, const Sandbox& sandbox)
{
    if (instructions_need_helper(project, home)) {
        json args = { { "project", project ? json(*project) : json() }, { "home", home ? json(*home) : json() },
            { "extra", extra } };
        TRY_ASSIGN(Outcome reply, run_work_tool_sandboxed(sandbox, "instructions", args));
        return std::move(reply.output);
    }
    return compose_instructions(project, home, extra, false);
}

} // namespace vindo::engine
