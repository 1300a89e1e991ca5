#pragma once
// Ordering positions of tasks (one list) and of the tabs of each task: a new or moved item goes
// halfway between its neighbours, and a list is renumbered only when a gap has run out.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser/records.hpp"

namespace vindo::browser {

constexpr double kEdgeMargin = 2048;
constexpr double kStep = 1024;
constexpr double kMinGap = 0.000001;

// The position for an item placed in the task list (`scope` none) or the tab list of one task,
// next to `anchor` (before it, or after it when `after`), or at the end without an anchor. Rows
// in `moved` are left out of the list; rows rewritten by a renumbering are added to `change`.
Result<double> place_between(DbConn& conn, const std::optional<std::string>& scope,
    const std::optional<std::string>& anchor, bool after, const std::set<std::string>& moved, BrowserChange& change);

// Lower and upper bound of insertion index k in a list of (id, position) pairs.
std::pair<double, double> position_bounds(std::size_t k, const std::vector<std::pair<std::string, double>>& list);

// Spreads a moved subtree (all already at `p` in `task`) evenly below the next tab.
Result<void> spread_subtree(DbConn& conn, const std::string& task, double p, const std::vector<std::string>& subtree);

Result<std::optional<double>> next_tab_position(DbConn& conn, const std::string& task, double p);
Result<double> last_task_position(DbConn& conn);

} // namespace vindo::browser
