#pragma once
// The hub's forkers (the launcher's forker.hpp): one per Landlock domain that commands would
// otherwise each build afresh, started on the first command that needs it and retired when what it
// was made for changes. A forker only ever starts a program for a launcher that has checked the
// command's own confinement against it; without one a command starts as it always did.

#include <cstdint>
#include <string>
#include <vector>

namespace vindo::sandbox {

// What a forker's domain is made from.
struct ForkerKey {
    int launcher_fd = -1; // the launcher program, as the hub holds it open
    std::uint64_t ruleset = 0; // the build of the hub's ruleset of the rights outside the guarded folders
    unsigned revision = 0; // and how often rules were added to it since
    std::string record; // what that ruleset was built from, as it stands now (the forker's start)
    std::string working_folder;
    std::string temporary;
    std::string dev_folder;
};

// A connection for one command's launcher to the forker of `key`, which is started (from
// `ruleset_fd`) when there is none; -1 where none can be had (every forker kept is busy with other
// projects, or this one's failed to start a moment ago). The caller owns the descriptor.
int forker_connection(const ForkerKey& key, int ruleset_fd);

// The forkers running now, retired ones included: processes the hub keeps beside the commands.
std::vector<int> forker_pids();

} // namespace vindo::sandbox
