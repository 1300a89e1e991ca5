#pragma once
// Browser tasks, their tabs and favicons: the records as stored and as the interface sees them,
// identifiers, and the readers that check every request field of the browser operations.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
class DbConn;
class Statement;
}

namespace vindo::browser {

struct TaskChat {
    std::string chat_id;
    std::string status; // the chat's stored status
    std::string title;
    std::string engine;
    bool unread = false;
};

struct BrowserTask {
    std::string id;
    std::string title;
    std::string status;
    std::optional<std::int64_t> due_at;
    std::string notes;
    std::optional<std::string> chat_id;
    double position = 0;
    bool archived = false;
    std::optional<std::string> selected_tab;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<TaskChat> chat;
};

struct BrowserTab {
    std::string id;
    std::string task_id;
    std::optional<std::string> parent_id;
    double position = 0;
    std::string url;
    std::string title;
    std::optional<std::string> favicon;
    bool parked = true;
    std::optional<std::int64_t> opened_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

struct BrowserFavicon {
    std::string key; // lowercase hex SHA-256 of the decoded PNG
    std::string data; // the data URL as received
    std::int64_t created_at = 0;
};

// What one browser operation changed; renumberings and selection repairs add to it too.
struct BrowserChange {
    std::vector<std::string> removed_task_ids;
    std::vector<std::string> removed_tab_ids;
    std::set<std::string> changed_tasks;
    std::set<std::string> changed_tabs;
};

// Every task read starts with this text; add " WHERE t.id=?1" or the archived filter.
extern const char* const kTaskQuery;
// Every tab read starts with this text.
extern const char* const kTabQuery;

// The last millisecond of the year 9999.
constexpr std::int64_t kMaxDueAt = 253402300799999;

// A random version-4 UUID in lowercase text form.
std::string new_uuid();
// 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits (either case) elsewhere.
bool is_uuid(std::string_view text);

BrowserTask browser_task_from_row(const Statement& row);
BrowserTab browser_tab_from_row(const Statement& row);
json browser_task_json(const BrowserTask& task);
json browser_tab_json(const BrowserTab& tab);
// The tab JSON straight from a row of kTabQuery.
json browser_tab_row_json(const Statement& row);

// ("not_found", "Not found") when there is no such row.
Result<BrowserTask> read_browser_task(DbConn& conn, const std::string& id);
Result<BrowserTab> read_browser_tab(DbConn& conn, const std::string& id);

// Field readers; every failure is ("invalid", <message>).
Result<std::string> read_uuid_field(const json& obj, std::string_view name);
Result<std::optional<std::string>> read_optional_uuid_field(const json& obj, std::string_view name);
Result<std::string> read_text_field(const json& obj, std::string_view name, std::size_t max_bytes, bool allow_blank);
// The same rule on a value that is known to be present.
Result<std::string> check_text_value(const json& value, std::string_view name, std::size_t max_bytes, bool allow_blank);
Result<bool> read_bool_field(const json& obj, std::string_view name);
Result<std::optional<std::int64_t>> read_due_at(const json& obj);
Result<std::optional<std::int64_t>> read_opened_at(const json& obj);
Result<std::string> read_task_status(const json& obj);
// The tab URL rule on the key "url"; the text is kept exactly as received.
Result<std::string> read_tab_url(const json& obj);
// The request's "fields" object, whose keys must all be in `allowed`.
Result<json> read_fields(const json& request, const std::vector<std::string_view>& allowed);

} // namespace vindo::browser
