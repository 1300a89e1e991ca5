/*
 * Forks chats, deletes them and adds up their usage, all in the hub's database. A fork copies no
 * rows: it gets one seed row naming the source chat and the last position it stands for. Deletion
 * therefore has to turn such references into copies before the source goes. Usage totals live as
 * JSON in the chat's own record and are read, changed and written back within one transaction.
 */
#include "store/lifecycle.hpp"

#include <limits>

#include "store/context.hpp"
#include "store/context_cache.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"

namespace vindo {

Result<Chat> fork_chat(Hub& hub, const Chat& source, std::int64_t up_to, const std::string& title)
{
    if (source.engine.starts_with("acp:"))
        return fail("invalid", "ACP agents can't fork a conversation yet");
    NewChat in;
    in.mode = source.mode;
    in.title = title;
    in.engine = source.engine;
    in.project_id = source.project_id;
    in.connection_id = source.connection_id;
    in.model = source.model;
    in.effort = source.effort;
    TRY_ASSIGN(Chat chat, create_chat(hub, in));
    // delete_chat reads chatId and upTo back out of this body, so both places must agree on the
    // key names.
    json seed = { { "chatId", source.id }, { "fork", true }, { "fromTitle", source.title }, { "upTo", up_to } };
    TRY(append_row(*hub.db, chat.id, "seed", "done", seed));
    return get_chat(hub, chat.id);
}

Result<void> delete_chat(Hub& hub, const std::string& id)
{
    // Seeds of other chats are rewritten too: every assembled context is read again.
    struct Forget {
        // The destructor runs on every way out, and only after with_transaction has returned, so
        // the contexts are dropped once the rewritten seeds are committed and not before.
        Db& db;
        ~Forget() { forget_contexts(db); }
    } forget { *hub.db };
    return with_transaction(*hub.db, [&](DbConn& tx) -> Result<void> {
        // Gathered whole, with the statement closed by the inner block, before any seed is
        // updated: SQLite leaves it undefined whether a running SELECT sees rows changed under it.
        std::vector<Row> seeds;
        {
            // The recursive part follows parent_id down from the chat to all its descendants.
            // Seeds inside that tree are left out, and only seeds outside it that point into it
            // need a copy.
            TRY_ASSIGN(Statement stmt,
                tx.prepare(std::string("WITH RECURSIVE deleted(id) AS (SELECT id FROM chats WHERE id=?1 UNION ALL "
                                       "SELECT chats.id FROM chats JOIN deleted ON chats.parent_id=deleted.id) SELECT ")
                    + kRowColumns
                    + " FROM rows WHERE kind='seed' AND json_extract(body, '$.chatId') IN (SELECT id FROM deleted) "
                      "AND chat_id NOT IN (SELECT id FROM deleted)"));
            stmt.bind(1, id);
            for (;;) {
                TRY_ASSIGN(bool has, stmt.step());
                if (!has)
                    break;
                seeds.push_back(row_from_sql(tx, stmt));
            }
        }
        for (Row& seed : seeds) {
            // A seed that already carries rows no longer depends on its source, and collecting
            // again would overwrite them.
            if (!seed.body.is_object() || seed.body.contains("rows"))
                continue;
            std::string source;
            if (auto it = seed.body.find("chatId"); it != seed.body.end() && it->is_string())
                source = it->get<std::string>();
            std::int64_t limit = 0;
            if (auto it = seed.body.find("upTo"); it != seed.body.end())
                limit = json_int64(*it).value_or(0);
            // Has to come before the DELETE below, while the source's rows can still be read, and
            // goes through tx so that it belongs to the same transaction.
            TRY_ASSIGN(std::vector<Row> rows, collect_model_context(tx, source, limit, 0));
            json list = json::array();
            for (const Row& r : rows)
                list.push_back(json(serialize_row(r)));
            seed.body["rows"] = std::move(list);
            TRY_ASSIGN(Statement upd, tx.cached("UPDATE rows SET body=?3 WHERE chat_id=?1 AND seq=?2"));
            upd.bind(1, seed.chat_id).bind(2, seed.seq).bind(3, dump_json(seed.body));
            TRY(upd.run());
        }
        TRY_ASSIGN(Statement del, tx.cached("DELETE FROM chats WHERE id=?1"));
        del.bind(1, id);
        return del.run();
    });
}

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A missing key or a value that json_int64 can't read counts as 0.
std::int64_t read_total(const json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return 0;
    return json_int64(*it).value_or(0);
}

// Saturates at the largest signed 64-bit value; `add` is never negative.
std::int64_t saturating_add(std::int64_t stored, std::int64_t add)
{
    // Compares by subtraction because the sum itself could overflow. With stored at kMax - 3 and
    // add 5, stored exceeds kMax - 5 and the result is kMax; with stored at kMax - 5 the sum is
    // exactly kMax.
    if (add > 0 && stored > kMax - add)
        return kMax;
    return stored + add;
}

} // namespace

Result<void> add_chat_usage(Hub& hub, const std::string& chat_id, const json& tokens, bool reported,
    std::int64_t cost_micros, bool estimated, std::int64_t estimate_micros)
{
    // The totals are read and then written back, so both must share a transaction, or two replies
    // ending together could lose one's counts.
    return with_transaction(*hub.db, [&](DbConn& tx) {
        return add_chat_usage_in(tx, chat_id, tokens, reported, cost_micros, estimated, estimate_micros);
    });
}

Result<void> add_chat_usage_in(DbConn& tx, const std::string& chat_id, const json& tokens, bool reported,
    std::int64_t cost_micros, bool estimated, std::int64_t estimate_micros)
{
    json usage;
    {
        TRY_ASSIGN(Statement stmt, tx.cached("SELECT usage FROM chats WHERE id=?1"));
        stmt.bind(1, chat_id);
        TRY(stmt.step_row());
        auto parsed = parse_json(stmt.text(0));
        // Stored text that is not a JSON object doesn't fail the call; the totals start again from
        // nothing.
        usage = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
    }
    const json counts = tokens.is_object() ? tokens : json::object();
    for (const char* key : { "input", "cachedInput", "output", "reasoning" }) {
        // A negative count is taken as 0, which keeps saturating_add's condition and means a total
        // never shrinks.
        std::int64_t add = std::max<std::int64_t>(read_total(counts, key), 0);
        usage[key] = saturating_add(read_total(usage, key), add);
    }
    usage["requests"] = saturating_add(read_total(usage, "requests"), 1);
    usage["reported"] = saturating_add(read_total(usage, "reported"), reported ? 1 : 0);
    // An unreported request with estimated set and an estimate of 1200 adds 1 to requests, 1 to
    // estimated and 1200 to estimateMicros, and nothing to reported or spend_micros. A reported
    // one leaves both estimate totals alone.
    if (!reported) {
        usage["estimated"] = saturating_add(read_total(usage, "estimated"), estimated ? 1 : 0);
        if (estimated)
            usage["estimateMicros"]
                = saturating_add(read_total(usage, "estimateMicros"), std::max<std::int64_t>(estimate_micros, 0));
    }
    // Only a reported cost counts as spend; cost_micros is ignored otherwise.
    const std::int64_t spend = reported ? std::max<std::int64_t>(cost_micros, 0) : 0;
    TRY_ASSIGN(Statement upd, tx.cached("UPDATE chats SET usage=?2, spend_micros=spend_micros+?3 WHERE id=?1"));
    upd.bind(1, chat_id).bind(2, dump_json(usage)).bind(3, spend);
    return upd.run();
}

} // namespace vindo
