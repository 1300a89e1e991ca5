#include "engine/chat_events.hpp"

#include "engine/outside_engines.hpp"
#include "store/hub.hpp"

namespace vindo {

std::string chat_topic(std::string_view chat_id)
{
    return "chat:" + std::string(chat_id);
}

void publish_row_event(Hub& hub, std::string_view name, const Row& row)
{
    const std::string topic = chat_topic(row.chat_id);
    // The payload's own keys sort, but the row keeps its wire field order inside it.
    ordered_json payload = ordered_json::object();
    payload["chatId"] = row.chat_id;
    payload["row"] = serialize_row(seed_row_for_client(row));
    publish_event(*hub.bus, { topic }, name, payload);
}

void publish_chat_updated(Hub& hub, const Chat& chat)
{
    json value = chat_to_json(chat);
    value["waiting"] = engine::chat_waiting(hub, chat);
    const std::string topic = chat_topic(chat.id);
    publish_event(*hub.bus, { "sidebar", topic }, "chat.updated", json { { "chat", std::move(value) } });
}

} // namespace vindo
