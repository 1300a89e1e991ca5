#include "engine/context.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "memory/attachment.hpp"
#include "skills/skills.hpp"
#include "util/heap_trim.hpp"

namespace vindo::engine {

namespace {

const json kNull;

const json& member(const json& body, const char* key)
{
    if (!body.is_object())
        return kNull;
    auto it = body.find(key);
    return it == body.end() ? kNull : *it;
}

std::string text_member(const json& body, const char* key)
{
    const json& v = member(body, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

json user_message(const Row& row)
{
    const json& body = row.body;
    std::string text = attachment_text_for_agent(body);
    const json& turn_member = member(body, "turn");
    std::string turn = turn_member.is_string() ? turn_member.get<std::string>() : "t" + std::to_string(row.seq);
    json parts = json::array();
    parts.push_back({ { "type", "input_text" }, { "text", skill_selection_text(text, member(body, "skills"), turn) } });
    const json& images = member(body, "images");
    if (images.is_array()) {
        for (const auto& image : images) {
            const json& url = member(image, "dataUrl");
            if (url.is_string())
                parts.push_back({ { "type", "input_image" }, { "image_url", url } });
        }
    }
    return { { "role", "user" }, { "content", std::move(parts) } };
}

struct Walk {
    std::vector<json> items;
    // With `borrow`, a stored item sent as it is stays in its row: `items` holds a discarded value
    // in its place and `borrowed` the item, in the same order. A reply of thousands of calls would
    // otherwise be held once more while the request is written.
    bool borrow = false;
    std::vector<const json*> borrowed;
    std::vector<InputRange> ranges;
    // How many visible tool rows of the reply being walked answer each call id. Some providers
    // start every reply again at the same call ids, and a reply may give two calls the same id (or
    // none): an id names a call only within its reply, and its calls pair with its rows in order.
    std::unordered_map<std::string, std::size_t> tool_calls;
    std::unordered_set<std::string> emitted; // the ids sent so far, across replies
    const std::unordered_set<std::string>* settled_emitted = nullptr; // sent by the rows before these
    // Calls sent and not yet answered, in the order sent: the id as the reply gave it, and the id
    // sent for it.
    std::vector<std::pair<std::string, std::string>> pending;

    // Interrupted outputs belong to the row before the one that closes them.
    void close_pending()
    {
        if (pending.empty())
            return;
        std::vector<std::string> sent;
        for (auto& [given, as_sent] : pending)
            sent.push_back(std::move(as_sent));
        pending.clear();
        interrupted_call_output(items, sent);
        if (!ranges.empty())
            ranges.back().end = items.size();
    }

    void tool(const Row& row)
    {
        std::string id = text_member(row.body, "callId");
        auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == id; });
        if (it == pending.end())
            return;
        std::string sent = std::move(it->second);
        pending.erase(it);
        std::string output = text_member(row.body, "output");
        if (row.status == "stopped") {
            if (output.empty())
                output = kInterruptedOutput;
            else
                output += "\n\n" + std::string(kInterruptedOutput);
        }
        items.push_back(
            { { "type", "function_call_output" }, { "call_id", std::move(sent) }, { "output", std::move(output) } });
    }

    // The id to send for a call of this reply. An empty id, or one already sent (by an earlier
    // reply or by this one), is made unique with the reply's number.
    std::string take_call_id(const Row& row, const std::string& id)
    {
        std::string sent = id;
        for (int n = 1; sent.empty() || emitted.contains(sent) || (settled_emitted && settled_emitted->contains(sent));
             ++n)
            sent = "r" + std::to_string(row.seq) + (n > 1 ? "." + std::to_string(n) : std::string()) + "_" + id;
        emitted.insert(sent);
        pending.emplace_back(id, sent);
        return sent;
    }

    void assistant(const Row& row)
    {
        const json& stored = member(row.body, "items");
        if (row.status == "done" && stored.is_array() && !stored.empty()) {
            for (const auto& item : stored) {
                if (item.is_object() && member(item, "type") == "function_call") {
                    std::string id = text_member(item, "call_id");
                    std::string sent = take_call_id(row, id);
                    if (sent != id || !member(item, "call_id").is_string()) {
                        json renamed = item;
                        renamed["call_id"] = std::move(sent);
                        items.push_back(std::move(renamed));
                        continue;
                    }
                }
                if (borrow) {
                    items.emplace_back(json::value_t::discarded);
                    borrowed.push_back(&item);
                } else {
                    items.push_back(item);
                }
            }
            return;
        }
        std::string text = text_member(row.body, "text");
        if (!text.empty()) {
            items.push_back({ { "type", "message" }, { "role", "assistant" },
                { "content", json::array({ { { "type", "output_text" }, { "text", std::move(text) } } }) } });
        }
        const json& calls = member(row.body, "calls");
        if (!calls.is_array())
            return;
        for (const auto& call : calls) {
            std::string id = text_member(call, "id");
            auto answered = tool_calls.find(id);
            if (answered == tool_calls.end() || answered->second == 0)
                continue;
            --answered->second;
            std::string sent = take_call_id(row, id);
            const json& arguments = member(call, "arguments");
            items.push_back(
                { { "type", "function_call" }, { "call_id", std::move(sent) }, { "name", text_member(call, "name") },
                    { "arguments", arguments.is_string() ? arguments.get<std::string>() : std::string("{}") } });
        }
    }
};

// The call ids of the visible tool rows that follow the assistant row at `at`, up to the next
// assistant row, each with the number of rows that carry it.
std::unordered_map<std::string, std::size_t> tool_rows_of_reply(const std::vector<Row>& rows, std::size_t at)
{
    std::unordered_map<std::string, std::size_t> ids;
    for (std::size_t i = at + 1; i < rows.size() && rows[i].kind != "assistant"; ++i) {
        const Row& row = rows[i];
        if (row.kind == "tool" && row.body.is_object() && !is_hidden_row(row)) {
            const json& id = member(row.body, "callId");
            if (id.is_string())
                ++ids[id.get<std::string>()];
        }
    }
    return ids;
}

} // namespace

bool is_hidden_row(const Row& row)
{
    const json& replay = member(row.body, "replay");
    return replay.is_boolean() && !replay.get<bool>();
}

json user_text_item(std::string_view text)
{
    return { { "role", "user" }, { "content", json::array({ { { "type", "input_text" }, { "text", text } } }) } };
}

std::string compaction_summary_message(std::string_view summary)
{
    std::string out
        = "The conversation history before this point was compacted into the following summary:\n\n<summary>\n";
    out += summary;
    out += "\n</summary>";
    return out;
}

void interrupted_call_output(std::vector<json>& items, std::vector<std::string>& pending)
{
    for (auto& id : pending)
        items.push_back(
            { { "type", "function_call_output" }, { "call_id", std::move(id) }, { "output", kInterruptedOutput } });
    pending.clear();
}

namespace {

void walk_rows(Walk& walk, const std::vector<Row>& rows, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        const Row& row = rows[i];
        if (is_hidden_row(row))
            continue;
        const std::string& kind = row.kind;
        if (kind == "user" || kind == "mail" || kind == "assistant" || kind == "compaction")
            walk.close_pending();
        std::size_t start = walk.items.size();
        if (kind == "user")
            walk.items.push_back(user_message(row));
        else if (kind == "mail")
            walk.items.push_back(user_text_item(text_member(row.body, "envelope")));
        else if (kind == "compaction")
            walk.items.push_back(user_text_item(compaction_summary_message(text_member(row.body, "summary"))));
        else if (kind == "tool")
            walk.tool(row);
        else if (kind == "assistant") {
            walk.tool_calls = tool_rows_of_reply(rows, i);
            walk.assistant(row);
        }
        walk.ranges.push_back({ row.seq, start, walk.items.size() });
    }
}

// The bytes of the strings in `value`, keys too, counted up to `limit`.
std::size_t strings_bytes(const json& value, std::size_t limit)
{
    std::size_t n = 0;
    if (value.is_string())
        return value.get_ref<const std::string&>().size();
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end() && n < limit; ++it)
            n += it.key().size() + strings_bytes(it.value(), limit - std::min(n, limit));
    } else if (value.is_array()) {
        for (auto it = value.begin(); it != value.end() && n < limit; ++it)
            n += strings_bytes(*it, limit - std::min(n, limit));
    }
    return n;
}

// The walk's items as they are sent (a borrowed one from its row), in order.
template <class Visit> void visit_sent(const Walk& walk, Visit&& visit)
{
    std::size_t next_borrowed = 0;
    for (const auto& item : walk.items)
        visit(item.is_discarded() ? *walk.borrowed[next_borrowed++] : item);
}

// The text dump_json gives of the walk's items, written straight into `text` (no string per
// item); a comma comes before each item but the first of an empty text without `lead`.
void append_items_text(std::string& text, const Walk& walk, bool lead = false, std::size_t room = 0)
{
    // Items of a mebibyte and more (a long reply, a reply of many calls) are counted first and
    // written into room made once: grown by doubling, the text was held about twice as it grew,
    // beside the rows it was made of.
    constexpr std::size_t kLong = std::size_t { 1 } << 20;
    std::size_t strings = 0;
    visit_sent(walk, [&](const json& item) {
        if (strings < kLong)
            strings += strings_bytes(item, kLong - strings);
    });
    if (strings >= kLong) {
        std::size_t size = text.size() + walk.items.size() + room;
        visit_sent(walk, [&](const json& item) { size += json_text_size(item); });
        // Reading that many new rows (a long reply and its calls, a flood of mail) left their
        // copies on the way from storage free in whichever threads' heaps read them, where this
        // text cannot reuse them: given back first, they are not held beside it.
        trim_free_heap(0);
        text.reserve(size);
    }
    nlohmann::detail::serializer<json> out(
        nlohmann::detail::output_adapter<char, std::string>(text), ' ', json::error_handler_t::replace);
    bool comma = lead || !text.empty();
    visit_sent(walk, [&](const json& item) {
        if (comma)
            text += ',';
        comma = true;
        out.dump(item, false, false, 0);
    });
}

} // namespace

ContextInput rows_to_input(const std::vector<Row>& rows)
{
    Walk walk;
    walk.items.reserve(rows.size() + rows.size() / 2);
    walk.ranges.reserve(rows.size());
    walk_rows(walk, rows, 0, rows.size());
    walk.close_pending();
    return { std::move(walk.items), std::move(walk.ranges) };
}

std::string input_text_after_settled(const std::vector<Row>& rows, SettledInput& settled, bool lead, std::size_t room)
{
    std::size_t boundary = std::min(settled.rows, rows.size());
    for (std::size_t i = rows.size(); i-- > boundary + 1;) {
        if (rows[i].kind == "assistant" && !is_hidden_row(rows[i])) {
            boundary = i;
            break;
        }
    }
    if (boundary > settled.rows) {
        Walk walk;
        walk.borrow = true;
        walk.settled_emitted = &settled.emitted;
        walk_rows(walk, rows, settled.rows, boundary);
        // The visible assistant row at the boundary interrupts what is still unanswered.
        walk.close_pending();
        append_items_text(settled.text, walk);
        settled.emitted.merge(walk.emitted);
        settled.rows = boundary;
    }
    Walk walk;
    walk.borrow = true;
    walk.settled_emitted = &settled.emitted;
    walk_rows(walk, rows, settled.rows, rows.size());
    walk.close_pending();
    std::string text;
    append_items_text(text, walk, lead, room);
    return text;
}

} // namespace vindo::engine
