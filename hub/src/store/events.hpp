#pragma once
// The hub event bus: a broadcast ring of at most 8192 events and 32 MiB of event text from every
// publisher to the receivers of the WebSocket connections. A receiver that falls behind the
// oldest event still held is told once that it lagged and continues with that event.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.hpp"

namespace vindo {

struct HubEvent {
    std::vector<std::string> topics;
    std::string json; // compact, sorted keys, with "ev"
};
using HubEventPtr = std::shared_ptr<const HubEvent>;

constexpr std::size_t kEventSlots = 8192;
// Large events (a draft, a long row) age out sooner: the ring never holds more text than this,
// though it always holds the newest event.
constexpr std::size_t kEventBytes = 32u << 20;

namespace detail {
struct EventChannel;
}

// What one receive yields.
struct Received {
    enum class Kind { Event, Lagged, Closed };
    Kind kind = Kind::Closed;
    HubEventPtr event; // Kind::Event
    std::uint64_t missed = 0; // Kind::Lagged
};

// One subscriber's position in the ring. Used by one task at a time.
//
// For asynchronous consumers: set_waker installs a callback that the bus calls after every
// publish (and when the bus closes), from the publisher's thread and without any bus lock held.
// The callback must be cheap and must stay safe to call after this receiver is gone (capture
// shared or weak state, e.g. post to an executor or signal a notify), then the consumer drains
// with try_receive.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<detail::EventChannel> channel);
    ~EventReceiver();
    EventReceiver(EventReceiver&&) noexcept;
    EventReceiver& operator=(EventReceiver&&) = delete;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;

    // The next result without waiting; none when nothing new is there.
    std::optional<Received> try_receive();
    // Waits until there is something to report.
    Received receive();
    // Waits at most `timeout`; none when it passed without anything.
    std::optional<Received> receive_for(std::chrono::milliseconds timeout);

    void set_waker(std::function<void()> waker);

    // From the first call on, this receiver is given only the events published with one of these
    // topics, routed to it when they are published: events of other topics cost it nothing, and
    // only its own events can make it lag (at the same limits as the ring). A later call replaces
    // the set and drops queued events that no longer match. The waker is then called only for
    // events routed here.
    void follow_topics(const std::set<std::string>& topics);

private:
    std::optional<Received> poll_locked();

    std::shared_ptr<detail::EventChannel> channel_;
    std::uint64_t position_ = 0;
    std::uint64_t id_ = 0;
};

// The sending side, owned by the Hub. Dropping it closes the channel: receivers then drain
// what is left and get Kind::Closed.
class EventBus {
public:
    EventBus();
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    std::shared_ptr<detail::EventChannel> channel() const { return channel_; }

private:
    std::shared_ptr<detail::EventChannel> channel_;
};

std::shared_ptr<EventBus> new_event_bus();
// Sets "ev" on an object payload, serialises once and offers the event to every receiver; an
// event published while nobody listens is dropped. Never fails.
void publish_event(EventBus& bus, const std::vector<std::string_view>& topics, std::string_view name, json payload);
// For payloads that carry records with a fixed field order (rows): the publisher gives the
// top-level keys in sorted order, and "ev" is put at its sorted place among them.
void publish_event(
    EventBus& bus, const std::vector<std::string_view>& topics, std::string_view name, const ordered_json& payload);
// An event its publisher wrote whole, "ev" at its sorted place: for payloads too large to build as a
// document and copy (a long reply's row).
void publish_event_text(EventBus& bus, const std::vector<std::string_view>& topics, std::string text);
// A receiver that is given the events published after this call.
EventReceiver subscribe_events(EventBus& bus);

// Holds back the wakes of the receivers that events published on one thread are given to: each
// event is queued at once, in its order, and each receiver is woken once, by `wake` (or the
// destructor), on the thread that calls it. A wake crosses to the receiver's thread, which costs
// more than the event: a publisher that tells several events in one go wakes each receiver once,
// and work on the blocking pool can leave the wakes to the thread that serves the connections.
// Receivers that wait with `receive` are woken at once as ever. Used by one thread at a time.
class EventWakes {
public:
    EventWakes() = default;
    ~EventWakes();
    EventWakes(const EventWakes&) = delete;
    EventWakes& operator=(const EventWakes&) = delete;

    // Makes the wakes held so far.
    void wake();

    // While it lives, the events this thread publishes leave their wakes to `wakes`. Their
    // receivers hear of them only once woken: hold wakes for short work only, and never across a
    // co_await (the coroutine may go on on another thread).
    class Scope {
    public:
        explicit Scope(EventWakes& wakes);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        EventWakes* previous_;
    };

private:
    friend struct detail::EventChannel;
    std::vector<std::shared_ptr<std::function<void()>>> held_;
};
// The topics a connection may subscribe to.
bool is_known_topic(std::string_view topic);

} // namespace vindo
