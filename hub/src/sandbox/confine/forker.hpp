#pragma once
// The forker: a long-lived launcher process that holds a chat's Landlock domain once, so that a
// command does not build a domain of its own. Landlock copies every rule of a ruleset into each new
// domain, and the rule per folder of a large home makes that the dearest part of a start; a process
// that is already restricted hands its domain to its children for nothing.
//
// The forker cannot mount (the kernel refuses it to any restricted process), so every command still
// gets its own namespaces and mounts from the ordinary launcher, exactly as without a forker. Only
// the program's own process comes from the forker: it joins the namespaces the launcher made, drops
// what the launcher's program would drop and runs. The launcher stays the command's process: it
// reports the program's end and passes on the signals its group receives.
//
// Messages, over Unix sequenced-packet sockets:
//   control (hub -> forker): "L" with one descriptor, a launch socket.
//   launch  (forker -> launcher): "H" cwd NUL temporary NUL guarded folders: what the domain was
//           built for (the hub starts a new forker whenever rules are added to its ruleset),
//           with the forker's user namespace (where the kernel gave it one), in which the launcher
//           makes the command's namespaces so that the program's process need not change its own.
//   launch  (launcher -> forker): "R" with the namespaces (mount, PID), the standard streams, a
//           memfd holding the request (request_text), the init's end of the program-ended pipe
//           the namespaces (IPC, UTS) and the cgroup.procs files of the chat's groups, which the
//           program joins.
//   launch  (forker -> launcher): "P" pid, once the program's process runs; then "S" wait status
//           when it has ended, or "E" text when it could not be started.

#include <string>
#include <sys/types.h>
#include <vector>

#include "sandbox/confine/confine.hpp"
#include "sandbox/descriptor_messages.hpp"
#include "sandbox/entry_guard.hpp"

namespace vindo::sandbox_launcher {

using sandbox::close_descriptors;
using sandbox::receive_message;
using sandbox::send_message;

// What the forker's domain stands for; a command whose confinement differs starts as without one.
struct ForkerHello {
    std::string working_folder;
    std::string temporary;
    std::string record; // the guarded folders (guarded_folders_text)
};

std::string guarded_folders_text(const sandbox::OutsideRules& rules);

std::string hello_text(const ForkerHello& hello);
// Whether a command confined as `confinement` (after its mounts) may take its program's process
// from the forker that sent `hello`: the same working and temporary folder and the same ruleset,
// still standing for the walk, and no folder of its own in which entries may be made that the
// forker's domain has no rule for.
bool forker_fits(const Confinement& confinement, const ForkerHello& hello);
bool parse_hello(const std::string& text, ForkerHello& out);

// The program to run, as the namespace init leaves it after the mounts.
struct ProgramRequest {
    std::string working_folder;
    mode_t umask = 022;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

std::string request_text(const ProgramRequest& request);
bool parse_request(const std::string& text, ProgramRequest& out);

// The forker's whole life: restricts itself as `confinement` asks (working folder, temporary folder,
// the hub's ruleset), then serves launches from `control` until the hub closes it and the last
// program has ended, or until `watched_fd` (the hub) ends. `user_ns` (-1: none) is handed to each
// launcher.
[[noreturn]] void run_forker(const Confinement& confinement, int control, int watched_fd, int user_ns);

} // namespace vindo::sandbox_launcher
