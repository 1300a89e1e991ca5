#include "memory/search.hpp"

#include <algorithm>
#include <array>

#include "memory/freshness.hpp"
#include "memory/rules.hpp"
#include "memory/words.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

constexpr std::size_t kMaxSearchWords = 16;
constexpr std::array<std::string_view, 4> kStatusWords = { "retired", "active", "review", "conflict" };

std::string prefix_term(std::string_view word)
{
    return "\"" + std::string(word) + "\"*";
}

} // namespace

std::string fts_prefix_query(std::string_view word)
{
    if (char_count(word) <= 5)
        return prefix_term(word);
    return "(" + prefix_term(word) + " OR " + prefix_term(utf8_first_chars(word, 5)) + ")";
}

std::optional<std::string> search_terms(std::string_view query)
{
    std::string out;
    std::size_t accepted = 0;
    for (const auto& run : alphanumeric_runs(query)) {
        if (char_count(run) < 2)
            continue;
        if (accepted == kMaxSearchWords)
            break;
        ++accepted;
        if (!out.empty())
            out += " OR ";
        out += fts_prefix_query(unicode_lower(run));
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::string quote_sql_text(std::string_view status)
{
    return "'" + std::string(status) + "'";
}

Result<std::vector<MemoryNote>> query_search_rows(DbConn& conn, const std::string& sql, const std::string& terms,
    const std::optional<std::string>& kind, std::int64_t limit, const std::optional<std::string>& scope, bool in_scope)
{
    TRY_ASSIGN(Statement st, conn.cached(sql));
    st.bind(1, terms).bind(2, kind).bind(3, limit).bind(4, scope).bind(5, in_scope);
    return collect_note_rows(st);
}

Result<std::vector<MemoryNote>> search_memory_notes(Hub& hub, std::string_view query,
    const std::optional<std::string>& kind, const std::vector<std::string>& statuses, std::int64_t limit,
    const std::optional<std::string>& project)
{
    auto terms = search_terms(query);
    if (!terms)
        return fail("invalid", "The query needs at least one word");
    std::string columns;
    {
        std::string_view all = kNoteColumns;
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t comma = all.find(", ", start);
            std::string_view name
                = all.substr(start, comma == std::string_view::npos ? all.size() - start : comma - start);
            if (!columns.empty())
                columns += ", ";
            columns += "m." + std::string(name);
            if (comma == std::string_view::npos)
                break;
            start = comma + 2;
        }
    }
    std::string filter;
    for (auto word : kStatusWords)
        if (std::find(statuses.begin(), statuses.end(), word) != statuses.end())
            filter += (filter.empty() ? "" : ",") + quote_sql_text(word);
    filter = filter.empty() ? std::string("1") : "m.status IN (" + filter + ")";
    std::string sql = "SELECT " + columns
        + " FROM memories_fts JOIN memories m ON m.id = memories_fts.rowid\n         WHERE memories_fts MATCH ?1 AND "
          "rank MATCH 'bm25(3.0,1.0,0.5)' AND "
        + filter
        + " AND (?2 IS NULL OR m.kind=?2)\n         AND (?4 IS NULL OR (m.scope=?4)=?5) ORDER BY rank LIMIT ?3";

    Db& db = *hub.db;
    auto run = [&](std::int64_t n, const std::optional<std::string>& scope, bool in_scope) {
        return with_reader(
            db, [&](DbConn& conn) { return query_search_rows(conn, sql, *terms, kind, n, scope, in_scope); });
    };
    std::vector<MemoryNote> found;
    if (project) {
        std::string scope = "project:" + *project;
        TRY_ASSIGN(found, run(limit, scope, true));
        if (static_cast<std::int64_t>(found.size()) < limit) {
            TRY_ASSIGN(
                std::vector<MemoryNote> rest, run(limit - static_cast<std::int64_t>(found.size()), scope, false));
            for (auto& note : rest)
                found.push_back(std::move(note));
        }
    } else {
        TRY_ASSIGN(found, run(limit, std::nullopt, false));
    }
    std::vector<MemoryNote> refreshed;
    refreshed.reserve(found.size());
    for (const auto& note : found) {
        auto read = read_memory_note(db, note.id);
        // A note deleted after the match simply drops out of the result.
        if (!read && read.error().code == "not_found")
            continue;
        if (!read)
            return fail(std::move(read).error());
        refreshed.push_back(std::move(*read));
    }
    return refreshed;
}

} // namespace vindo::memory
