#include "engine/chat_events.hpp"

#include "engine/outside_engines.hpp"
#include "engine/registry.hpp"
#include "store/hub.hpp"

namespace vindo {

std::string chat_topic(std::string_view chat_id)
{
    return "chat:" + std::string(chat_id);
}

namespace {

// A row event's text up to the row's body, in a text with room for a body of `body_size` bytes and
// what closes the event after it ("}}").
std::string row_event_head(std::string_view name, const Row& row, std::size_t body_size)
{
    std::string out;
    out.reserve(body_size + 2 * row.chat_id.size() + row.kind.size() + row.status.size() + name.size() + 160);
    {
        JsonWriter writer(out);
        writer.raw("{\"chatId\":");
        writer.string(row.chat_id);
        writer.raw(",\"ev\":");
        writer.string(name);
        writer.raw(",\"row\":");
    }
    write_row_head(out, row);
    return out;
}

} // namespace

void publish_row_event(Hub& hub, std::string_view name, const Row& row)
{
    publish_row_event(hub, name, row, row.body);
}

void publish_row_event(Hub& hub, std::string_view name, const Row& row, const json& body)
{
    const std::string topic = chat_topic(row.chat_id);
    if (row.kind != "seed") {
        // Written straight from the row, in the bytes the document below would print: a long
        // reply's body is neither copied into documents of the event nor printed into a string
        // that grows, only counted and printed once into a text of its size.
        std::string out = row_event_head(name, row, json_text_size(body));
        JsonWriter(out).value(body);
        out += "}}";
        publish_event_text(*hub.bus, { topic }, std::move(out));
        return;
    }
    // The payload's own keys sort, but the row keeps its wire field order inside it.
    Row seed = row;
    seed.body = body;
    ordered_json payload = ordered_json::object();
    payload["chatId"] = row.chat_id;
    payload["row"] = serialize_row(seed_row_for_client(seed));
    publish_event(*hub.bus, { topic }, name, payload);
}

void publish_row_event_text(Hub& hub, std::string_view name, const Row& row, std::string&& body_text)
{
    if (row.kind == "seed") {
        publish_row_event(hub, name, row, parse_json(body_text).value_or(json::object()));
        return;
    }
    const std::string head = row_event_head(name, row, 0);
    body_text.insert(0, head);
    body_text += "}}";
    publish_event_text(*hub.bus, { chat_topic(row.chat_id) }, std::move(body_text));
}

void publish_chat_updated(Hub& hub, const Chat& chat)
{
    json value = chat_to_json(chat);
    if (hub.engine)
        value["status"] = shown_chat_status(*hub.engine, chat.id, chat.status);
    value["waiting"] = engine::chat_waiting(hub, chat);
    const std::string topic = chat_topic(chat.id);
    publish_event(*hub.bus, { "sidebar", topic }, "chat.updated", json { { "chat", std::move(value) } });
}

} // namespace vindo
