#pragma once
// The Unix sockets at a path that programs outside every sandbox listen on. Whatever listens there
// (a key agent, a credential cache, a database, a build daemon) answers a sandboxed program with the
// owner's rights, and some start programs on request, so the launcher covers every one of them,
// wherever it lies. Sockets that a sandboxed program made stay: an agent's own development server,
// database or language server answers its later commands.

#include <string>
#include <vector>

namespace vindo::sandbox_launcher {

// The paths, as bound, of the stream and seqpacket sockets listening and the datagram sockets bound
// at a path now, less those held open only by processes inside a sandbox (the descendants of a
// namespace init of this launcher's program). Reads the caller's /proc, so it runs before the
// sandbox mounts its own. A name bound relative to its maker's folder is placed in the folder of a
// process that holds it; one that no readable process holds is left out.
std::vector<std::string> find_outside_sockets();

} // namespace vindo::sandbox_launcher
