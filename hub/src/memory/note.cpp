/*
 * Maps rows of `memories` to MemoryNote values and back, grades how far a note's source is
 * trusted, and reads and writes settings keys. The note queries select kNoteColumns and read rows
 * through note_from_row, and the insert and update paths end by loading the row again, so the
 * caller gets what the database holds. A changed note goes through write_note_change, which works
 * out an author and a reason, then update_note_versioned, which archives the old content before
 * its UPDATE. Functions that take a DbConn work inside the caller's transaction; those that take a
 * Db open their own access.
 */
#include "memory/note.hpp"

#include "util/util.hpp"

namespace vindo::memory {

namespace {

// A NULL here becomes a storage error that names the column, so a damaged row is reported instead
// of passing as empty text.
Result<std::string> required_text(const Statement& row, int col, const char* name)
{
    if (row.is_null(col))
        return fail(storage_error(std::string("column ") + name + " is NULL"));
    return row.text(col);
}

// The integer counterpart of required_text: a NULL is an error and cannot be mistaken for a stored
// 0.
Result<std::int64_t> required_int(const Statement& row, int col, const char* name)
{
    if (row.is_null(col))
        return fail(storage_error(std::string("column ") + name + " is NULL"));
    return row.int64(col);
}

// An absent value becomes an explicit JSON null, so the key stays in the output.
json optional_int_json(const std::optional<std::int64_t>& value)
{
    return value ? json(*value) : json(nullptr);
}

// Falls back to "agent" when "by" is missing or not text, so a version row gets an author even
// from a source that names none.
std::string source_by(const json& source)
{
    const json* by = find_field(source, "by");
    return by && by->is_string() ? by->get<std::string>() : std::string("agent");
}

// Gives null for a source that is not an object, so callers can probe any JSON value without
// testing its type first.
const json* member(const json& source, std::string_view key)
{
    return source.is_object() ? find_field(source, key) : nullptr;
}

// Two missing members count as equal, and a missing one differs from a present one, even when the
// present one is null.
bool same_member(const json& a, const json& b, std::string_view key)
{
    const json* x = member(a, key);
    const json* y = member(b, key);
    if (!x || !y)
        return !x && !y;
    return *x == *y;
}

// Only the JSON value true counts; the text "true" or the number 1 does not.
bool confirmed(const json& source)
{
    const json* c = member(source, "confirmed");
    return c && c->is_boolean() && c->get<bool>();
}

} // namespace

ApiError note_missing(std::int64_t id)
{
    return api_error_owned("not_found", "Note #" + std::to_string(id) + " does not exist");
}

// The parse error is dropped on purpose of the return type: callers only learn that there is no
// value and choose their own fallback.
std::optional<json> parse_json_column(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// The column numbers are positions in kNoteColumns, so a change to that list must be matched here.
// For example, 13 is verified_at and 16 is freshness_reason. Columns that may be NULL use the opt_
// readers; the others fail the whole row.
Result<MemoryNote> note_from_row(const Statement& row)
{
    MemoryNote note;
    TRY_ASSIGN(note.id, required_int(row, 0, "id"));
    TRY_ASSIGN(note.kind, required_text(row, 1, "kind"));
    TRY_ASSIGN(note.topic, required_text(row, 2, "topic"));
    TRY_ASSIGN(note.text, required_text(row, 3, "text"));
    TRY_ASSIGN(std::string source, required_text(row, 4, "source"));
    auto parsed = parse_json_column(source);
    // A source that does not parse, or is not an object, becomes {}, so the note stays readable.
    // source_trust then gives it the lowest level, 1.
    note.source = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
    TRY_ASSIGN(note.status, required_text(row, 5, "status"));
    // A NULL column and text that does not parse both leave the note without a question.
    if (auto question = row.opt_text(6))
        note.question = parse_json_column(*question);
    TRY_ASSIGN(note.created_at, required_int(row, 7, "created_at"));
    TRY_ASSIGN(note.updated_at, required_int(row, 8, "updated_at"));
    note.used_at = row.opt_int64(9);
    TRY_ASSIGN(note.uses, required_int(row, 10, "uses"));
    TRY_ASSIGN(note.scope, required_text(row, 11, "scope"));
    TRY_ASSIGN(note.body, required_text(row, 12, "body"));
    note.verified_at = row.opt_int64(13);
    note.review_at = row.opt_int64(14);
    TRY_ASSIGN(note.freshness, required_text(row, 15, "freshness"));
    TRY_ASSIGN(note.freshness_reason, required_text(row, 16, "freshness_reason"));
    return note;
}

// The first failing step or row ends the read with its error; the rows gathered so far are not
// returned.
Result<std::vector<MemoryNote>> collect_note_rows(Statement& statement)
{
    std::vector<MemoryNote> notes;
    for (;;) {
        TRY_ASSIGN(bool more, statement.step());
        if (!more)
            break;
        TRY_ASSIGN(MemoryNote note, note_from_row(statement));
        notes.push_back(std::move(note));
    }
    return notes;
}

json note_to_json(const MemoryNote& note)
{
    json out = json::object();
    out["id"] = note.id;
    out["kind"] = note.kind;
    out["topic"] = note.topic;
    out["text"] = note.text;
    out["source"] = note.source;
    out["status"] = note.status;
    out["question"] = note.question ? *note.question : json(nullptr);
    out["createdAt"] = note.created_at;
    out["updatedAt"] = note.updated_at;
    out["usedAt"] = optional_int_json(note.used_at);
    out["uses"] = note.uses;
    out["scope"] = note.scope;
    out["body"] = note.body;
    out["verifiedAt"] = optional_int_json(note.verified_at);
    out["reviewAt"] = optional_int_json(note.review_at);
    out["freshness"] = note.freshness;
    out["freshnessReason"] = note.freshness_reason;
    return out;
}

// Levels run from 1 to 3 and the first match wins, so the strongest claim must be tested first.
// {"from": "agent"} gives 2, but {"from": "agent", "by": "owner"} and {"from": "agent",
// "confirmed": true} both give 3. Anything else gives 1.
TrustLevel source_trust(const json& source)
{
    if (!source.is_object())
        return 1;
    if (confirmed(source))
        return 3;
    // A missing or non-text member reads as "", which matches neither "owner" nor "agent".
    auto word = [&](std::string_view key) {
        const json* v = find_field(source, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    if (word("by") == "owner" || word("from") == "owner")
        return 3;
    if (word("from") == "agent")
        return 2;
    return 1;
}

// Uses the same scale as source_trust for a bare name, where there is no "confirmed" flag to
// consider.
TrustLevel source_name_trust(std::string_view name)
{
    if (name == "owner")
        return 3;
    if (name == "agent")
        return 2;
    return 1;
}

// The owner's edits test this both before and after a change, because a note that leaves a core
// kind matters as much as one that enters it.
bool is_core_kind(std::string_view kind)
{
    return kind == "flavor" || kind == "decision";
}
bool is_core_kind(const MemoryNote& note)
{
    return is_core_kind(note.kind);
}

bool is_review_question(const json& question)
{
    const json* by = question.is_object() ? find_field(question, "by") : nullptr;
    return by && by->is_string() && by->get<std::string>() == "review";
}

// `at` is in milliseconds. Knowledge falls due after 2,592,000,000 ms, which is 30 days, and a
// lesson after 7,776,000,000 ms, which is 90 days.
std::optional<std::int64_t> review_date(std::string_view kind, std::int64_t at)
{
    if (kind == "knowledge")
        return at + kKnowledgeReviewMs;
    if (kind == "lesson")
        return at + kLessonReviewMs;
    return std::nullopt;
}

Result<MemoryNote> load_memory_note(DbConn& conn, std::int64_t id)
{
    TRY_ASSIGN(Statement st, conn.cached(std::string("SELECT ") + kNoteColumns + " FROM memories WHERE id=?1"));
    st.bind(1, id);
    TRY_ASSIGN(bool found, st.step());
    if (!found)
        return fail(note_missing(id));
    return note_from_row(st);
}

// The topic is compared without regard to ASCII case, so "Deploy" also finds "deploy". Retired
// notes are left out and the lowest id comes first.
Result<std::vector<MemoryNote>> notes_with_topic(Db& db, const std::string& topic)
{
    return with_reader(db, [&](DbConn& conn) -> Result<std::vector<MemoryNote>> {
        TRY_ASSIGN(Statement st,
            conn.cached(std::string("SELECT ") + kNoteColumns
                + " FROM memories WHERE topic=?1 COLLATE NOCASE AND status!='retired' ORDER BY id"));
        st.bind(1, topic);
        return collect_note_rows(st);
    });
}

// Writes the row in two statements that share one `now`, so the caller should hold a transaction;
// otherwise a failure in the second would leave a note without its verification dates.
Result<MemoryNote> insert_memory_row(DbConn& conn, const NewNote& note)
{
    std::int64_t now = now_ms();
    std::optional<std::string> question;
    if (note.question)
        question = dump_json(*note.question);
    {
        // ?7 is bound once and fills both created_at and updated_at. The 0 for curated marks the
        // note as not yet seen by the curator.
        TRY_ASSIGN(Statement st,
            conn.cached("INSERT INTO memories(kind, topic, text, source, status, question, created_at, updated_at, "
                        "curated) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, 0)"));
        st.bind(1, note.kind).bind(2, note.topic).bind(3, note.text).bind(4, dump_json(note.source));
        st.bind(5, note.status).bind(6, question).bind(7, now);
        TRY(st.run());
    }
    // Must be read before another insert on this connection, which would replace the value.
    std::int64_t id = conn.last_insert_rowid();
    {
        TRY_ASSIGN(Statement st, conn.cached("UPDATE memories SET verified_at=?2,review_at=?3 WHERE id=?1"));
        st.bind(1, id).bind(2, now).bind(3, review_date(note.kind, now));
        TRY(st.run());
    }
    return load_memory_note(conn, id);
}

// The second UPDATE runs only when body or scope has text, and then writes both. No version row is
// added, since no earlier content is replaced.
Result<MemoryNote> insert_memory_note(
    DbConn& conn, const NewNote& note, const std::string& body, const std::string& scope)
{
    TRY_ASSIGN(MemoryNote inserted, insert_memory_row(conn, note));
    if (body.empty() && scope.empty())
        return inserted;
    TRY_ASSIGN(Statement st, conn.cached("UPDATE memories SET body=?2,scope=?3 WHERE id=?1"));
    st.bind(1, inserted.id).bind(2, body).bind(3, scope);
    TRY(st.run());
    return load_memory_note(conn, inserted.id);
}

// Compares `note` with the stored row, settles its freshness, archives the old content if it
// differs, then writes. `note` is taken by value because its dates and freshness are adjusted on
// the way.
Result<MemoryNote> update_note_versioned(
    DbConn& conn, MemoryNote note, std::optional<bool> curated, const std::string& by, const std::string& reason)
{
    TRY_ASSIGN(MemoryNote current, load_memory_note(conn, note.id));
    std::int64_t now = now_ms();
    // Uses the new kind for the next date: a lesson turned into knowledge is due in 30 days, not
    // 90.
    auto reverify = [&] {
        note.verified_at = now;
        note.review_at = review_date(note.kind, now);
        note.freshness = "fresh";
        note.freshness_reason.clear();
    };
    // Only what the note says counts as a new verification; a change of scope, status or source
    // alone keeps the old dates.
    if (note.topic != current.topic || note.text != current.text || note.body != current.body
        || note.kind != current.kind)
        reverify();
    // Runs after the check above, so a note that is edited while a question is open still ends as
    // disputed. A review question only waits for an OK and does not dispute the note.
    bool open_question = note.question && !is_review_question(*note.question);
    if (note.status == "conflict" || open_question) {
        note.freshness = "disputed";
        note.freshness_reason = "An open question needs the owner's call";
    } else if (!note.question && current.question && note.freshness == "disputed") {
        // The stored question is gone and the note still carries "disputed" from it, so removing
        // the question counts as a fresh verification.
        reverify();
    }
    // Wider than the test for reverification: scope, status and source also lead to a version row.
    // A change to the question or the freshness alone does not.
    if (note.topic != current.topic || note.text != current.text || note.body != current.body
        || note.kind != current.kind || note.scope != current.scope || note.status != current.status
        || note.source != current.source) {
        TRY_ASSIGN(Statement st,
            conn.cached("INSERT INTO memory_versions(memory_id, topic, text, body, by, source, reason, created_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        st.bind(1, current.id).bind(2, current.topic).bind(3, current.text).bind(4, current.body);
        // The version row holds the old content and old source, while `by` and `reason` describe
        // the change that replaces them.
        st.bind(5, by).bind(6, dump_json(current.source)).bind(7, reason).bind(8, now);
        TRY(st.run());
    }
    std::optional<std::string> question;
    if (note.question)
        question = dump_json(*note.question);
    // Three cases: true and false are stored as 1 and 0, and no value lets COALESCE keep the flag
    // the row already has.
    std::optional<std::int64_t> curated_value;
    if (curated)
        curated_value = *curated ? 1 : 0;
    // uses, used_at and created_at are not set here, so a use counted since the note was read is
    // not overwritten.
    TRY_ASSIGN(Statement st,
        conn.cached("UPDATE memories SET kind=?2, topic=?3, text=?4, source=?5, status=?6, question=?7, updated_at=?8, "
                    "curated=COALESCE(?9, curated), scope=?10, body=?11, verified_at=?12, review_at=?13, "
                    "freshness=?14, freshness_reason=?15 WHERE id=?1"));
    st.bind(1, note.id).bind(2, note.kind).bind(3, note.topic).bind(4, note.text).bind(5, dump_json(note.source));
    st.bind(6, note.status).bind(7, question).bind(8, now).bind(9, curated_value).bind(10, note.scope);
    st.bind(11, note.body).bind(12, note.verified_at).bind(13, note.review_at).bind(14, note.freshness);
    st.bind(15, note.freshness_reason);
    TRY(st.run());
    return load_memory_note(conn, note.id);
}

// Derives the author and reason from what changed in the source, then hands over to
// update_note_versioned.
Result<MemoryNote> write_note_change(DbConn& conn, const MemoryNote& note, std::optional<bool> curated)
{
    TRY_ASSIGN(MemoryNote current, load_memory_note(conn, note.id));
    std::string author;
    // A changed "retired" record is looked at first, because its own "by" names who retired the
    // note, which may differ from the author of the note's source.
    if (!same_member(note.source, current.source, "retired")) {
        const json* retired = member(note.source, "retired");
        author = retired && retired->is_object() ? source_by(*retired) : std::string("agent");
    } else if (!same_member(note.source, current.source, "confirmedAt")
        || (confirmed(note.source) && !confirmed(current.source))) {
        // A new confirmation is the owner's act whoever wrote the text: {"by": "agent",
        // "confirmed": true} replacing {"by": "agent"} gives "owner".
        author = "owner";
    } else {
        author = source_by(note.source);
    }
    std::string reason = "Edited note";
    const json* retired = member(note.source, "retired");
    const json* curated_record = member(note.source, "curated");
    const json* retire_reason = retired && retired->is_object() ? find_field(*retired, "reason") : nullptr;
    const json* curate_reason
        = curated_record && curated_record->is_object() ? find_field(*curated_record, "reason") : nullptr;
    // The retirement reason applies only while the status is "retired"; otherwise the curator's
    // reason is used if it is text, and "Edited note" remains when neither fits.
    if (note.status == "retired" && retire_reason && retire_reason->is_string())
        reason = retire_reason->get<std::string>();
    else if (curate_reason && curate_reason->is_string())
        reason = curate_reason->get<std::string>();
    return update_note_versioned(conn, note, curated, author, reason);
}

// Leaves out dates, use counts and freshness, so a note that was merely used in the meantime still
// compares as equal.
bool note_content_equal(const MemoryNote& a, const MemoryNote& b)
{
    return a.kind == b.kind && a.topic == b.topic && a.text == b.text && a.body == b.body && a.scope == b.scope
        && a.status == b.status && a.source == b.source && a.question == b.question;
}

// All ids share one time and one transaction. An id listed twice is counted twice, and an id
// without a note matches no row.
Result<void> mark_notes_used(Db& db, const std::vector<std::int64_t>& ids)
{
    std::int64_t now = now_ms();
    return with_transaction(db, [&](DbConn& conn) -> Result<void> {
        for (std::int64_t id : ids) {
            TRY_ASSIGN(Statement st, conn.cached("UPDATE memories SET uses=uses+1, used_at=?2 WHERE id=?1"));
            st.bind(1, id).bind(2, now);
            TRY(st.run());
        }
        return {};
    });
}

Result<void> put_memory_setting(Db& db, const std::string& key, const std::string& value)
{
    return with_writer(db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement st,
            conn.cached("INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                        "value=excluded.value"));
        st.bind(1, key).bind(2, value);
        return st.run();
    });
}

// A missing key gives no value, which callers can tell apart from a stored empty string.
Result<std::optional<std::string>> read_memory_setting(Db& db, const std::string& key)
{
    return with_reader(db, [&](DbConn& conn) -> Result<std::optional<std::string>> {
        TRY_ASSIGN(Statement st, conn.cached("SELECT value FROM settings WHERE key=?1"));
        st.bind(1, key);
        TRY_ASSIGN(bool found, st.step());
        if (!found)
            return std::optional<std::string>();
        return std::optional<std::string>(st.text(0));
    });
}

Result<void> delete_memory_setting(Db& db, const std::string& key)
{
    return with_writer(db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement st, conn.cached("DELETE FROM settings WHERE key=?1"));
        st.bind(1, key);
        return st.run();
    });
}

// Each figure has its own fixed statement, because a column name cannot be a bound parameter.
Result<std::int64_t> read_note_count(DbConn& conn, NoteCount which)
{
    const char* sql = which == NoteCount::Live ? "SELECT live FROM memory_counts WHERE id=1"
        : which == NoteCount::NeedingReview    ? "SELECT needing_review FROM memory_counts WHERE id=1"
                                               : "SELECT uncurated FROM memory_counts WHERE id=1";
    TRY_ASSIGN(Statement st, conn.cached(sql));
    TRY(st.step_row());
    return st.int64(0);
}

} // namespace vindo::memory
