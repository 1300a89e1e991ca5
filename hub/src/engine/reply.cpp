/*
 * Builds a model's reply out of streamed response events. apply_response_event sorts each event
 * into the assembler, in entries keyed by output index, and returns the deltas to show meanwhile;
 * an error event ends it with a failure instead. Once a completed or incomplete event has set
 * done, finish_reply makes the finished reply from the event's final output or, failing that, from
 * the entries. Long texts are moved between event, entry and final output where possible, so that
 * fewer copies exist at once. The last functions read call arguments, of one call or of a stored
 * reply.
 */
#include "engine/reply.hpp"

#include "engine/provider_error.hpp"
#include "util/json_stream.hpp"

namespace vindo::engine {

namespace {

// A missing field and one that is not a string both give an empty string, so callers can compare
// types without a null check.
std::string text_of(const json& obj, const char* key)
{
    const json* v = find_field(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// An event without a usable index counts as belonging to output item 0.
std::uint64_t output_index(const json& event)
{
    return uint_field(event, "output_index").value_or(0);
}

// Wraps the text in the error shape provider_error looks for, so that streamed failures get the
// same codes as refused requests. A text such as "context length exceeded" with status 500 comes
// out as context_overflow.
ApiError failure_with_text(int status, const std::string& text)
{
    json body = { { "error", { { "message", text } } } };
    return provider_error(status, dump_json(body));
}

ApiError error_event_failure(const json& event)
{
    const std::string fallback = "The provider reported an error";
    std::string text = fallback;
    // A top-level message wins over a nested error object. If it is there but not a string, the
    // fallback is used and the nested object is not asked.
    if (const json* m = find_field(event, "message")) {
        text = m->is_string() ? m->get<std::string>() : fallback;
    } else if (const json* err = find_field(event, "error"); err && err->is_object()) {
        if (const json* em = find_field(*err, "message"))
            text = em->is_string() ? em->get<std::string>() : fallback;
    }
    return failure_with_text(500, text);
}

ApiError failed_event_failure(const json& event)
{
    std::string text = "The reply failed";
    int status = 500;
    const json* response = find_field(event, "response");
    if (response && response->is_object()) {
        if (const json* err = find_field(*response, "error"); err && err->is_object()) {
            if (const json* m = find_field(*err, "message"); m && m->is_string())
                text = m->get<std::string>();
            if (const json* c = find_field(*err, "code");
                c && c->is_string() && c->get_ref<const std::string&>().find("context") != std::string::npos)
                status = 400;
        }
    }
    return failure_with_text(status, text);
}

// Text that streams for an output item. A new message item is set off from the one before by a
// blank line, as in the finished reply.
void stream_text(ReplyAssembler& a, std::uint64_t index, std::string piece, std::vector<ReplyDelta>& deltas)
{
    // An empty piece does not count as the start of a new message item. After "A" from item 0 and
    // "B" from item 2, the viewer has been sent "A", a blank line and "B".
    if (!piece.empty()) {
        if (a.last_text_index && *a.last_text_index != index)
            deltas.push_back(TextDelta { "\n\n" });
        a.last_text_index = index;
    }
    deltas.push_back(TextDelta { std::move(piece) });
}

void append_separated(std::string& text, std::string piece)
{
    // Skipping empty pieces keeps a message without text from leaving a stray blank line.
    if (piece.empty())
        return;
    // The first text is taken whole: a long reply's only message is not copied once more.
    if (text.empty()) {
        text = std::move(piece);
        return;
    }
    text += "\n\n";
    text += piece;
}

// The output texts of a message item, one after the other: what its streamed text adds up to.
std::string item_text(const json& item)
{
    std::string out;
    const json* content = find_field(item, "content");
    if (!content || !content->is_array())
        return out;
    // Refusal parts are left out because a streamed refusal is collected in the entry's refusal,
    // not in its text.
    for (const json& part : *content)
        if (part.is_object() && text_of(part, "type") != "refusal")
            if (const json* text = find_field(part, "text"); text && text->is_string())
                out += text->get_ref<const std::string&>();
    return out;
}

// Whether item_text(item) is `text`, told without making it.
bool item_holds_text(const json& item, std::string_view text)
{
    const json* content = find_field(item, "content");
    if (!content || !content->is_array())
        return false;
    for (const json& part : *content)
        if (part.is_object() && text_of(part, "type") != "refusal")
            if (const json* t = find_field(part, "text"); t && t->is_string()) {
                const std::string& s = t->get_ref<const std::string&>();
                // Each part must be the next stretch of the text and is then cut off it. For
                // "abcd" and the parts "ab" and "cd", what remains is "cd", then nothing, which is
                // a match; text left over at the end is not.
                if (!text.starts_with(s))
                    return false;
                text.remove_prefix(s.size());
            }
    return text.empty();
}

// The entry's streamed text, given back by its item when it was let go of.
std::string& streamed_text(ReplyEntry& e)
{
    // Needed before the text is read or added to: a delta that comes after the finished item then
    // continues the whole text instead of an empty string.
    if (e.text_in_item) {
        e.text = e.item ? item_text(*e.item) : std::string();
        e.text_in_item = false;
    }
    return e.text;
}

// Whether the reply's text, as finish_reply makes it from these items, is not empty.
bool items_have_text(const std::vector<json>& items)
{
    for (const json& item : items) {
        if (!item.is_object() || text_of(item, "type") != "message")
            continue;
        const json* content = find_field(item, "content");
        if (!content || !content->is_array())
            continue;
        for (const json& part : *content) {
            if (!part.is_object())
                continue;
            // Must count the same parts as finish_reply does. If this said yes where finish_reply
            // found no text, the streamed copies would already be dropped and the reply's text
            // lost.
            const char* key = text_of(part, "type") == "refusal" ? "refusal" : "text";
            if (const json* t = find_field(part, key); t && t->is_string() && !t->get_ref<const std::string&>().empty())
                return true;
        }
    }
    return false;
}

} // namespace

Result<std::vector<ReplyDelta>> apply_response_event(ReplyAssembler& a, const json& event)
{
    // Works on a copy, since the other overload moves items and output out of its event.
    return apply_response_event(a, json(event));
}

// Applies one event to the assembler and returns what a viewer should be sent for it, in order.
// Event types not named below change nothing and give an empty list. Large values are moved out of
// the event, so the caller must not count on its content afterwards.
Result<std::vector<ReplyDelta>> apply_response_event(ReplyAssembler& a, json&& event)
{
    std::vector<ReplyDelta> deltas;
    if (!event.is_object())
        return deltas;
    const std::string type = text_of(event, "type");
    const std::uint64_t index = output_index(event);
    // Creates the entry on first use, so deltas for an item that was never announced are still
    // collected. It is a lambda so that events without an item of their own add no empty entry.
    auto entry = [&]() -> ReplyEntry& { return a.entries[index]; };

    if (type == "error")
        return fail(error_event_failure(event));
    if (type == "response.failed") {
        const json* response = find_field(event, "response");
        const json* usage = response && response->is_object() ? find_field(*response, "usage") : nullptr;
        // Usage is kept in the assembler before the failure is returned, because the failure
        // itself does not carry it.
        a.usage = usage ? *usage : json(nullptr);
        return fail(failed_event_failure(event));
    }
    if (type == "response.created" || type == "response.in_progress") {
        const json* response = find_field(event, "response");
        if (response && response->is_object()) {
            if (const json* id = find_field(*response, "id"); id && id->is_string())
                a.response_id = id->get<std::string>();
        }
    } else if (type == "response.output_item.added") {
        ReplyEntry& e = entry();
        const json* item = find_field(event, "item");
        e.type = item && item->is_object() ? text_of(*item, "type") : std::string();
        if (e.type == "function_call") {
            // The item can be read without a check here: the type is non-empty only when the item
            // is an object.
            e.call_id = text_of(*item, "call_id");
            e.name = text_of(*item, "name");
            // An index announced twice keeps its first ordinal, so ordinals stay dense.
            auto [it, inserted] = a.calls.try_emplace(index, a.calls.size());
            (void)inserted;
            // The viewer is given the call's ordinal, not its output index: calls at output
            // indexes 1 and 3 are numbered 0 and 1.
            deltas.push_back(CallDelta { e.call_id, e.name, it->second });
        }
    } else if (type == "response.output_item.done") {
        ReplyEntry& e = entry();
        // The text a replaced item gave back comes from that item, before it goes.
        streamed_text(e);
        auto item = event.find("item");
        // An event without an item clears an earlier one; the entry then falls back on its
        // streamed pieces.
        e.item = item != event.end() ? std::optional<json>(std::move(*item)) : std::nullopt;
        // A long reply's finished item carries its whole text: the streamed copy goes.
        if (e.item && !e.text.empty() && item_holds_text(*e.item, e.text)) {
            // Swapping with an empty string releases the buffer, which clear() need not do. The
            // flag tells streamed_text to take the text from the item from now on.
            std::string().swap(e.text);
            e.text_in_item = true;
        }
    } else if (type == "response.output_text.delta") {
        std::string piece = text_of(event, "delta");
        // Goes through streamed_text, not the field itself, because an earlier finished item may
        // have taken the text over.
        streamed_text(entry()) += piece;
        stream_text(a, index, std::move(piece), deltas);
    } else if (type == "response.refusal.delta") {
        std::string piece = text_of(event, "delta");
        // Shown to the viewer like text but kept apart, so that finish_reply can mark the reply as
        // refused.
        entry().refusal += piece;
        stream_text(a, index, std::move(piece), deltas);
    } else if (type == "response.refusal.done") {
        // The whole refusal replaces the pieces collected so far. No delta is sent, since the
        // viewer already has the pieces.
        if (const json* refusal = find_field(event, "refusal"); refusal && refusal->is_string())
            entry().refusal = refusal->get<std::string>();
    } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
        std::string piece = text_of(event, "delta");
        entry().reasoning += piece;
        deltas.push_back(ReasoningDelta { std::move(piece) });
    } else if (type == "response.reasoning_summary_part.added") {
        ReplyEntry& e = entry();
        // The blank line goes between summary parts, so the first part gets none.
        if (!e.reasoning.empty()) {
            e.reasoning += "\n\n";
            deltas.push_back(ReasoningDelta { "\n\n" });
        }
    } else if (type == "response.function_call_arguments.delta") {
        std::string piece = text_of(event, "delta");
        entry().arguments += piece;
        // Arguments for an index that was not announced as a call are collected, but there is no
        // ordinal to send them under.
        if (auto it = a.calls.find(index); it != a.calls.end())
            deltas.push_back(CallArgumentsDelta { it->second, std::move(piece) });
    } else if (type == "response.function_call_arguments.done") {
        ReplyEntry& e = entry();
        // The complete arguments replace the collected pieces; without a string here the pieces
        // stand.
        if (const json* args = find_field(event, "arguments"); args && args->is_string())
            e.arguments = args->get<std::string>();
    } else if (type == "response.completed" || type == "response.incomplete") {
        // Looked up as a mutable pointer so that the output can be moved out below instead of
        // copied.
        json* response = event.is_object() && event.contains("response") ? &event["response"] : nullptr;
        static const json kEmpty = json::object();
        if (response && response->is_object()) {
            auto output = response->find("output");
            // An empty output array counts as none, so that finish_reply builds the reply from the
            // streamed entries instead.
            if (output != response->end() && output->is_array() && !output->empty())
                a.final_output = std::move(output->get_ref<json::array_t&>());
            else
                a.final_output.reset();
        } else {
            a.final_output.reset();
        }
        // Final output with text makes the finished reply by itself: the streamed texts and items
        // are then read no more (only the reasoning may still be), and a long reply's would be
        // held twice more until the reply is made.
        if (a.final_output && items_have_text(*a.final_output))
            for (auto& [at, e] : a.entries) {
                e.item.reset();
                std::string().swap(e.text);
                e.text_in_item = false;
            }
        // The output may have been moved away by now, but the response's other fields are
        // untouched. A missing response reads as an empty object, which leaves usage null and the
        // reason unset.
        const json& r = response && response->is_object() ? *response : kEmpty;
        const json* usage = find_field(r, "usage");
        a.usage = usage ? *usage : json(nullptr);
        a.status = type == "response.completed" ? "completed" : "incomplete";
        a.incomplete_reason.reset();
        if (const json* details = find_field(r, "incomplete_details"); details && details->is_object()) {
            if (const json* reason = find_field(*details, "reason");
                reason && reason->is_string() && !reason->get_ref<const std::string&>().empty())
                a.incomplete_reason = reason->get<std::string>();
        }
        if (const json* id = find_field(r, "id"); id && id->is_string())
            a.response_id = id->get<std::string>();
        // finish_reply refuses an assembler without this. An incomplete reply sets it too and
        // differs by its status and reason.
        a.done = true;
        if (!a.usage.is_null())
            deltas.push_back(UsageDelta { a.usage });
    }
    return deltas;
}

namespace {

// Below this the held text is not offered: repeating a short text costs nothing worth sparing.
constexpr std::size_t kHeldTextFrom = std::size_t { 1 } << 20;

// The string of the first text part of a message item.
std::string* first_text_part(json& item)
{
    // Asks contains first because operator[] on a mutable object would add a missing key to the
    // item.
    json* content = item.is_object() && item.contains("content") ? &item["content"] : nullptr;
    if (!content || !content->is_array())
        return nullptr;
    for (json& part : *content)
        if (part.is_object() && text_of(part, "type") != "refusal")
            if (auto t = part.find("text"); t != part.end() && t->is_string())
                return t->get_ptr<std::string*>();
    return nullptr;
}

// Finds the text of the item that streamed last, wherever it is kept now: in the entry, or in the
// finished item once that has taken it over. Returns null when there is no such text or it is
// shorter than kHeldTextFrom, so 1,048,576 bytes are offered and 1,048,575 are not.
std::string* held_text_of(ReplyAssembler& a)
{
    if (!a.last_text_index)
        return nullptr;
    auto it = a.entries.find(*a.last_text_index);
    if (it == a.entries.end())
        return nullptr;
    ReplyEntry& e = it->second;
    std::string* text = !e.text_in_item ? &e.text : e.item ? first_text_part(*e.item) : nullptr;
    return text && text->size() >= kHeldTextFrom ? text : nullptr;
}

// Whether `repeat` is the string of the first text part of the message item at `item`.
bool is_item_text(json* item, const std::string* repeat)
{
    // Compares addresses, not contents: the question is whether the caller's pointer leads to this
    // very string. The callers pass a non-null pointer, so an item without a text part does not
    // match.
    return item && first_text_part(*item) == repeat;
}

// The message item of "response.completed" whose first text part is `repeat`.
bool is_output_text(json& event, const std::string* repeat)
{
    auto response = event.find("response");
    if (response == event.end() || !response->is_object())
        return false;
    auto output = response->find("output");
    if (output == response->end() || !output->is_array())
        return false;
    for (json& item : *output)
        if (is_item_text(&item, repeat))
            return true;
    return false;
}

} // namespace

const std::string* held_reply_text(const ReplyAssembler& a)
{
    // The cast lets this share the lookup with the code that moves the text; held_text_of itself
    // changes nothing in the assembler.
    return held_text_of(const_cast<ReplyAssembler&>(a));
}

// Applies an event in which one string, at `repeat`, stands for the text that held_reply_text
// offers. The text is put there before the event is applied, by moving it where the assembler
// would drop its own copy anyway and by copying it otherwise. With a null `repeat` or no held
// text, the event is applied as it is.
Result<std::vector<ReplyDelta>> apply_response_event(ReplyAssembler& a, json&& event, std::string* repeat)
{
    std::string* held = repeat ? held_text_of(a) : nullptr;
    if (!held)
        return apply_response_event(a, std::move(event));
    const std::string type = text_of(event, "type");
    // The ends of a text and of its content part repeat what streamed: nothing here reads them.
    if (type == "response.output_text.done" || type == "response.content_part.done")
        return apply_response_event(a, std::move(event));
    // Finds an existing entry: held_text_of returned a text, so the index is set and present.
    ReplyEntry& e = a.entries[*a.last_text_index];
    auto item = event.find("item");
    if (type == "response.output_item.done" && !e.text_in_item && output_index(event) == *a.last_text_index
        && is_item_text(item != event.end() ? &*item : nullptr, repeat)) {
        // The finished item takes the streamed text over, as it would when it came whole.
        *repeat = std::move(e.text);
        // A moved-from string has no promised content. Empty, it also keeps the call below from
        // comparing it with the item, which is done here afterwards.
        e.text.clear();
        // Moving the item hands over its storage without relocating the strings in it, so `repeat`
        // stays valid and now points into e.item.
        auto applied = apply_response_event(a, std::move(event));
        // The item may hold more text than its first part. If a second part adds "x", the item's
        // text is no longer what streamed, and the entry gets its own copy back.
        if (e.item && item_holds_text(*e.item, *repeat))
            e.text_in_item = true;
        else
            e.text = *repeat;
        return applied;
    }
    if ((type == "response.completed" || type == "response.incomplete") && e.text_in_item
        && is_output_text(event, repeat)) {
        // The final output takes the text over from the item, which goes with the other items
        // once the final output makes the reply by itself; otherwise the item keeps its own.
        *repeat = std::move(*held);
        // `held` points into e.item, which the next call may destroy, so it must not be used after
        // that.
        held->clear();
        auto applied = apply_response_event(a, std::move(event));
        // The item is still there when the final output had no message text to make the reply
        // from. Its emptied string gets the text back, looked up anew because `held` may not be
        // relied on here.
        if (e.item)
            *first_text_part(*e.item) = *repeat;
        return applied;
    }
    *repeat = *held;
    // The event has its full text again by now, so it is applied like one that came whole.
    return apply_response_event(a, std::move(event));
}

// Gives the output item for an entry: the finished item if it came, otherwise one rebuilt from the
// streamed pieces. Calls and messages can be rebuilt; other types, such as reasoning cut off
// midway, give nothing.
std::optional<json> replay_item(const ReplyEntry& e)
{
    if (e.item)
        return *e.item;
    if (e.type == "function_call")
        return json { { "type", "function_call" }, { "call_id", e.call_id }, { "name", e.name },
            { "arguments", e.arguments } };
    if (e.type == "message") {
        json content = json::array();
        // A message with neither text nor refusal still gets one empty text part, so its content
        // is not an empty list; one with a refusal alone gets just the refusal. The text can be
        // read directly because an entry without an item has not let go of it.
        if (!e.text.empty() || e.refusal.empty())
            content.push_back(json { { "type", "output_text" }, { "text", e.text } });
        if (!e.refusal.empty())
            content.push_back(json { { "type", "refusal" }, { "refusal", e.refusal } });
        return json { { "type", "message" }, { "role", "assistant" }, { "content", std::move(content) } };
    }
    return std::nullopt;
}

Result<FinishedReply> finish_reply(const ReplyAssembler& a)
{
    // Copies the assembler, which stays usable; the other overload takes its contents.
    return finish_reply(ReplyAssembler(a));
}

Result<FinishedReply> finish_reply(ReplyAssembler&& a)
{
    // Streamed text alone is not enough: without the closing event there is no status and no
    // telling whether more was to come.
    if (!a.done)
        return fail("provider_stream", "The reply stream ended before the reply finished");
    FinishedReply r;
    if (a.final_output) {
        // The final output replaces the streamed entries altogether; the two are not merged.
        r.output_items = std::move(*a.final_output);
    } else {
        for (const auto& [index, e] : a.entries)
            if (auto item = replay_item(e))
                r.output_items.push_back(std::move(*item));
    }
    // Each item is kept two levels down, in the stored reply's "items" and in the next request's
    // "input": one nested deeper than the reader takes there would make the whole reply read back
    // as nothing.
    for (const json& item : r.output_items)
        if (json_depth(item) > kKeptItemDepth)
            return fail("provider_stream",
                "The provider sent an output item nested deeper than " + std::to_string(kKeptItemDepth) + " levels");
    bool first_reasoning_piece = true;
    for (const json& item : r.output_items) {
        // A malformed item stays in output_items but adds nothing to the text, the reasoning or
        // the calls.
        if (!item.is_object())
            continue;
        const json* t = find_field(item, "type");
        if (!t || !t->is_string())
            continue;
        const std::string& type = t->get_ref<const std::string&>();
        if (type == "message") {
            std::string message;
            if (const json* content = find_field(item, "content"); content && content->is_array())
                for (const json& part : *content) {
                    if (!part.is_object())
                        continue;
                    if (text_of(part, "type") == "refusal") {
                        if (const json* refusal = find_field(part, "refusal"); refusal && refusal->is_string()) {
                            message += refusal->get_ref<const std::string&>();
                            r.refused = true;
                        }
                    } else if (const json* text = find_field(part, "text"); text && text->is_string()) {
                        message += text->get_ref<const std::string&>();
                    }
                }
            // Parts of one message are joined directly, separate messages by a blank line: a
            // message with parts "A" and "B" followed by a message "C" reads "AB", a blank line,
            // then "C".
            append_separated(r.text, std::move(message));
        } else if (type == "reasoning") {
            if (const json* summary = find_field(item, "summary"); summary && summary->is_array())
                for (const json& part : *summary)
                    if (part.is_object())
                        if (const json* text = find_field(part, "text"); text && text->is_string()) {
                            // A flag, not a test for empty reasoning, so that an empty first piece
                            // still counts and the next one is set off from it.
                            if (!first_reasoning_piece)
                                r.reasoning += "\n\n";
                            first_reasoning_piece = false;
                            r.reasoning += text->get_ref<const std::string&>();
                        }
        } else if (type == "function_call") {
            const json* args = find_field(item, "arguments");
            // Missing arguments become "{}", which parses as an empty object; a string is passed
            // on as it came, even when it is empty.
            r.calls.push_back(ToolCall { text_of(item, "call_id"), text_of(item, "name"),
                args && args->is_string() ? args->get<std::string>() : std::string("{}") });
        }
    }
    // The items above give reasoning through their summaries alone. When those hold none, what
    // streamed into the entries is used, one blank line between entries.
    if (r.reasoning.empty()) {
        for (const auto& [index, e] : a.entries) {
            if (e.reasoning.empty())
                continue;
            if (!r.reasoning.empty())
                r.reasoning += "\n\n";
            r.reasoning += e.reasoning;
        }
    }
    // Reached when the items gave no text, for instance when text streamed for an item that was
    // never announced. replay_item copied the finished items, so streamed_text can still read them
    // here.
    if (r.text.empty())
        for (auto& [index, e] : a.entries) {
            append_separated(r.text, streamed_text(e) + e.refusal);
            r.refused = r.refused || !e.refusal.empty();
        }
    r.status = a.status;
    r.incomplete_reason = a.incomplete_reason;
    r.response_id = a.response_id;
    r.usage = a.usage;
    return r;
}

namespace {

// Keeps the strings at body.calls[i].arguments and drops every other value as it is read.
class CallArgumentsReader : public nlohmann::json_sax<json> {
public:
    // One string for each object in the "calls" array, in the same order; it stays empty when that
    // call has no string under "arguments".
    std::vector<std::string> arguments;

    // Returning true lets the parse go on; the value itself is dropped.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool string(string_t& v) override
    {
        // Depth 3 is inside a call: the body object is 1, the "calls" array 2, the call object 3.
        // A string under "arguments" deeper inside a call is therefore not taken.
        if (in_calls_ && depth_ == 3 && call_key_ == "arguments")
            arguments.back() = std::move(v);
        return true;
    }
    bool start_object(std::size_t) override
    {
        // In {"calls":[{"arguments":"{}"}]} the depth reaches 3 at the inner brace. The slot made
        // here is the one string() fills through back().
        if (++depth_ == 3 && in_calls_) {
            arguments.emplace_back();
            // Keeps the last key of the call before from carrying over into this one.
            call_key_.clear();
        }
        return true;
    }
    bool key(string_t& k) override
    {
        // Keys at other depths are dropped, so a nested object cannot replace the key the reader
        // is working under.
        if (depth_ == 1)
            top_key_ = std::move(k);
        else if (in_calls_ && depth_ == 3)
            call_key_ = std::move(k);
        return true;
    }
    bool end_object() override
    {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override
    {
        // Depth 2 ties this to an array that is the direct value of the body's "calls"; the same
        // key further down has no effect.
        if (++depth_ == 2 && top_key_ == "calls")
            in_calls_ = true;
        return true;
    }
    bool end_array() override
    {
        // Compares before it decrements, so it matches the bracket that closes the depth 2 array
        // and not the arrays inside a call.
        if (depth_-- == 2)
            in_calls_ = false;
        return true;
    }
    // Ends the parse, which stored_call_arguments then reports as a failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Number of objects and arrays open at this point, raised at each start and lowered at each
    // end.
    int depth_ = 0;
    bool in_calls_ = false;
    std::string top_key_;
    std::string call_key_;
};

} // namespace

// Parses the arguments of one call. Invalid JSON and too deep a nesting both fail with the code
// "tool_arguments" and a message that says which it was.
Result<json> parse_call_arguments(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed)
        return fail("tool_arguments", "The tool arguments were not valid JSON");
    if (json_depth(*parsed) > kArgumentsDepth)
        return fail(
            "tool_arguments", "The tool arguments nest deeper than " + std::to_string(kArgumentsDepth) + " levels");
    return parsed;
}

// Reads just the argument strings from a stored reply's body, without building the rest of it as
// JSON values. The strings are still unparsed JSON text, in the order of the calls.
Result<std::vector<std::string>> stored_call_arguments(std::string_view body_text)
{
    CallArgumentsReader reader;
    if (!read_json_sax(body_text, reader))
        return fail("internal", "A stored reply's calls could not be read");
    // A member of a local object is not moved on return by itself, hence the explicit move.
    return std::move(reader.arguments);
}

} // namespace vindo::engine
