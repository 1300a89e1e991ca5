// The sessions table of hub.db behind the sign-in's five statements.

#include "server/sessions.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"

namespace vindo::server {

// Each function holds its own share of the database, which therefore lives as long as the rows do.
// Failures shrink to false or nothing, except in delete_all, which passes its error on.
SessionRows db_session_rows(std::shared_ptr<Db> db)
{
    SessionRows rows;
    rows.insert = [db](const std::string& key, std::int64_t now) {
        // Someone waits on the page: the start-up indexing makes way.
        UrgentWrite urgent(*db);
        auto done = with_writer(*db, [&](DbConn& conn) -> Result<void> {
            TRY_ASSIGN(auto stmt, conn.cached("INSERT INTO sessions(token, created_at, seen_at) VALUES (?1, ?2, ?2)"));
            // The one bound time fills both created_at and seen_at, so a new session counts as
            // seen from the start.
            stmt.bind(1, key).bind(2, now);
            return stmt.run();
        });
        return done.has_value();
    };
    rows.select_seen_at = [db](const std::string& key, std::int64_t cutoff) -> std::optional<std::int64_t> {
        auto seen = with_reader(*db, [&](DbConn& conn) -> Result<std::int64_t> {
            TRY_ASSIGN(auto stmt, conn.cached("SELECT seen_at FROM sessions WHERE token=?1 AND seen_at>=?2"));
            stmt.bind(1, key).bind(2, cutoff);
            TRY(stmt.step_row());
            return stmt.int64(0);
        });
        // A missing row and a failed read look the same here, and check_session refuses the token
        // for either.
        if (!seen)
            return std::nullopt;
        return *seen;
    };
    rows.select_live = [db](std::int64_t cutoff) -> std::optional<std::unordered_map<std::string, std::int64_t>> {
        auto live = with_reader(*db, [&](DbConn& conn) -> Result<std::unordered_map<std::string, std::int64_t>> {
            TRY_ASSIGN(auto stmt, conn.cached("SELECT token, seen_at FROM sessions WHERE seen_at>=?1"));
            stmt.bind(1, cutoff);
            std::unordered_map<std::string, std::int64_t> out;
            while (true) {
                // A failed step leaves the lambda and drops the partial map. That matters because
                // check_session does not read the table once it has this map: a live session
                // absent from it would be refused.
                TRY_ASSIGN(bool row, stmt.step());
                if (!row)
                    break;
                out[stmt.text(0)] = stmt.int64(1);
            }
            return out;
        });
        if (!live)
            return std::nullopt;
        return std::move(*live);
    };
    // check_session calls this while holding cache_mutex, so waiting here would stall the checks
    // of other connections.
    rows.touch = [db](const std::string& key, std::int64_t now) {
        auto done = try_with_writer(*db, [&](DbConn& conn) -> Result<void> {
            TRY_ASSIGN(auto stmt, conn.cached("UPDATE sessions SET seen_at=?2 WHERE token=?1"));
            stmt.bind(1, key).bind(2, now);
            return stmt.run();
        });
        return done.has_value();
    };
    rows.purge = [db](std::int64_t cutoff) {
        auto ignored = with_writer(*db, [&](DbConn& conn) -> Result<void> {
            // Strictly older, where the selects use >=: a row seen exactly at the cutoff is kept
            // and still counts as live.
            TRY_ASSIGN(auto stmt, conn.cached("DELETE FROM sessions WHERE seen_at < ?1"));
            stmt.bind(1, cutoff);
            return stmt.run();
        });
        (void)ignored;
    };
    // sign_out_everywhere calls this under rows_mutex, so an insert already under way finishes
    // first and its row is deleted too.
    rows.delete_all = [db]() -> Result<void> {
        return with_writer(*db, [&](DbConn& conn) -> Result<void> {
            TRY_ASSIGN(auto stmt, conn.cached("DELETE FROM sessions"));
            return stmt.run();
        });
    };
    return rows;
}

std::shared_ptr<ServerState> build_server_state(std::shared_ptr<Hub> hub, std::string web, std::uint16_t port)
{
    // Made in its own statement because the order in which arguments are evaluated is unspecified,
    // and `hub` could be moved from before `hub->db` is read. The hub must not be null here.
    auto rows = db_session_rows(hub->db);
    return build_server_state_with(std::move(hub), std::move(web), port, std::move(rows), system_session_clock());
}

} // namespace vindo::server
