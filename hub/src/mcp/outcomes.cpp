/*
 * Keeps the record of MCP calls in one settings row and works out what became of calls that never
 * reported an end. Each write goes through change_ledger, which reads the row, edits the parsed
 * value, stores the whole row again in one transaction and passes the result to the mirror. Reads
 * go through the mirror when it holds a value and otherwise through the database. Reconciliation
 * has two phases: a review that only reads, then a change that rechecks each marker before
 * touching it. The mirror's mutex may be taken while the writer is held, so it is never held
 * across a database access here.
 */
#include "mcp/outcomes.hpp"

#include <limits>
#include <set>
#include <vector>

#include "mcp/mcp.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"

namespace vindo::mcp {

namespace {

// The first five names line up by index with the `texts` array in marker_of, so the two must be
// reordered together; "at" and "run" are looked up by name.
constexpr const char* kRequired[] = { "workspace", "server", "tool", "chatId", "callId", "at", "run" };

bool is_required_key(const std::string& k)
{
    for (const char* r : kRequired)
        if (k == r)
            return true;
    return false;
}

// The text of a JSON string exactly as the ledger writes it.
std::string quoted(const std::string& s)
{
    return dump_json(json(s));
}

// Gives none for a value that is no integer or does not fit: 9223372036854775808 is one past the
// signed maximum and is refused, and so is 1.0, which is a float.
std::optional<std::int64_t> int64_of(const json& v)
{
    // Must come before the signed test, because is_number_integer is also true for unsigned values
    // and would let an oversized one wrap.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    return std::nullopt;
}

// All or nothing: one required field that is absent or of the wrong type gives none. A null
// "reason" counts as absent, and fields it does not know are ignored.
std::optional<Marker> marker_of(const json& v)
{
    if (!v.is_object())
        return std::nullopt;
    Marker m;
    std::string* texts[] = { &m.workspace, &m.server, &m.tool, &m.chat_id, &m.call_id };
    for (int i = 0; i < 5; ++i) {
        const json* f = find_field(v, kRequired[i]);
        if (!f || !f->is_string())
            return std::nullopt;
        *texts[i] = f->get<std::string>();
    }
    const json* at = find_field(v, "at");
    const json* run = find_field(v, "run");
    if (!at || !run)
        return std::nullopt;
    auto a = int64_of(*at);
    auto r = int64_of(*run);
    if (!a || !r)
        return std::nullopt;
    m.at = *a;
    m.run = *r;
    if (const json* reason = find_field(v, "reason"); reason && !reason->is_null()) {
        if (!reason->is_string())
            return std::nullopt;
        m.reason = reason->get<std::string>();
    }
    return m;
}

// A missing map is an empty one, but a single unreadable marker refuses the whole map, and through
// parse_saved the whole ledger.
std::optional<std::map<std::string, Marker>> map_of(const json* v)
{
    std::map<std::string, Marker> out;
    if (!v)
        return out;
    if (!v->is_object())
        return std::nullopt;
    for (auto it = v->begin(); it != v->end(); ++it) {
        auto m = marker_of(it.value());
        if (!m)
            return std::nullopt;
        out.emplace(it.key(), std::move(*m));
    }
    return out;
}

// No row and a row that does not parse both come back as an empty ledger; only a database failure
// is an error.
Result<Saved> read_on(DbConn& conn)
{
    TRY_ASSIGN(Statement stmt, conn.cached("SELECT value FROM settings WHERE key=?1"));
    stmt.bind(1, kOutcomesKey);
    TRY_ASSIGN(bool has, stmt.step());
    if (!has)
        return Saved {};
    return parse_saved(stmt.text(0)).value_or(Saved {});
}

LedgerMirror* mirror_of(Hub& hub)
{
    return hub.mcp ? &hub.mcp->ledger : nullptr;
}

// One read-change-write of the ledger in one transaction on the writer. The mirror takes the
// result there, under the writer, so changes reach it in the order they are stored.
template <class F> Result<void> change_ledger(Hub& hub, F&& change)
{
    LedgerMirror* mirror = mirror_of(hub);
    auto changed = with_transaction(*hub.db, [&](DbConn& conn) -> Result<void> {
        // Read from the row inside the transaction, not from the mirror, so the change builds on
        // what is stored at that moment.
        TRY_ASSIGN(Saved saved, read_on(conn));
        change(saved);
        TRY_ASSIGN(Statement stmt,
            conn.cached("INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                        "value=excluded.value"));
        stmt.bind(1, kOutcomesKey);
        stmt.bind(2, saved_json(saved));
        TRY(stmt.run());
        // Comes after the text is bound and run, since `saved` is moved away here. The commit is
        // still to come; if it fails, the block below takes this value out again.
        if (mirror) {
            std::lock_guard lock(mirror->m);
            mirror->saved = std::move(saved);
            ++mirror->changes;
        }
        return {};
    });
    if (!changed && mirror) {
        // Nothing of it was stored: the next reader goes to the database.
        std::lock_guard lock(mirror->m);
        mirror->saved.reset();
        ++mirror->changes;
    }
    return changed;
}

// Compares "at" and "run" too, so a newer call stored under the same key is not taken for the one
// that was reviewed.
bool same_marker(const Marker& a, const Marker& b)
{
    return a.workspace == b.workspace && a.server == b.server && a.tool == b.tool && a.chat_id == b.chat_id
        && a.call_id == b.call_id && a.at == b.at && a.run == b.run && a.reason == b.reason;
}

// The first unknown marker of a workspace stays, with its own reason; later ones are passed over
// until clear_unknown_outcome removes it.
void settle_unknown(Saved& saved, const Marker& marker, const std::string& reason)
{
    if (saved.unknown.count(marker.workspace))
        return;
    Marker m = marker;
    m.reason = reason;
    // The pair builds its key before its value, so the workspace is copied before `m` is moved
    // from.
    saved.unknown.emplace(m.workspace, std::move(m));
}

void apply_found(Saved& s, const Reconciliation& found)
{
    // Removes a marker and returns it, but only if the ledger still holds it exactly as the review
    // read it; otherwise nothing changes and the result is none.
    auto take = [&](const Marker& m) -> std::optional<Marker> {
        auto it = s.calls.find(invocation_key(m));
        if (it == s.calls.end() || !same_marker(it->second, m))
            return std::nullopt;
        Marker kept = std::move(it->second);
        s.calls.erase(it);
        return kept;
    };
    for (const auto& m : found.drop)
        take(m);
    // An orphan leaves `calls` even when its workspace already has an unknown marker and
    // settle_unknown adds nothing.
    for (const auto& m : found.orphans)
        if (auto kept = take(m))
            settle_unknown(s, *kept, kOrphanReason);
}

} // namespace

// Chat "c1" and call "7" give "c1/7". The review looks these keys up among
// manager.running_invocations, so the keys there must be formed the same way.
std::string invocation_key(const Marker& m)
{
    return m.chat_id + "/" + m.call_id;
}

// Joined by hand so that the field order is set here and not by the JSON type. The two numbers are
// written unquoted, as int64_of refuses strings.
std::string marker_json(const Marker& m)
{
    std::string out = "{\"workspace\":" + quoted(m.workspace) + ",\"server\":" + quoted(m.server)
        + ",\"tool\":" + quoted(m.tool) + ",\"chatId\":" + quoted(m.chat_id) + ",\"callId\":" + quoted(m.call_id)
        + ",\"at\":" + std::to_string(m.at) + ",\"run\":" + std::to_string(m.run);
    if (m.reason)
        out += ",\"reason\":" + quoted(*m.reason);
    return out + "}";
}

// The maps are sorted by key, so equal ledgers give equal text. An empty one gives
// {"calls":{},"unknown":{}}.
std::string saved_json(const Saved& s)
{
    auto map_text = [](const std::map<std::string, Marker>& map) {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, m] : map) {
            if (!first)
                out += ",";
            first = false;
            out += quoted(k) + ":" + marker_json(m);
        }
        return out + "}";
    };
    return "{\"calls\":" + map_text(s.calls) + ",\"unknown\":" + map_text(s.unknown) + "}";
}

// Gives none for invalid JSON, a top level that is no object, a refused duplicate or a malformed
// map. Duplicates have to be caught during parsing, because the finished document keeps just one
// member per name.
std::optional<Saved> parse_saved(std::string_view text)
{
    // Duplicates matter only for "calls" and "unknown" at the top and for the required keys of a
    // marker; the callback tracks which container each key belongs to.
    struct Frame {
        bool object = false;
        std::set<std::string> keys;
        std::string last_key;
    };
    // One frame for each container still open, so its size is the depth of the key being read: 1
    // for the top object, 3 for a marker's fields.
    std::vector<Frame> stack;
    bool refused = false;
    auto callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            stack.push_back(Frame { event == json::parse_event_t::object_start, {}, {} });
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!stack.empty())
                stack.pop_back();
            break;
        case json::parse_event_t::key: {
            if (stack.empty() || !parsed.is_string())
                break;
            std::string k = parsed.get<std::string>();
            Frame& f = stack.back();
            bool duplicate = !f.keys.insert(k).second;
            // Remembers which member the next nested container belongs to; the depth 3 check reads
            // it from the outermost frame.
            f.last_key = k;
            if (!duplicate)
                break;
            if (stack.size() == 1 && (k == "calls" || k == "unknown"))
                refused = true;
            // In {"calls":{"c1/7":{"at":1,"at":2}}} the second "at" arrives with three frames open
            // and "calls" as the outermost last key, so the text is refused. A repeated "reason"
            // is not, as it is no required key.
            if (stack.size() == 3 && stack[0].object && stack[1].object
                && (stack[0].last_key == "calls" || stack[0].last_key == "unknown") && is_required_key(k))
                refused = true;
            break;
        }
        default:
            break;
        }
        // True keeps the parsed value. The callback cannot end the parse by its return value,
        // hence the `refused` flag tested afterwards.
        return true;
    };
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), callback);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (refused || !doc.is_object())
        return std::nullopt;
    auto calls = map_of(find_field(doc, "calls"));
    auto unknown = map_of(find_field(doc, "unknown"));
    if (!calls || !unknown)
        return std::nullopt;
    return Saved { std::move(*calls), std::move(*unknown) };
}

Result<Saved> read_mcp_outcomes(Hub& hub)
{
    return with_reader(*hub.db, [](DbConn& conn) { return read_on(conn); });
}

// Returns a copy, so the caller can use it without the mirror's lock.
Result<Saved> current_mcp_outcomes(Hub& hub)
{
    LedgerMirror* mirror = mirror_of(hub);
    if (!mirror)
        return read_mcp_outcomes(hub);
    std::uint64_t changes;
    {
        std::lock_guard lock(mirror->m);
        if (mirror->saved)
            return *mirror->saved;
        // Noted before the lock is released for the database read, to tell later whether a change
        // came in between.
        changes = mirror->changes;
    }
    TRY_ASSIGN(Saved saved, read_mcp_outcomes(hub));
    std::lock_guard lock(mirror->m);
    // If the count was 4 before the read and a change made it 5, the value read may be older than
    // the stored one: it is still returned, but not kept for later readers.
    if (mirror->changes == changes)
        mirror->saved = saved;
    return saved;
}

Result<void> record_mcp_invocation(Hub& hub, const Marker& marker)
{
    return change_ledger(hub, [&](Saved& s) { s.calls.insert_or_assign(invocation_key(marker), marker); });
}

// What was found is applied first. If an orphan has the same key as the new marker, it is settled
// as unknown before its place is taken; the other way round same_marker would no longer match and
// the orphan would be lost.
Result<void> record_mcp_invocation(Hub& hub, const Marker& marker, const Reconciliation& found)
{
    return change_ledger(hub, [&](Saved& s) {
        apply_found(s, found);
        s.calls.insert_or_assign(invocation_key(marker), marker);
    });
}

// A completed call changes nothing here: its marker stays until a review sees its tool row as
// "done" or "error" and drops it. NotRun only erases the marker, while Unknown also blocks the
// workspace.
Result<void> settle_mcp_marker(Hub& hub, const Marker& marker, Settlement settlement, const std::string& reason)
{
    if (settlement == Settlement::Completed)
        return {};
    return change_ledger(hub, [&](Saved& s) {
        s.calls.erase(invocation_key(marker));
        if (settlement == Settlement::Unknown)
            settle_unknown(s, marker, reason);
    });
}

// The row with the highest seq decides when a call has several. An inner none means that there is
// no such row, which is different from a failed query.
Result<std::optional<std::string>> latest_tool_row_status(
    DbConn& conn, const std::string& chat_id, const std::string& call_id)
{
    TRY_ASSIGN(Statement stmt,
        conn.cached("SELECT status FROM rows WHERE chat_id=?1 AND kind='tool' AND json_extract(body, '$.callId')=?2 "
                    "ORDER BY seq DESC LIMIT 1"));
    stmt.bind(1, chat_id);
    stmt.bind(2, call_id);
    TRY_ASSIGN(bool has, stmt.step());
    if (!has)
        return std::optional<std::string> {};
    return std::optional<std::string>(stmt.text(0));
}

Result<Reconciliation> review_mcp_outcomes(Hub& hub, McpManager& manager)
{
    TRY_ASSIGN(Saved saved, current_mcp_outcomes(hub));
    Reconciliation found;
    if (saved.calls.empty())
        return found;
    // The keys are copied so that running_m is not held during the database reads below.
    std::set<std::string> running;
    {
        std::lock_guard lock(manager.running_m);
        for (const auto& [key, workspace] : manager.running_invocations)
            running.insert(key);
    }
    for (const auto& [key, marker] : saved.calls) {
        if (running.count(key))
            continue;
        TRY_ASSIGN(auto status, with_reader(*hub.db, [&](DbConn& conn) {
            return latest_tool_row_status(conn, marker.chat_id, marker.call_id);
        }));
        // A marker without a tool row is dropped like a finished one. A "running" row is left
        // alone if this hub process began the call; from an earlier run, or with another status,
        // the call becomes an orphan.
        if (!status || *status == "done" || *status == "error")
            found.drop.push_back(marker);
        else if (*status == "running" && marker.run == hub.started_at)
            continue;
        else
            found.orphans.push_back(marker);
    }
    return found;
}

Result<void> apply_reconciliation(Hub& hub, const Reconciliation& found)
{
    if (found.empty())
        return {};
    return change_ledger(hub, [&](Saved& s) { apply_found(s, found); });
}

// The ledger may change between the two phases; the comparison in apply_found makes that harmless
// for markers replaced or removed meanwhile.
Result<void> reconcile_mcp_outcomes(Hub& hub, McpManager& manager)
{
    TRY_ASSIGN(Reconciliation found, review_mcp_outcomes(hub, manager));
    return apply_reconciliation(hub, found);
}

// `removed` is set inside the transaction, and TRY returns the error first, so true is reported
// only once the removal is stored.
Result<bool> clear_unknown_outcome(Hub& hub, const std::string& workspace)
{
    bool removed = false;
    TRY(change_ledger(hub, [&](Saved& s) { removed = s.unknown.erase(workspace) > 0; }));
    return removed;
}

} // namespace vindo::mcp
