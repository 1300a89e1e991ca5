#include "engine/context.hpp"

#include <algorithm>
#include <unordered_set>

#include "memory/attachment.hpp"
#include "skills/skills.hpp"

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
    std::vector<InputRange> ranges;
    std::unordered_set<std::string> tool_calls; // call ids that have a visible tool row
    std::unordered_set<std::string> emitted;
    std::vector<std::string> pending;

    // Interrupted outputs belong to the row before the one that closes them.
    void close_pending()
    {
        if (pending.empty())
            return;
        interrupted_call_output(items, pending);
        if (!ranges.empty())
            ranges.back().end = items.size();
    }

    void tool(const Row& row)
    {
        std::string id = text_member(row.body, "callId");
        auto it = std::find(pending.begin(), pending.end(), id);
        if (it == pending.end())
            return;
        pending.erase(it);
        std::string output = text_member(row.body, "output");
        if (row.status == "stopped") {
            if (output.empty())
                output = kInterruptedOutput;
            else
                output += "\n\n" + std::string(kInterruptedOutput);
        }
        items.push_back(
            { { "type", "function_call_output" }, { "call_id", std::move(id) }, { "output", std::move(output) } });
    }

    void assistant(const Row& row)
    {
        const json& stored = member(row.body, "items");
        if (row.status == "done" && stored.is_array() && !stored.empty()) {
            for (const auto& item : stored) {
                if (item.is_object() && member(item, "type") == "function_call") {
                    std::string id = text_member(item, "call_id");
                    if (!emitted.insert(id).second)
                        continue;
                    pending.push_back(std::move(id));
                }
                items.push_back(item);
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
            if (!tool_calls.contains(id) || emitted.contains(id))
                continue;
            const json& arguments = member(call, "arguments");
            items.push_back({ { "type", "function_call" }, { "call_id", id }, { "name", text_member(call, "name") },
                { "arguments", arguments.is_string() ? arguments.get<std::string>() : std::string("{}") } });
            emitted.insert(id);
            pending.push_back(std::move(id));
        }
    }
};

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

ContextInput rows_to_input(const std::vector<Row>& rows)
{
    Walk walk;
    walk.items.reserve(rows.size() + rows.size() / 2);
    walk.ranges.reserve(rows.size());
    for (const auto& row : rows) {
        if (row.kind == "tool" && row.body.is_object() && !is_hidden_row(row)) {
            const json& id = member(row.body, "callId");
            if (id.is_string())
                walk.tool_calls.insert(id.get<std::string>());
        }
    }
    for (const auto& row : rows) {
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
        else if (kind == "assistant")
            walk.assistant(row);
        walk.ranges.push_back({ row.seq, start, walk.items.size() });
    }
    walk.close_pending();
    return { std::move(walk.items), std::move(walk.ranges) };
}

} // namespace vindo::engine
