/*
 * Empties an event receiver into parsed JSON payloads and pulls the names out of them, so a test
 * can compare plain lists in order.
 */
#include "event_drain.hpp"

namespace vindo::test {

std::vector<json> drain_events(EventReceiver& rx)
{
    std::vector<json> out;
    while (auto got = rx.try_receive())
        if (got->kind == Received::Kind::Event)
            out.push_back(json::parse(got->event->json));
    return out;
}

std::vector<std::string> event_names(const std::vector<json>& events)
{
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(e["ev"]);
    return out;
}

} // namespace vindo::test
