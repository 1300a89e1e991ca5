/*
 * Writes a tab snapshot into browser_tasks and browser_tabs. The document is flattened first, then
 * the writer is leased and one pass over the records runs inside a transaction. Maps filled from
 * the tables are kept up to date with the inserts, so a record can match older rows and rows from
 * the same snapshot. Records that are written or matched leave an Outcome that children look up by
 * index, so parents must come first. An unusable URL skips its record, while a bad title, status
 * or due date fails the import.
 */
#include "browser/import.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "browser/operations.hpp"
#include "browser/positions.hpp"
#include "store/db.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::browser {

namespace {

constexpr std::int64_t kYear10000 = 253402300800000;

// A text key of an entry under the title rule (at most 2048 bytes, no NUL); missing gives "".
Result<std::string> entry_text(const json& obj, std::string_view name)
{
    const json* value = find_field(obj, name);
    if (!value)
        return std::string();
    return check_text_value(*value, name, 2048, true);
}

// Maps "inProgress" to "doing" and "empty" to "". A missing or non-string status counts as none,
// but an unknown word is an error that fails the whole import.
Result<std::string> imported_status(const json* vindo)
{
    const json* value = vindo ? find_field(*vindo, "status") : nullptr;
    if (!value || !value->is_string())
        return std::string();
    const auto& s = value->get_ref<const std::string&>();
    if (s.empty() || s == "empty")
        return std::string();
    if (s == "todo" || s == "done")
        return s;
    if (s == "doing" || s == "inProgress")
        return std::string("doing");
    return fail(invalid_error("Unknown imported status"));
}

Result<std::optional<std::int64_t>> imported_due(DbConn& conn, const json* vindo)
{
    const json* value = vindo ? find_field(*vindo, "dueAt") : nullptr;
    if (!value || value->is_null())
        return std::optional<std::int64_t>();
    std::optional<std::int64_t> ms;
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        if (text.size() <= 40) {
            TRY_ASSIGN(ms, date_text_to_ms(conn, text));
        }
    } else if (value->is_number_unsigned()) {
        // The unsigned case comes first because the JSON library also reports unsigned numbers as
        // integers. The range is tested before the cast, so a huge value cannot wrap; -1 takes the
        // next branch and fails the check below.
        auto v = value->get<std::uint64_t>();
        if (v < static_cast<std::uint64_t>(kYear10000))
            ms = static_cast<std::int64_t>(v);
    } else if (value->is_number_integer()) {
        ms = value->get<std::int64_t>();
    }
    if (!ms || *ms < 0 || *ms >= kYear10000)
        return fail(invalid_error("Invalid imported due date"));
    return ms;
}

struct Outcome {
    std::string task_id;
    std::string task_name;
    std::string tab_id;
};

// The newline separates id and URL; without it "ab" with "c" and "a" with "bc" would share a key.
std::string tab_key(const std::string& task, const std::string& url)
{
    std::string key = task;
    key += '\n';
    key += url;
    return key;
}

} // namespace

Result<json> write_tab_snapshot(const std::vector<SnapshotRecord>& records, DbConn& writer)
{
    TRY_ASSIGN(auto tx, Transaction::write(writer));
    DbConn& conn = writer;

    std::unordered_map<std::string, std::string> tasks_by_name; // first task of each title
    {
        // The order matters: emplace keeps the first entry, so of two tasks with the same title
        // the one higher in the list wins.
        TRY_ASSIGN(auto stmt, conn.prepare("SELECT id,title FROM browser_tasks ORDER BY position,id"));
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            auto id = stmt.text(0);
            auto title = stmt.text(1);
            tasks_by_name.emplace(std::move(title), std::move(id));
        }
    }
    std::unordered_map<std::string, std::string> known_tabs;
    {
        TRY_ASSIGN(auto stmt, conn.prepare("SELECT task_id,url,id FROM browser_tabs"));
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            known_tabs.emplace(tab_key(stmt.text(0), stmt.text(1)), stmt.text(2));
        }
    }
    std::unordered_map<std::string, double> last_tab;
    {
        // A task without tabs has no row here; its entry is made later with 0, which puts its
        // first tab at 1024.
        TRY_ASSIGN(auto stmt, conn.prepare("SELECT task_id,MAX(position) FROM browser_tabs GROUP BY task_id"));
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            last_tab[stmt.text(0)] = stmt.real(1);
        }
    }
    TRY_ASSIGN(double last_task, last_task_position(conn));
    const std::int64_t now = now_ms();

    std::int64_t tasks_created = 0;
    std::int64_t tabs_created = 0;
    std::int64_t matched = 0;
    std::int64_t skipped = 0;
    // Sized up front and never resized, so the `parent` pointers into it stay valid. A skipped
    // record leaves its slot empty.
    std::vector<std::optional<Outcome>> outcomes(records.size());
    std::unordered_set<std::string> selected; // tasks known to have a selected tab by now

    for (std::size_t i = 0; i < records.size(); ++i) {
        const SnapshotRecord& record = records[i];
        const json& entry = *record.entry;
        const json* vindo = find_field(entry, "vindo");
        if (vindo && !vindo->is_object())
            vindo = nullptr;

        TRY_ASSIGN(auto title, entry_text(entry, "title"));
        std::string prefix;
        if (vindo) {
            TRY_ASSIGN(auto raw_prefix, entry_text(*vindo, "prefix"));
            prefix = std::string(trim_unicode_space(raw_prefix));
        }
        // A skipped parent counts as none, so its child is named and placed like a top-level
        // entry.
        const Outcome* parent = record.parent && outcomes[*record.parent] ? &*outcomes[*record.parent] : nullptr;
        std::string name;
        // The task is chosen by name: own prefix, then the parent's task, then the entry's own
        // title, then "Inbox".
        if (!prefix.empty()) {
            name = prefix;
        } else if (parent) {
            name = parent->task_name;
        } else {
            name = std::string(trim_unicode_space(title));
            if (name.empty())
                name = "Inbox";
        }
        TRY_ASSIGN(auto status, imported_status(vindo));
        TRY_ASSIGN(auto due_at, imported_due(conn, vindo));

        // A non-empty pinned URL wins over `url`. There is no second try: if the pinned URL is
        // refused, the record is skipped even when `url` would pass.
        json url_holder = json::object();
        if (const json* pinned = find_field(entry, "pinnedUrl");
            pinned && pinned->is_string() && !pinned->get_ref<const std::string&>().empty())
            url_holder["url"] = *pinned;
        else if (const json* url = find_field(entry, "url"))
            url_holder["url"] = *url;
        // Not wrapped in TRY, because a bad URL costs only this record. It is read before the task
        // lookup, so a skipped record creates no task.
        auto url = read_tab_url(url_holder);
        if (!url) {
            ++skipped;
            continue;
        }

        // An existing task is used as it stands; the status, due date and archived flag of the
        // record count only when the task is created here.
        auto found = tasks_by_name.find(name);
        if (found == tasks_by_name.end()) {
            std::string id = new_uuid();
            last_task += kStep;
            TRY_ASSIGN(auto insert,
                conn.cached("INSERT INTO browser_tasks(id,title,status,due_at,position,archived,created_at,updated_at) "
                            "VALUES (?1,?2,?3,?4,?5,?6,?7,?7)"));
            insert.bind(1, id)
                .bind(2, name)
                .bind(3, status)
                .bind(4, due_at)
                .bind(5, last_task)
                .bind(6, record.archived)
                .bind(7, now);
            TRY(insert.run());
            found = tasks_by_name.emplace(name, id).first;
            ++tasks_created;
        }
        const std::string task_id = found->second;

        std::string key = tab_key(task_id, *url);
        auto known = known_tabs.find(key);
        std::string tab_id;
        // A known tab is left unchanged, yet its id still goes into the outcome so that new
        // children can hang below it.
        if (known != known_tabs.end()) {
            tab_id = known->second;
            ++matched;
        } else {
            tab_id = new_uuid();
            double& last = last_tab[task_id];
            last += kStep;
            std::optional<std::string> parent_tab;
            // A child whose prefix sends it to another task starts there without a parent.
            if (parent && parent->task_id == task_id)
                parent_tab = parent->tab_id;
            {
                TRY_ASSIGN(auto insert,
                    conn.cached("INSERT INTO browser_tabs(id,task_id,parent_id,position,url,title,created_at,"
                                "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?7)"));
                insert.bind(1, tab_id)
                    .bind(2, task_id)
                    .bind(3, parent_tab)
                    .bind(4, last)
                    .bind(5, *url)
                    .bind(6, title)
                    .bind(7, now);
                TRY(insert.run());
            }
            // Once a task has a selected tab the statement changes nothing, so it runs once per task.
            if (selected.insert(task_id).second) {
                // COALESCE keeps a selection the task already had, so the import picks a tab only
                // for tasks without one.
                TRY_ASSIGN(auto select,
                    conn.cached("UPDATE browser_tasks SET selected_tab=COALESCE(selected_tab,?1) WHERE id=?2"));
                select.bind(1, tab_id).bind(2, task_id);
                TRY(select.run());
            }
            known_tabs.emplace(std::move(key), tab_id);
            ++tabs_created;
        }
        outcomes[i] = Outcome { task_id, name, tab_id };
    }

    json result = json::object();
    result["tasksCreated"] = tasks_created;
    result["tabsCreated"] = tabs_created;
    result["matchedTabs"] = matched;
    result["skippedTabs"] = skipped;
    TRY(tx.commit());
    return result;
}

Result<json> import_tab_snapshot(Db& db, const json& snapshot)
{
    // Records point into `snapshot`, so the document must outlive the write. A malformed document
    // fails here, before the writer is taken.
    TRY_ASSIGN(auto records, flatten_tab_snapshot(snapshot));
    auto lease = lease_writer(db);
    if (!lease)
        return fail(std::move(lease).error());
    return write_tab_snapshot(records, lease->conn());
}

} // namespace vindo::browser
