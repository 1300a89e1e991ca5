/*
 * Estimates how many tokens a chat's context takes up. Text is counted in UTF-16 units, four to a
 * token, but a finished assistant row with reported usage can act as an anchor: its figure stands
 * for everything up to it, and only the rows after it are estimated. Without an anchor, the
 * request's tools and instructions are added to the estimates of all rows. context_meter puts this
 * together for one chat: it prepares the request, finds the anchor, reads the rows needed and
 * reports the total beside the budget's window and threshold.
 */
#include "engine/meter.hpp"

#include <algorithm>

#include "engine/budget.hpp"
#include "engine/catalog.hpp"
#include "engine/registry.hpp"
#include "engine/turn_request.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/context.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"

namespace vindo::engine {

namespace {

std::int64_t units_of(const json& body, const char* key)
{
    const json* v = find_field(body, key);
    return v && v->is_string() ? utf16_units(v->get_ref<const std::string&>()) : 0;
}

// Rounds up, so that any text costs at least one token: 0 gives 0, 1 and 4 give 1, 5 gives 2.
std::int64_t ceil_quarter(std::int64_t units)
{
    return (units + 3) / 4;
}

std::int64_t nonneg_int(const json& obj, const char* key)
{
    const json* v = find_field(obj, key);
    if (!v || !v->is_number_integer())
        return 0;
    // Unsigned values are handled first: one above INT64_MAX is capped, where a plain conversion
    // would turn it negative.
    if (v->is_number_unsigned())
        return v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : v->get<std::int64_t>();
    const std::int64_t n = v->get<std::int64_t>();
    return n < 0 ? 0 : n;
}

} // namespace

// A four-byte UTF-8 sequence counts 2, the surrogate pair it becomes in UTF-16, and any other
// sequence counts 1: an "a", a two-byte "é" and a four-byte emoji make 4 units from 7 bytes.
std::int64_t utf16_units(std::string_view text)
{
    std::int64_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        if (c >= 0xF0 && c < 0xF8)
            len = 4;
        else if (c >= 0xE0 && c < 0xF0)
            len = 3;
        else if (c >= 0xC0 && c < 0xE0)
            len = 2;
        // The length is checked before the following bytes are read, so a sequence cut at the end
        // never reads past the text.
        bool ok = i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // A broken sequence counts its first byte as one unit and goes on at the very next byte,
        // so the loop always advances.
        if (!ok)
            len = 1;
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

// Units are summed over the row and rounded once: a call with a 5-unit name and 6 units of
// arguments is 11 units, or 3 tokens. A row of any other kind counts 0.
std::int64_t estimate_row_tokens(const Row& row)
{
    const json& b = row.body;
    if (!b.is_object())
        return 0;
    std::int64_t units = 0;
    if (row.kind == "user") {
        units = units_of(b, "text");
        // Each image has a flat 4800 units, or 1200 tokens, whatever its size: 10 units of text
        // with two images make 9610 units, or 2403 tokens.
        if (const json* images = find_field(b, "images"); images && images->is_array())
            units += 4800 * static_cast<std::int64_t>(images->size());
    } else if (row.kind == "assistant") {
        units = units_of(b, "text") + units_of(b, "reasoning");
        if (const json* calls = find_field(b, "calls"); calls && calls->is_array())
            for (const auto& call : *calls)
                if (call.is_object())
                    units += units_of(call, "name") + units_of(call, "arguments");
    } else if (row.kind == "tool") {
        // Only the output counts here; the call's name and arguments are counted with the
        // assistant row that made it.
        units = units_of(b, "output");
    } else if (row.kind == "mail") {
        units = units_of(b, "envelope");
    } else if (row.kind == "compaction") {
        units = units_of(b, "summary");
    }
    return ceil_quarter(units);
}

std::int64_t estimate_fixed_tokens(const ProviderRequest& request)
{
    std::int64_t units = 0;
    if (!request.tools.empty())
        units += utf16_units(*tools_text(request));
    units += utf16_units(request.instructions);
    return ceil_quarter(units);
}

std::optional<std::int64_t> row_usage_tokens(const Row& row)
{
    if (row.kind != "assistant" || row.status != "done")
        return std::nullopt;
    const json* usage = find_field(row.body, "usage");
    if (!usage || !usage->is_object())
        return std::nullopt;
    // The total is preferred; when it is missing or not positive, input and output are added, so
    // 900 and 100 give 1000. A result of zero counts as no report, so such a row cannot become an
    // anchor.
    std::int64_t value = nonneg_int(*usage, "total_tokens");
    if (value <= 0)
        value = nonneg_int(*usage, "input_tokens") + nonneg_int(*usage, "output_tokens");
    if (value == 0)
        return std::nullopt;
    return value;
}

namespace {

// Whether the row's reported usage may stand for everything up to it: after the context's leading
// checkpoint, only a reply that came after that checkpoint may.
bool may_anchor(const std::vector<Row>& rows, std::size_t k)
{
    const Row& r = rows[k];
    if (!row_usage_tokens(r))
        return false;
    // A reply older than the leading checkpoint reported the size of the context before it was
    // condensed. With a checkpoint at seq 40, a reply at 38 is refused and one at 42 accepted; seq
    // is compared only within one chat.
    const Row& first = rows.front();
    return first.kind != "compaction" || r.chat_id != first.chat_id || r.seq > first.seq;
}

} // namespace

std::pair<std::int64_t, bool> estimate_context_tokens(const std::vector<Row>& rows, const ProviderRequest& request)
{
    // With an empty prefix and stable 0, every row is handled as part of the tail.
    EstimatePrefix none;
    return estimate_context_tokens(rows, request, none, 0);
}

// Keeps the sums over the first `stable` rows in prefix, so that the next call adds only the rows
// new to it. The caller must pass the same prefix only while the rows it covers are unchanged;
// this is not checked here.
std::pair<std::int64_t, bool> estimate_context_tokens(
    const std::vector<Row>& rows, const ProviderRequest& request, EstimatePrefix& prefix, std::size_t stable)
{
    if (rows.empty())
        return { estimate_fixed_tokens(request), false };
    stable = std::min(stable, rows.size());
    // Rows cannot be taken out of the sums again, so a prefix that reaches past the stable rows is
    // counted anew.
    if (prefix.rows > stable)
        prefix = EstimatePrefix {};
    for (std::size_t k = prefix.rows; k < stable; ++k) {
        const std::int64_t estimate = estimate_row_tokens(rows[k]);
        prefix.sum += estimate;
        if (may_anchor(rows, k)) {
            prefix.anchor = k;
            // The new anchor's usage covers all rows before it, so what was gathered after the
            // previous anchor is dropped; sum still runs over all rows for the case without an
            // anchor.
            prefix.after_anchor = 0;
        } else {
            prefix.after_anchor += estimate;
        }
    }
    prefix.rows = stable;
    // The last anchor wins: one among the rows after the prefix first.
    for (std::size_t k = rows.size(); k-- > stable;) {
        if (!may_anchor(rows, k))
            continue;
        std::int64_t tokens = *row_usage_tokens(rows[k]);
        for (std::size_t j = k + 1; j < rows.size(); ++j)
            tokens += estimate_row_tokens(rows[j]);
        return { tokens, true };
    }
    std::int64_t tail = 0;
    for (std::size_t k = stable; k < rows.size(); ++k)
        tail += estimate_row_tokens(rows[k]);
    // An anchor of 5000 with 200 after it in the prefix and a tail of 50 gives 5250. The fixed
    // part is not added, since the reported input already included it.
    if (prefix.anchor)
        return { *row_usage_tokens(rows[*prefix.anchor]) + prefix.after_anchor + tail, true };
    return { estimate_fixed_tokens(request) + prefix.sum + tail, false };
}

// Tells whether the first reply with usage after the chat's leading checkpoint reported more than
// n input tokens. That one reply decides; later ones are not looked at, and without a checkpoint
// in front the answer is false.
bool reported_input_tokens(const std::vector<Row>& rows, const std::string& chat_id, std::int64_t n)
{
    if (rows.empty() || rows.front().kind != "compaction" || rows.front().chat_id != chat_id)
        return false;
    const std::int64_t cseq = rows.front().seq;
    for (const Row& r : rows) {
        if (r.chat_id != chat_id || r.seq <= cseq || !row_usage_tokens(r))
            continue;
        const json* input = r.body.is_object() ? find_field(r.body["usage"], "input_tokens") : nullptr;
        if (!input || !input->is_number_integer())
            return false;
        // A negative n is treated apart, because converted to unsigned it would become a huge
        // number and the comparison would fail.
        if (input->is_number_unsigned())
            return input->get<std::uint64_t>() > static_cast<std::uint64_t>(n < 0 ? 0 : n) || n < 0;
        const std::int64_t v = input->get<std::int64_t>();
        return v >= 0 && v > n;
    }
    return false;
}

Result<MeterAnchors> query_meter_anchors(DbConn& conn, const std::string& chat_id)
{
    MeterAnchors out;
    {
        TRY_ASSIGN(Statement stmt,
            conn.cached("SELECT seq FROM rows WHERE chat_id=?1 AND kind='compaction' AND status='done' "
                        "ORDER BY seq DESC LIMIT 1"));
        stmt.bind(1, chat_id);
        TRY_ASSIGN(bool row, stmt.step());
        if (row)
            out.compaction_seq = stmt.int64(0);
    }
    // Only replies after the newest finished checkpoint qualify, for the same reason as in
    // may_anchor. A body without input_tokens extracts as NULL and does not match.
    TRY_ASSIGN(Statement stmt,
        conn.cached("SELECT seq FROM rows WHERE chat_id=?1 AND kind='assistant' AND status='done' AND seq>?2 "
                    "AND json_extract(body, '$.usage.input_tokens') > 0 ORDER BY seq DESC LIMIT 1"));
    stmt.bind(1, chat_id).bind(2, out.compaction_seq);
    TRY_ASSIGN(bool row, stmt.step());
    if (row)
        out.anchor_seq = stmt.int64(0);
    return out;
}

bool window_known(const std::string& connection_id, const json& options, const std::string& model)
{
    auto entry = catalog_model_for(connection_id, options, model);
    if (entry && entry->context_window)
        return true;
    const json* cw = find_field(options, "contextWindow");
    // The option must be an integer of at least 1000; 999 does not count as a known window.
    return cw && cw->is_number_integer() && nonneg_int(options, "contextWindow") > 999;
}

Result<json> context_meter(const std::shared_ptr<Engine>& engine, const std::string& chat_id)
{
    auto hub = engine->hub.lock();
    if (!hub)
        return fail("internal", "The service is shutting down");
    TRY_ASSIGN(Chat chat, get_chat(*hub, chat_id));
    TRY_ASSIGN(PreparedTurn prepared, prepare_turn_request(hub, engine, chat, new_stop_signal(), false));
    const Connection& connection = prepared.connection;
    const ProviderRequest& request = prepared.request;

    TRY_ASSIGN(
        MeterAnchors anchors, with_reader(*hub->db, [&](DbConn& conn) { return query_meter_anchors(conn, chat_id); }));
    std::vector<Row> rows;
    if (anchors.anchor_seq) {
        // The - 1 is there to bring in the anchor row itself, whose usage the estimate starts
        // from; older rows are covered by that figure and need not be read.
        TRY_ASSIGN(RowPage page, page_rows(*hub->db, chat_id, std::nullopt, *anchors.anchor_seq - 1, 10000, 67108864));
        rows = std::move(page.rows);
    } else {
        // No usable report, so the whole model context is needed for the estimate.
        TRY_ASSIGN(rows, read_model_context(*hub->db, chat_id));
    }
    const ContextBudget budget = context_budget(connection, request);
    const auto [used, reported] = estimate_context_tokens(rows, request);
    return json { { "used", used }, { "method", reported ? "reported" : "estimate" }, { "window", budget.window },
        { "windowKnown", window_known(connection.id, connection.options, request.model) },
        { "threshold", budget.threshold }, { "condensed", anchors.compaction_seq > 0 } };
}

} // namespace vindo::engine
