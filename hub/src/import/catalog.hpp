#pragma once
// The companion application's data folder (the import root) and its chat list. The chat list
// is never opened in place: each reading copies it into a staging folder of its own under the
// hub's home and reads the copy, so the live application is never blocked or written to.
//
// Everything here blocks on files and SQLite; callers run it off the asynchronous runtime.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/outside_db.hpp"
#include "process/child_env.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::import {

// One "chat" record of the companion's chat list.
struct CompanionSession {
    std::string id;
    std::string workspace_id; // "scratch" has no project folder
    std::string title;
    std::string profile_id; // the companion connection the chat used
    std::optional<std::string> path; // the journal's path as the companion recorded it
    std::optional<std::string> model;
    std::optional<std::string> thinking_level;
    std::optional<std::string> parent_session_id; // set for a side chat
    std::optional<std::string> budget_owner_session_id; // set for a sub-agent
    std::optional<std::string> subagent_task_name;
    std::optional<std::int64_t> context_window;
    std::optional<std::int64_t> max_output_tokens;
    std::optional<std::int64_t> sidebar_order; // microseconds since 1970
    std::optional<std::int64_t> last_activity_at; // microseconds since 1970
    std::optional<std::int64_t> subagent_number; // > 0
    std::optional<double> cost_limit; // dollars, finite and not negative
    bool read_only = false;
    bool pinned = false;
    bool archived = false;
    bool utility = false; // a background or connection-test session: never offered for import
};

struct CompanionCatalog {
    std::string root;
    std::vector<CompanionSession> sessions; // pinned first, then by activity, newest first
    std::map<std::string, std::string> drafts; // draft text by the draft record's id
    std::uint64_t unreadable = 0; // chat records skipped as unusable
};

// The longest chat record value that is read.
inline constexpr std::size_t kMaxChatRecordBytes = 524288;

// What one reading of the chat list may cost: far more than any real companion needs, so only
// a hostile or broken chat list ever reaches a bound.
struct CatalogLimits {
    CancelFlag cancel; // may be empty; set, it ends the reading with ("cancelled", ...)
    std::chrono::milliseconds time = std::chrono::seconds(60); // the copy and the queries
    std::uint64_t records = 1000000; // rows of the three queries together
};

// The import root named by the request's "root", else by VINDO_HUB_IMPORT_ROOT of the child
// environment, else the companion's folder under that environment's HOME; canonical.
Result<std::string> resolve_import_root(const Hub& hub, const json& request);
Result<std::string> resolve_import_root(const ChildEnvironment& child_env, const json& request);

// Stages, reads and removes a private copy of the chat list; staging folders older than an hour
// that earlier readings left behind are removed first.
Result<CompanionCatalog> load_companion_catalog(
    const std::string& home, const std::string& root, const CatalogLimits& limits = {});
// Copies the chat list into `staging` (until the copy is stable, at most five times) and reads it.
Result<CompanionCatalog> read_companion_chats(
    const std::string& root, const std::string& staging, const CatalogLimits& limits = {});

std::optional<CompanionSession> parse_companion_session(std::string_view value);

// The path with every link, "." and ".." resolved by the system, or nothing.
std::optional<std::string> canonical_path(const std::string& path);

// "/root" is "main", "/root/x" is "x", anything else is returned unchanged.
std::string agent_name_from_path(std::string_view path);

} // namespace vindo::import
