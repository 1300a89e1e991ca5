// One curator run's batch: the notes no curator has looked at, related older notes, excerpts of
// the files they rest on and their bodies, within fixed budgets, written one JSON line per note.

#include "memory/curator.hpp"
#include "memory/freshness.hpp"
#include "memory/rules.hpp"
#include "memory/search.hpp"
#include "memory/secret.hpp"
#include "sandbox/outcome.hpp"
#include "sandbox/policy.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

// Divides millisecond ages into whole days for "ageDays".
constexpr std::int64_t kDayMs = 86'400'000;

// Counts only the bytes of each "text", the part charged to the excerpt budget; hash, path and
// JSON quoting are not charged. Every element must hold a string there, as evidence_excerpt makes
// sure.
std::size_t excerpt_bytes(const std::vector<json>& excerpts)
{
    std::size_t n = 0;
    for (const auto& e : excerpts)
        n += e["text"].get_ref<const std::string&>().size();
    return n;
}

// Turns the trust rank into the source words the curator's instructions rank. Below the two top
// ranks only a "from" equal to "web" gives "web"; a missing field or a source that is not an
// object gives "tool".
std::string source_word(const json& source)
{
    switch (source_trust(source)) {
    case 3:
        return "owner";
    case 2:
        return "agent";
    default: {
        const json* from = source.is_object() ? find_field(source, "from") : nullptr;
        return from && from->is_string() && from->get<std::string>() == "web" ? "web" : "tool";
    }
    }
}

bool in_batch(const CuratorBatch& batch, std::int64_t id)
{
    for (const auto& n : batch.notes)
        if (n.id == id)
            return true;
    return false;
}

} // namespace

// Picks active, uncurated notes with no open question. At most four due or changed notes get in,
// the most used ones, and they come first; the rest follow, oldest update first. With six due
// notes used 9, 7, 5, 3, 2 and 1 times, the last two wait. The CASE is NULL for the other notes,
// so they tie on it and updated_at decides.
Result<std::vector<std::int64_t>> pick_curator_notes(DbConn& reader)
{
    TRY_ASSIGN(Statement st,
        reader.cached("SELECT id FROM memories WHERE curated=0 AND status='active' AND question IS NULL AND "
                      "(freshness NOT IN ('due','changed') OR id IN (SELECT id FROM memories WHERE curated=0 AND "
                      "status='active' AND question IS NULL AND freshness IN ('due','changed') ORDER BY uses DESC "
                      "LIMIT 4)) ORDER BY (freshness IN ('due','changed')) DESC, CASE WHEN freshness IN "
                      "('due','changed') THEN uses END DESC, updated_at, id LIMIT ?1"));
    st.bind(1, kCuratorPickLimit);
    std::vector<std::int64_t> ids;
    for (;;) {
        TRY_ASSIGN(bool more, st.step());
        if (!more)
            break;
        ids.push_back(st.int64(0));
    }
    return ids;
}

// Without an agent policy the file is read directly, bounded and only if it is UTF-8; with one,
// the read goes through the sandboxed "file_text" tool under that profile. Both paths give nullopt
// on failure, and the batch then goes on without the file.
std::optional<std::string> read_evidence_text(Db& db, const std::string& path)
{
    auto profile = db.agent_policy();
    if (!profile) {
        // Opened non-blocking and checked on the descriptor: a FIFO or device put in the file's
        // place after any earlier look cannot stall the curator.
        auto text = read_bounded_file(path, kEvidenceTextLimit);
        if (!text || !is_utf8(*text))
            return std::nullopt;
        return std::move(*text);
    }
    Sandbox sandbox;
    sandbox.profile = *profile;
    auto reply = run_work_tool_sandboxed(sandbox, "file_text", json { { "path", path } });
    if (!reply || reply->is_error)
        return std::nullopt;
    return std::move(reply->output);
}

json evidence_excerpt(const json& entry_id, const std::string& path, const std::string& text)
{
    std::string excerpt = utf8_first_chars(text, kExcerptChars);
    json out = json::object();
    // The excerpt is a prefix of the text, so equal byte sizes mean nothing was cut. The hash
    // below covers the whole text, not just the excerpt.
    out["complete"] = excerpt.size() == text.size();
    out["hash"] = sha256_hex(text);
    out["id"] = entry_id;
    out["path"] = path;
    out["text"] = std::move(excerpt);
    return out;
}

Result<CuratorBatch> prepare_curator_batch(Hub& hub)
{
    Db& db = *hub.db;
    CuratorBatch batch;
    TRY_ASSIGN(std::vector<std::int64_t> ids, with_reader(db, [](DbConn& conn) { return pick_curator_notes(conn); }));
    for (std::int64_t id : ids) {
        // A picked note that cannot be read fails the whole batch, while a failed search or
        // evidence read further down only leaves something out.
        TRY_ASSIGN(MemoryNote note, read_memory_note(db, id));
        batch.new_ids.insert(note.id);
        batch.notes.push_back(std::move(note));
    }
    if (batch.notes.empty())
        return batch;

    // Fixed before related notes are appended, so those are not searched for in turn. The loop
    // uses an index because push_back may move the vector's elements.
    const std::size_t fresh = batch.notes.size();
    for (std::size_t i = 0; i < fresh; ++i) {
        const std::string query = batch.notes[i].topic + " " + batch.notes[i].text;
        auto found = search_memory_notes(hub, query, std::nullopt, { "active" }, 4, std::nullopt);
        if (!found)
            continue;
        for (auto& related : *found) {
            if (batch.notes.size() >= kCuratorBatchLimit)
                break;
            // The search can return the note it started from or one found for an earlier note;
            // in_batch keeps each id single. Notes waiting on a question are left out here as in
            // the pick.
            if (related.question || in_batch(batch, related.id))
                continue;
            batch.notes.push_back(std::move(related));
        }
    }

    // One budget for the whole batch, spent in batch order, so new notes draw on it before the
    // related ones behind them.
    std::size_t excerpt_left = kExcerptBudget;
    for (const auto& note : batch.notes) {
        std::vector<json> excerpts;
        auto evidence = read_note_evidence(db, note.id);
        if (evidence)
            for (const auto& entry : *evidence) {
                if (!entry.is_object())
                    continue;
                const json* kind = find_field(entry, "kind");
                const json* ref = find_field(entry, "ref");
                if (!kind || !kind->is_string() || kind->get<std::string>() != "file" || !ref || !ref->is_string())
                    continue;
                const std::string path = ref->get<std::string>();
                auto text = read_evidence_text(db, path);
                // The whole text is checked before it is cut, so a secret found beyond the excerpt
                // also keeps the file out.
                if (!text || detect_secret(*text))
                    continue;
                const json* id = find_field(entry, "id");
                excerpts.push_back(evidence_excerpt(id ? *id : json(nullptr), path, *text));
            }
        // A note keeps all of its excerpts or none; a later, smaller one may still fit.
        std::size_t size = excerpt_bytes(excerpts);
        if (size <= excerpt_left)
            excerpt_left -= size;
        else
            excerpts.clear();
        // Stored even when empty, so a note whose excerpts did not fit reads like one without file
        // evidence.
        batch.files[note.id] = std::move(excerpts);
    }

    std::size_t body_left = kBodyBudget;
    for (const auto& note : batch.notes) {
        // A body goes in whole or not at all. With 100 bytes left, a 120-byte body is skipped and
        // a later one of 80 still fits, leaving 20. The missing map entry is what
        // curator_note_line reports as articleOmitted.
        if (note.body.size() > body_left)
            continue;
        body_left -= note.body.size();
        batch.bodies[note.id] = note.body;
    }
    return batch;
}

json curator_note_line(const CuratorBatch& batch, const MemoryNote& note, std::int64_t now)
{
    json line = json::object();
    std::int64_t age = now - note.updated_at;
    // Whole days, rounded down: 36 hours give 1. An update time ahead of the clock gives 0 rather
    // than a negative age.
    line["ageDays"] = age > 0 ? age / kDayMs : 0;
    auto body = batch.bodies.find(note.id);
    line["articleOmitted"] = body == batch.bodies.end();
    line["body"] = body == batch.bodies.end() ? json(nullptr) : json(body->second);
    auto files = batch.files.find(note.id);
    line["files"] = files == batch.files.end() ? json::array() : json(files->second);
    line["freshness"] = note.freshness;
    line["freshnessReason"] = note.freshness_reason;
    line["id"] = note.id;
    line["kind"] = note.kind;
    line["new"] = batch.new_ids.contains(note.id);
    line["scope"] = note.scope;
    line["source"] = source_word(note.source);
    line["text"] = note.text;
    line["topic"] = note.topic;
    return line;
}

std::string curator_note_lines(const CuratorBatch& batch)
{
    std::string out = "Notes, one JSON object per line:\n";
    for (std::size_t i = 0; i < batch.notes.size(); ++i) {
        if (i > 0)
            out.push_back('\n');
        out += dump_json(curator_note_line(batch, batch.notes[i], now_ms()));
    }
    return out;
}

// Holds new and related notes alike, in the set form that parse_curator_actions checks ids
// against.
std::set<std::int64_t> batch_ids(const CuratorBatch& batch)
{
    std::set<std::int64_t> ids;
    for (const auto& n : batch.notes)
        ids.insert(n.id);
    return ids;
}

} // namespace vindo::memory
