/*
 * Brings the database a previous run left behind to rest before new work starts. Chats marked as
 * working are noted first, then unfinished rows are completed and closed in one transaction,
 * half-imported chats are removed, and each noted chat gets a notice and is paused. Titles still
 * being asked for go back to placeholders. The result is the set of held chats read from the
 * settings. A failing step ends the recovery, with the earlier steps already committed.
 */
#include "store/recovery.hpp"

#include <optional>
#include <vector>

#include "store/context_cache.hpp"
#include "store/projects.hpp"
#include "store/rows.hpp"
#include "store/streaming_row.hpp"
#include "util/json.hpp"

namespace vindo {

namespace {

// Binds nothing, so the SQL must be a single statement without parameters.
Result<void> run_on_writer(Db& db, const char* sql)
{
    return with_writer(db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt, conn.prepare(sql));
        return stmt.run();
    });
}

Result<std::vector<std::string>> working_chats(Db& db)
{
    return with_reader(db, [&](DbConn& conn) -> Result<std::vector<std::string>> {
        TRY_ASSIGN(
            Statement stmt, conn.prepare("SELECT id FROM chats WHERE status IN ('running','waiting','compacting')"));
        std::vector<std::string> ids;
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                return ids;
            ids.push_back(stmt.text(0));
        }
    });
}

// The pieces of a row the previous run left streaming become part of its body: the row's final
// write never came to do it.
Result<void> fold_stored_pieces(DbConn& tx)
{
    TRY_ASSIGN(auto rows, rows_with_pieces(tx));
    const std::string read = std::string("SELECT ") + kRowColumns + " FROM rows WHERE chat_id=?1 AND seq=?2";
    for (const auto& [chat_id, seq] : rows) {
        auto row = query_one_row(tx, read, chat_id, seq);
        // A piece whose row is gone is passed over; any other error ends the transaction.
        if (!row && row.error() != no_row_error())
            return fail(row.error());
        // Only a row still streaming lacks its final body. Pieces left beside a row in another
        // state are dropped below without touching that row.
        if (row && row->status == "streaming") {
            TRY_ASSIGN(Statement stmt, tx.cached("UPDATE rows SET body=?3 WHERE chat_id=?1 AND seq=?2"));
            stmt.bind(1, chat_id).bind(2, seq).bind(3, dump_json(row->body));
            TRY(stmt.run());
        }
    }
    // Has to follow the loop, which still needs the pieces to complete the bodies.
    return tx.exec("DELETE FROM row_pieces");
}

} // namespace

Result<void> delete_importing_chats(Db& db)
{
    return run_on_writer(db, "DELETE FROM chats WHERE status='importing'");
}

Result<void> reset_asking_titles(Db& db)
{
    return run_on_writer(db, "UPDATE chats SET title_state='placeholder' WHERE title_state='asking'");
}

Result<std::set<std::string>> read_held_chats(Db& db)
{
    TRY_ASSIGN(std::optional<json> value, get_setting(db, "engine.heldChats"));
    std::set<std::string> held;
    // A setting never written means no held chats, but a malformed one fails as a whole and gives
    // no partial set. The list ["a","b","a"] gives a and b.
    if (!value)
        return held;
    if (!value->is_array())
        return fail(json_error("engine.heldChats must be an array of chat ids"));
    for (const auto& item : *value) {
        if (!item.is_string())
            return fail(json_error("engine.heldChats must be an array of chat ids"));
        held.insert(item.get<std::string>());
    }
    return held;
}

Result<std::set<std::string>> recover_on_start(Db& db)
{
    TRY_ASSIGN(std::vector<std::string> working, working_chats(db));
    // Rows that were being written when the previous run ended become final, and searchable
    // with what they hold.
    TRY(with_transaction(db, [](DbConn& tx) -> Result<void> {
        // Must run before the statuses change, since it picks out its rows by 'streaming'.
        TRY(fold_stored_pieces(tx));
        // Rows are queued for the text index before the UPDATE, because afterwards their status no
        // longer tells them apart. OR IGNORE lets a row already queued pass.
        return tx.exec("INSERT OR IGNORE INTO row_texts_pending(chat_id, seq) SELECT chat_id, seq FROM rows "
                       "WHERE status IN ('streaming','running'); "
                       "UPDATE rows SET status='stopped' WHERE status IN ('streaming','running');");
    }));
    forget_contexts(db);
    TRY(delete_importing_chats(db));
    const json notice = paused_notice("Vindo Hub stopped while this chat was working.");
    for (const auto& id : working) {
        // The notice comes before the pause: if it can't be written, recovery ends with the chat
        // not yet paused here.
        TRY(append_row(db, id, "notice", "done", notice));
        TRY(with_writer(db, [&](DbConn& conn) -> Result<void> {
            TRY_ASSIGN(Statement stmt, conn.prepare("UPDATE chats SET status='paused' WHERE id=?1"));
            stmt.bind(1, id);
            return stmt.run();
        }));
    }
    TRY(reset_asking_titles(db));
    // Read last, so a malformed setting is reported only after the repairs above are stored.
    return read_held_chats(db);
}

} // namespace vindo
