#pragma once
// /tmp in the sandbox: the agents' own temporary folder, so that nothing the owner's programs keep
// or look for in the shared one (multiplexers' and key agents' socket folders, display sockets) is
// reached or made from inside. What must stay where it is (the working folder, the home, the
// protected paths, the program) keeps its place when it lies below /tmp.

#include <string>
#include <vector>

namespace vindo::sandbox_launcher {

struct TemporaryFolder {
    // The agents' own folder as the hub named it, and a descriptor of it (-1: none usable).
    std::string own;
    int own_fd = -1;
    // Where the program finds it, for TMPDIR; empty until it has been placed.
    std::string visible;
};

// Opens the agents' own folder: a folder of this user's, not a link, that no one else may write.
// False (and nothing opened) otherwise.
bool open_own_temporary_folder(const std::string& path, TemporaryFolder& out);

// Puts the agents' own folder at /tmp. When some of `kept` (real paths) lie below /tmp, /tmp becomes
// a fresh folder of this sandbox instead, holding each such entry of the real /tmp where it was and
// the own folder under its own name. When one of `kept` is /tmp itself or above it, /tmp stays and
// the own folder is used where it is. Sets TMPDIR to where the own folder is seen.
bool place_temporary_folder(TemporaryFolder& folder, const std::vector<std::string>& kept, std::string& error);

} // namespace vindo::sandbox_launcher
