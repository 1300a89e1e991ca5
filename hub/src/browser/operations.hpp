#pragma once
// The nine browser writes. Each runs on the writer connection inside a transaction that the
// caller opens and commits; it neither commits nor publishes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/records.hpp"

namespace vindo::browser {

// (item, change result): the task or tab that the operation created or changed (null for the
// removals) and {"tasks","tabs","removedTaskIds","removedTabIds"}.
Result<std::pair<json, json>> apply_browser_op(DbConn& conn, const std::string& op, const json& request);

// The change result; every changed row is read back, and a missing one fails the operation.
Result<json> browser_change_json(const BrowserChange& change, DbConn& conn);

Result<bool> browser_task_exists(DbConn& conn, const std::string& id);
Result<bool> browser_tab_exists(DbConn& conn, const std::string& id);
// ("not_found", "Not found") when there is no such connection.
Result<void> connection_exists(DbConn& conn, const std::string& id);
Result<std::optional<std::string>> read_setting_text(DbConn& conn, const std::string& key);
// Milliseconds since 1970 of a date text as SQLite reads it, none when it cannot.
Result<std::optional<std::int64_t>> date_text_to_ms(DbConn& conn, const std::string& text);
Result<std::vector<std::string>> tab_id_rows(DbConn& conn, const std::string& task);

// The tab operations; `now` is read once by apply_browser_op.
Result<json> tab_add(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change);
Result<json> tab_update(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change);
Result<json> tab_remove(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change);
Result<json> tab_move(DbConn& conn, const json& request, std::int64_t now, BrowserChange& change);

} // namespace vindo::browser
