// Saving and forgetting by agents: memory_save and memory_forget, and the writer transactions
// behind them.

#include "memory/comments.hpp"
#include "memory/core.hpp"
#include "memory/freshness.hpp"
#include "memory/questions.hpp"
#include "memory/rules.hpp"
#include "memory/secret.hpp"
#include "memory/sources.hpp"
#include "memory/tools.hpp"
#include "memory/words.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

constexpr const char* kChanged = "The note changed; search it again before replacing it";

std::string note_ref(std::int64_t id)
{
    return "#" + std::to_string(id);
}

// Null unless the source is an object with a string "from", so the tool's answer keeps the member
// either way.
json source_from(const json& source)
{
    const json* from = source.is_object() ? find_field(source, "from") : nullptr;
    return from && from->is_string() ? *from : json(nullptr);
}

} // namespace

// The insert comes first because the review question's edits name the new note's id. Sharing one
// transaction keeps a review note from being stored without its question.
Result<MemoryNote> save_tool_note_tx(Db& db, const SavedFields& fields)
{
    return with_transaction(db, [&](DbConn& conn) -> Result<MemoryNote> {
        NewNote note { fields.kind, fields.topic, fields.text, fields.status, fields.source, std::nullopt };
        TRY_ASSIGN(
            MemoryNote inserted, insert_memory_note(conn, note, fields.body.value_or(""), fields.scope.value_or("")));
        if (inserted.status != "review")
            return inserted;
        inserted.question = review_question(inserted.id);
        return write_note_change(conn, inserted, false);
    });
}

// The caller decided on `old`, read before this transaction, so both the permission and the
// content are tested again on the stored note. `updated` is written as it stands and should be
// built from `old`.
Result<MemoryNote> replace_memory_note(Db& db, const MemoryNote& updated, const MemoryNote& old, TrustLevel trust)
{
    return with_transaction(db, [&](DbConn& conn) -> Result<MemoryNote> {
        TRY_ASSIGN(MemoryNote current, load_memory_note(conn, updated.id));
        if (!writer_may_change_note(current, trust) || !note_content_equal(current, old))
            return fail("invalid", kChanged);
        return write_note_change(conn, updated, false);
    });
}

// Stores the new words as a separate note in review and leaves the old note untouched until the
// owner answers. A body or scope that was not given is taken from the old note.
Result<MemoryNote> propose_replacement(Db& db, const SavedFields& fields, const MemoryNote& old)
{
    return with_transaction(db, [&](DbConn& conn) -> Result<MemoryNote> {
        NewNote note { fields.kind, fields.topic, fields.text, "review", fields.source, std::nullopt };
        TRY_ASSIGN(MemoryNote inserted,
            insert_memory_note(conn, note, fields.body.value_or(old.body), fields.scope.value_or(old.scope)));
        // With old note 4 and new note 9, "Replace it" retires 4 and confirms 9, "Keep the old
        // note" retires 9, and "Keep both" only confirms 9. The question hangs on the new note
        // alone, so the old one stays free of it.
        Edit retire_old { old.id, "retired", std::nullopt, std::nullopt, std::nullopt, false };
        Edit use_new { inserted.id, "active", std::nullopt, std::nullopt, std::nullopt, true };
        Edit retire_new { inserted.id, "retired", std::nullopt, std::nullopt, std::nullopt, false };
        inserted.question = make_owner_question("An agent wants to replace note " + note_ref(old.id) + ": \u201C"
                + utf8_first_chars(old.text, 160) + "\u201D",
            { { "Replace it", { retire_old, use_new } }, { "Keep the old note", { retire_new } },
                { "Keep both", { use_new } } },
            { inserted.id }, "agent");
        return write_note_change(conn, inserted, false);
    });
}

// Writes `note` if the stored content still equals `read`. It does not ask writer_may_change_note,
// which lets run_memory_forget put a question on a note the agent may not change itself.
Result<MemoryNote> retire_note_tx(Db& db, const MemoryNote& note, const MemoryNote& read)
{
    return with_transaction(db, [&](DbConn& conn) -> Result<MemoryNote> {
        // Writing back the note as read would undo whatever changed it since (an owner's edit).
        TRY_ASSIGN(MemoryNote current, load_memory_note(conn, note.id));
        if (!note_content_equal(current, read))
            return fail("invalid", kChanged);
        return write_note_change(conn, note, std::nullopt);
    });
}

// Validates the arguments, looks for a note to replace, rates the claimed source against what the
// chat has read, and then writes in one of three ways: a new note, a direct update, or a proposal
// for the owner. Evidence is captured after the write, whichever way was taken.
Result<Outcome> run_memory_save(
    const ToolContext& context, const std::string& call_id, const json& arguments, std::optional<std::int64_t> call_seq)
{
    TRY(check_memory_tool_arguments(arguments, { "kind", "topic", "text", "source", "replaces", "body", "scope" },
        { "kind", "topic", "text", "source" }));
    Hub& hub = *context.hub;
    Db& db = *hub.db;
    TRY_ASSIGN(std::string kind_text, tool_text_arg(arguments, "kind"));
    TRY_ASSIGN(std::string kind, parse_note_kind(kind_text));
    TRY_ASSIGN(std::string claimed, tool_text_arg(arguments, "source"));
    if (claimed != "owner" && claimed != "agent" && claimed != "tool" && claimed != "web")
        return fail("invalid", "source must be owner, agent, tool or web");
    TRY_ASSIGN(std::string topic_text, tool_text_arg(arguments, "topic"));
    TRY_ASSIGN(std::string topic, check_note_topic(topic_text));
    TRY_ASSIGN(std::string text_arg, tool_text_arg(arguments, "text"));
    TRY_ASSIGN(std::string text, check_note_text(text_arg));
    TRY_ASSIGN(std::optional<std::int64_t> replaces, tool_note_id_arg(arguments, "replaces"));
    TRY_ASSIGN(ChatSources sources, collect_chat_sources(hub, context.chat, call_id, call_seq));
    // Kept optional because missing and empty differ: on an update, a missing body keeps the old
    // article, while an empty one clears it.
    std::optional<std::string> body, scope;
    if (arguments.contains("body")) {
        TRY_ASSIGN(std::string raw, tool_text_arg(arguments, "body"));
        TRY_ASSIGN(body, check_note_body(raw));
    }
    if (arguments.contains("scope")) {
        TRY_ASSIGN(std::string raw, tool_text_arg(arguments, "scope"));
        TRY_ASSIGN(scope, check_note_scope(hub, raw));
    }

    std::optional<MemoryNote> target;
    // An explicit id wins over the search for a near-duplicate. Without one, a save may still
    // become an update of the note the search finds.
    if (replaces) {
        TRY_ASSIGN(MemoryNote found, read_memory_note(db, *replaces));
        if (found.status == "retired")
            return fail("invalid", "Note " + note_ref(*replaces) + " was retired; save a new note instead");
        target = std::move(found);
    } else {
        TRY_ASSIGN(target, find_duplicate_note(db, topic, text, scope.value_or("")));
    }

    std::optional<MemoryNote> prior;
    // Set when part of the old note lives on: the same text, or a non-empty article that is
    // repeated or simply not mentioned. New text for a note with an article and no "body" argument
    // therefore still has a prior.
    if (target && (text == target->text || (!target->body.empty() && (!body || *body == target->body))))
        prior = target;

    // The article the note would hold after the write, including one carried over from the target,
    // so inherited words are rated too.
    std::string check_body = body ? *body : target ? target->body : std::string();
    // An unchanged article from a source with trust below 2 adds its words to the tool words.
    // Otherwise saving the note again from a chat that had not read that source could rate the
    // article as the agent's own.
    if (target && source_trust(target->source) < 2 && target->body == check_body) {
        auto words = note_word_set(target->body);
        sources.tool_words.insert(words.begin(), words.end());
    }
    ClaimCheck check = classify_claimed_source(claimed, text + "\n" + check_body, sources);
    // The article is also rated alone and the lower trust wins, so a text in the agent's own words
    // cannot lift an article that came from elsewhere.
    if (!check_body.empty()) {
        ClaimCheck alone = classify_claimed_source(claimed, check_body, sources);
        if (source_name_trust(alone.from) < source_name_trust(check.from))
            check = std::move(alone);
    }
    json provenance = agent_provenance(hub, context.chat, claimed, check, sources.seq);
    TrustLevel trust = source_name_trust(check.from);
    // Follows the source as rated, not as claimed, so a core note claimed as the owner's can still
    // start in review.
    std::string status = initial_note_status(kind, provenance);

    SavedFields fields { kind, topic, text, provenance, status, body, scope };
    MemoryNote written;
    std::string answer;
    if (!target) {
        TRY_ASSIGN(written, save_tool_note_tx(db, fields));
        answer = status == "review" ? "Saved note " + note_ref(written.id)
                + " for the owner to review: taste and decisions from tool or web text guide other chats only after "
                  "the owner's OK."
                                    : "Saved note " + note_ref(written.id) + ".";
    } else if (writer_may_change_note(*target, trust)) {
        // Starting from a copy keeps the id, and also the body and scope when the call gave none.
        // The source is replaced whole, so an earlier "confirmed" mark does not pass to the new
        // words.
        MemoryNote updated = *target;
        updated.kind = kind;
        updated.topic = topic;
        updated.text = text;
        if (body)
            updated.body = *body;
        if (scope)
            updated.scope = *scope;
        updated.source = provenance;
        updated.status = status;
        // writer_may_change_note lets only a review question through, so no other open question is
        // lost here. If the new words need review as well, they get a question of their own.
        updated.question.reset();
        if (status == "review")
            updated.question = review_question(updated.id);
        TRY_ASSIGN(written, replace_memory_note(db, updated, *target, trust));
        answer = status == "review"
            ? "Updated note " + note_ref(written.id) + "; it waits for the owner's OK before it guides other chats."
            : "Updated note " + note_ref(written.id) + ".";
    } else {
        // This writer may not change the target, so the words are kept as a proposal instead of
        // being refused.
        TRY_ASSIGN(written, propose_replacement(db, fields, *target));
        answer = "Saved as note " + note_ref(written.id) + " for the owner to review: note " + note_ref(target->id)
            + " " + (source_trust(target->source) == 3 ? "is in the owner's own words" : "is a rule an agent set")
            + ", so only the owner can replace it.";
    }

    // Needs the id of the stored note, so it runs after the write has finished. The returned note,
    // not `written`, supplies the data of the answer.
    TRY_ASSIGN(MemoryNote captured, capture_chat_evidence(db, written, prior, context.chat.id, sources.seq));
    // The old kind counts as well as the new: turning a core note into another kind also changes
    // the core notes.
    memory_changed(hub, { written.id }, (target && is_core_kind(*target)) || is_core_kind(written));
    if (check.remark)
        answer += " " + *check.remark;
    return Outcome { answer,
        json { { "from", source_from(captured.source) }, { "id", captured.id }, { "kind", captured.kind },
            { "status", captured.status }, { "topic", captured.topic } },
        false };
}

// Ends in one of three ways: the note is retired at once, the owner is asked, or a note that
// already waits for the owner is left as it is. Each is a normal outcome, and its data tells them
// apart.
Result<Outcome> run_memory_forget(
    const ToolContext& context, const std::string& call_id, const json& arguments, std::optional<std::int64_t> call_seq)
{
    TRY(check_memory_tool_arguments(arguments, { "id", "reason" }, { "id", "reason" }));
    TRY_ASSIGN(std::optional<std::int64_t> id, tool_note_id_arg(arguments, "id"));
    if (!id)
        return fail("invalid", "id must be a note id");
    TRY_ASSIGN(std::string raw_reason, tool_text_arg(arguments, "reason"));
    std::string reason = collapse_white_space(raw_reason);
    // Counted after white space is collapsed, so a reason made only of spaces counts as 0 and is
    // refused.
    std::size_t chars = char_count(reason);
    if (chars < 1 || chars > 300)
        return fail("invalid", "reason must be 1 to 300 characters");
    TRY(reject_secret(reason));
    Hub& hub = *context.hub;
    Db& db = *hub.db;
    TRY_ASSIGN(MemoryNote note, read_memory_note(db, *id));
    // Forgetting a note twice succeeds without a write, and the first retirement's reason stays on
    // record.
    if (note.status == "retired")
        return Outcome { "Note " + note_ref(*id) + " is already retired.",
            json { { "id", *id }, { "status", "retired" } }, false };
    TRY_ASSIGN(ChatSources sources, collect_chat_sources(hub, context.chat, call_id, call_seq));
    // Nothing is claimed here, so the chat alone decides: any tool text in it lowers the agent
    // from 2 to 1. At 1 the agent cannot retire a core note with trust 2 itself, and a note with
    // trust 3 is out of reach at either level.
    TrustLevel trust = sources.has_tool_text ? 1 : 2;
    if (writer_may_change_note(note, trust)) {
        MemoryNote retired = note;
        retired.status = "retired";
        retired.question.reset();
        // Goes under the same key that apply_owner_choice fills, with "by" telling an agent's
        // retirement from the owner's.
        retired.source["retired"] = json { { "at", now_ms() }, { "by", "agent" }, { "chatId", context.chat.id },
            { "reason", reason }, { "seq", sources.seq ? json(*sources.seq) : json(nullptr) } };
        TRY(replace_memory_note(db, retired, note, trust));
        memory_changed(hub, { *id }, is_core_kind(note));
        return Outcome { "Retired note " + note_ref(*id) + ".", json { { "id", *id }, { "status", "retired" } },
            false };
    }
    // A note holds one question at a time, so asking here would overwrite the one already open.
    if (!note.question && note.status != "conflict") {
        MemoryNote asked = note;
        Edit forget { *id, "retired", std::nullopt, std::nullopt, std::nullopt, false };
        // Keeping the note also confirms it, so the owner's refusal to forget it leaves it
        // verified.
        Edit keep { *id, "active", std::nullopt, std::nullopt, std::nullopt, true };
        asked.question = make_owner_question("An agent wants to forget this note: " + reason,
            { { "Forget it", { forget } }, { "Keep it", { keep } } }, { *id }, "agent");
        // Only the question is new; the status is written back as read, so the note is not retired
        // by this call.
        TRY_ASSIGN(MemoryNote written, retire_note_tx(db, asked, note));
        // The core flag is false because the words, kind and status of the note are unchanged.
        memory_changed(hub, { *id }, false);
        return Outcome { "Note " + note_ref(*id)
                + " needs the owner's OK to be forgotten; it now waits under Needs your call on the Memory page and "
                  "stays in use until then.",
            json { { "asked", true }, { "id", *id }, { "status", written.status } }, false };
    }
    return Outcome { "Note " + note_ref(*id)
            + " already waits for the owner's call on the Memory page; it stays as it is.",
        json { { "id", *id }, { "status", note.status } }, false };
}

} // namespace vindo::memory
