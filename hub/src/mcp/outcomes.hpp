#pragma once
// The ledger of MCP invocations whose effects may be outside the hub: every invocation is stored
// as running while it is in progress, and a workspace whose call ended with an unknown outcome
// keeps one marker that blocks its further invocations until the user acknowledges it. Kept in
// the settings row "mcp.outcomes", so calls an earlier run never saw finished are found again.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo {
struct Hub;
class DbConn;
}

namespace vindo::mcp {

struct McpManager;

inline constexpr const char* kOutcomesKey = "mcp.outcomes";
inline constexpr const char* kOrphanReason = "Vindo Hub stopped before the call's result was saved; it may have run.";

struct Marker {
    std::string workspace;
    std::string server;
    std::string tool;
    std::string chat_id;
    std::string call_id;
    std::int64_t at = 0;
    std::int64_t run = 0; // the start time of the hub process that began the call
    std::optional<std::string> reason;
};

struct Saved {
    std::map<std::string, Marker> calls; // by invocation key
    std::map<std::string, Marker> unknown; // by workspace
};

enum class Settlement { Completed, NotRun, Unknown };

// The ledger as this process last read or changed it. Only this process writes the ledger, so
// while it holds a value an invocation need not read the row again. Set inside each change's
// transaction, dropped when a change fails.
struct LedgerMirror {
    std::mutex m;
    std::optional<Saved> saved;
    // Moves with every change, so a read that raced one is not kept.
    std::uint64_t changes = 0;
};

// What the first phase of reconciliation found: markers to drop (their calls finished) and
// orphans (calls whose outcome nobody will learn), each as it was read.
struct Reconciliation {
    std::vector<Marker> drop;
    std::vector<Marker> orphans;
    bool empty() const { return drop.empty() && orphans.empty(); }
};

std::string invocation_key(const Marker& marker);
// The stored form: fields in their fixed order, "reason" only when present.
std::string marker_json(const Marker& marker);
std::string saved_json(const Saved& saved);
// Text that does not read as a ledger gives none; callers treat that as an empty ledger.
std::optional<Saved> parse_saved(std::string_view text);

Result<Saved> read_mcp_outcomes(Hub& hub);
// The ledger from the mirror, read from the database only when the mirror holds nothing.
Result<Saved> current_mcp_outcomes(Hub& hub);
Result<void> record_mcp_invocation(Hub& hub, const Marker& marker);
// The same change, which also applies what a reconciliation found (one commit for both).
Result<void> record_mcp_invocation(Hub& hub, const Marker& marker, const Reconciliation& found);
// `reason` is used by Settlement::Unknown only.
Result<void> settle_mcp_marker(Hub& hub, const Marker& marker, Settlement settlement, const std::string& reason = {});
// Settles the running markers that no invocation of this process is executing.
Result<void> reconcile_mcp_outcomes(Hub& hub, McpManager& manager);
// Its first phase alone: reads the tool rows of the markers no invocation of this process is
// executing, and changes nothing. Reads nothing when there is no such marker.
Result<Reconciliation> review_mcp_outcomes(Hub& hub, McpManager& manager);
// Its second phase: one ledger change, none when nothing was found. A marker changed or gone since
// the review is passed over.
Result<void> apply_reconciliation(Hub& hub, const Reconciliation& found);
Result<std::optional<std::string>> latest_tool_row_status(
    DbConn& conn, const std::string& chat_id, const std::string& call_id);
// True when the workspace had an unknown marker.
Result<bool> clear_unknown_outcome(Hub& hub, const std::string& workspace);

} // namespace vindo::mcp
