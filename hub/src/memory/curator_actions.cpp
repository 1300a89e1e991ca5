// Applying the curator's validated actions in one write transaction. Every action first checks
// that its notes are still exactly as the model saw them; then the curator either acts with its
// own trust (never above an agent's) or asks the owner. Due and changed notes the model left
// alone get the evidence review question, and the untouched notes of the batch are marked curated.

#include <algorithm>

#include "memory/curator.hpp"
#include "memory/freshness.hpp"
#include "memory/questions.hpp"
#include "memory/rules.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

using Choices = std::vector<std::pair<std::string, std::vector<Edit>>>;

// Missing ids get the shared static empty vector, so callers can always hold a reference and treat
// such a note as one without files. A reference to a found entry lives as long as the batch does.
const std::vector<json>& excerpts_of(const CuratorBatch& batch, std::int64_t id)
{
    static const std::vector<json> none;
    auto it = batch.files.find(id);
    return it == batch.files.end() ? none : it->second;
}

bool due_or_changed(const MemoryNote& note)
{
    return note.freshness == "due" || note.freshness == "changed";
}

// The file still hashes to what the model was shown. A file that cannot be hashed passes only
// when the excerpt had no hash either.
bool excerpt_file_unchanged(Db& db, const json& excerpt)
{
    const json* path = find_field(excerpt, "path");
    auto hash = hash_evidence_file(db, path && path->is_string() ? path->get<std::string>() : std::string());
    const json* shown = find_field(excerpt, "hash");
    const bool had_hash = shown && shown->is_string();
    // A file that had no hash when shown but can be hashed now counts as changed, because the
    // model never saw that content.
    if (hash)
        return had_hash && shown->get<std::string>() == *hash;
    return !had_hash;
}

// A note without excerpts passes. The files are hashed anew on each call, so the answer can differ
// between the check before an action and the one in mark_curated.
bool files_unchanged(Db& db, const CuratorBatch& batch, std::int64_t id)
{
    for (const auto& excerpt : excerpts_of(batch, id))
        if (!excerpt_file_unchanged(db, excerpt))
            return false;
    return true;
}

// The leading space belongs to the suffix, so it can follow a quoted text directly and an empty
// reason leaves no trailing blank.
std::string reason_suffix(const std::string& reason)
{
    return reason.empty() ? "" : " (" + reason + ")";
}

std::string quoted(const std::string& text)
{
    return "\u201C" + text + "\u201D";
}

// With the defaults only the id is set; the answers that keep a note as it is are built from such
// bare edits.
Edit edit(std::int64_t id, std::optional<std::string> status = std::nullopt, bool confirm = false,
    std::optional<std::string> text = std::nullopt)
{
    Edit e;
    e.id = id;
    e.status = std::move(status);
    e.confirm = confirm;
    e.text = std::move(text);
    return e;
}

// The note is taken by value, so the caller's copy does not get the question. Each note gets a
// question of its own here, while the other questions in this file are shared by all notes of an
// action.
Result<MemoryNote> evidence_review_question(DbConn& conn, MemoryNote note)
{
    Choices choices { { "Still current", { edit(note.id, std::nullopt, true) } },
        { "Retire it", { edit(note.id, "retired") } } };
    note.question = make_owner_question(
        "Is this note still current? Its evidence needs your review.", choices, { note.id }, "curator");
    return write_note_change(conn, note, true);
}

// Serves both a merge and a plain retirement: for the latter merged_into is empty and "mergedInto"
// is stored as null.
Result<MemoryNote> merge_note_into(
    DbConn& conn, MemoryNote note, const std::string& reason, std::optional<std::int64_t> merged_into)
{
    note.status = "retired";
    // Indexing a JSON string, number or array by key would throw, so a source that is not an
    // object is replaced by an empty one first.
    if (!note.source.is_object())
        note.source = json::object();
    note.source["retired"] = json { { "at", now_ms() }, { "by", "curator" },
        { "mergedInto", merged_into ? json(*merged_into) : json(nullptr) }, { "reason", reason } };
    return write_note_change(conn, note, true);
}

Result<MemoryNote> rewrite_note_by_curator(DbConn& conn, MemoryNote note, const std::string& text,
    const std::string& from, const std::string& reason, const std::vector<std::int64_t>& merged)
{
    note.text = text;
    if (!note.source.is_object())
        note.source = json::object();
    note.source["from"] = from;
    note.source["by"] = "curator";
    note.source["curated"] = json { { "at", now_ms() }, { "merge", merged }, { "reason", reason } };
    // The trust is read after "from" and "by" were overwritten, so it judges the new origin of the
    // text and not the old one. Moving this test above those assignments would change which core
    // notes go to review.
    if (is_core_kind(note) && source_trust(note.source) < 2) {
        note.status = "review";
        note.question = review_question(note.id);
    }
    return write_note_change(conn, note, true);
}

// Stores the hash of the content the model was shown, not a fresh one, so a file edited after the
// batch was built still differs from the stored hash.
Result<void> update_evidence_hash(DbConn& conn, const CuratorBatch& batch, std::int64_t id)
{
    for (const auto& excerpt : excerpts_of(batch, id)) {
        TRY_ASSIGN(Statement st, conn.cached("UPDATE memory_evidence SET hash=?2,checked_at=?3,changed=0 WHERE id=?1"));
        const json* eid = find_field(excerpt, "id");
        const json* hash = find_field(excerpt, "hash");
        st.bind(
            1, eid && eid->is_number_integer() ? std::optional<std::int64_t>(eid->get<std::int64_t>()) : std::nullopt);
        st.bind(2, hash && hash->is_string() ? std::optional<std::string>(hash->get<std::string>()) : std::nullopt);
        st.bind(3, now_ms());
        TRY(st.run());
    }
    return {};
}

// The working state of one transaction, passed through every step. It is built by position in
// apply_curator_actions, so a new or moved field must be matched there.
struct Apply {
    Db& db;
    DbConn& conn;
    const CuratorBatch& batch;
    TrustLevel trust = 1;
    std::map<std::int64_t, std::int64_t> seen; // note id -> updated_at as the batch read it
    // Notes claimed by an earlier action of this batch. After a merge of 4 and 7, a later proposal
    // to retire 7 is skipped, and the sweep passes over both.
    std::set<std::int64_t> taken;
    CuratorTally tally;

    void changed(const std::vector<std::int64_t>& ids)
    {
        tally.changed.insert(tally.changed.end(), ids.begin(), ids.end());
    }
};

// The notes of the action as the model saw them, or none when one of them moved on (the action
// is then skipped).
Result<std::optional<std::vector<MemoryNote>>> next_notes_by_id(Apply& a, const std::vector<std::int64_t>& ids)
{
    // The result keeps the order of ids, and a merge relies on that: the front note is the
    // survivor. A failed load gives none instead of an error, so one vanished note skips its
    // action without undoing the others.
    std::vector<MemoryNote> notes;
    for (std::int64_t id : ids) {
        auto loaded = load_memory_note(a.conn, id);
        if (!loaded)
            return std::optional<std::vector<MemoryNote>>();
        auto seen = a.seen.find(id);
        // An id outside the batch has no entry in seen and is refused like a changed one. A note
        // that already carries a question is left to its pending answer.
        if (a.taken.contains(id) || seen == a.seen.end() || seen->second != loaded->updated_at
            || loaded->status != "active" || loaded->question)
            return std::optional<std::vector<MemoryNote>>();
        notes.push_back(std::move(*loaded));
    }
    return std::optional<std::vector<MemoryNote>>(std::move(notes));
}

// Fills text with the question and returns the answers. Confirm and Conflict have returned before
// this is called, so the default branch means Retire.
Choices question_choices(const CuratorAction& action, std::string& text)
{
    Choices choices;
    switch (action.kind) {
    case CuratorActionKind::Merge: {
        text = "These notes say the same thing. Merge them into: " + quoted(action.text) + reason_suffix(action.reason);
        // The first id survives. For ids 4, 7 and 9, "Merge" makes 4 active and confirmed with the
        // new text and retires 7 and 9, while "Keep them apart" holds three bare edits.
        std::vector<Edit> merge { edit(action.ids.front(), "active", true, action.text) };
        std::vector<Edit> apart;
        for (std::size_t i = 0; i < action.ids.size(); ++i) {
            if (i > 0)
                merge.push_back(edit(action.ids[i], "retired"));
            apart.push_back(edit(action.ids[i]));
        }
        choices = { { "Merge", merge }, { "Keep them apart", apart } };
        break;
    }
    case CuratorActionKind::Update:
        text = "The curator suggests rewording this note to: " + quoted(action.text) + reason_suffix(action.reason);
        choices = { { "Use the new wording", { edit(action.id, std::nullopt, true, action.text) } },
            { "Keep as is", { edit(action.id) } } };
        break;
    default:
        text = "The curator thinks this note is wrong or out of date"
            + (action.reason.empty() ? std::string(".") : ": " + action.reason);
        choices = { { "Retire it", { edit(action.id, "retired") } }, { "Keep it", { edit(action.id) } } };
        break;
    }
    return choices;
}

Result<void> raise_conflict(Apply& a, const CuratorAction& action, std::vector<MemoryNote>& notes)
{
    Choices choices;
    bool keeps_all = false;
    for (const auto& choice : action.choices) {
        std::vector<Edit> edits;
        bool all = true;
        // Every id of the action gets an edit in every choice: with ids 4 and 7 and a choice that
        // keeps 7, note 4 is retired and 7 is confirmed as active.
        for (std::int64_t id : action.ids) {
            bool kept = std::find(choice.keep.begin(), choice.keep.end(), id) != choice.keep.end();
            all = all && kept;
            // New wording goes to the first kept note alone. Reading keep.front() is valid here
            // because kept is true only when the list holds this id.
            if (kept)
                edits.push_back(edit(id, "active", true, id == choice.keep.front() ? choice.text : std::nullopt));
            else
                edits.push_back(edit(id, "retired"));
        }
        keeps_all = keeps_all || all;
        choices.emplace_back(choice.label, std::move(edits));
    }
    // The owner must be able to refuse every retirement, so this answer is added when no proposed
    // choice keeps all notes. Unlike the kept notes of the other choices, these are not confirmed.
    if (!keeps_all) {
        std::vector<Edit> edits;
        for (std::int64_t id : action.ids)
            edits.push_back(edit(id, "active"));
        choices.emplace_back("Keep all of them", std::move(edits));
    }
    json question = make_owner_question(action.question, choices, action.ids, "curator");
    for (auto& note : notes) {
        note.status = "conflict";
        note.question = question;
        TRY(update_note_versioned(a.conn, note, std::nullopt, "curator", "Raised a conflict for the owner"));
    }
    ++a.tally.asked;
    a.changed(action.ids);
    return {};
}

// The checks that can skip an action all come before its notes are claimed, so a skipped action
// leaves them free for a later action and for the sweep. After that the action ends in a write, a
// question or an error that fails the transaction.
Result<void> apply_curator_action(Apply& a, const CuratorAction& action)
{
    const bool grouped = action.kind == CuratorActionKind::Merge || action.kind == CuratorActionKind::Conflict;
    const std::vector<std::int64_t> ids = grouped ? action.ids : std::vector<std::int64_t> { action.id };
    TRY_ASSIGN(auto loaded, next_notes_by_id(a, ids));
    if (!loaded) {
        ++a.tally.skipped;
        return {};
    }
    std::vector<MemoryNote>& notes = *loaded;
    // Notes of different scopes are neither merged nor set against each other; one mismatch skips
    // the whole action.
    if (grouped)
        for (const auto& note : notes)
            if (note.scope != notes.front().scope) {
                ++a.tally.skipped;
                return {};
            }
    // The version check covers only the note's own row, so its evidence files are compared
    // separately.
    for (std::int64_t id : ids)
        if (!files_unchanged(a.db, a.batch, id)) {
            ++a.tally.skipped;
            return {};
        }

    a.taken.insert(ids.begin(), ids.end());
    // Set whatever the outcome, a mere question included; run_curator passes it on as the request
    // to rebuild the memory core.
    for (const auto& note : notes)
        if (is_core_kind(note))
            a.tally.core_changed = true;

    // What the model did not see whole it may not decide on: the owner reviews the evidence.
    bool incomplete = false;
    // One note whose body did not fit, or one excerpt not marked complete, holds back the whole
    // group. A note without files passes this loop, though evidence_fully_shown would refuse it.
    for (std::int64_t id : ids) {
        incomplete = incomplete || !a.batch.bodies.contains(id);
        for (const auto& excerpt : excerpts_of(a.batch, id)) {
            const json* complete = find_field(excerpt, "complete");
            incomplete = incomplete || !complete || *complete != json(true);
        }
    }
    // Tally counts are per action, not per note: a merge of three notes raises three questions
    // here but adds one to asked.
    if (incomplete) {
        for (auto& note : notes)
            TRY(evidence_review_question(a.conn, note));
        ++a.tally.asked;
        a.changed(ids);
        return {};
    }

    if (action.kind == CuratorActionKind::Confirm) {
        MemoryNote& note = notes.front();
        // A confirmation needs at least one file as evidence, all of it shown, so a note without
        // files goes to the owner instead.
        if (evidence_fully_shown(a.db, a.batch.files, note.id) && writer_may_change_note(note, a.trust)) {
            mark_note_verified(note, now_ms());
            TRY(update_note_versioned(a.conn, note, true, "curator", action.reason));
            TRY(update_evidence_hash(a.conn, a.batch, note.id));
            ++a.tally.applied;
        } else {
            TRY(evidence_review_question(a.conn, note));
            ++a.tally.asked;
        }
        a.changed(ids);
        return {};
    }
    // A conflict only asks the owner, so it needs no permission to change the notes and comes
    // before the trust test.
    if (action.kind == CuratorActionKind::Conflict)
        return raise_conflict(a, action, notes);

    // One note that the curator may not change, or one due or changed note with evidence not fully
    // shown, turns the whole action into a question.
    bool ask = false;
    for (const auto& note : notes)
        ask = ask || !writer_may_change_note(note, a.trust)
            || (due_or_changed(note) && !evidence_fully_shown(a.db, a.batch.files, note.id));
    if (ask) {
        std::string text;
        Choices choices = question_choices(action, text);
        json question = make_owner_question(text, choices, ids, "curator");
        for (auto& note : notes) {
            note.question = question;
            TRY(write_note_change(a.conn, note, std::nullopt));
        }
        ++a.tally.asked;
        a.changed(ids);
        return {};
    }

    // The rewritten text takes the lowest trust among the curator and its source notes. If all
    // stand at 2 it is recorded as "agent"; if one is at 1 it becomes "web" when any source note
    // came from there, else "tool".
    TrustLevel lowest = a.trust;
    bool web = false;
    for (const auto& note : notes) {
        lowest = std::min(lowest, source_trust(note.source));
        const json* from = note.source.is_object() ? find_field(note.source, "from") : nullptr;
        web = web || (from && from->is_string() && from->get<std::string>() == "web");
    }
    const std::string from = lowest == 2 ? "agent" : web ? "web" : "tool";
    switch (action.kind) {
    case CuratorActionKind::Update:
        TRY(rewrite_note_by_curator(a.conn, notes.front(), action.text, from, action.reason, {}));
        break;
    case CuratorActionKind::Merge: {
        // For ids 4, 7 and 9 the survivor 4 records 7 and 9 as merged, and each of those records 4
        // as its target.
        std::vector<std::int64_t> others(ids.begin() + 1, ids.end());
        TRY(rewrite_note_by_curator(a.conn, notes.front(), action.text, from, action.reason, others));
        for (std::size_t i = 1; i < notes.size(); ++i)
            TRY(merge_note_into(a.conn, notes[i], action.reason, ids.front()));
        break;
    }
    default:
        TRY(merge_note_into(a.conn, notes.front(), action.reason, std::nullopt));
        break;
    }
    for (std::int64_t id : ids)
        TRY(update_evidence_hash(a.conn, a.batch, id));
    ++a.tally.applied;
    a.changed(ids);
    return {};
}

// Due and changed notes that no action took and whose evidence the model did not see whole.
Result<void> review_sweep(Apply& a)
{
    // Runs after all actions, when taken is complete. Freshness is judged on the batch's copy, the
    // version and question on the row loaded now.
    for (const auto& seen : a.batch.notes) {
        if (!due_or_changed(seen) || a.taken.contains(seen.id))
            continue;
        // Unlike in next_notes_by_id, a failed load here is returned as an error and ends the
        // transaction.
        TRY_ASSIGN(MemoryNote note, load_memory_note(a.conn, seen.id));
        if (note.updated_at != a.seen[seen.id] || note.question)
            continue;
        // The model saw everything and proposed nothing, so the owner is not asked.
        if (a.batch.bodies.contains(note.id) && evidence_fully_shown(a.db, a.batch.files, note.id))
            continue;
        TRY(evidence_review_question(a.conn, note));
        ++a.tally.asked;
        a.changed({ note.id });
        if (is_core_kind(note))
            a.tally.core_changed = true;
    }
    return {};
}

Result<void> mark_curated(Apply& a)
{
    std::vector<const MemoryNote*> notes;
    for (const auto& note : a.batch.notes)
        notes.push_back(&note);
    // Pointers are sorted because the batch is const and keeps its own order, new notes before
    // related ones.
    std::sort(notes.begin(), notes.end(), [](const MemoryNote* x, const MemoryNote* y) { return x->id < y->id; });
    for (const MemoryNote* note : notes) {
        // A note whose file changed during the run is shown again in a later one.
        if (!files_unchanged(a.db, a.batch, note->id))
            continue;
        // The version in the condition makes this a no-op for a row that is no longer as the batch
        // read it; such a note stays unmarked without an error.
        TRY_ASSIGN(Statement st, a.conn.cached("UPDATE memories SET curated=1 WHERE id=?1 AND updated_at=?2"));
        st.bind(1, note->id).bind(2, a.seen[note->id]);
        TRY(st.run());
    }
    return {};
}

} // namespace

// Compares the evidence stored now with the excerpts of the batch. Two file entries but one
// excerpt gives false, as do no file entries or a failed read; entries of other kinds are not
// counted.
bool evidence_fully_shown(Db& db, const std::map<std::int64_t, std::vector<json>>& files, std::int64_t id)
{
    auto evidence = read_note_evidence(db, id);
    if (!evidence)
        return false;
    std::size_t file_entries = 0;
    for (const auto& entry : *evidence) {
        const json* kind = entry.is_object() ? find_field(entry, "kind") : nullptr;
        if (kind && kind->is_string() && kind->get<std::string>() == "file")
            ++file_entries;
    }
    auto shown = files.find(id);
    if (file_entries == 0 || shown == files.end() || shown->second.size() != file_entries)
        return false;
    for (const auto& excerpt : shown->second) {
        const json* complete = find_field(excerpt, "complete");
        // Only a JSON true counts; a missing field, a number or a string means not complete.
        if (!complete || *complete != json(true))
            return false;
    }
    return true;
}

Result<CuratorTally> apply_curator_actions(Db& db, const CuratorBatch& batch, const std::vector<CuratorAction>& actions)
{
    // The curator never acts with the owner's trust, and file text it read is tool data.
    TrustLevel trust = 2;
    // One level holds for the whole batch, so a single low note, even a related one, lowers it for
    // every action. Two notes at 2 without files leave it at 2; an excerpt on either sets it to 1.
    for (const auto& note : batch.notes)
        trust = std::min(trust, source_trust(note.source));
    for (const auto& [id, excerpts] : batch.files)
        if (!excerpts.empty())
            trust = 1;

    return with_transaction(db, [&](DbConn& conn) -> Result<CuratorTally> {
        Apply a { db, conn, batch, trust, {}, {}, {} };
        // Must be filled before the first action, since a note without an entry here would be
        // skipped.
        for (const auto& note : batch.notes)
            a.seen[note.id] = note.updated_at;
        for (const auto& action : actions)
            TRY(apply_curator_action(a, action));
        TRY(review_sweep(a));
        TRY(mark_curated(a));
        return a.tally;
    });
}

} // namespace vindo::memory
