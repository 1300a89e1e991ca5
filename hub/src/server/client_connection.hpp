#pragma once
// What one WebSocket connection shares between its reader loop, its request tasks and its
// forwarder: the set of topics it follows.

#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace vindo::server {

// Each event is matched against the topics of every connection, so their number is bounded.
constexpr std::size_t kMaxTopics = 1024;

struct ClientConnection {
    std::mutex mutex; // held only to add, remove or look up topics
    std::set<std::string> topics;
    // Told the new set, with the mutex held, after each change of `topics`: the connection's
    // events are routed to it by these topics when they are published.
    std::function<void(const std::set<std::string>&)> topics_changed;
};

// To be called with the mutex held after `topics` changed.
inline void note_topics_changed(ClientConnection& connection)
{
    if (connection.topics_changed)
        connection.topics_changed(connection.topics);
}

} // namespace vindo::server
