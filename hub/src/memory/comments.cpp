/*
 * Stores and reads the discussion of a note and settles whether the note still holds.
 * insert_comment works on the connection it is given and opens no transaction, so
 * add_agent_comment can wrap it in one while confirm_note_freshness runs it inside its own, where
 * comment, evidence hashes and note are written together. A confirmation reads the note and checks
 * its evidence before that transaction, then loads the note again and continues only if it is
 * unchanged.
 */
#include "memory/comments.hpp"

#include "memory/freshness.hpp"
#include "memory/questions.hpp"
#include "memory/rules.hpp"
#include "memory/secret.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::memory {

namespace {

// SQL NULL and text that does not parse both become JSON null, so one unreadable column does not
// fail a whole listing.
json parsed_or_null(const std::optional<std::string>& text)
{
    if (!text)
        return nullptr;
    auto value = parse_json_column(*text);
    return value ? std::move(*value) : json(nullptr);
}

} // namespace

Result<std::string> check_comment_text(std::string_view text)
{
    std::string trimmed(trim_unicode_space(text));
    // Counted after trimming, so a comment of nothing but white space has length 0 and is refused.
    // The trimmed text is also what is checked for secrets and returned for storing.
    std::size_t chars = char_count(trimmed);
    if (chars < 1 || chars > 8000)
        return fail("invalid", "A comment needs 1 to 8000 characters");
    TRY(reject_secret(trimmed));
    return trimmed;
}

Result<std::int64_t> insert_comment(DbConn& conn, std::int64_t note_id, const std::string& author,
    std::string_view text, json source, const std::optional<json>& proposal, bool dispute)
{
    // The loaded note is not used; the call is here for its error, which stops the insert.
    TRY(load_memory_note(conn, note_id));
    TRY_ASSIGN(std::string trimmed, check_comment_text(text));
    // Guarantees an object in the stored column. Setting "dispute" on a string or an array would
    // throw.
    if (!source.is_object())
        source = json::object();
    if (dispute)
        source["dispute"] = true;
    // Without a proposal both columns are stored as NULL; with one, its state starts as "open".
    std::optional<std::string> proposal_text, proposal_state;
    if (proposal) {
        proposal_text = dump_json(*proposal);
        proposal_state = "open";
    }
    {
        TRY_ASSIGN(Statement st,
            conn.cached("INSERT INTO memory_comments(memory_id,author,text,source,proposal,proposal_state,created_at) "
                        "VALUES (?1,?2,?3,?4,?5,?6,?7)"));
        st.bind(1, note_id).bind(2, author).bind(3, trimmed).bind(4, dump_json(source));
        st.bind(5, proposal_text).bind(6, proposal_state).bind(7, now_ms());
        TRY(st.run());
    }
    // Has to be read on the same connection before any other insert replaces it.
    std::int64_t comment_id = conn.last_insert_rowid();
    if (dispute) {
        // The disputed state also closes confirm_note_freshness to an agent, leaving that
        // confirmation to the owner.
        TRY_ASSIGN(Statement st,
            conn.cached("UPDATE memories SET freshness='disputed',freshness_reason='A discussion comment disputes this "
                        "note',curated=0 WHERE id=?1"));
        st.bind(1, note_id);
        TRY(st.run());
    }
    return comment_id;
}

Result<std::int64_t> add_agent_comment(
    Hub& hub, std::int64_t note_id, std::string_view text, const json& source, bool dispute)
{
    return with_transaction(*hub.db,
        [&](DbConn& conn) { return insert_comment(conn, note_id, "agent", text, source, std::nullopt, dispute); });
}

Result<std::vector<json>> note_comments(DbConn& conn, std::int64_t note_id)
{
    TRY_ASSIGN(Statement st,
        conn.cached("SELECT id,author,text,source,proposal,proposal_state,created_at FROM memory_comments WHERE "
                    "memory_id=?1 ORDER BY id"));
    st.bind(1, note_id);
    std::vector<json> out;
    for (;;) {
        TRY_ASSIGN(bool more, st.step());
        if (!more)
            break;
        json c = json::object();
        c["id"] = st.int64(0);
        c["author"] = st.text(1);
        c["text"] = st.text(2);
        c["source"] = parsed_or_null(st.opt_text(3));
        c["proposal"] = parsed_or_null(st.opt_text(4));
        auto state = st.opt_text(5);
        c["proposalState"] = state ? json(*state) : json(nullptr);
        c["createdAt"] = st.int64(6);
        out.push_back(std::move(c));
    }
    return out;
}

// Newest first, whereas note_comments returns the oldest first.
Result<std::vector<json>> note_versions(DbConn& conn, std::int64_t note_id)
{
    TRY_ASSIGN(Statement st,
        conn.cached("SELECT id,topic,text,body,by,source,reason,created_at FROM memory_versions WHERE memory_id=?1 "
                    "ORDER BY id DESC"));
    st.bind(1, note_id);
    std::vector<json> out;
    for (;;) {
        TRY_ASSIGN(bool more, st.step());
        if (!more)
            break;
        json v = json::object();
        v["id"] = st.int64(0);
        v["topic"] = st.text(1);
        v["text"] = st.text(2);
        v["body"] = st.text(3);
        v["by"] = st.text(4);
        v["source"] = parsed_or_null(st.opt_text(5));
        v["reason"] = st.text(6);
        v["createdAt"] = st.int64(7);
        out.push_back(std::move(v));
    }
    return out;
}

// An error in any of the four reads fails the whole detail; no partial answer is returned.
Result<json> note_detail(Hub& hub, std::int64_t note_id)
{
    Db& db = *hub.db;
    TRY_ASSIGN(MemoryNote note, read_memory_note(db, note_id));
    TRY_ASSIGN(std::vector<json> versions, with_reader(db, [&](DbConn& c) { return note_versions(c, note_id); }));
    TRY_ASSIGN(std::vector<json> comments, with_reader(db, [&](DbConn& c) { return note_comments(c, note_id); }));
    TRY_ASSIGN(std::vector<json> evidence, read_note_evidence(db, note_id));
    return json { { "note", note_to_json(note) }, { "versions", versions }, { "comments", comments },
        { "evidence", evidence } };
}

Result<MemoryNote> confirm_note_freshness(
    Db& db, std::int64_t id, bool as_owner, const std::optional<std::string>& text, const json& source)
{
    // Applied twice: to the first read, to refuse before the evidence is examined, and to the note
    // loaded inside the transaction, whose state is the one that counts.
    auto agent_may_confirm
        = [](const MemoryNote& n) { return !n.question && n.freshness != "disputed" && n.status == "active"; };
    const char* refusal = "Only the owner can settle this note's open dispute or review";
    TRY_ASSIGN(MemoryNote read, read_memory_note(db, id));
    if (!as_owner && !agent_may_confirm(read))
        return fail("invalid", refusal);
    // Done before the write transaction opens, so examining the evidence does not prolong it.
    TRY_ASSIGN(std::vector<EvidenceHash> hashes, check_evidence_readable(db, id, as_owner));
    return with_transaction(db, [&](DbConn& conn) -> Result<MemoryNote> {
        TRY_ASSIGN(MemoryNote note, load_memory_note(conn, id));
        // updated_at serves as the version of the note. If it moved since the first read, the
        // hashes above may belong to different evidence, so nothing is written.
        if (note.updated_at != read.updated_at)
            return fail("invalid", "The note changed; read it again");
        std::int64_t now = now_ms();
        if (as_owner) {
            if (note.question) {
                const json* qid = note.question->is_object() ? find_field(*note.question, "qid") : nullptr;
                if (qid && qid->is_string()) {
                    TRY(clear_question(conn, qid->get<std::string>()));
                    // Loaded again because clear_question works on the same connection and may
                    // have changed this row; saving the earlier copy could undo that.
                    TRY_ASSIGN(note, load_memory_note(conn, id));
                }
            }
            // Also drops a question that has no string "qid" and so was not cleared above. The
            // owner's confirmation makes the note active whatever its status was, while an agent
            // can confirm only a note that is active already.
            note.question.reset();
            note.source["confirmed"] = true;
            note.source["confirmedAt"] = now;
            note.status = "active";
        } else if (!agent_may_confirm(note)) {
            return fail("invalid", refusal);
        }
        mark_note_verified(note, now);
        TRY(rehash_note_evidence(conn, note, hashes, as_owner));
        std::string author = as_owner ? "owner" : "agent";
        if (text)
            TRY(insert_comment(conn, id, author, *text, source, std::nullopt, false));
        // Comes last so that the saved version carries the verification mark and the source
        // changes made above.
        return update_note_versioned(conn, note, std::nullopt, author, "Confirmed freshness");
    });
}

} // namespace vindo::memory
