#pragma once
// What one WebSocket connection shares between its reader loop, its request tasks and its
// forwarder: the set of topics it follows.

#include <mutex>
#include <set>
#include <string>

namespace vindo::server {

// Each event is matched against the topics of every connection, so their number is bounded.
constexpr std::size_t kMaxTopics = 1024;

struct ClientConnection {
    std::mutex mutex; // held only to add, remove or look up topics
    std::set<std::string> topics;
};

} // namespace vindo::server
