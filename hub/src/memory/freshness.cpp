/*
 * Re-hashes the files a note rests on, compares them with the stored hashes and turns the outcome,
 * together with open questions and review dates, into the note's freshness word and reason. A
 * single read goes through read_memory_note, which refreshes before it loads, while
 * run_freshness_pass covers many notes but only when kFreshnessPassMs has gone by. Changes found
 * on either path leave marks in the settings table, which flush_freshness_changes drains into one
 * memory_changed call. Confirming takes two steps: check_evidence_readable hashes the files, then
 * rehash_note_evidence stores those hashes on a connection the caller supplies.
 */
#include "memory/freshness.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "memory/core.hpp"
#include "sandbox/outcome.hpp"
#include "sandbox/policy.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

std::string entry_path(const json& entry)
{
    const json* ref = find_field(entry, "ref");
    return ref && ref->is_string() ? ref->get<std::string>() : std::string();
}

bool is_file_entry(const json& entry)
{
    const json* kind = find_field(entry, "kind");
    return kind && kind->is_string() && kind->get<std::string>() == "file";
}

// Yields 0 for an absent or non-integer id instead of throwing, as a typed get on the wrong JSON
// type would.
std::int64_t entry_id(const json& entry)
{
    const json* id = find_field(entry, "id");
    return id && id->is_number_integer() ? id->get<std::int64_t>() : 0;
}

} // namespace

// An empty result does not say why the read failed. Callers that must tell a vanished file from an
// unreadable one ask path_is_missing as well.
std::optional<std::string> hash_file_direct(const std::string& path)
{
    auto bytes = read_bounded_file(path, kEvidenceHashLimit);
    if (!bytes)
        return std::nullopt;
    return sha256_hex(*bytes);
}

// The file is hashed under its exact path bytes; only the path put into the JSON is made valid
// UTF-8, so the two can differ for an oddly named file.
json file_evidence_json(const std::string& path)
{
    auto hash = hash_file_direct(path);
    if (!hash)
        return nullptr;
    return json { { "path", lossy_utf8(path) }, { "hash", *hash } };
}

// With a policy set, a failed or malformed helper reply gives no hash and there is no second try
// by direct read, so the policy is not bypassed.
std::optional<std::string> hash_evidence_file(Db& db, const std::string& path)
{
    auto profile = db.agent_policy();
    if (!profile)
        return hash_file_direct(path);
    Sandbox sandbox;
    sandbox.profile = *profile;
    auto reply = run_work_tool_sandboxed(sandbox, "hash", json { { "path", path } });
    if (!reply || !reply->details.is_object())
        return std::nullopt;
    const json* hash = find_field(reply->details, "hash");
    if (!hash || !hash->is_string())
        return std::nullopt;
    return hash->get<std::string>();
}

// Only ENOENT counts as missing; a permission error, for example, returns false. A path with an
// embedded NUL is refused first because c_str() would end there and stat would test a different,
// shorter path.
bool path_is_missing(const std::string& path)
{
    if (path.find('\0') != std::string::npos)
        return false;
    struct stat st { };
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Reads columns by position, so the SELECT in query_note_evidence must keep its order. A null hash
// stays JSON null, which check_file_evidence needs to tell an entry without a stored hash from one
// that has it.
json evidence_to_json(const Statement& row)
{
    json out = json::object();
    out["id"] = row.int64(0);
    out["kind"] = row.text(1);
    out["ref"] = row.text(2);
    out["hash"] = row.is_null(3) ? json(nullptr) : json(row.text(3));
    out["checkedAt"] = row.is_null(4) ? json(nullptr) : json(row.int64(4));
    out["changed"] = row.int64(5) != 0;
    return out;
}

Result<std::vector<json>> query_note_evidence(DbConn& conn, std::int64_t id)
{
    TRY_ASSIGN(Statement st,
        conn.cached("SELECT id,kind,ref,hash,checked_at,changed FROM memory_evidence WHERE memory_id=?1 ORDER BY id"));
    st.bind(1, id);
    std::vector<json> out;
    for (;;) {
        TRY_ASSIGN(bool more, st.step());
        if (!more)
            break;
        out.push_back(evidence_to_json(st));
    }
    return out;
}

Result<std::vector<json>> read_note_evidence(Db& db, std::int64_t id)
{
    return with_reader(db, [&](DbConn& conn) { return query_note_evidence(conn, id); });
}

// DISTINCT keeps a note with three files from being refreshed three times in one pass. Retired
// notes are left out.
Result<std::vector<std::int64_t>> notes_with_file_evidence(DbConn& conn)
{
    TRY_ASSIGN(Statement st,
        conn.cached("SELECT DISTINCT m.id FROM memories m JOIN memory_evidence e ON e.memory_id=m.id WHERE "
                    "m.status!='retired' AND e.kind='file'"));
    std::vector<std::int64_t> ids;
    for (;;) {
        TRY_ASSIGN(bool more, st.step());
        if (!more)
            break;
        ids.push_back(st.int64(0));
    }
    return ids;
}

// Gives one check per file entry, in entry order, and writes nothing; other kinds of evidence are
// skipped. The note's source is needed for its "missingEvidence" list, the ids of files accepted
// as absent when the evidence was last recorded.
std::vector<EvidenceCheck> check_file_evidence(Db& db, const json& source, const std::vector<json>& entries)
{
    std::vector<EvidenceCheck> checks;
    const json* missing = source.is_object() ? find_field(source, "missingEvidence") : nullptr;
    for (const auto& entry : entries) {
        if (!is_file_entry(entry))
            continue;
        std::string path = entry_path(entry);
        const json* stored = find_field(entry, "hash");
        bool stored_text = stored && stored->is_string();
        EvidenceCheck check { entry, false, false };
        if (auto fresh = hash_evidence_file(db, path)) {
            // A readable file with no stored hash counts as changed too: there is nothing it could
            // match, as when a file once recorded as missing has since appeared.
            check.changed = !stored_text || stored->get<std::string>() != *fresh;
        } else {
            check.unreadable = true;
            if (stored_text) {
                check.changed = true;
            } else {
                // Without a stored hash, an unreadable file is unchanged only if its id is listed
                // as missing and the path still does not exist. For entry 7 with "missingEvidence"
                // [7], an absent file gives changed = false, but one that exists and cannot be
                // read gives true.
                bool listed = false;
                if (missing && missing->is_array())
                    for (const auto& id : *missing)
                        listed = listed || id == entry.at("id");
                check.changed = !(listed && path_is_missing(path));
            }
        }
        checks.push_back(std::move(check));
    }
    return checks;
}

// The key holds the note id, so repeated marks for one note collapse into one row. Taking the
// caller's connection lets the mark commit or roll back with the change it announces.
Result<void> mark_freshness_changed(DbConn& conn, std::int64_t id)
{
    TRY_ASSIGN(Statement st, conn.cached("INSERT OR REPLACE INTO settings(key,value) VALUES (?1,?2)"));
    st.bind(1, "memory.freshnessChanged:" + std::to_string(id)).bind(2, std::to_string(id));
    return st.run();
}

// Works in three stages: load the note and hash its files outside the write transaction, choose a
// word, then store it only if the note has not moved meanwhile. The mark it leaves is announced
// when someone calls flush_freshness_changes.
Result<void> refresh_note_freshness(Db& db, std::int64_t id)
{
    TRY_ASSIGN(MemoryNote note, with_reader(db, [&](DbConn& conn) { return load_memory_note(conn, id); }));
    TRY_ASSIGN(std::vector<json> evidence, read_note_evidence(db, id));
    std::vector<EvidenceCheck> checks = check_file_evidence(db, note.source, evidence);
    std::int64_t now = now_ms();

    std::string word, reason;
    bool open_question = note.question && !is_review_question(*note.question);
    // Only the first changed entry is named in the reason; the transaction below still records the
    // result of every check.
    const EvidenceCheck* changed = nullptr;
    for (const auto& check : checks)
        if (check.changed) {
            changed = &check;
            break;
        }
    // The order sets the precedence: disputed, changed, due, fresh. A note already "disputed"
    // stays so here even when its files match, so this function never settles a dispute, and an
    // existing reason is kept.
    if (note.status == "conflict" || open_question || note.freshness == "disputed") {
        word = "disputed";
        reason = note.freshness_reason.empty() ? "An open question needs the owner's call" : note.freshness_reason;
    } else if (changed) {
        word = "changed";
        reason = entry_path(changed->entry) + " " + (changed->unreadable ? "vanished or cannot be read" : "changed")
            + " since this was written";
    } else if (note.review_at && *note.review_at <= now) {
        word = "due";
        reason = "Due for review since " + std::to_string(*note.review_at);
    } else {
        word = "fresh";
    }
    // This shortcut needs an empty check list, because file entries must get a new checked_at even
    // when the note's word and reason stay the same.
    if (checks.empty() && word == note.freshness && reason == note.freshness_reason)
        return {};

    TRY(with_transaction(db, [&](DbConn& conn) -> Result<void> {
        for (const auto& check : checks) {
            // The hash is compared with IS so that a null matches a null, which "=" would not do.
            // If the entry was re-hashed since it was read, no row matches and the outdated result
            // is dropped.
            TRY_ASSIGN(Statement st,
                conn.cached("UPDATE memory_evidence SET checked_at=?2, changed=?3 WHERE id=?1 AND hash IS ?4"));
            const json* stored = find_field(check.entry, "hash");
            std::optional<std::string> hash;
            if (stored && stored->is_string())
                hash = stored->get<std::string>();
            st.bind(1, entry_id(check.entry)).bind(2, now).bind(3, check.changed ? 1 : 0).bind(4, hash);
            TRY(st.run());
        }
        // The updated_at and freshness conditions make this a compare-and-set: a note edited while
        // its files were hashed keeps its newer state. In the CASE, freshness still means the old
        // value, so curated is cleared only when the word really changes.
        TRY_ASSIGN(Statement st,
            conn.cached("UPDATE memories SET freshness=?2,freshness_reason=?3,curated=CASE WHEN freshness!=?2 THEN 0 "
                        "ELSE curated END WHERE id=?1 AND updated_at=?4 AND freshness=?5"));
        st.bind(1, id).bind(2, word).bind(3, reason).bind(4, note.updated_at).bind(5, note.freshness);
        TRY(st.run());
        // changes() reports the statement just run, so this test must directly follow the update
        // of memories. A row matched with the same word and reason leaves no mark.
        if (conn.changes() > 0 && (word != note.freshness || reason != note.freshness_reason))
            TRY(mark_freshness_changed(conn, id));
        return {};
    }));
    // Runs after the commit, and only for a new word on a core kind; a changed reason alone does
    // not rebuild the core.
    if (is_core_kind(note) && word != note.freshness)
        TRY(rebuild_memory_core(db));
    return {};
}

// Loads the note again after the refresh, since the refresh works on its own copy. A plain read
// can therefore write to the database and leave a mark to flush.
Result<MemoryNote> read_memory_note(Db& db, std::int64_t id)
{
    TRY(refresh_note_freshness(db, id));
    return with_reader(db, [&](DbConn& conn) { return load_memory_note(conn, id); });
}

Result<void> flush_freshness_changes(Hub& hub)
{
    // Nearly always there is nothing to announce: a reader says so without taking the writer.
    // Whoever marks a change flushes after its own commit, so this read sees that mark.
    TRY_ASSIGN(bool marked, with_reader(*hub.db, [](DbConn& conn) -> Result<bool> {
        TRY_ASSIGN(
            Statement st, conn.cached("SELECT 1 FROM settings WHERE key GLOB 'memory.freshnessChanged:*' LIMIT 1"));
        return st.step();
    }));
    if (!marked)
        return {};
    // Reading and deleting the marks in one transaction means two callers cannot both take the
    // same mark, and a mark set later survives for the next flush. The cast sorts ids as numbers,
    // so 9 comes before 10.
    TRY_ASSIGN(
        std::vector<std::int64_t> ids, with_transaction(*hub.db, [](DbConn& conn) -> Result<std::vector<std::int64_t>> {
            std::vector<std::int64_t> ids;
            {
                TRY_ASSIGN(Statement st,
                    conn.cached(
                        "SELECT CAST(value AS INTEGER) FROM settings WHERE key GLOB 'memory.freshnessChanged:*' "
                        "ORDER BY CAST(value AS INTEGER)"));
                for (;;) {
                    TRY_ASSIGN(bool more, st.step());
                    if (!more)
                        break;
                    ids.push_back(st.int64(0));
                }
            }
            TRY_ASSIGN(Statement del, conn.cached("DELETE FROM settings WHERE key GLOB 'memory.freshnessChanged:*'"));
            TRY(del.run());
            return ids;
        }));
    if (!ids.empty())
        memory_changed(hub, ids, false);
    return {};
}

// Claims the pass first, then marks overdue notes, then refreshes notes with files. The claim is
// committed before the work, so a pass that stops on an error is not due again until the interval
// has gone by.
Result<void> run_freshness_pass(Hub& hub)
{
    Db& db = *hub.db;
    std::int64_t now = now_ms();
    // Most reads come between two passes: a reader tells so without taking the writer. The write
    // below still decides which of several callers runs a pass that is due.
    TRY_ASSIGN(bool maybe_due, with_reader(db, [&](DbConn& conn) -> Result<bool> {
        TRY_ASSIGN(Statement st,
            conn.cached("SELECT 1 FROM settings WHERE key='memory.checkedAt' AND CAST(value AS INTEGER)>?1"));
        st.bind(1, now - kFreshnessPassMs);
        TRY_ASSIGN(bool recent, st.step());
        return !recent;
    }));
    bool due = false;
    if (maybe_due) {
        // The conditional upsert reports a changed row only to the caller that moved the time
        // forward. With now = 1000000 the limit is 400000: a stored 400000 is due in both queries,
        // 400001 in neither. A missing row is inserted and counts as due.
        TRY_ASSIGN(due, with_writer(db, [&](DbConn& conn) -> Result<bool> {
            TRY_ASSIGN(Statement st,
                conn.cached("INSERT INTO settings(key,value) VALUES ('memory.checkedAt',?1) ON CONFLICT(key) DO "
                            "UPDATE SET value=excluded.value WHERE CAST(settings.value AS INTEGER)<=?2"));
            st.bind(1, std::to_string(now)).bind(2, now - kFreshnessPassMs);
            TRY(st.run());
            return conn.changes() > 0;
        }));
    }
    if (due) {
        // One statement handles due dates without touching files. Only "fresh" notes qualify, so a
        // changed or disputed note keeps its stronger word, and a null review_at never matches.
        TRY(with_transaction(db, [&](DbConn& conn) -> Result<void> {
            std::vector<std::int64_t> ids;
            {
                TRY_ASSIGN(Statement st,
                    conn.cached(
                        "UPDATE memories SET freshness='due',freshness_reason='Due for scheduled review',"
                        "curated=0 WHERE status!='retired' AND freshness='fresh' AND review_at<=?1 RETURNING id"));
                st.bind(1, now);
                for (;;) {
                    TRY_ASSIGN(bool more, st.step());
                    if (!more)
                        break;
                    ids.push_back(st.int64(0));
                }
            }
            for (auto id : ids)
                TRY(mark_freshness_changed(conn, id));
            return {};
        }));
        TRY_ASSIGN(std::vector<std::int64_t> ids,
            with_reader(db, [](DbConn& conn) { return notes_with_file_evidence(conn); }));
        for (auto id : ids)
            TRY(refresh_note_freshness(db, id));
    }
    // Flushes even when no pass was due, since earlier single reads may have left marks.
    return flush_freshness_changes(hub);
}

// Changes only the note in memory; the caller has to save it.
void mark_note_verified(MemoryNote& note, std::int64_t now)
{
    note.verified_at = now;
    note.review_at = review_date(note.kind, now);
    note.freshness = "fresh";
    note.freshness_reason.clear();
}

// Touches no rows, so one unreadable file refuses the whole confirmation before anything is
// stored. With allow_missing, an absent file is kept as an entry with no hash; a file that exists
// but cannot be read is still refused.
Result<std::vector<EvidenceHash>> check_evidence_readable(Db& db, std::int64_t id, bool allow_missing)
{
    TRY_ASSIGN(std::vector<json> evidence, read_note_evidence(db, id));
    std::vector<EvidenceHash> kept;
    for (const auto& entry : evidence) {
        if (!is_file_entry(entry))
            continue;
        std::string path = entry_path(entry);
        if (auto hash = hash_evidence_file(db, path))
            kept.push_back({ entry_id(entry), std::move(hash) });
        else if (allow_missing && path_is_missing(path))
            kept.push_back({ entry_id(entry), std::nullopt });
        else
            return fail("invalid", "Check or correct the unreadable evidence before confirming");
    }
    return kept;
}

// Expects the list from check_evidence_readable. The rows are updated here, but "missingEvidence"
// is changed only in the passed note, so the caller must save that note for check_file_evidence to
// see it.
Result<void> rehash_note_evidence(
    DbConn& conn, MemoryNote& note, const std::vector<EvidenceHash>& hashes, bool record_missing)
{
    json missing = json::array();
    for (const auto& h : hashes) {
        // Matching memory_id as well keeps an id from another note's evidence from being
        // overwritten.
        TRY_ASSIGN(Statement st,
            conn.cached("UPDATE memory_evidence SET hash=?2,checked_at=?3,changed=0 WHERE id=?1 AND memory_id=?4"));
        st.bind(1, h.id).bind(2, h.hash).bind(3, now_ms()).bind(4, note.id);
        TRY(st.run());
        if (!h.hash)
            missing.push_back(h.id);
    }
    // The list is replaced as a whole and its key removed when empty, so a file that has come back
    // does not stay excused as missing.
    if (record_missing) {
        if (!note.source.is_object())
            note.source = json::object();
        if (missing.empty())
            note.source.erase("missingEvidence");
        else
            note.source["missingEvidence"] = missing;
    }
    return {};
}

} // namespace vindo::memory
