/*
 * Stores project folders and key-value settings in the hub's database. A new folder is first
 * resolved to its canonical path, which is compared with the known projects before anything is
 * inserted, so the same folder reached by another route finds the existing entry. Settings are
 * written as JSON text and parsed again on reading. Reads borrow a reader connection, and changes
 * go through the writer.
 */
#include "store/projects.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "store/hub.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo {

namespace {

// Replaces bytes that are not valid UTF-8 with U+FFFD.
std::string utf8_or_replaced(const std::string& s)
{
    if (is_utf8(s))
        return s;
    try {
        // The JSON writer's replacement mode does exactly this; read its string back.
        return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
    } catch (const json::exception&) {
        return s;
    }
}

// Takes the columns by position, so each SELECT that feeds it must list id, name, path, created_at
// in this order.
Project project_from_sql(const Statement& s)
{
    return Project { s.text(0), s.text(1), s.text(2), s.int64(3) };
}

} // namespace

Result<Project> create_project(Hub& hub, const std::string& path, const std::optional<std::string>& name)
{
    // realpath writes up to PATH_MAX bytes into a buffer the caller supplies. It resolves symbolic
    // links and dot segments, and fails when the path doesn't exist.
    char resolved[PATH_MAX];
    // A NUL would cut the path short and name another folder.
    if (path.find('\0') != std::string::npos || !::realpath(path.c_str(), resolved))
        return fail("invalid", path + " does not exist");
    struct stat st { };
    if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("invalid", path + " is not a folder");
    // The stored paths have been through the same replacement, so the comparison below must use
    // this form and not the raw bytes.
    const std::string canonical = utf8_or_replaced(resolved);
    TRY_ASSIGN(std::vector<Project> all, list_projects(hub));
    for (auto& p : all) {
        if (p.path == canonical)
            return p;
    }
    // A name of nothing but spaces counts as no name. The folder's last part is used then:
    // "/srv/site" gives "site", while "/" has no last part and is shown as "/".
    std::string display = name ? std::string(trim_unicode_space(*name)) : std::string();
    if (display.empty()) {
        display = std::filesystem::path(canonical).filename().string();
        if (display.empty())
            display = canonical;
    }
    // The id and time are fixed here, so the project returned holds the same values as the row
    // inserted.
    Project project { new_id(), display, canonical, now_ms() };
    TRY(with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(
            Statement stmt, conn.cached("INSERT INTO projects(id, name, path, created_at) VALUES (?1, ?2, ?3, ?4)"));
        stmt.bind(1, project.id).bind(2, project.name).bind(3, project.path).bind(4, project.created_at);
        return stmt.run();
    }));
    return project;
}

Result<void> delete_project(Hub& hub, const std::string& id)
{
    return with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt, conn.cached("DELETE FROM projects WHERE id=?1"));
        stmt.bind(1, id);
        return stmt.run();
    });
}

Result<Project> get_project(Hub& hub, const std::string& id)
{
    auto r = with_reader(*hub.db, [&](DbConn& conn) -> Result<Project> {
        TRY_ASSIGN(Statement stmt, conn.cached("SELECT id, name, path, created_at FROM projects WHERE id=?1"));
        stmt.bind(1, id);
        TRY(stmt.step_row());
        return project_from_sql(stmt);
    });
    if (!r)
        return fail("not_found", "That project no longer exists");
    return r;
}

Result<std::vector<Project>> list_projects(Hub& hub)
{
    return with_reader(*hub.db, [&](DbConn& conn) -> Result<std::vector<Project>> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("SELECT id, name, path, created_at FROM projects ORDER BY name COLLATE NOCASE"));
        std::vector<Project> out;
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                return out;
            out.push_back(project_from_sql(stmt));
        }
    });
}

json project_to_json(const Project& p)
{
    return json { { "createdAt", p.created_at }, { "id", p.id }, { "name", p.name }, { "path", p.path } };
}

Result<void> put_setting(Hub& hub, const std::string& key, const json& value)
{
    // Serialized before the writer is taken, so the writer isn't held during that work.
    const std::string text = dump_json(value);
    return with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        // One statement either inserts the key or replaces its value; "excluded" is SQLite's name
        // for the row that could not be inserted.
        TRY_ASSIGN(Statement stmt,
            conn.cached("INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                        "value=excluded.value"));
        stmt.bind(1, key).bind(2, text);
        return stmt.run();
    });
}

Result<std::optional<json>> get_setting(Hub& hub, const std::string& key)
{
    return get_setting(*hub.db, key);
}

// Reads through a bare Db, which lets recovery use it without a Hub. An error means that the
// database read failed; an absent key or unparsable text is a success with an empty optional. A
// stored JSON null is different again: an optional that holds null.
Result<std::optional<json>> get_setting(Db& db, const std::string& key)
{
    return with_reader(db, [&](DbConn& conn) -> Result<std::optional<json>> {
        TRY_ASSIGN(Statement stmt, conn.cached("SELECT value FROM settings WHERE key=?1"));
        stmt.bind(1, key);
        TRY_ASSIGN(bool has, stmt.step());
        if (!has)
            return std::optional<json> {};
        auto parsed = parse_json(stmt.text(0));
        if (!parsed)
            return std::optional<json> {};
        return std::optional<json>(std::move(*parsed));
    });
}

} // namespace vindo
