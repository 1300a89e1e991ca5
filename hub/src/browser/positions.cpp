/*
 * Works out the positions that order tasks and tabs. place_between first tries place_quickly,
 * which needs only the anchor and its neighbour; if the gap is too small, or rows are being moved,
 * it loads the whole list and renumbers it where needed. The position is returned, not stored, so
 * the caller has to write it to the row. Task and tab lists share this code through two sets of
 * SQL with the same parameters.
 */
#include "browser/positions.hpp"

#include <cmath>

#include "store/db.hpp"

namespace vindo::browser {

namespace {

// One set of statements per kind of list. ?1 is the scope and ?2 the anchor id or a position,
// except in `write`, where ?1 is the new position and ?2 the row id.
struct ListSql {
    const char* anchor;
    const char* below;
    const char* above;
    const char* last;
    const char* all;
    const char* write;
};

// Tasks have no scope, so ?1 is bound empty and the test on it holds for every row; it keeps the
// parameters the same as for tabs.
constexpr ListSql kTaskSql {
    "SELECT position FROM browser_tasks WHERE ?1 IS NULL AND id=?2",
    "SELECT MAX(position) FROM browser_tasks WHERE ?1 IS NULL AND position<?2",
    "SELECT MIN(position) FROM browser_tasks WHERE ?1 IS NULL AND position>?2",
    "SELECT MAX(position) FROM browser_tasks WHERE ?1 IS NULL",
    "SELECT id,position FROM browser_tasks WHERE ?1 IS NULL ORDER BY position,id",
    "UPDATE browser_tasks SET position=?1 WHERE id=?2",
};

constexpr ListSql kTabSql {
    "SELECT position FROM browser_tabs WHERE task_id=?1 AND id=?2",
    "SELECT MAX(position) FROM browser_tabs WHERE task_id=?1 AND position<?2",
    "SELECT MIN(position) FROM browser_tabs WHERE task_id=?1 AND position>?2",
    "SELECT MAX(position) FROM browser_tabs WHERE task_id=?1",
    "SELECT id,position FROM browser_tabs WHERE task_id=?1 ORDER BY position,id",
    "UPDATE browser_tabs SET position=?1 WHERE id=?2",
};

ApiError anchor_missing()
{
    return ApiError { "invalid", "Ordering anchor is not in the destination" };
}

// One nullable REAL from a single-value query; none for no row or NULL.
Result<std::optional<double>> single_real(Statement& stmt)
{
    // MIN and MAX over no rows still return one row, holding NULL, so both cases are tested.
    TRY_ASSIGN(bool row, stmt.step());
    if (!row || stmt.is_null(0))
        return std::optional<double>();
    return std::optional<double>(stmt.real(0));
}

bool usable(double lower, double upper)
{
    return std::isfinite(lower) && std::isfinite(upper) && upper - lower >= kMinGap;
}

// The fast path: one or two single-value reads, no list. None when the gap is too small.
Result<std::optional<double>> place_quickly(DbConn& conn, const ListSql& sql, const std::optional<std::string>& scope,
    const std::optional<std::string>& anchor, bool after)
{
    double lower = 0;
    double upper = 0;
    if (anchor) {
        TRY_ASSIGN(auto at, conn.cached(sql.anchor));
        at.bind(1, scope).bind(2, *anchor);
        TRY_ASSIGN(bool found, at.step());
        if (!found)
            return fail(anchor_missing());
        double a = at.real(0);
        // Only the neighbour on the wanted side is read. After an anchor at 1024 with the next row
        // at 2048 the result is 1536; before a first row at 1024 the lower bound is -1024 and the
        // result 0, so positions may reach zero and below.
        TRY_ASSIGN(auto near, conn.cached(after ? sql.above : sql.below));
        near.bind(1, scope).bind(2, a);
        TRY_ASSIGN(auto neighbour, single_real(near));
        if (after) {
            lower = a;
            upper = neighbour ? *neighbour : a + kEdgeMargin;
        } else {
            lower = neighbour ? *neighbour : a - kEdgeMargin;
            upper = a;
        }
    } else {
        TRY_ASSIGN(auto last, conn.cached(sql.last));
        last.bind(1, scope);
        TRY_ASSIGN(auto max, single_real(last));
        lower = max ? *max : 0;
        upper = lower + kEdgeMargin;
    }
    if (!usable(lower, upper))
        return std::optional<double>();
    return std::optional<double>(lower + (upper - lower) * 0.5);
}

} // namespace

// k runs from 0 to the list size; a larger k would read past the end. For positions 1024 and 2048,
// k=0 gives -1024 and 1024, k=1 gives 1024 and 2048, k=2 gives 2048 and 4096.
std::pair<double, double> position_bounds(std::size_t k, const std::vector<std::pair<std::string, double>>& list)
{
    const std::size_t n = list.size();
    double lower = k > 0 ? list[k - 1].second : (n > 0 ? list.front().second - kEdgeMargin : 0);
    double upper = k < n ? list[k].second : (n > 0 ? list.back().second + kEdgeMargin : kEdgeMargin);
    return { lower, upper };
}

Result<double> place_between(DbConn& conn, const std::optional<std::string>& scope,
    const std::optional<std::string>& anchor, bool after, const std::set<std::string>& moved, BrowserChange& change)
{
    const ListSql& sql = scope ? kTabSql : kTaskSql;
    // The quick queries would count moved rows as neighbours, so they serve only when nothing is
    // being moved.
    if (moved.empty()) {
        TRY_ASSIGN(auto quick, place_quickly(conn, sql, scope, anchor, after));
        if (quick)
            return *quick;
    }

    std::vector<std::pair<std::string, double>> list;
    {
        TRY_ASSIGN(auto all, conn.cached(sql.all));
        all.bind(1, scope);
        for (;;) {
            TRY_ASSIGN(bool row, all.step());
            if (!row)
                break;
            auto id = all.text(0);
            if (!moved.contains(id))
                list.emplace_back(std::move(id), all.real(1));
        }
    }
    std::size_t k = list.size();
    if (anchor) {
        std::size_t i = 0;
        while (i < list.size() && list[i].first != *anchor)
            ++i;
        if (i == list.size())
            return fail(anchor_missing());
        k = after ? i + 1 : i;
    }
    auto [lower, upper] = position_bounds(k, list);
    if (!usable(lower, upper)) {
        // Renumbers in the present order, so k stays right. With three rows and k=1 the new bounds
        // are 1024 and 2048, and the item goes to 1536. Moved rows keep their old positions until
        // the caller rewrites them.
        for (std::size_t i = 0; i < list.size(); ++i) {
            TRY_ASSIGN(auto write, conn.cached(sql.write));
            list[i].second = kStep * static_cast<double>(i + 1);
            write.bind(1, list[i].second).bind(2, list[i].first);
            TRY(write.run());
            (scope ? change.changed_tabs : change.changed_tasks).insert(list[i].first);
        }
        std::tie(lower, upper) = position_bounds(k, list);
    }
    return lower + (upper - lower) * 0.5;
}

Result<std::optional<double>> next_tab_position(DbConn& conn, const std::string& task, double p)
{
    TRY_ASSIGN(auto stmt, conn.cached("SELECT MIN(position) FROM browser_tabs WHERE task_id=?1 AND position>?2"));
    stmt.bind(1, task).bind(2, p);
    return single_real(stmt);
}

Result<double> last_task_position(DbConn& conn)
{
    TRY_ASSIGN(auto stmt, conn.cached("SELECT COALESCE(MAX(position),0) FROM browser_tasks"));
    TRY(stmt.step_row());
    return stmt.real(0);
}

// The first tab keeps `p`, and dividing by the size plus one keeps the last below the next row:
// three tabs at 1024 with the next at 2048 get a step of 256 and land on 1024, 1280 and 1536. The
// strict > in next_tab_position passes over the subtree's own rows at `p`. The rewritten tabs are
// not recorded as changed here.
Result<void> spread_subtree(DbConn& conn, const std::string& task, double p, const std::vector<std::string>& subtree)
{
    TRY_ASSIGN(auto next, next_tab_position(conn, task, p));
    double upper = next ? *next : p + kStep;
    double step = (upper - p) / static_cast<double>(subtree.size() + 1);
    for (std::size_t i = 0; i < subtree.size(); ++i) {
        TRY_ASSIGN(auto write, conn.cached("UPDATE browser_tabs SET position=?1 WHERE id=?2"));
        write.bind(1, p + step * static_cast<double>(i)).bind(2, subtree[i]);
        TRY(write.run());
    }
    return {};
}

} // namespace vindo::browser
