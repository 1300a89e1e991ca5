#pragma once
// Where the local services that start programs on request listen: the user's runtime folder (the
// session bus, the user's service manager, display servers, rootless container engines, editors'
// servers), the system bus, container engines, terminal multiplexers. (What such services keep in
// /tmp is out of sight: the sandbox has a /tmp of its own.)
// A program connected to one of them has it start programs outside the sandbox, so the launcher
// hides them all from the sandboxed program.

#include <string>
#include <vector>

namespace vindo::sandbox_launcher {

struct LocalServices {
    // Folders replaced by an empty one that cannot be changed.
    std::vector<std::string> folders;
    // Sockets (or files) covered by an inaccessible empty file.
    std::vector<std::string> sockets;
    // "/run/user" when it exists: replaced by a fresh, private folder, in which `runtime_folders`
    // that lay below it are made again, empty.
    std::string runtime_root;
    // The user's runtime folders (`/run/user/<uid>`, `$XDG_RUNTIME_DIR`): empty and private to the
    // sandbox, so programs that keep their sockets and locks there still work.
    std::vector<std::string> runtime_folders;
    // `$XDG_RUNTIME_DIR` as a real path when it is among them; when it is not, the variable is
    // dropped too.
    std::string runtime_variable_folder;
};

// The services as found now, in real paths. A place that holds one of `keep` (the working folder,
// the home folder) is left alone: hiding it would hide the work itself.
LocalServices find_local_services(const std::vector<std::string>& keep);

// Drops the variables that name such services from this process's environment.
void forget_service_variables(const LocalServices& services);

} // namespace vindo::sandbox_launcher
