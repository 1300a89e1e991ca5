#pragma once
// The sandbox profile as the launcher understands it: the hub writes a small s-expression text
// ("(version 1)", "(allow default)", deny rules for protected subpaths, for the folders above
// them and for single files that must stay as they are, and allow-read rules for folders handed back
// read-only). Parsing is strict: a rule form
// the launcher does not know is an error, so an unfamiliar profile is refused rather than run
// with part of it ignored.

#include <string>
#include <string_view>
#include <vector>

namespace vindo::sandbox_launcher {

enum class RuleKind {
    // Nothing below the path may be read, written or linked.
    DenyAll,
    // Nothing below the path may be written (reads stay allowed).
    DenyWrite,
    // The path itself may be neither created, removed nor renamed.
    Immovable,
    // Reading below the path is allowed again, overriding an earlier DenyAll.
    AllowRead,
    // The path (a file that programs outside the sandbox trust, such as a shell's start-up file) may
    // be neither written, created, removed nor replaced, whether it exists yet or not.
    Unwritable,
};

struct Rule {
    RuleKind kind;
    std::string path;
};

struct Profile {
    std::vector<Rule> rules; // in profile order; later rules win where they overlap
};

// Parses the text; on failure returns false and puts a one-line reason into `error`.
bool parse_profile(std::string_view text, Profile& out, std::string& error);

} // namespace vindo::sandbox_launcher
