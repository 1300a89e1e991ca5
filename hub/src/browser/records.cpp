/*
 * Converts between rows, structs and JSON for tasks and tabs, and checks the fields of incoming
 * requests. The two query texts fix a column order that the row functions read by index;
 * read_browser_task and read_browser_tab add the WHERE for one id. The field readers return the
 * checked value or an error. They differ on a missing field: some fail, others give none, and
 * callers rely on that difference.
 */
#include "browser/records.hpp"

#include "util/fields.hpp"

#include <cmath>
#include <limits>

#include "browser/tab_url.hpp"
#include "store/db.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::browser {

// browser_task_from_row reads these columns by index, so a change here has to be matched there.
// Columns 11 to 14 come from the chat; the LEFT JOIN keeps tasks without one and leaves those
// columns NULL.
const char* const kTaskQuery
    = "SELECT t.id,t.title,t.status,t.due_at,t.notes,t.chat_id,t.position,t.archived,t.selected_tab,t.created_at,"
      "t.updated_at,c.status,c.last_seq>c.read_seq,c.title,c.engine FROM browser_tasks t LEFT JOIN chats c ON "
      "c.id=t.chat_id";

// The indexes are used in two places, browser_tab_from_row and browser_tab_row_json.
const char* const kTabQuery
    = "SELECT id,task_id,parent_id,position,url,title,favicon,parked,opened_at,created_at,updated_at FROM browser_tabs";

namespace {

// JSON has no form for infinity or NaN, so such a position becomes null.
json position_json(double position)
{
    return std::isfinite(position) ? json(position) : json(nullptr);
}

template <class T> json optional_json(const std::optional<T>& value)
{
    return value ? json(*value) : json(nullptr);
}

// A signed 64-bit JSON integer; fractions, texts and numbers beyond the range give none.
std::optional<std::int64_t> json_int64(const json& value)
{
    // Unsigned comes first because the JSON library counts unsigned numbers as integers too, and
    // reading 9223372036854775808 as signed would wrap. A number written as 1.0 is a float to the
    // library and gives none.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

} // namespace

// Sixteen random bytes, with the high half of byte 6 set to 4 and the top two bits of byte 8 set
// to binary 10, as a version 4 UUID requires: 0xFF becomes 0x4F and 0xBF there. The 32 hex digits
// are then split 8-4-4-4-12.
std::string new_uuid()
{
    Bytes b = random_bytes(16);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string hex = to_hex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
        + hex.substr(20);
}

// Tests the form alone: 32 hex digits of either case with hyphens at 8, 13, 18 and 23. Version and
// variant bits are not looked at.
bool is_uuid(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

BrowserTask browser_task_from_row(const Statement& row)
{
    BrowserTask task;
    task.id = row.text(0);
    task.title = row.text(1);
    task.status = row.text(2);
    task.due_at = row.opt_int64(3);
    task.notes = row.text(4);
    task.chat_id = row.opt_text(5);
    task.position = row.real(6);
    task.archived = row.int64(7) != 0;
    task.selected_tab = row.opt_text(8);
    task.created_at = row.int64(9);
    task.updated_at = row.int64(10);
    // A chat id without a matching chat row leaves column 11 NULL; the task then keeps chat_id but
    // has no `chat`.
    if (!row.is_null(5) && !row.is_null(11)) {
        task.chat = TaskChat { row.text(5), row.text(11), row.text(13), row.text(14), row.int64(12) != 0 };
    }
    return task;
}

BrowserTab browser_tab_from_row(const Statement& row)
{
    BrowserTab tab;
    tab.id = row.text(0);
    tab.task_id = row.text(1);
    tab.parent_id = row.opt_text(2);
    tab.position = row.real(3);
    tab.url = row.text(4);
    tab.title = row.text(5);
    tab.favicon = row.opt_text(6);
    tab.parked = row.int64(7) != 0;
    tab.opened_at = row.opt_int64(8);
    tab.created_at = row.int64(9);
    tab.updated_at = row.int64(10);
    return tab;
}

json browser_task_json(const BrowserTask& task)
{
    json chat = nullptr;
    if (task.chat) {
        chat = json { { "chatId", task.chat->chat_id }, { "status", task.chat->status },
            { "unread", task.chat->unread }, { "title", task.chat->title }, { "engine", task.chat->engine } };
    }
    return json { { "id", task.id }, { "title", task.title }, { "status", task.status },
        { "dueAt", optional_json(task.due_at) }, { "notes", task.notes }, { "chatId", optional_json(task.chat_id) },
        { "position", position_json(task.position) }, { "archived", task.archived },
        { "selectedTab", optional_json(task.selected_tab) }, { "createdAt", task.created_at },
        { "updatedAt", task.updated_at }, { "chat", std::move(chat) } };
}

json browser_tab_json(const BrowserTab& tab)
{
    return json { { "id", tab.id }, { "taskId", tab.task_id }, { "parentId", optional_json(tab.parent_id) },
        { "position", position_json(tab.position) }, { "url", tab.url }, { "title", tab.title },
        { "favicon", optional_json(tab.favicon) }, { "parked", tab.parked },
        { "openedAt", optional_json(tab.opened_at) }, { "createdAt", tab.created_at },
        { "updatedAt", tab.updated_at } };
}

// Builds the same object as browser_tab_json straight from a kTabQuery row, without a BrowserTab
// in between. A key added to one has to be added to the other, or the two forms differ.
json browser_tab_row_json(const Statement& row)
{
    json out = json::object();
    out["id"] = row.text(0);
    out["taskId"] = row.text(1);
    out["parentId"] = optional_json(row.opt_text(2));
    out["position"] = position_json(row.real(3));
    out["url"] = row.text(4);
    out["title"] = row.text(5);
    out["favicon"] = optional_json(row.opt_text(6));
    out["parked"] = row.int64(7) != 0;
    out["openedAt"] = optional_json(row.opt_int64(8));
    out["createdAt"] = row.int64(9);
    out["updatedAt"] = row.int64(10);
    return out;
}

// Fails when no row has this id, so callers also use it as an existence check.
Result<BrowserTask> read_browser_task(DbConn& conn, const std::string& id)
{
    TRY_ASSIGN(auto stmt, conn.cached(std::string(kTaskQuery) + " WHERE t.id=?1"));
    stmt.bind(1, id);
    TRY(stmt.step_row());
    return browser_task_from_row(stmt);
}

Result<BrowserTab> read_browser_tab(DbConn& conn, const std::string& id)
{
    TRY_ASSIGN(auto stmt, conn.cached(std::string(kTabQuery) + " WHERE id=?1"));
    stmt.bind(1, id);
    TRY(stmt.step_row());
    return browser_tab_from_row(stmt);
}

Result<std::string> read_uuid_field(const json& obj, std::string_view name)
{
    TRY_ASSIGN(std::string text, required_string_field(obj, name));
    if (!is_uuid(text))
        return fail(invalid_error("Expected a UUID"));
    return text;
}

// Missing and null both mean none, while a malformed value is an error. For an ordering anchor
// none means the end of the list, so a mistyped id must not be taken for it.
Result<std::optional<std::string>> read_optional_uuid_field(const json& obj, std::string_view name)
{
    const json* value = find_field(obj, name);
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return fail(invalid_error("Invalid " + std::string(name)));
    const auto& text = value->get_ref<const std::string&>();
    if (!is_uuid(text))
        return fail(invalid_error("Expected a UUID"));
    return std::optional<std::string>(text);
}

// The limit counts bytes, not characters, and a text of exactly `max_bytes` passes. The message
// names the maximum even when a NUL or a blank text is the cause.
Result<std::string> check_text_value(const json& value, std::string_view name, std::size_t max_bytes, bool allow_blank)
{
    if (!value.is_string())
        return fail(invalid_error("Invalid " + std::string(name)));
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > max_bytes || text.find('\0') != std::string::npos || (!allow_blank && is_blank(text)))
        return fail(
            invalid_error("Invalid " + std::string(name) + " (maximum " + std::to_string(max_bytes) + " bytes)"));
    return text;
}

// A missing field is an error even with `allow_blank`, so a caller with an optional field has to
// test for it first.
Result<std::string> read_text_field(const json& obj, std::string_view name, std::size_t max_bytes, bool allow_blank)
{
    const json* value = find_field(obj, name);
    if (!value)
        return fail(invalid_error("Invalid " + std::string(name)));
    return check_text_value(*value, name, max_bytes, allow_blank);
}

Result<bool> read_bool_field(const json& obj, std::string_view name)
{
    const json* value = find_field(obj, name);
    if (!value || !value->is_boolean())
        return fail(invalid_error("Invalid " + std::string(name)));
    return value->get<bool>();
}

// None for missing or null, which lets task_update clear the date with null. kMaxDueAt itself is
// still accepted.
Result<std::optional<std::int64_t>> read_due_at(const json& obj)
{
    const json* value = find_field(obj, "dueAt");
    if (!value || value->is_null())
        return std::optional<std::int64_t>();
    auto number = json_int64(*value);
    if (!number || *number < 0 || *number > kMaxDueAt)
        return fail(invalid_error("Invalid dueAt"));
    return std::optional<std::int64_t>(*number);
}

// Unlike dueAt, openedAt has to be present: only an explicit null gives none.
Result<std::optional<std::int64_t>> read_opened_at(const json& obj)
{
    const json* value = find_field(obj, "openedAt");
    if (value && value->is_null())
        return std::optional<std::int64_t>();
    auto number = value ? json_int64(*value) : std::nullopt;
    if (!number || *number < 0)
        return fail(invalid_error("Invalid openedAt"));
    return std::optional<std::int64_t>(*number);
}

// The empty text is a valid status. "inProgress" is not accepted here; imported_status maps it for
// snapshots.
Result<std::string> read_task_status(const json& obj)
{
    // Judged where it lies in the result: g++ 12 at -O2 takes a moved-out short text for unset.
    auto read = read_text_field(obj, "status", 16, true);
    if (!read)
        return tl::unexpected<ApiError>(std::move(read).error());
    const std::string& status = *read;
    if (status != "" && status != "todo" && status != "doing" && status != "done")
        return fail(invalid_error("Unknown task status"));
    return read;
}

// Returns the text as it was sent, without normalizing, so the import treats URLs that differ only
// in a trailing slash as different tabs.
Result<std::string> read_tab_url(const json& obj)
{
    TRY_ASSIGN(auto url, read_text_field(obj, "url", 65536, false));
    auto parts = parse_absolute_url(url);
    if (!parts)
        return fail(invalid_error("Invalid URL"));
    const auto& scheme = parts->scheme;
    // Of the vindo scheme only the path `terminal` without a host passes.
    bool terminal = scheme == "vindo" && !parts->has_host && parts->path == "terminal";
    if (!(scheme == "http" || scheme == "https" || scheme == "file" || scheme == "about" || terminal))
        return fail(invalid_error("Unsupported URL scheme"));
    if (has_control_character(url))
        return fail(invalid_error("Invalid URL"));
    return url;
}

// Each key has to be in `allowed`, so a misspelt name fails the request instead of being dropped
// in silence. Values are not checked here; the caller reads them from the returned copy.
Result<json> read_fields(const json& request, const std::vector<std::string_view>& allowed)
{
    const json* fields = find_field(request, "fields");
    if (!fields || !fields->is_object())
        return fail(invalid_error("Missing fields"));
    // Object keys iterate in sorted order, so the first unknown key reported is the first by sort.
    for (const auto& [key, value] : fields->items()) {
        bool known = false;
        for (auto name : allowed)
            known = known || key == name;
        if (!known)
            return fail(invalid_error("Unknown field " + key));
    }
    return *fields;
}

} // namespace vindo::browser
