/*
 * Builds the list of rows a model is given for a chat, up to a chosen seq. The rows from the
 * latest finished compaction's keep point on are read first. If a seed leads them, it gives way to
 * the rows stored in its body or to the context of the chat it names, collected by recursion. The
 * compaction row itself is left out of the row query and put in front at the end. A caller that
 * passes a shape also learns which seqs and chats the result rests on.
 */
#include "store/context.hpp"

#include <algorithm>
#include <limits>

namespace vindo {

// The JSON library keeps signed and unsigned integers apart, so both are tried. A float such as
// 3.0 gives nothing, and so does an unsigned value above the signed maximum, which would otherwise
// turn negative.
std::optional<std::int64_t> json_int64(const json& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

namespace {

const std::string kLatestCompaction = std::string("SELECT ") + kRowColumns
    + " FROM rows WHERE chat_id=?1 AND kind='compaction' AND status='done' AND seq<=?2 ORDER BY seq DESC LIMIT 1";
const std::string kContextRows = std::string("SELECT ") + kRowColumns
    + " FROM rows WHERE chat_id=?1 AND seq>=?2 AND seq<=?3 AND kind!='compaction' ORDER BY seq ASC";

std::optional<std::int64_t> int_member(const json& body, const char* key)
{
    if (!body.is_object())
        return std::nullopt;
    auto it = body.find(key);
    return it == body.end() ? std::nullopt : json_int64(*it);
}

} // namespace

namespace {

Result<std::vector<Row>> query_context_rows(
    DbConn& conn, const std::string& chat_id, std::int64_t up_to, ContextShape* shape)
{
    std::int64_t keep_from = 0;
    auto compaction = query_one_row(conn, kLatestCompaction, chat_id, up_to);
    if (compaction) {
        auto keep = int_member(compaction->body, "keepFrom");
        // With the compaction at seq 50, a keepFrom of 40 keeps rows from 40 on, 70 is cut to 50,
        // and a missing one also means 50, so only rows after the compaction remain.
        keep_from = keep ? std::clamp<std::int64_t>(*keep, 0, compaction->seq) : compaction->seq;
    } else if (compaction.error() != no_row_error()) {
        return fail(compaction.error());
    }
    if (shape)
        shape->settled_through = std::max({ shape->settled_through, keep_from, compaction ? compaction->seq : 0 });
    TRY_ASSIGN(Statement stmt, conn.cached(kContextRows));
    stmt.bind(1, chat_id).bind(2, keep_from).bind(3, up_to);
    std::vector<Row> rows;
    for (;;) {
        TRY_ASSIGN(bool has, stmt.step());
        if (!has)
            return rows;
        rows.push_back(row_from_sql(conn, stmt));
    }
}

} // namespace

Result<std::vector<Row>> query_context_rows(DbConn& conn, const std::string& chat_id, std::int64_t up_to)
{
    return query_context_rows(conn, chat_id, up_to, nullptr);
}

Result<std::vector<Row>> collect_model_context(
    DbConn& conn, const std::string& chat_id, std::int64_t up_to, int depth, ContextShape* shape)
{
    // Only the outermost call fills in settled_through: the seqs of a seed's source chat say
    // nothing about this chat's rows.
    TRY_ASSIGN(std::vector<Row> rows, query_context_rows(conn, chat_id, up_to, depth == 0 ? shape : nullptr));
    // The latest finished checkpoint leads the list: it is the only place where the model finds
    // what came before its keep point, so a context without it would silently lose that history.
    auto checkpoint = query_one_row(conn, kLatestCompaction, chat_id, up_to);
    if (!checkpoint && checkpoint.error() != no_row_error())
        return fail(checkpoint.error());
    // Moves the checkpoint out, so it may run only once per call; both uses are return statements.
    auto with_checkpoint = [&](std::vector<Row> list) {
        if (checkpoint)
            list.insert(list.begin(), std::move(*checkpoint));
        return list;
    };
    if (rows.empty() || rows.front().kind != "seed" || depth > kMaxSeedDepth)
        return with_checkpoint(std::move(rows));
    // Refers into the first row, so `rows` must keep that element intact until the seed is
    // expanded.
    const json& body = rows.front().body;
    if (shape && depth == 0)
        shape->settled_through = std::max(shape->settled_through, rows.front().seq);
    std::vector<Row> replacement;
    if (body.is_object() && body.contains("rows")) {
        const json& stored = body["rows"];
        if (!stored.is_array())
            return fail(storage_error("the seed's rows are not a list of rows"));
        for (const auto& item : stored) {
            auto row = deserialize_row(item);
            if (!row)
                return fail(storage_error(row.error().message));
            replacement.push_back(std::move(*row));
        }
    } else {
        std::string source;
        if (body.is_object()) {
            auto it = body.find("chatId");
            if (it != body.end() && it->is_string())
                source = it->get<std::string>();
        }
        std::int64_t limit = int_member(body, "upTo").value_or(0);
        // Recorded at every depth, so a change in any chat along a chain of seeds can mark the
        // cached list stale.
        if (shape)
            shape->sources.push_back(source);
        TRY_ASSIGN(replacement, collect_model_context(conn, source, limit, depth + 1, shape));
    }
    // Starts at the second row because the replacement stands in for the seed.
    replacement.insert(
        replacement.end(), std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
    return with_checkpoint(std::move(replacement));
}

Result<std::vector<Row>> read_model_context(Db& db, const std::string& chat_id)
{
    return with_reader(db, [&](DbConn& conn) {
        return collect_model_context(conn, chat_id, std::numeric_limits<std::int64_t>::max(), 0);
    });
}

} // namespace vindo
