/*
 * Turns the records of a companion journal into rows for the hub, one row per call of
 * next_imported_row. That function follows the plan, reads each record through the state's
 * descriptor and queues the resulting rows in state.pending, which it empties before reading on.
 * Compactions are converted in place and messages by convert_journal_message. The ConversionState
 * carries what one record leaves for later ones: the last known time, the tool calls awaiting
 * results, the call ids already used and the notices already given. Records must therefore be
 * converted in plan order with one state, whose plan, index and descriptor are set beforehand.
 */
#include "import/convert.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>

#include "import/catalog.hpp"
#include "import/journal_records.hpp"
#include "util/whitespace.hpp"

namespace vindo::import {

// The state owns the journal's descriptor; a negative value means there is none to close.
ConversionState::~ConversionState()
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

// Anything that is not a finite, non-negative number counts as 0, so odd usage data cannot fail a
// message. Fractions are cut: 12.9 gives 12.
std::uint64_t count_of(const json& value)
{
    if (!value.is_number())
        return 0;
    double d = value.get<double>();
    if (!std::isfinite(d) || d < 0)
        return 0;
    return static_cast<std::uint64_t>(d);
}

// The separator goes only between text blocks; other block types leave no gap. Without a separator
// the pieces are run together.
std::string block_text(const std::vector<ContentBlock>& blocks, std::string_view separator = {})
{
    std::string out;
    bool first = true;
    for (const auto& b : blocks)
        if (b.type == "text" && b.text) {
            if (!first)
                out += separator;
            out += *b.text;
            first = false;
        }
    return out;
}

// Makes a call id unique across the whole conversion, since call_ids is not cleared between
// messages. If "c1" occurs three times, the rows get "c1", "c1~2" and "c1~3".
std::string unique_call_id(ConversionState& state, const std::string& id)
{
    std::string chosen = id;
    for (int n = 2; state.call_ids.contains(chosen); ++n)
        chosen = id + "~" + std::to_string(n);
    state.call_ids.insert(chosen);
    return chosen;
}

ImportedRow make_row(std::string kind, std::string status, std::int64_t time, const ordered_json& body)
{
    return ImportedRow { std::move(kind), std::move(status), time, dump_json(body) };
}

// Wraps a single event in the events array. The replay key is written only to switch replay off;
// otherwise it is absent.
ordered_json mail_body(const std::string& envelope, const DeliveryEvent& event, bool replay_off)
{
    ordered_json ev;
    ev["sender"] = event.sender;
    if (event.recipient)
        ev["recipient"] = *event.recipient;
    ev["type"] = event.type;
    ev["text"] = event.text;
    ordered_json body;
    body["envelope"] = envelope;
    body["events"] = ordered_json::array({ ev });
    if (replay_off)
        body["replay"] = false;
    return body;
}

struct Outcome {
    const char* status;
    bool is_error;
    bool skipped;
};

// The order of the tests matters: "not_executed" and "unknown" win over the error flag, so an
// unknown outcome is "stopped" even when is_error is set. An outcome with no case here is "done"
// unless flagged as an error.
Outcome tool_outcome(bool is_error, const std::string& outcome)
{
    if (outcome == "not_executed")
        return { "error", true, true };
    if (outcome == "unknown")
        return { "stopped", true, false };
    if (is_error || outcome == "failed")
        return { "error", true, false };
    return { "done", false, false };
}

// Reads a number that must fill the whole slice. It only ever clears ok, so one flag can serve
// several calls and be tested once at the end. The text must reach at least to `at`, or substr
// throws.
int field(std::string_view text, std::size_t at, std::size_t len, bool& ok)
{
    int value = 0;
    auto part = text.substr(at, len);
    const char* begin = part.data();
    // from_chars does not accept a leading plus sign, so it is stepped over.
    if (!part.empty() && part[0] == '+')
        ++begin;
    auto [end, ec] = std::from_chars(begin, part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size() || begin == part.data() + part.size())
        ok = false;
    return value;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d)
{
    // Counts years from March, so January and February belong to the year before and a leap day
    // falls at the year's end.
    y -= m <= 2;
    // Rounds down to a 400-year era for negative years too, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days. For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080;
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

} // namespace

ImportedRow notice_row(std::string_view text, std::int64_t time)
{
    ordered_json body;
    body["level"] = "info";
    body["text"] = std::string(text);
    return make_row("notice", "done", time, body);
}

// Converts a timestamp such as "1970-01-02T00:00:01.5Z" to milliseconds since 1970: one day, one
// second and 500 ms make 86401500. A wrong separator or a field that is not a number gives
// nothing.
std::optional<std::int64_t> parse_iso_millis(std::string_view text)
{
    // The minimum of 20 characters makes the fixed positions below, up to text[19], valid to read.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    bool ok = true;
    std::int64_t year = field(text, 0, 4, ok), month = field(text, 5, 2, ok), day = field(text, 8, 2, ok);
    std::int64_t hour = field(text, 11, 2, ok), minute = field(text, 14, 2, ok), second = field(text, 17, 2, ok);
    if (!ok)
        return std::nullopt;
    std::int64_t millis = 0;
    if (text[19] == '.') {
        int digits = 0;
        // Takes at most three fraction digits and pads shorter ones: ".5" becomes 500, ".1239"
        // becomes 123.
        for (std::size_t i = 20; i < text.size() && digits < 3 && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
            millis = millis * 10 + (text[i] - '0');
        for (; digits < 3; ++digits)
            millis *= 10;
    }
    return days_from_civil(year, month, day) * 86400000 + ((hour * 60 + minute) * 60 + second) * 1000 + millis;
}

// Gathers one event from a delivery that may lack any part of it. Sender, recipient and type come
// from the first event only, while the text is drawn from all events.
DeliveryEvent read_delivery_event(const json& delivery, std::string_view message_text)
{
    const json* first = nullptr;
    const json* events = nullptr;
    if (delivery.is_object()) {
        auto it = delivery.find("events");
        if (it != delivery.end() && it->is_array()) {
            events = &*it;
            if (!it->empty())
                first = &(*it)[0];
        }
    }
    // Accepts a null pointer or a value that is not an object, so the lookups below need no checks
    // of their own.
    auto text_of = [](const json* obj, const char* key) -> std::optional<std::string> {
        if (!obj || !obj->is_object())
            return std::nullopt;
        auto it = obj->find(key);
        if (it == obj->end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    DeliveryEvent event;
    auto sender = text_of(first, "sender");
    // Falls back from the first event's sender to the delivery's author, then to "agent". Paths
    // are shortened afterwards, so "/root" becomes "main".
    if (!sender)
        sender = text_of(&delivery, "author");
    event.sender = agent_name_from_path(sender.value_or("agent"));
    if (auto recipient = text_of(first, "recipient"))
        event.recipient = agent_name_from_path(*recipient);
    event.type = text_of(first, "type").value_or("MESSAGE");
    std::string joined;
    bool any = false;
    if (events)
        for (const auto& e : *events)
            if (auto t = text_of(&e, "text")) {
                if (any)
                    joined += "\n\n";
                joined += *t;
                any = true;
            }
    // The message's own text is used only when no event has a text; an empty text in an event
    // still counts as one.
    event.text = any ? joined : std::string(message_text);
    return event;
}

// Queues the rows of one message in state.pending: usually one, two when the inherited notice goes
// first, none for a blank system message. A record that cannot be read or has an unknown role is
// an error and queues no message row.
Result<void> convert_journal_message(
    ConversionState& state, std::uint32_t, std::string_view line, bool replay_off, bool edited)
{
    auto parsed = read_message_record(line);
    if (!parsed)
        return fail("journal_damaged", "A message record cannot be read: " + parsed.error());
    const JournalMessage& m = *parsed;
    // A message without a usable timestamp takes the time of the record before it, so its row
    // stays near its neighbours.
    std::int64_t time = state.last_time;
    if (m.timestamp && std::isfinite(*m.timestamp) && *m.timestamp > 0) {
        time = static_cast<std::int64_t>(*m.timestamp);
        state.last_time = time;
    }
    // Both branches of the choice below must be lvalues for the reference to bind without copying
    // the blocks; the static also outlives it.
    static const std::vector<ContentBlock> no_blocks;
    const auto& blocks = m.content ? *m.content : no_blocks;
    std::string text = block_text(blocks);

    // Given once per conversion, and queued before the message's own row so that it stands above
    // the copied conversation.
    if (m.native_inherited && !state.inherited_notice_done) {
        state.inherited_notice_done = true;
        state.pending.push_back(
            notice_row("This sub-agent started from the main chat's conversation, copied below.", time));
    }

    if (m.role == "user") {
        // A new user message ends the previous round: later tool results no longer pair with its
        // calls.
        state.calls.clear();
        if (m.native_context_note)
            ++state.context_notes;
        if (m.native_agent_delivery) {
            auto event = read_delivery_event(*m.native_agent_delivery, text);
            state.pending.push_back(make_row("mail", "done", time, mail_body(text, event, replay_off)));
        } else if (state.is_subagent && !state.task_mail_done && !m.native_inherited) {
            // The first user message of a sub-agent that is neither inherited nor a delivery is
            // its assignment, so it becomes mail from "main". Later ones are ordinary user rows.
            state.task_mail_done = true;
            DeliveryEvent task { "main", std::nullopt, "NEW_TASK", text };
            state.pending.push_back(make_row("mail", "done", time, mail_body(text, task, replay_off)));
        } else {
            ordered_json body;
            body["text"] = text;
            // The display text is stored only when it differs from the text sent.
            if (m.native_display_text && *m.native_display_text != text)
                body["display"] = *m.native_display_text;
            ordered_json images = ordered_json::array();
            // Images need both data and an image type to form a data URL; others are left out of
            // the row.
            for (const auto& b : blocks)
                if (b.type == "image" && b.data && b.mime_type && b.mime_type->starts_with("image/"))
                    images.push_back(ordered_json { { "dataUrl", "data:" + *b.mime_type + ";base64," + *b.data } });
            if (!images.empty())
                body["images"] = std::move(images);
            if (edited)
                body["edited"] = true;
            if (replay_off)
                body["replay"] = false;
            state.pending.push_back(make_row("user", "done", time, body));
        }
        return {};
    }
    if (m.role == "system") {
        std::string shown = m.native_display_text ? *m.native_display_text : text;
        // The display text takes precedence, and if that is blank no row is made, even when the
        // message itself has text.
        if (!is_blank(shown))
            state.pending.push_back(notice_row(shown, time));
        return {};
    }
    if (m.role == "assistant") {
        // Only calls of the latest assistant message can be paired with results, so an id reused
        // in a later message finds the newer call.
        state.calls.clear();
        std::string reasoning;
        ordered_json calls = ordered_json::array();
        for (const auto& b : blocks) {
            if (b.type == "thinking" && b.thinking)
                reasoning += *b.thinking;
            if (b.type != "toolCall")
                continue;
            std::string own_id = b.id.value_or("");
            std::string chosen = unique_call_id(state, own_id);
            std::string name = b.name.value_or("");
            std::string arguments_text;
            json arguments_value;
            // Arguments are kept twice: as text for the assistant row and as a value for the tool
            // row. Missing arguments become an empty object in both.
            if (!b.arguments) {
                arguments_text = "{}";
                arguments_value = json::object();
            } else if (b.arguments->is_string()) {
                arguments_text = b.arguments->get<std::string>();
                // The value lies one level down in its tool row, which must read back: deeper
                // arguments are kept as text only, like arguments that are not JSON.
                auto value = parse_json(arguments_text);
                arguments_value = value && json_depth(*value) < kJsonMaxDepth ? std::move(*value) : json(nullptr);
            } else {
                arguments_text = dump_json(*b.arguments);
                arguments_value = *b.arguments;
            }
            ordered_json call;
            call["id"] = chosen;
            call["name"] = name;
            call["arguments"] = arguments_text;
            calls.push_back(std::move(call));
            // Keyed by the journal's own id, because that is what a tool result names; the stored
            // entry carries the unique id that both rows show.
            state.calls[own_id] = ImportedCall { chosen, name, std::move(arguments_value) };
        }
        // Only an explicit false counts; a missing flag leaves the message eligible for replay.
        bool not_replayed = m.native_replay_eligible && !*m.native_replay_eligible;
        ordered_json body;
        body["text"] = text;
        body["reasoning"] = reasoning;
        body["calls"] = std::move(calls);
        if (m.usage && m.usage->is_object() && !m.usage->empty()) {
            auto count = [&](const char* key) {
                auto it = m.usage->find(key);
                return it == m.usage->end() ? 0 : count_of(*it);
            };
            ordered_json usage;
            // The input total includes the cached part: input 100, cacheWrite 20 and cacheRead 300
            // give input_tokens 420, of which cached_tokens is 300.
            usage["input_tokens"] = count("input") + count("cacheWrite") + count("cacheRead");
            usage["input_tokens_details"] = ordered_json { { "cached_tokens", count("cacheRead") } };
            usage["output_tokens"] = count("output");
            body["usage"] = std::move(usage);
        }
        if (m.native_stop_reason == "length")
            body["incomplete"] = "max_output_tokens";
        if (replay_off || not_replayed)
            body["replay"] = false;
        state.pending.push_back(make_row("assistant", not_replayed ? "stopped" : "done", time, body));
        return {};
    }
    if (m.role == "toolResult") {
        std::string call_id = m.tool_call_id.value_or("");
        // Without a matching call the result is still imported, under its own id and with null
        // arguments.
        ImportedCall call { call_id, "", json(nullptr) };
        if (auto it = state.calls.find(call_id); it != state.calls.end())
            call = it->second;
        // A name in the result itself takes precedence over the name from the call.
        if (m.tool_name && !m.tool_name->empty())
            call.name = *m.tool_name;
        std::string output = block_text(blocks, "\n");
        std::uint64_t images = 0;
        for (const auto& b : blocks)
            if (b.type == "image")
                ++images;
        // Tool images are not carried over; they are counted in the state, and one marker line
        // stands for all images of this result.
        if (images > 0) {
            state.tool_images += images;
            if (!output.empty())
                output += "\n";
            output += "(tool image omitted)";
        }
        std::string outcome_text;
        if (m.native_tool_stats && m.native_tool_stats->outcome)
            outcome_text = *m.native_tool_stats->outcome;
        auto outcome = tool_outcome(m.is_error.value_or(false), outcome_text);
        ordered_json body;
        body["callId"] = call.id;
        body["name"] = call.name;
        body["args"] = ordered_json(call.arguments);
        body["output"] = output;
        body["isError"] = outcome.is_error;
        body["details"] = outcome.skipped ? ordered_json { { "skipped", true } } : ordered_json::object();
        if (m.native_tool_stats && m.native_tool_stats->duration_ms) {
            double d = *m.native_tool_stats->duration_ms;
            // Rounded to whole milliseconds, 12.6 to 13; a negative or non-finite duration is left
            // out.
            if (std::isfinite(d) && d >= 0)
                body["durationMs"] = static_cast<std::uint64_t>(std::round(d));
        }
        if (replay_off)
            body["replay"] = false;
        state.pending.push_back(make_row("tool", outcome.status, time, body));
        return {};
    }
    return fail("journal_damaged", "A message has an unknown role: " + m.role);
}

// Returns the next row, an empty optional once plan and queue are used up, or an error. It loops
// because a record may produce no row at all.
Result<std::optional<ImportedRow>> next_imported_row(ConversionState& state)
{
    while (true) {
        if (!state.pending.empty()) {
            ImportedRow row = std::move(state.pending.front());
            state.pending.pop_front();
            return std::optional<ImportedRow>(std::move(row));
        }
        if (state.cursor >= state.plan.items.size())
            return std::optional<ImportedRow>();
        // The cursor moves on before the record is read, so a call after an error continues with
        // the next item. item.record is used as an index unchecked, so the plan must belong to
        // this index.
        const RowPlanItem item = state.plan.items[state.cursor++];
        const JournalEntry& entry = state.index->entries[item.record];
        TRY(read_journal_record(state.fd, entry.offset, entry.length, state.line));
        if (entry.kind == static_cast<std::uint8_t>(JournalKind::Compaction)) {
            auto parsed = read_compaction_record(state.line);
            if (!parsed)
                return fail("journal_damaged", "A compaction record cannot be read: " + parsed.error());
            if (parsed->timestamp)
                if (auto t = parse_iso_millis(*parsed->timestamp))
                    state.last_time = std::max(state.last_time, *t);
            // Calls made before a compaction are not paired with results that come after it.
            state.calls.clear();
            // The plan decides whether a compaction becomes a plain notice or a row with its
            // summary and the number of messages kept.
            if (item.as_notice) {
                state.pending.push_back(
                    notice_row("Earlier messages were condensed here in Vindo Agent.", state.last_time));
            } else {
                ordered_json body;
                body["summary"] = std::string(trim_unicode_space(parsed->summary.value_or("")));
                if (parsed->tokens_before && std::isfinite(*parsed->tokens_before) && *parsed->tokens_before >= 0)
                    body["tokensBefore"] = static_cast<std::uint64_t>(*parsed->tokens_before);
                body["kept"] = parsed->kept_count.value_or(0);
                state.pending.push_back(make_row("compaction", "done", state.last_time, body));
            }
            continue;
        }
        TRY(convert_journal_message(state, item.record, state.line, item.replay_off, item.edited));
    }
}

} // namespace vindo::import
