#pragma once
// The child side of the `work-tool` helper: one request on standard input, one Outcome on
// standard output. Everything here runs inside the sandboxed child process, never in the hub.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tools.hpp"
#include "util/error.hpp"
#include "util/file_keys.hpp"
#include "util/json_fwd.hpp"

namespace vindo::engine {

// What the child needs from other subsystems. `compose_instructions` answers the "instructions"
// query (project folder, home, extra text, read files, where to key the paths read); without it
// the query replies with an error.
struct WorkToolServices {
    std::string (*compose_instructions)(const std::optional<std::string>& project,
        const std::optional<std::string>& home, const std::string& extra, bool read_files, std::vector<FileKey>* seen)
        = nullptr;
};

// The body of the `work-tool` subcommand. Success: the reply was written (exit 0). An error: the
// request could not be taken or the reply not written; the caller writes the message and a line
// feed to standard error and exits with status 2.
Result<void> run_work_tool(const WorkToolServices& services = {});

// One request already read and parsed; the Outcome to reply, or the error that ends the child.
Result<Outcome> handle_work_tool_request(const json& request, const WorkToolServices& services);

// The file tools, as the child runs them (arguments already checked).
Result<Outcome> read_tool(const Workspace& ws, const json& args);
Result<Outcome> ls_tool(const Workspace& ws, const json& args);
Result<Outcome> find_tool(const Workspace& ws, const json& args);
Result<Outcome> write_tool(const Workspace& ws, const json& args);
Result<Outcome> edit_tool(const Workspace& ws, const json& args);

// Glob matching for find: "*", "?", "[set]" within one path part, "**" across parts. Runs in
// time proportional to pattern times path length.
bool glob_matches(std::string_view pattern, std::string_view path);
bool glob_match_segment(std::string_view pattern, std::string_view name);
bool glob_match_from(
    const std::vector<std::string_view>& pattern_parts, const std::vector<std::string_view>& path_parts);

struct FindWalk {
    std::vector<std::string> paths;
    bool stopped_early = false;
};
FindWalk find_walk_task(const std::string& base, const std::string& pattern, std::size_t limit);

// The helper queries.
Outcome hash_query(const json& args);
Result<Outcome> file_text_query(const json& args);
Outcome evidence_query(const Workspace& ws, const json& args);
// The paths a plain reading command (cat, head, tail, sed) reads, as written in it, that the
// evidence query hashes; none for any other command.
std::vector<std::string> evidence_candidates(const std::string& command);
// {"path", "hash"} for a regular file of at most 16 MiB, else null.
json file_evidence(const std::string& path);
// Reads a file a tool was asked about: opened without blocking on special files, only a regular
// file, at most `limit` bytes (more gives "file is larger than <limit> bytes").
Result<std::string> read_tool_file(const std::string& path, std::size_t limit);

} // namespace vindo::engine
