/*
 * Settles what a stopped run left in progress in the database, then loads the retry policy and the
 * held chats. The steps run in sequence as separate reader and writer calls, and the first failure
 * ends recovery with the earlier steps already carried out. Each repair selects by the unfinished
 * status it replaces or deletes, so running it again on a settled database changes nothing.
 */
#include "recovery.hpp"

#include <vector>

#include "engine/registry.hpp"
#include "engine/retry.hpp"
#include "json.hpp"
#include "store/rows.hpp"

namespace vindo {

namespace {

// Gathers all ids before anything is written, so the later status changes cannot disturb the
// query.
Result<std::vector<std::string>> chats_left_working(Db& db)
{
    return with_reader(db, [](DbConn& conn) -> Result<std::vector<std::string>> {
        TRY_ASSIGN(Statement stmt, conn.prepare("SELECT id FROM chats WHERE status IN ('running','waiting','compacting')"));
        std::vector<std::string> ids;
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            ids.push_back(stmt.text(0));
        }
        return ids;
    });
}

Result<void> run_on_writer(Db& db, std::string_view sql)
{
    return with_writer(db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt, conn.prepare(sql));
        return stmt.run();
    });
}

Result<void> delete_importing_chats(Db& db) { return run_on_writer(db, "DELETE FROM chats WHERE status='importing'"); }

Result<void> reset_asking_titles(Db& db)
{
    return run_on_writer(db, "UPDATE chats SET title_state='placeholder' WHERE title_state='asking'");
}

// Parameters are bound by number: ?1 is the id, although ?2 comes first in the text.
Result<void> set_status(Db& db, const std::string& id, const std::string& status)
{
    return with_writer(db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt, conn.cached("UPDATE chats SET status=?2 WHERE id=?1"));
        stmt.bind(1, id).bind(2, status);
        return stmt.run();
    });
}

// The stored value; none when absent. Text that is not JSON counts as absent.
Result<std::optional<json>> read_setting(Db& db, const std::string& key)
{
    return with_reader(db, [&](DbConn& conn) -> Result<std::optional<json>> {
        TRY_ASSIGN(Statement stmt, conn.cached("SELECT value FROM settings WHERE key=?1"));
        stmt.bind(1, key);
        // A database error is passed on here and is not mistaken for an absent setting.
        TRY_ASSIGN(bool has, stmt.step());
        if (!has)
            return std::optional<json> {};
        auto parsed = parse_json(stmt.text(0));
        if (!parsed)
            return std::optional<json> {};
        return std::optional<json>(std::move(*parsed));
    });
}

} // namespace

// One item that is not a string rejects the whole array. Duplicates collapse: ["a","b","a"] gives
// {a, b}, and an empty array an empty set.
Result<std::set<std::string>> read_held_chats(const json& value)
{
    if (!value.is_array())
        return fail(json_error("expected an array of chat ids"));
    std::set<std::string> held;
    for (const auto& item : value) {
        if (!item.is_string())
            return fail(json_error("expected an array of chat ids"));
        held.insert(item.get<std::string>());
    }
    return held;
}

Result<std::set<std::string>> recover_on_start(Db& db)
{
    TRY_ASSIGN(std::vector<std::string> working, chats_left_working(db));
    TRY(run_on_writer(db, "UPDATE rows SET status='stopped' WHERE status IN ('streaming','running')"));
    TRY(delete_importing_chats(db));
    for (const auto& id : working) {
        // The notice comes before the status: if this fails in between, the chat still counts as
        // working and the next start finds it again.
        TRY(append_row(db, id, "notice", "done", paused_notice("Vindo Hub stopped while this chat was working.")));
        TRY(set_status(db, id, "paused"));
    }
    TRY_ASSIGN(std::optional<json> retries, read_setting(db, "retries"));
    // Without the setting the policy in force stays as it is.
    if (retries)
        engine::set_retry_policy(engine::retry_policy_from_setting(*retries));
    TRY(reset_asking_titles(db));
    TRY_ASSIGN(std::optional<json> held, read_setting(db, "engine.heldChats"));
    if (!held)
        return std::set<std::string> {};
    // Valid JSON of the wrong shape fails the whole recovery, while text that is not JSON was
    // already treated as absent.
    return read_held_chats(*held);
}

} // namespace vindo
