#pragma once
// The entry of vindo-hub: command line, home folder and instance lock, start-up, the wait
// for commands and signals, and the orderly shutdown.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace vindo {

struct ServiceOptions {
    std::string home;
    std::uint16_t port = 47100;
    std::string web;
    bool detached = false;
    std::vector<std::string> protect;
    // Only a folder the owner named is refused for lying in the home: the default, "web" in the
    // folder the hub was started from, is the hub's own choice and may be below a home it runs in.
    bool web_given = false;
};

inline constexpr const char* kHelpText
    = "usage: vindo-hub [--home DIR] [--port N] [--web DIR] [--detached] [--protect PATH]\u2026";

// Ends parsing: the help text or an error, written to standard error with exit status 2.
struct ParseStop {
    std::string text;
};

// Environment and executable location that decide the defaults; taken as parameters so tests
// can pin them.
struct ServiceDefaults {
    std::optional<std::string> vindo_hub_home;
    std::optional<std::string> home;
    std::optional<std::string> executable; // path of the running executable when known
};
ServiceDefaults defaults_from_process();
ServiceOptions default_options(const ServiceDefaults& env);

// Parses the arguments after the program name (and after subcommand dispatch).
std::variant<ServiceOptions, ParseStop> parse_service_args(
    const std::vector<std::string>& args, ServiceOptions defaults);
std::optional<std::uint16_t> parse_port(const std::string& text);

// The message that refuses a web folder that is the home or lies inside it (where the vault and the
// database would be among its files), or nothing. Compared by real location and, up the web
// folder's parents, by device and inode, so another name for the home does not get around it.
std::optional<std::string> web_folder_refusal(const ServiceOptions& options);

// Creates the home folder and takes service.lock; on failure the message of the
// already-running status line. The returned descriptor stays open for the life of the process.
Result<int> take_instance_lock(const std::string& home);

// Runs the whole process: subcommands or the service. Returns the exit status.
int program_entry(int argc, char** argv);

} // namespace vindo
