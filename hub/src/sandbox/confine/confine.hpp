#pragma once
// The two halves of confining a program, run inside the new namespaces: the mount changes that
// enforce the profile's file rules (done once by the namespace init), and the final lock-down of
// the program's own process just before it executes.

#include <string>
#include <sys/types.h>
#include <vector>

#include "sandbox/confine/profile.hpp"
#include "sandbox/confine/temporary_folder.hpp"
#include "sandbox/entry_guard.hpp"

namespace vindo::sandbox_launcher {

struct Confinement {
    std::string working_folder; // the caller's working folder, entered again through the new mounts
    mode_t umask = 022; // the caller's umask, restored for the program
    // Folders in which no entry may be made, removed or renamed: where an unwritable file is
    // missing or is a symbolic link that could be removed and put back pointing elsewhere, and the
    // nearest existing one above a missing folder that should hold such a file.
    std::vector<std::string> no_create_folders;
    // The hub's ruleset of the rights outside the guarded folders (-1: none) and what it was built
    // from; used when that still describes the disk.
    int outside_rules_fd = -1;
    sandbox::OutsideRules outside_rules;
    bool use_outside_rules = false;
    // The agents' own temporary folder, placed at /tmp; with the working folder the one place
    // where sockets and FIFOs may be made.
    TemporaryFolder temporary;
    // The program as named, kept where it is when it lies below /tmp.
    std::string program;
    // Folders mounted anew for this sandbox (its /proc, /dev, covers and runtime folders), and of
    // those the ones in which the program may make entries (its runtime folders).
    std::vector<std::string> new_folders;
    std::vector<std::string> writable_new_folders;
    // A folder of the hub's that /dev is made from (empty: a fresh tmpfs). The same folder for every
    // command, so that a ruleset made once can give the right to make entries in each command's own
    // /dev/shm, which is mounted afresh below it.
    std::string dev_folder;
};

// Makes every mount private, mounts a fresh /proc for the new PID namespace and applies the rules.
// Protected paths that do not exist are skipped: there is nothing on disk to cover. `out` comes in
// with the hub's ruleset, if any.
bool confine_mounts(const Profile& profile, Confinement& out, std::string& error);

// Drops every capability for good, sets no_new_privs, adds the Landlock scopes the kernel offers
// (and, where it has Landlock, the refusal to change entries in `no_create_folders` and to make
// sockets and FIFOs outside the working and the temporary folder), refuses Unix sockets that could
// reach beyond the sandbox (socket_filter.hpp) and re-enters the working folder. Runs in the
// program's process right before exec; closes the hub's ruleset and the temporary folder's
// descriptor.
bool lock_down(const Confinement& confinement, std::string& error);

// The parts of `lock_down`. `drop_privileges`: every capability for good. `restrict_domain`: the
// Landlock layers (needs no_new_privs). `enter_program`: the socket filter and the working folder.
bool drop_privileges(std::string& error);
bool restrict_domain(const Confinement& confinement, std::string& error);
bool enter_program(const std::string& working_folder, std::string& error);

} // namespace vindo::sandbox_launcher
