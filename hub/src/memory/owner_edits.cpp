/*
 * Carries out the owner's changes to notes: saving, editing, deleting, commenting, confirming and
 * answering questions. Each operation reads its arguments, writes, and calls memory_changed only
 * once the write has succeeded. Saving over a duplicate and editing both rebuild the source as the
 * owner's, drop the question and end in write_note_change, which keeps the old content as a
 * version. An edit reads the note before its write transaction begins, so update_note_tx compares
 * it with the stored row again.
 */
#include "memory/owner_edits.hpp"

#include "memory/comments.hpp"
#include "memory/core.hpp"
#include "memory/op_args.hpp"
#include "memory/questions.hpp"
#include "memory/rules.hpp"
#include "memory/words.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

// The validated value of an optional note field, or none when the owner did not give it.
template <class Check>
Result<std::optional<std::string>> checked_field(const json& args, std::string_view key, Check check)
{
    // An empty string counts as given and goes through `check`. The value returned is the one
    // `check` produced, not the raw text.
    TRY_ASSIGN(std::optional<std::string> raw, memory_text_arg(args, key));
    if (!raw)
        return std::optional<std::string>();
    TRY_ASSIGN(std::string value, check(*raw));
    return std::optional<std::string>(std::move(value));
}

} // namespace

// The match is exact, so "Active" is refused as well.
bool is_not_active_or_retired(std::string_view text)
{
    return text != "active" && text != "retired";
}

// The transaction covers the insert and the updates that follow it. An absent body or scope
// becomes "", which insert_memory_note treats as nothing to write.
Result<MemoryNote> insert_memory_note_tx(
    Db& db, const NewNote& note, const std::optional<std::string>& body, const std::optional<std::string>& scope)
{
    return with_transaction(
        db, [&](DbConn& conn) { return insert_memory_note(conn, note, body.value_or(""), scope.value_or("")); });
}

// Clearing the question and writing the note share a transaction, so neither takes effect without
// the other. The `false` marks the note as uncurated again.
Result<MemoryNote> save_owner_note_tx(Db& db, const std::optional<std::string>& qid, const MemoryNote& note)
{
    return with_transaction(db, [&](DbConn& conn) -> Result<MemoryNote> {
        if (qid)
            TRY(clear_question(conn, *qid));
        return write_note_change(conn, note, false);
    });
}

Result<MemoryNote> update_note_tx(Db& db, const NoteUpdate& update)
{
    return with_transaction(db, [&](DbConn& conn) -> Result<MemoryNote> {
        TRY_ASSIGN(MemoryNote current, load_memory_note(conn, update.id));
        // Guards against a lost update: if the text was "A" when read and another writer has since
        // stored "B", the edit is refused instead of overwriting "B".
        if (!note_content_equal(current, update.base))
            return fail("invalid", "The note changed; read it again");
        MemoryNote edited = update.edited;
        // Runs in the same transaction as the note's write, so new evidence hashes are not kept if
        // a later step fails.
        if (update.rehash)
            TRY(rehash_note_evidence(conn, edited, *update.rehash, true));
        if (update.qid)
            TRY(clear_question(conn, *update.qid));
        return write_note_change(conn, edited, false);
    });
}

// Checks all fields before touching a note, then either inserts a new one or overwrites the
// duplicate that find_duplicate_note returns. "updated" in the reply tells the two cases apart.
Result<json> save_note_as_owner(Hub& hub, const json& args)
{
    TRY_ASSIGN(std::string kind_text, memory_required_text_arg(args, "kind"));
    TRY_ASSIGN(std::string kind, parse_note_kind(kind_text));
    TRY_ASSIGN(std::string topic_text, memory_required_text_arg(args, "topic"));
    TRY_ASSIGN(std::string topic, check_note_topic(topic_text));
    TRY_ASSIGN(std::string text_arg, memory_required_text_arg(args, "text"));
    TRY_ASSIGN(std::string text, check_note_text(text_arg));
    TRY_ASSIGN(std::optional<std::string> body, checked_field(args, "body", check_note_body));
    TRY_ASSIGN(std::optional<std::string> scope,
        checked_field(args, "scope", [&](const std::string& raw) { return check_note_scope(hub, raw); }));

    Db& db = *hub.db;
    TRY_ASSIGN(std::optional<MemoryNote> duplicate, find_duplicate_note(db, topic, text, scope.value_or("")));
    if (!duplicate) {
        NewNote note { kind, topic, text, "active", owner_provenance(nullptr), std::nullopt };
        TRY_ASSIGN(MemoryNote stored, insert_memory_note_tx(db, note, body, scope));
        memory_changed(hub, { stored.id }, is_core_kind(kind));
        return json { { "note", note_to_json(stored) }, { "updated", false } };
    }
    MemoryNote note = std::move(*duplicate);
    // Must be read before the kind is overwritten: a "decision" saved as a "lesson" still has to
    // be reported as a core change.
    const bool was_core = is_core_kind(note);
    note.kind = kind;
    note.topic = topic;
    note.text = text;
    // A body or scope the owner left out keeps the duplicate's value; an empty one that passes its
    // check replaces it.
    if (body)
        note.body = *body;
    if (scope)
        note.scope = *scope;
    note.source = owner_provenance(&note.source);
    note.status = "active";
    std::optional<std::string> qid;
    // The qid has to be taken before the question is reset below, since the transaction needs it
    // to clear the question.
    if (note.question)
        qid = question_qid(*note.question);
    note.question.reset();
    TRY_ASSIGN(MemoryNote stored, save_owner_note_tx(db, qid, note));
    memory_changed(hub, { stored.id }, was_core || is_core_kind(stored));
    return json { { "note", note_to_json(stored) }, { "updated", true } };
}

// Takes one of three paths. With no change and no confirm, the note is returned without a write;
// with confirm alone, only its freshness is confirmed; any change goes through update_note_tx,
// together with the evidence hashes if confirm was set.
Result<json> update_note_as_owner(Hub& hub, const json& args)
{
    TRY_ASSIGN(std::int64_t id, note_id_arg(args));
    TRY_ASSIGN(bool confirm, memory_bool_arg(args, "confirm", false, true, "confirm must be true or false"));
    Db& db = *hub.db;
    TRY_ASSIGN(MemoryNote note, read_memory_note(db, id));
    // Kept as read, before any field is applied, because update_note_tx compares the stored row
    // with it.
    const MemoryNote base = note;
    const bool was_core = is_core_kind(note);

    bool changed = false;
    // An absent value leaves the field alone, and a value equal to the current one does not count
    // as a change.
    auto apply = [&](std::optional<std::string> value, std::string& field) {
        if (!value)
            return;
        if (*value != field)
            changed = true;
        field = std::move(*value);
    };
    TRY_ASSIGN(std::optional<std::string> kind, checked_field(args, "kind", parse_note_kind));
    apply(std::move(kind), note.kind);
    TRY_ASSIGN(std::optional<std::string> topic, checked_field(args, "topic", check_note_topic));
    apply(std::move(topic), note.topic);
    TRY_ASSIGN(std::optional<std::string> text, checked_field(args, "text", check_note_text));
    apply(std::move(text), note.text);
    TRY_ASSIGN(std::optional<std::string> body, checked_field(args, "body", check_note_body));
    apply(std::move(body), note.body);
    TRY_ASSIGN(std::optional<std::string> scope,
        checked_field(args, "scope", [&](const std::string& raw) { return check_note_scope(hub, raw); }));
    apply(std::move(scope), note.scope);
    TRY_ASSIGN(std::optional<std::string> status, memory_text_arg(args, "status"));
    if (status) {
        if (is_not_active_or_retired(*status))
            return fail("invalid", "status must be active or retired");
        // Setting a status is an explicit owner decision, even when it is the current one.
        changed = true;
    }

    // Nothing differs from the stored note here, so no version row, new date or notification
    // results.
    if (!changed && !confirm)
        return note_to_json(note);
    if (!changed) {
        TRY_ASSIGN(MemoryNote confirmed, confirm_note_freshness(db, id, true, std::nullopt, json::object()));
        memory_changed(hub, { id }, is_core_kind(confirmed));
        return note_to_json(confirmed);
    }

    NoteUpdate update;
    update.id = id;
    update.base = base;
    if (confirm) {
        // Done before the transaction, so a failure here ends the edit with nothing written. The
        // hashes travel in update.rehash.
        TRY_ASSIGN(std::vector<EvidenceHash> hashes, check_evidence_readable(db, id, true));
        update.rehash = std::move(hashes);
    }
    note.source = owner_provenance(&note.source);
    // An edit that gives no status makes the note active, so changing the text of a retired note
    // brings it back.
    note.status = status.value_or("active");
    mark_note_verified(note, now_ms());
    if (note.question)
        update.qid = question_qid(*note.question);
    note.question.reset();
    update.edited = std::move(note);
    TRY_ASSIGN(MemoryNote stored, update_note_tx(db, update));
    // Either side being core is enough, so a note moving out of a core kind is reported too.
    memory_changed(hub, { id }, was_core || is_core_kind(stored));
    return note_to_json(stored);
}

// Reads the note first, because its question id and its kind are needed after or while the row
// goes away.
Result<json> delete_memory_note(Hub& hub, const json& args)
{
    TRY_ASSIGN(std::int64_t id, note_id_arg(args));
    Db& db = *hub.db;
    TRY_ASSIGN(MemoryNote note, read_memory_note(db, id));
    std::optional<std::string> qid;
    if (note.question)
        qid = question_qid(*note.question);
    // The question is cleared together with the delete, so it does not outlive its note if one of
    // the two fails.
    TRY(with_transaction(db, [&](DbConn& conn) -> Result<void> {
        if (qid)
            TRY(clear_question(conn, *qid));
        TRY_ASSIGN(Statement st, conn.cached("DELETE FROM memories WHERE id=?1"));
        st.bind(1, id);
        return st.run();
    }));
    memory_changed(hub, { id }, is_core_kind(note));
    return json(nullptr);
}

Result<json> comment_as_owner(Hub& hub, const json& args)
{
    TRY_ASSIGN(std::int64_t id, note_id_arg(args));
    TRY_ASSIGN(std::string text, memory_required_text_arg(args, "text"));
    // Unlike "confirm" in update_note_as_owner, an explicit null is refused here; only a missing
    // key means false.
    TRY_ASSIGN(bool dispute, memory_bool_arg(args, "dispute", false, false, "dispute must be true or false"));
    TRY_ASSIGN(std::int64_t comment_id, with_transaction(*hub.db, [&](DbConn& conn) {
        return insert_comment(conn, id, "owner", text, json::object(), std::nullopt, dispute);
    }));
    // The flag follows `dispute` and not the note's kind, so a plain comment on a core note passes
    // false.
    memory_changed(hub, { id }, dispute);
    return json { { "commentId", comment_id } };
}

// Makes the same call as update_note_as_owner does for confirm alone, so both routes confirm a
// note alike.
Result<json> confirm_as_owner(Hub& hub, const json& args)
{
    TRY_ASSIGN(std::int64_t id, note_id_arg(args));
    TRY_ASSIGN(MemoryNote note, confirm_note_freshness(*hub.db, id, true, std::nullopt, json::object()));
    memory_changed(hub, { id }, is_core_kind(note));
    return note_to_json(note);
}

Result<json> resolve_owner_question(Hub& hub, const json& args)
{
    TRY_ASSIGN(std::int64_t id, note_id_arg(args));
    const json* choice = args.is_object() ? find_field(args, "choice") : nullptr;
    std::optional<std::size_t> picked;
    // Both integer forms are accepted, since a JSON value built in code may hold a signed number.
    // 0 is a valid choice; -1, 1.0 and "1" leave `picked` empty and fail.
    if (choice && choice->is_number_unsigned())
        picked = static_cast<std::size_t>(choice->get<std::uint64_t>());
    else if (choice && choice->is_number_integer() && choice->get<std::int64_t>() >= 0)
        picked = static_cast<std::size_t>(choice->get<std::int64_t>());
    if (!picked)
        return fail("invalid", "choice must be the number of a choice");
    TRY_ASSIGN(ChoiceApplied applied, apply_owner_choice(*hub.db, id, *picked));
    // One answer can touch several notes, so the ids and the core flag come from the result, not
    // from the argument.
    memory_changed(hub, applied.ids, applied.core_changed);
    return json { { "ids", applied.ids } };
}

} // namespace vindo::memory
