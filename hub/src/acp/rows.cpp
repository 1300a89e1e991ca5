/*
 * Turns the updates of one ACP prompt into chat rows. Message and thought chunks pass through
 * their own redactors into one open assistant row, whose new text is published at once but stored
 * at intervals; a tool call not seen before closes that row and gets its own, which later updates
 * rewrite. The writer holds the state between calls: the open row, the tool calls by the agent's
 * id, the latest usage and the bytes received. `finish_acp_turn` comes last: it flushes the
 * redactors and commits the final row together with its usage, and may be called again after a
 * storage failure.
 */
#include "acp/rows.hpp"

#include <algorithm>

#include "engine/chat_events.hpp"
#include "store/chats.hpp"
#include "store/context_cache.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "store/lifecycle.hpp"

namespace vindo::acp {

namespace {

const char* const kToolKinds[]
    = { "read", "edit", "delete", "move", "search", "execute", "think", "fetch", "switch_mode", "other" };

// Both integer forms of the JSON library are accepted, since a value built in code may be signed;
// 3.0 is a float and is refused.
bool non_negative_integer(const json& v)
{
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// An absent member and one that is not text both give an empty string.
std::string text_member(const json& obj, const char* key)
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "pending" and "in_progress" both come out as "running".
std::string row_status_of(const std::string& tool_status)
{
    if (tool_status == "failed")
        return "error";
    if (tool_status == "completed")
        return "done";
    return "running";
}

// Returns the open assistant row, appending one if there is none. On failure it sets `error` and
// returns a shared placeholder, so callers must check `error` before they use the row.
Row& open_stream_row(AcpRowWriter& w, Result<void>& error)
{
    if (!w.open_row) {
        json body { { "engine", "acp" }, { "reasoning", "" }, { "text", "" } };
        auto row = append_row(*w.hub->db, w.chat_id, "assistant", "streaming", body);
        if (!row) {
            error = fail(row.error());
            static Row none;
            return none;
        }
        publish_row_event(*w.hub, "row.added", *row);
        w.open_row = std::move(*row);
        // The counters of stored text belong to a row, so a new row starts with fresh ones.
        w.open_text = GrowingText {};
        w.open_reasoning = GrowingText {};
        w.unsaved = false;
        w.last_save = w.clock->now();
    }
    return *w.open_row;
}

// The open row's body with its texts moved in, for a write that ends the row. Once moved, the
// texts stay in the body when it is settled again for a second try.
json& settle_open_row(AcpRowWriter& w)
{
    json& body = w.open_row->body;
    if (!w.open_text.value.empty())
        body["text"] = take_text(w.open_text);
    if (!w.open_reasoning.value.empty())
        body["reasoning"] = take_text(w.open_reasoning);
    // With the flag cleared, neither `store_when_due` nor `next_acp_save` has work left for these
    // texts, which the caller's write now carries.
    w.unsaved = false;
    return body;
}

// Ends the tool rows still running: their prompt is over.
Result<void> stop_running_tools(AcpRowWriter& w)
{
    for (auto& [id, call] : w.tool_calls) {
        // Each stopped row replaces its old copy below, so a finish repeated after a failure skips
        // the ones already done and goes on with the rest.
        if (call.row.status != "running")
            continue;
        call.details["status"] = "cancelled";
        TRY_ASSIGN(auto stopped, update_row(*w.hub->db, w.chat_id, call.row.seq, "stopped", call.details));
        publish_row_event(*w.hub, "row.updated", stopped);
        call.row = std::move(stopped);
    }
    return {};
}

// What a prompt's finish does once its last row is stored: the tools still running end, and the
// chat, whose usage changed, is told.
Result<void> finish_after_row(AcpRowWriter& w)
{
    TRY(stop_running_tools(w));
    TRY_ASSIGN(auto chat, get_chat(*w.hub, w.chat_id));
    publish_chat_updated(*w.hub, chat);
    return {};
}

// Stores the open row's texts when they are due. A store the storage refuses counts as not made:
// the next one, a second later, carries its text with what came since, so the row never shows
// text after a gap.
void store_when_due(AcpRowWriter& w)
{
    const SteadyTime now = w.clock->now();
    if (!w.open_row || !w.unsaved || !streaming_save_due(w.last_save, now))
        return;
    // Kept for the rollback below: writing the pieces moves these marks forward before the storage
    // has accepted anything.
    const std::size_t text_stored = w.open_text.stored;
    const std::size_t reasoning_stored = w.open_reasoning.stored;
    std::string piece = "{";
    // The JSON object is put together by hand. `none` tells the second call whether the reasoning
    // wrote a member, and so whether the text is the first one in the object.
    const bool none = !write_unstored(piece, "reasoning", w.open_reasoning, true);
    write_unstored(piece, "text", w.open_text, none);
    piece += '}';
    // Set before the outcome is known, so a refused store also waits out the interval instead of
    // being retried with the next chunk.
    w.last_save = now;
    if (!store_streaming_piece(*w.hub->db, w.chat_id, w.open_row->seq, piece)) {
        w.open_text.stored = text_stored;
        w.open_reasoning.stored = reasoning_stored;
        return;
    }
    w.unsaved = false;
}

// `field` must be "text" or "reasoning": it selects the buffer and is also the member name in the
// published delta.
Result<void> append_stream_text(AcpRowWriter& w, const char* field, const std::string& piece)
{
    // A chunk that the redactor holds back entirely arrives here empty, and must not open a row.
    if (piece.empty())
        return {};
    Result<void> error {};
    Row& row = open_stream_row(w, error);
    TRY(error);
    const bool text = std::string_view(field) == "text";
    append_text(text ? w.open_text : w.open_reasoning, piece);
    // Readers get each piece at once; the store below may leave it for later.
    publish_event(*w.hub->bus, { chat_topic(w.chat_id) }, "row.delta",
        json { { "chatId", w.chat_id }, { "seq", row.seq }, { field, piece } });
    w.unsaved = true;
    store_when_due(w);
    return {};
}

std::string tool_output(const json& d)
{
    std::vector<std::string> parts;
    if (auto c = d.find("content"); c != d.end())
        for (const auto& e : *c) {
            if (e["type"] == "diff")
                parts.push_back(e["path"].get<std::string>() + "\n--- before\n" + e["oldText"].get<std::string>()
                    + "\n+++ after\n" + e["newText"].get<std::string>());
            else
                parts.push_back(e["content"]["text"].get<std::string>());
        }
    if (auto l = d.find("locations"); l != d.end())
        for (const auto& e : *l)
            parts.push_back(e["path"].get<std::string>()
                + (e["line"].is_number() ? ":" + std::to_string(e["line"].get<std::uint64_t>()) : ""));
    if (d.contains("rawInput"))
        parts.push_back("Input: " + d["rawInput"].get<std::string>());
    if (d.contains("rawOutput"))
        parts.push_back("Output: " + d["rawOutput"].get<std::string>());
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? "\n\n" : "") + parts[i];
    return out;
}

// Merges one tool update into what is known of the call. A member that is absent or null keeps its
// earlier value, and the type checks come before any row is touched, so a malformed update changes
// nothing.
Result<void> write_acp_tool_row(AcpRowWriter& w, const json& u)
{
    auto id_it = u.find("toolCallId");
    if (id_it == u.end() || !id_it->is_string() || id_it->get_ref<const std::string&>().empty()
        || id_it->get_ref<const std::string&>().size() > 1024)
        return fail("acp_protocol", "ACP tool update has no toolCallId");
    std::string id = id_it->get<std::string>();
    for (const char* k : { "title", "status" })
        if (auto it = u.find(k); it != u.end() && !it->is_null() && !it->is_string())
            return fail("acp_protocol", "ACP tool titles and statuses must be text");
    for (const char* k : { "content", "locations" })
        if (auto it = u.find(k); it != u.end() && !it->is_null() && !it->is_array())
            return fail("acp_protocol", "ACP tool content and locations must be lists");

    // A call seen for the first time ends the open text row, so that text coming after it starts a
    // new row below the tool's. Updates of a known call leave the text row open.
    auto known = w.tool_calls.find(id);
    if (known == w.tool_calls.end() && w.open_row) {
        // Text held back in case it begins a secret stays held: the agent may finish the secret
        // after the call, so it goes out with the next text of its kind, or at the turn's end.
        TRY_ASSIGN(auto closed, update_row(*w.hub->db, w.chat_id, w.open_row->seq, "done", settle_open_row(w)));
        publish_row_event(*w.hub, "row.updated", closed);
        w.open_row.reset();
    }
    // Works on a copy: the remembered details are replaced only once the row has been stored, so a
    // refused write leaves them as they were.
    json d = known != w.tool_calls.end() ? known->second.details
                                         : json { { "acp", true }, { "name", "other" }, { "output", "" },
                                               { "status", "pending" }, { "title", "Agent tool" } };
    if (auto t = u.find("title"); t != u.end() && t->is_string())
        d["title"] = redact_text(w.secrets, t->get_ref<const std::string&>());
    if (auto s = u.find("status"); s != u.end() && s->is_string()) {
        const auto& v = s->get_ref<const std::string&>();
        // A status outside these three is stored as "pending", which makes the row "running".
        d["status"] = (v == "failed" || v == "in_progress" || v == "completed") ? v : "pending";
    }
    // A new list replaces the earlier one instead of extending it. Entries other than diffs and
    // texts are dropped.
    if (auto c = u.find("content"); c != u.end() && c->is_array()) {
        json out = json::array();
        for (const auto& e : *c) {
            if (!e.is_object())
                continue;
            if (e.value("type", json()) == "diff") {
                out.push_back({ { "newText", redact_text(w.secrets, text_member(e, "newText")) },
                    { "oldText", redact_text(w.secrets, text_member(e, "oldText")) },
                    { "path", redact_text(w.secrets, text_member(e, "path")) }, { "type", "diff" } });
            } else if (e.value("type", json()) == "content" && e.contains("content") && e["content"].is_object()
                && e["content"].contains("text") && e["content"]["text"].is_string()) {
                out.push_back({ { "content",
                                    { { "text", redact_text(w.secrets, e["content"]["text"].get<std::string>()) },
                                        { "type", "text" } } },
                    { "type", "content" } });
            }
        }
        d["content"] = std::move(out);
    }
    if (auto l = u.find("locations"); l != u.end() && l->is_array()) {
        json out = json::array();
        for (const auto& e : *l) {
            if (!e.is_object() || !e.contains("path") || !e["path"].is_string())
                continue;
            // An unusable line becomes null and the location stays; without a path the location is
            // dropped.
            json line = e.contains("line") && non_negative_integer(e["line"]) ? e["line"] : json(nullptr);
            out.push_back({ { "line", line }, { "path", redact_text(w.secrets, e["path"].get<std::string>()) } });
        }
        d["locations"] = std::move(out);
    }
    // Redacted as JSON and only then turned into text: the escaping in the dump would alter a
    // secret that holds a quote or a backslash, and it would no longer match.
    for (const char* k : { "rawInput", "rawOutput" })
        if (auto it = u.find(k); it != u.end() && !it->is_null())
            d[k] = dump_json(redact_json(w.secrets, *it));
    if (auto k = u.find("kind"); k != u.end() && k->is_string()) {
        const auto& v = k->get_ref<const std::string&>();
        // Kinds outside the list are stored as "other", so the row's name comes from a fixed set
        // and not from free agent text.
        d["name"] = std::find(std::begin(kToolKinds), std::end(kToolKinds), v) != std::end(kToolKinds) ? v : "other";
    }
    d["output"] = tool_output(d);
    std::string status = row_status_of(d["status"].get<std::string>());
    if (known == w.tool_calls.end()) {
        // Two writes are needed because the call id contains the row's number, known only after
        // the append: chat "c1" and row 7 give "acp-c1-7". The row is announced after the second
        // write, so readers first see it with its id.
        TRY_ASSIGN(auto row, append_row(*w.hub->db, w.chat_id, "tool", status, d));
        d["callId"] = "acp-" + w.chat_id + "-" + std::to_string(row.seq);
        TRY_ASSIGN(auto stored, update_row(*w.hub->db, w.chat_id, row.seq, status, d));
        publish_row_event(*w.hub, "row.added", stored);
        w.tool_calls[id] = AcpToolCall { std::move(stored), std::move(d) };
    } else {
        TRY_ASSIGN(auto stored, update_row(*w.hub->db, w.chat_id, known->second.row.seq, status, d));
        publish_row_event(*w.hub, "row.updated", stored);
        known->second = AcpToolCall { std::move(stored), std::move(d) };
    }
    return {};
}

} // namespace

AcpRowWriter acp_row_writer(std::shared_ptr<Hub> hub, std::string chat_id, SecretList secrets)
{
    AcpRowWriter w;
    // Messages and thoughts may alternate, so each has its own redactor: a secret cut between two
    // message chunks is still recognised when a thought arrives in between.
    w.text = new_redactor(secrets);
    w.reasoning = new_redactor(secrets);
    w.hub = std::move(hub);
    w.chat_id = std::move(chat_id);
    // Taken from the redactor, which replaces a null list with an empty one.
    w.secrets = w.text.secrets;
    w.clock = steady_clock_source();
    return w;
}

void read_acp_usage(AcpRowWriter& w, const json& value)
{
    if (!value.is_object())
        return;
    auto meta = value.find("_meta");
    if (meta == value.end() || !meta->is_object())
        return;
    auto usage = meta->find("usage");
    if (usage == meta->end() || !usage->is_object())
        return;
    // A new report replaces the previous one as a whole and is not added to it; updates without a
    // usage object leave the last report standing.
    json out = json::object();
    for (const char* k : { "input", "inputTokens", "input_tokens", "output", "outputTokens", "output_tokens",
             "cachedInput", "reasoning" })
        if (auto it = usage->find(k); it != usage->end() && non_negative_integer(*it))
            out[k] = *it;
    w.usage = std::move(out);
}

Result<void> write_acp_notice(AcpRowWriter& w, const std::string& text)
{
    // The notice gets its own row, and an open text row stays open: later text still goes into
    // that row.
    TRY_ASSIGN(auto row,
        append_row(*w.hub->db, w.chat_id, "notice", "done",
            json { { "level", "info" }, { "text", redact_text(w.secrets, text) } }));
    publish_row_event(*w.hub, "row.added", row);
    return {};
}

Result<void> apply_acp_update(AcpRowWriter& w, const json& update)
{
    read_acp_usage(w, update);
    // The size of the whole update as JSON is added up, including updates ignored further down, so
    // kinds without a row count towards the limit too.
    w.total += dump_json(update).size();
    if (w.total > kMaxPromptUpdateBytes)
        return fail("acp_limit", "The ACP turn produced more than 16 MiB of updates");
    if (!update.is_object())
        return {};
    std::string kind = text_member(update, "sessionUpdate");
    if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
        auto c = update.find("content");
        // A chunk without text is skipped as a success, as are unknown kinds at the end, so they
        // do not fail the turn.
        if (c == update.end() || !c->is_object() || !c->contains("text") || !(*c)["text"].is_string())
            return {};
        bool message = kind == "agent_message_chunk";
        // What is released may be shorter than the chunk, or may include text held back from
        // earlier ones.
        auto released = redact_chunk(message ? w.text : w.reasoning, (*c)["text"].get_ref<const std::string&>());
        return append_stream_text(w, message ? "text" : "reasoning", released);
    }
    if (kind == "tool_call" || kind == "tool_call_update")
        return write_acp_tool_row(w, update);
    if (kind == "plan") {
        std::string text;
        if (auto entries = update.find("entries"); entries != update.end() && entries->is_array()) {
            bool first = true;
            for (const auto& e : *entries) {
                std::string status = e.is_object() && e.contains("status") && e["status"].is_string()
                    ? e["status"].get<std::string>()
                    : "pending";
                std::string content = e.is_object() ? text_member(e, "content") : "";
                // One line for each entry, such as "pending · Read the config"; an entry without a
                // text status counts as pending. The joined text is redacted by
                // `write_acp_notice`.
                text += (first ? "" : "\n") + status + " \u00B7 " + content;
                first = false;
            }
        }
        return write_acp_notice(w, text);
    }
    return {};
}

// When the caller should next call `save_acp_text`; none while nothing is unsaved. The time runs
// from the last attempt, successful or not: one made at 5000 ms gives 6001 ms.
std::optional<SteadyTime> next_acp_save(const AcpRowWriter& w)
{
    if (!w.open_row || !w.unsaved)
        return std::nullopt;
    return w.last_save + std::chrono::milliseconds(1001);
}

// New chunks trigger the store themselves; this call is for a stream that has gone quiet with text
// still unsaved.
void save_acp_text(AcpRowWriter& w)
{
    store_when_due(w);
}

Result<json> permission_tool_details(AcpRowWriter& w, const json& tool_call)
{
    // Its success proves that the toolCallId is text and that the call is in the map, which the
    // lookup below relies on.
    TRY(write_acp_tool_row(w, tool_call));
    json d = w.tool_calls.at(tool_call["toolCallId"].get<std::string>()).details;
    d["kind"] = d["name"];
    // The agent's own id is replaced by the one built from the chat and row number. Both added
    // members go into the returned copy, not into the stored tool row.
    d["toolCallId"] = d["callId"];
    return d;
}

Result<void> finish_acp_turn(AcpRowWriter& w, const Result<json>& result, const std::vector<std::int64_t>& input_seqs)
{
    // Every prompt ends with a row: opened before the streams are flushed, so that text flushed out
    // of them is never lost to a row the storage refused to open. A second call after a refusal
    // goes on from where the first one stopped.
    Result<void> error {};
    Row& row = open_stream_row(w, error);
    TRY(error);
    // Another status means that an earlier call has already committed this row, and only the steps
    // after the commit are left.
    if (row.status != "streaming")
        return finish_after_row(w);
    // The final flush releases what was held back as a possible start of a secret. It runs before
    // the row is settled, so that this text is part of the final body.
    TRY(append_stream_text(w, "text", redact_stream(w.text, true)));
    TRY(append_stream_text(w, "reasoning", redact_stream(w.reasoning, true)));
    // Usage in the prompt's result replaces what the updates reported.
    if (result)
        read_acp_usage(w, *result);
    json& body = settle_open_row(w);
    body["acpInputSeqs"] = input_seqs;
    std::string status;
    if (result) {
        // A result without a stop reason stores null and counts as "done"; "cancelled" makes the
        // row "stopped".
        json reason = result->is_object() && result->contains("stopReason") ? (*result)["stopReason"] : json(nullptr);
        status = reason == "cancelled" ? "stopped" : "done";
        body["stopReason"] = reason;
    } else {
        // An error with code "stopped" ends the row like a cancellation, and no error is written
        // into its body.
        status = result.error().code == "stopped" ? "stopped" : "error";
    }
    const json u = w.usage.value_or(json::object());
    // Agents name the same count differently, and the first name present wins: {"inputTokens":
    // 120, "output_tokens": 30} gives input 120 and output 30, with null for cachedInput and
    // reasoning.
    auto first_of = [&](std::initializer_list<const char*> keys) -> json {
        for (const char* k : keys)
            if (u.contains(k))
                return u[k];
        return nullptr;
    };
    json usage { { "cachedInput", first_of({ "cachedInput" }) },
        { "input", first_of({ "input", "inputTokens", "input_tokens" }) },
        { "output", first_of({ "output", "outputTokens", "output_tokens" }) },
        { "reasoning", first_of({ "reasoning" }) } };
    json spend { { "cost", status == "done" ? "missing" : "interrupted" } };
    // `usage` keeps all four members, null where nothing was reported, while `spend` takes just
    // the numbers: in the example above, input 120 and output 30 beside the cost mark.
    for (const auto& [k, v] : usage.items())
        if (non_negative_integer(v))
            spend[k] = v;
    body["usage"] = usage;
    body["spend"] = spend;
    if (!result && result.error().code != "stopped")
        body["error"] = json { { "code", result.error().code }, { "message", result.error().message } };
    // The row and the usage it counts are one commit: a finish tried again after the storage
    // refused it counts the usage once.
    TRY_ASSIGN(auto finished, with_transaction(*w.hub->db, [&](DbConn& tx) -> Result<Row> {
        TRY(add_chat_usage_in(tx, w.chat_id, spend, false, 0, false, 0));
        return change_row(tx, w.chat_id, row.seq, status, body);
    }));
    // Announced after the transaction has succeeded, so that nobody is told of a row that was
    // rolled back.
    note_rows_changed(*w.hub->db, w.chat_id, row.seq);
    publish_row_event(*w.hub, "row.updated", finished);
    // Marks the commit as done. If a later step fails and the finish is called again, the status
    // check near the top skips the commit, and the usage is not counted twice.
    w.open_row->status = status;
    return finish_after_row(w);
}

} // namespace vindo::acp
