/*
 * Turns a JSON argument object into SQL over the notes and returns one page of them with a total
 * and the figures shown beside it. list_memory_notes collects condition texts and bound parameters
 * as it reads the arguments, then joins the conditions into one FROM and WHERE text that the
 * general count and the page query share. Values given by the caller reach the SQL only as bound
 * parameters; the text around them is put together from constants. The total is taken before limit
 * and offset join the parameters, so the count binds just the values its own text refers to.
 */
#include "memory/listing.hpp"

#include <algorithm>
#include <charconv>

#include "memory/core.hpp"
#include "memory/curator.hpp"
#include "memory/freshness.hpp"
#include "memory/note.hpp"
#include "memory/questions.hpp"
#include "memory/rules.hpp"
#include "memory/search.hpp"
#include "store/hub.hpp"
#include "util/whitespace.hpp"

namespace vindo::memory {

namespace {

constexpr const char* kDefaultStatus = "m.status!='retired'";
// Together with kDefaultStatus this must pick the same notes as NoteCount::NeedingReview counts,
// because list_memory_notes reports that kept count as the total when this is the only filter.
constexpr const char* kNeedsReview
    = "(m.freshness!='fresh' OR m.status IN ('review','conflict') OR m.question IS NOT NULL)";
// The id settles ties between notes changed at the same time, so the order is fixed and OFFSET
// paging does not repeat or skip one of them.
constexpr const char* kChangedOrder = "m.updated_at DESC,m.id DESC";

// Arguments that are not an object give null for every key, so they read as if nothing had been
// passed.
const json* member_of(const json& args, std::string_view key)
{
    return args.is_object() ? find_field(args, key) : nullptr;
}

// SQLite numbers parameters from 1, so the entry at vector position i is bound to ?i+1, the number
// placeholder wrote for it.
void bind_all(Statement& st, const std::vector<ListParameter>& parameters)
{
    int index = 1;
    for (const auto& p : parameters) {
        if (const auto* text = std::get_if<std::string>(&p))
            st.bind(index, *text);
        else
            st.bind(index, std::get<std::int64_t>(p));
        ++index;
    }
}

// An optional sign, then decimal digits, in range; anything else reads as 0.
std::int64_t decimal_or_zero(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return 0;
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // A lone sign leaves no digits, and all_of is true for an empty range, so emptiness needs its
    // own test.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    std::int64_t value = 0;
    // from_chars accepts a leading minus but no plus, so only the minus is put back: "+12" is
    // parsed as "12" and "-12" as "-12". A number outside 64 bits sets ec and reads as 0.
    std::string signed_text = (negative ? "-" : "") + std::string(digits);
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size())
        return 0;
    return value;
}

// Names the parameter added last, so it must be called right after the emplace_back it belongs to:
// with two parameters in the list it gives "?2".
std::string placeholder(const std::vector<ListParameter>& parameters)
{
    return "?" + std::to_string(parameters.size());
}

} // namespace

Result<std::int64_t> bounded_int_arg(const json& args, std::string_view name, std::int64_t fallback, std::int64_t max)
{
    const json* v = member_of(args, name);
    if (!v)
        return fallback;
    // The JSON library keeps parsed non-negative integers as unsigned, while values built from
    // signed C++ integers take the second branch. A null, a fraction or 5.0 matches neither and is
    // refused, unlike in list_text_arg, where null counts as absent.
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(max))
            return static_cast<std::int64_t>(n);
    } else if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (n >= 0 && n <= max)
            return n;
    }
    return fail("invalid", "Invalid " + std::string(name));
}

Result<std::optional<std::string>> list_text_arg(const json& args, std::string_view name)
{
    const json* v = member_of(args, name);
    if (!v || v->is_null())
        return std::optional<std::string>();
    if (!v->is_string())
        return fail("invalid", std::string(name) + " must be text");
    return std::optional<std::string>(v->get<std::string>());
}

// Splits kNoteColumns at its commas, so each entry there must be a plain column name. The body is
// replaced by an empty text rather than dropped, which keeps the column positions that reading a
// row depends on: "id, body" becomes "m.id,'' AS body".
std::string list_select_columns()
{
    std::string out;
    std::string_view columns = kNoteColumns;
    while (!columns.empty()) {
        auto comma = columns.find(',');
        std::string_view name = trim_unicode_space(columns.substr(0, comma));
        if (!out.empty())
            out += ",";
        out += name == "body" ? std::string("'' AS body") : "m." + std::string(name);
        // This must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last name without end.
        if (comma == std::string_view::npos)
            break;
        columns.remove_prefix(comma + 1);
    }
    return out;
}

Result<std::int64_t> count_live_matches(DbConn& conn, const std::string& terms)
{
    std::int64_t retired = 0;
    {
        TRY_ASSIGN(Statement st, conn.cached("SELECT count(*) FROM memories WHERE status='retired'"));
        TRY(st.step_row());
        retired = st.int64(0);
    }
    // While few notes are retired, counting every match and taking the retired ones away avoids
    // joining every match against the notes.
    const char* sql = retired < 128
        ? "SELECT (SELECT count(*) FROM memories_fts WHERE memories_fts MATCH ?1) - (SELECT count(*) FROM memories m "
          "INDEXED BY memories_status CROSS JOIN memories_fts ON memories_fts.rowid=m.id WHERE m.status='retired' AND "
          "memories_fts MATCH ?1)"
        : "SELECT count(*) FROM memories_fts JOIN memories m ON m.id=memories_fts.rowid WHERE memories_fts MATCH ?1 "
          "AND m.status!='retired'";
    TRY_ASSIGN(Statement st, conn.cached(sql));
    // Both texts use only ?1, so one bind serves either, also where the terms appear twice. In the
    // subtracting form, 50 matches of which 3 are retired give 47.
    st.bind(1, terms);
    TRY(st.step_row());
    return st.int64(0);
}

Result<std::int64_t> count_list_rows(
    DbConn& conn, const std::string& from_where, const std::vector<ListParameter>& parameters)
{
    // The texts come from a fixed set of pieces, so the cache keeps a bounded number of them.
    TRY_ASSIGN(Statement st, conn.cached("SELECT count(*) " + from_where));
    bind_all(st, parameters);
    TRY(st.step_row());
    return st.int64(0);
}

Result<std::vector<json>> query_list_rows(
    DbConn& conn, const std::string& sql, const std::vector<ListParameter>& parameters)
{
    TRY_ASSIGN(Statement st, conn.cached(sql));
    bind_all(st, parameters);
    std::vector<json> out;
    for (;;) {
        TRY_ASSIGN(bool more, st.step());
        if (!more)
            break;
        TRY_ASSIGN(MemoryNote note, note_from_row(st));
        json entry = note_to_json(note);
        // Columns count from 0, so the note takes 0 to 16 and the two highlight columns follow.
        // Adding a column to kNoteColumns means moving both numbers. Without search terms the
        // query selects NULL for both, and the highlights are null.
        auto topic = st.opt_text(17);
        auto text = st.opt_text(18);
        entry["highlights"]
            = { { "topic", topic ? json(*topic) : json(nullptr) }, { "text", text ? json(*text) : json(nullptr) } };
        out.push_back(std::move(entry));
    }
    return out;
}

Result<json> list_memory_notes(Hub& hub, const json& args)
{
    // Runs first because the conditions, the due order and the review figures below all depend on
    // the stored freshness.
    TRY(run_freshness_pass(hub));
    std::vector<std::string> conditions;
    std::vector<ListParameter> parameters;
    // Tells whether anything besides the default status and the search narrows the list. While it
    // is false, the total can come from a cheaper count than the full query.
    bool filtered = false;
    bool needs_only = false;

    TRY_ASSIGN(std::optional<std::string> kind, list_text_arg(args, "kind"));
    if (kind && !kind->empty()) {
        TRY(parse_note_kind(*kind));
        parameters.emplace_back(*kind);
        conditions.push_back("m.kind=" + placeholder(parameters));
        filtered = true;
    }
    TRY_ASSIGN(std::optional<std::string> status, list_text_arg(args, "status"));
    // An absent status hides retired notes and leaves filtered false. "all" adds no condition but
    // still sets filtered, since the kept live count would leave the retired notes out. An empty
    // text is refused here, while an empty kind or freshness counts as absent.
    if (!status) {
        conditions.emplace_back(kDefaultStatus);
    } else if (*status != "all") {
        if (*status != "active" && *status != "review" && *status != "retired" && *status != "conflict")
            return fail("invalid", "Invalid status");
        parameters.emplace_back(*status);
        conditions.push_back("m.status=" + placeholder(parameters));
        filtered = true;
    } else {
        filtered = true;
    }
    TRY_ASSIGN(std::optional<std::string> scope, list_text_arg(args, "scope"));
    if (scope) {
        TRY_ASSIGN(std::string checked, check_note_scope(hub, *scope));
        parameters.emplace_back(std::move(checked));
        conditions.push_back("m.scope=" + placeholder(parameters));
        filtered = true;
    }
    TRY_ASSIGN(std::optional<std::string> freshness, list_text_arg(args, "freshness"));
    if (freshness && !freshness->empty()) {
        if (*freshness != "fresh" && *freshness != "due" && *freshness != "changed" && *freshness != "disputed")
            return fail("invalid", "Invalid freshness");
        parameters.emplace_back(*freshness);
        conditions.push_back("m.freshness=" + placeholder(parameters));
        filtered = true;
    }
    if (const json* needs = member_of(args, "needsReview")) {
        if (!needs->is_boolean())
            return fail("invalid", "needsReview must be true or false");
        if (needs->get<bool>()) {
            // The review page asks for exactly the notes the kept review count counts.
            needs_only = !filtered;
            // needs_only had to be read before filtered is set here, otherwise it could not tell
            // whether an earlier argument had narrowed the list.
            conditions.emplace_back(kNeedsReview);
            filtered = true;
        }
    }
    TRY_ASSIGN(std::optional<std::string> raw_query, list_text_arg(args, "query"));
    std::optional<std::string> query;
    if (raw_query) {
        // The length is measured after trimming, and exactly 500 characters still pass. A query of
        // spaces alone counts as no search, which also decides the default sort and limit.
        std::string trimmed(trim_unicode_space(*raw_query));
        if (char_count(trimmed) > kListQueryChars)
            return fail("invalid", "Keep search under 500 characters");
        if (!trimmed.empty())
            query = std::move(trimmed);
    }
    std::optional<std::string> terms;
    std::string join;
    std::string extra_columns = "NULL,NULL";
    if (query) {
        terms = search_terms(*query);
        if (!terms) {
            // A query that yields no search terms must match nothing; without this condition the
            // whole list would come back.
            conditions.emplace_back("0");
        } else {
            parameters.emplace_back(*terms);
            conditions.push_back("memories_fts MATCH " + placeholder(parameters));
            // Sets the FTS5 column weights behind rank: a hit in the first column weighs 3, in the
            // second 1 and in the third 0.5.
            conditions.emplace_back("rank MATCH 'bm25(3.0,1.0,0.5)'");
            join = "JOIN memories_fts ON memories_fts.rowid=m.id";
            extra_columns = "highlight(memories_fts,0,char(1),char(2)),highlight(memories_fts,1,char(1),char(2))";
        }
    }

    TRY_ASSIGN(std::optional<std::string> sort, list_text_arg(args, "sort"));
    std::string order;
    if (!sort)
        sort = query ? "match" : "changed";
    // In the due order each comparison is 0 or 1, so DESC puts disputed notes first, then changed,
    // then due; "IS NULL" ascending puts dated notes before undated ones. FTS5 gives better
    // matches a lower rank, so plain "rank" lists the best first. It exists only with the
    // full-text join, hence the fallback when there are no terms.
    if (*sort == "used")
        order = "m.uses DESC,m.updated_at DESC,m.id DESC";
    else if (*sort == "changed")
        order = kChangedOrder;
    else if (*sort == "due")
        order = "(m.freshness='disputed') DESC,(m.freshness='changed') DESC,(m.freshness='due') DESC,m.review_at IS "
                "NULL,m.review_at,m.uses DESC,m.id DESC";
    else if (*sort == "match")
        order = terms ? "rank" : kChangedOrder;
    else
        return fail("invalid", "sort must be used, changed or due");
    TRY_ASSIGN(std::int64_t offset, bounded_int_arg(args, "offset", 0, kListOffsetMax));
    TRY_ASSIGN(std::int64_t limit, bounded_int_arg(args, "limit", query ? 40 : 200, kListLimitMax));
    // A limit of 0 is accepted and raised to 1, and the reply carries the raised value.
    limit = std::max<std::int64_t>(limit, 1);

    std::string where;
    for (const auto& c : conditions)
        where += (where.empty() ? "" : " AND ") + c;
    // Happens with status "all" and no other filter, where the SQL still needs an expression after
    // WHERE.
    if (where.empty())
        where = "1";
    const std::string from = "FROM memories m " + join + " WHERE " + where;

    Db& db = *hub.db;
    // The first three cases stand for exact combinations of conditions and must give the number
    // the full count would. A query without terms fits none of them and reaches count_list_rows,
    // where the condition "0" gives 0.
    TRY_ASSIGN(std::int64_t total, with_reader(db, [&](DbConn& conn) -> Result<std::int64_t> {
        if (!filtered && terms)
            return count_live_matches(conn, *terms);
        if (!filtered && !query)
            return read_note_count(conn, NoteCount::Live);
        if (needs_only && !query)
            return read_note_count(conn, NoteCount::NeedingReview);
        return count_list_rows(conn, from, parameters);
    }));
    // Appended after the count so the earlier numbers stay as they are: with a kind and a search,
    // kind is ?1, the terms ?2, limit ?3 and offset ?4.
    parameters.emplace_back(limit);
    const std::string limit_at = placeholder(parameters);
    parameters.emplace_back(offset);
    const std::string offset_at = placeholder(parameters);
    const std::string sql = "SELECT " + list_select_columns() + "," + extra_columns + " " + from + " ORDER BY " + order
        + " LIMIT " + limit_at + " OFFSET " + offset_at;
    TRY_ASSIGN(
        std::vector<json> notes, with_reader(db, [&](DbConn& conn) { return query_list_rows(conn, sql, parameters); }));

    // The open questions and the review count ignore the filters above and cover the whole store.
    TRY_ASSIGN(std::vector<MemoryNote> asking, open_questions(db));
    json needs = json::array();
    for (const auto& note : asking)
        needs.push_back(note_to_json(note));
    TRY_ASSIGN(std::int64_t review_count, count_needing_review(db));
    TRY_ASSIGN(std::optional<std::string> seen, read_memory_setting(db, "memory.seenAt"));
    TRY_ASSIGN(json curator, curator_status(hub));
    return json { { "notes", std::move(notes) }, { "total", total }, { "offset", offset }, { "limit", limit },
        { "needs", std::move(needs) }, { "reviewCount", review_count }, { "seenAt", decimal_or_zero(seen) },
        { "curator", std::move(curator) } };
}

} // namespace vindo::memory
