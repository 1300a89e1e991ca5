/*
 * Builds owner questions as JSON, finds the notes that carry them and carries out the choice the
 * owner picks. One question may sit on several notes; its qid ties the copies together, so that
 * they can be withdrawn as one. Edits are typed values while a question is built, JSON while it is
 * stored, and are parsed again before they are applied. Applying a choice does the evidence check
 * before the transaction, then compares the question and the confirmed notes again inside it.
 */
#include "memory/questions.hpp"

#include <map>

#include "memory/freshness.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

bool known_status(const std::string& s)
{
    return s == "active" || s == "review" || s == "conflict" || s == "retired";
}
bool known_kind(const std::string& s)
{
    return s == "flavor" || s == "decision" || s == "knowledge" || s == "lesson";
}

// One unreadable edit voids the whole list, so a damaged choice is refused rather than applied in
// part.
std::optional<std::vector<Edit>> choice_edits(const json& choice)
{
    if (!choice.is_object())
        return std::nullopt;
    const json* edits = find_field(choice, "edits");
    if (!edits || !edits->is_array())
        return std::nullopt;
    std::vector<Edit> out;
    for (const auto& value : *edits) {
        auto edit = edit_from_json(value);
        if (!edit)
            return std::nullopt;
        out.push_back(std::move(*edit));
    }
    return out;
}

} // namespace

// Unset members are left out: an edit that only retires note 7 becomes {"id": 7, "status":
// "retired"}. edit_from_json reads a missing member as unset, so the round trip keeps the edit.
json edit_to_json(const Edit& edit)
{
    json out = { { "id", edit.id } };
    if (edit.status)
        out["status"] = *edit.status;
    if (edit.kind)
        out["kind"] = *edit.kind;
    if (edit.topic)
        out["topic"] = *edit.topic;
    if (edit.text)
        out["text"] = *edit.text;
    if (edit.confirm)
        out["confirm"] = true;
    return out;
}

// Checks types, not values: an unknown status or kind passes here and is ignored later by
// apply_owner_choice.
std::optional<Edit> edit_from_json(const json& value)
{
    if (!value.is_object())
        return std::nullopt;
    Edit edit;
    const json* id = find_field(value, "id");
    if (!id || !id->is_number_integer())
        return std::nullopt;
    edit.id = id->get<std::int64_t>();
    // False means the wrong type, which rejects the whole edit; a missing or null member is fine
    // and leaves the field unset.
    auto text_member = [&](std::string_view key, std::optional<std::string>& into) {
        const json* v = find_field(value, key);
        if (!v || v->is_null())
            return true;
        if (!v->is_string())
            return false;
        into = v->get<std::string>();
        return true;
    };
    if (!text_member("status", edit.status) || !text_member("kind", edit.kind) || !text_member("topic", edit.topic)
        || !text_member("text", edit.text))
        return std::nullopt;
    if (const json* confirm = find_field(value, "confirm"); confirm && !confirm->is_null()) {
        if (!confirm->is_boolean())
            return std::nullopt;
        edit.confirm = confirm->get<bool>();
    }
    return edit;
}

// Each call takes a new qid, so asking the same thing again makes a separate question. The
// position of a choice in the list is the index that apply_owner_choice expects.
json make_owner_question(const std::string& text, const std::vector<std::pair<std::string, std::vector<Edit>>>& choices,
    const std::vector<std::int64_t>& ids, const std::string& by)
{
    json list = json::array();
    for (const auto& [label, edits] : choices) {
        json edit_list = json::array();
        for (const auto& edit : edits)
            edit_list.push_back(edit_to_json(edit));
        list.push_back(json { { "label", label }, { "edits", std::move(edit_list) } });
    }
    return json { { "qid", "q" + new_id() }, { "text", text }, { "choices", std::move(list) }, { "ids", ids },
        { "by", by }, { "at", now_ms() } };
}

std::optional<std::string> question_qid(const json& question)
{
    const json* qid = question.is_object() ? find_field(question, "qid") : nullptr;
    if (!qid || !qid->is_string())
        return std::nullopt;
    return qid->get<std::string>();
}

// The first two choices both make the note active, but only "Use in every chat" confirms it. "Keep
// as knowledge" changes the kind and leaves the note unconfirmed.
json review_question(std::int64_t id)
{
    Edit use { id, "active", std::nullopt, std::nullopt, std::nullopt, true };
    Edit keep { id, "active", "knowledge", std::nullopt, std::nullopt, false };
    Edit drop { id, "retired", std::nullopt, std::nullopt, std::nullopt, false };
    return make_owner_question("An agent saved this from tool or web text. Should it guide every chat?",
        { { "Use in every chat", { use } }, { "Keep as knowledge", { keep } }, { "Delete", { drop } } }, { id },
        "review");
}

Result<std::vector<MemoryNote>> open_questions(Db& db)
{
    // The body is selected as empty text, which keeps the columns in place without loading the
    // articles. A note from this list therefore does not hold its stored body.
    return with_reader(db, [](DbConn& conn) -> Result<std::vector<MemoryNote>> {
        TRY_ASSIGN(Statement st,
            conn.cached("SELECT id, kind, topic, text, source, status, question, created_at, updated_at, used_at, "
                        "uses, scope, '' AS body, verified_at, review_at, freshness, freshness_reason FROM memories "
                        "WHERE question IS NOT NULL ORDER BY updated_at DESC, id DESC LIMIT 40"));
        return collect_note_rows(st);
    });
}

Result<std::vector<MemoryNote>> notes_with_question(DbConn& conn, const std::string& qid)
{
    // json_extract raises an error on malformed JSON; the json_valid test keeps one damaged
    // question from failing the whole search.
    TRY_ASSIGN(Statement st,
        conn.cached(std::string("SELECT ") + kNoteColumns
            + " FROM memories WHERE question IS NOT NULL AND json_valid(question) AND "
              "json_extract(question, '$.qid')=?1 ORDER BY id"));
    st.bind(1, qid);
    return collect_note_rows(st);
}

// Withdraws a question from the notes that carry it and returns their ids. It opens no transaction
// of its own, so the caller supplies one when the changes must land together.
Result<std::vector<std::int64_t>> clear_question(DbConn& conn, const std::string& qid)
{
    TRY_ASSIGN(std::vector<MemoryNote> notes, notes_with_question(conn, qid));
    std::vector<std::int64_t> ids;
    for (auto& note : notes) {
        // A note in review still needs the owner's answer, so it gets a fresh review question;
        // with none it would wait with nothing to answer.
        if (note.status == "review")
            note.question = review_question(note.id);
        else
            note.question.reset();
        // The withdrawn question was what held the conflict open, so the note goes back into use.
        if (note.status == "conflict")
            note.status = "active";
        TRY(write_note_change(conn, note, std::nullopt));
        ids.push_back(note.id);
    }
    return ids;
}

// Applies the choice at zero-based index `choice` of the question on note `id`. The edits may
// reach other notes than this one, and the result lists the ids touched.
Result<ChoiceApplied> apply_owner_choice(Db& db, std::int64_t id, std::size_t choice)
{
    TRY_ASSIGN(MemoryNote first, read_memory_note(db, id));
    if (!first.question)
        return fail("invalid", "Note #" + std::to_string(id) + " has no open question");
    json question = *first.question;
    // Run twice, on the question as first read and again on the stored one inside the transaction,
    // so a bad index or damaged choice fails before evidence is checked.
    auto pick = [&](const json& q) -> Result<std::pair<json, std::vector<Edit>>> {
        const json* choices = q.is_object() ? find_field(q, "choices") : nullptr;
        if (!choices || !choices->is_array() || choice >= choices->size())
            return fail("invalid", "That choice does not exist");
        auto edits = choice_edits((*choices)[choice]);
        if (!edits)
            return fail("internal", "The question's choices are damaged");
        return std::make_pair((*choices)[choice], std::move(*edits));
    };
    TRY_ASSIGN(auto picked, pick(question));
    // For each note the choice confirms: the note as read now and the hashes of its evidence. An
    // error in either step ends the call before anything is written.
    std::map<std::int64_t, std::pair<MemoryNote, std::vector<EvidenceHash>>> confirmed;
    for (const auto& edit : picked.second) {
        if (!edit.confirm)
            continue;
        TRY_ASSIGN(MemoryNote note, read_memory_note(db, edit.id));
        TRY_ASSIGN(std::vector<EvidenceHash> hashes, check_evidence_readable(db, edit.id, true));
        confirmed[edit.id] = { std::move(note), std::move(hashes) };
    }
    return with_transaction(db, [&](DbConn& conn) -> Result<ChoiceApplied> {
        TRY_ASSIGN(MemoryNote again, load_memory_note(conn, id));
        // Compares the whole question, not just the qid, so the index cannot land on choices that
        // differ from the ones read above.
        if (!again.question || *again.question != question)
            return fail("invalid", "The question changed; read it again");
        TRY_ASSIGN(auto repicked, pick(*again.question));
        std::string qid = question_qid(*again.question).value_or("");
        const json* label_value = find_field(repicked.first, "label");
        std::string label = label_value && label_value->is_string() ? label_value->get<std::string>() : "";
        std::string reason = "chose \u201C" + label + "\u201D";
        ChoiceApplied applied;
        for (const auto& edit : repicked.second) {
            // A note that can no longer be loaded is skipped, and the other edits of the choice
            // still apply.
            auto loaded = load_memory_note(conn, edit.id);
            if (!loaded)
                continue;
            MemoryNote note = std::move(*loaded);
            auto kept = confirmed.find(edit.id);
            // The hashes were taken for the content read before the transaction. Confirming other
            // content with them would vouch for words that were not checked.
            if (kept != confirmed.end() && !note_content_equal(note, kept->second.first))
                return fail("invalid", "The note changed; read it again before confirming");
            // Taken before the edit, because the kind may change: a core note turned into
            // knowledge must still report a core change.
            bool was_core = is_core_kind(note);
            std::int64_t now = now_ms();
            if (edit.status && known_status(*edit.status)) {
                note.status = *edit.status;
                if (note.status == "retired")
                    note.source["retired"] = json { { "by", "owner" }, { "reason", reason }, { "at", now } };
            } else if (note.status == "conflict") {
                // The owner's answer settles the conflict even when the edit names no known
                // status.
                note.status = "active";
            }
            if (edit.kind && known_kind(*edit.kind))
                note.kind = *edit.kind;
            if (edit.topic)
                note.topic = *edit.topic;
            if (edit.text)
                note.text = *edit.text;
            if (edit.confirm) {
                note.source["confirmed"] = true;
                note.source["confirmedAt"] = now;
                mark_note_verified(note, now);
            }
            if (kept != confirmed.end())
                TRY(rehash_note_evidence(conn, note, kept->second.second, true));
            // A note may carry a different question by now; that one stays open unless the note is
            // retired.
            if (note.status == "retired" || (note.question && question_qid(*note.question) == qid))
                note.question.reset();
            TRY(write_note_change(conn, note, true));
            applied.ids.push_back(note.id);
            applied.core_changed = applied.core_changed || was_core || is_core_kind(note);
        }
        // Notes that share the question but have no edit in this choice. With the question on
        // notes 3 and 5 and an edit for 3 only, 5 is found here and its id is added. This must run
        // before clear_question, which removes the qid the search relies on.
        TRY_ASSIGN(std::vector<MemoryNote> rest, notes_with_question(conn, qid));
        for (const auto& note : rest) {
            applied.ids.push_back(note.id);
            applied.core_changed = applied.core_changed || is_core_kind(note);
        }
        TRY(clear_question(conn, qid));
        return applied;
    });
}

} // namespace vindo::memory
