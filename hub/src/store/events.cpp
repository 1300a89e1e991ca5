/*
 * Delivers published events to receivers along two paths that share one mutex-guarded channel. A
 * new receiver reads a common ring through its own position; once it calls follow_topics it leaves
 * the ring and gets a private queue that offer fills by topic. Publishing queues one shared event
 * on these paths under the lock, then unlocks and calls the wakers, directly or through the
 * EventWakes set for the thread. Receiving goes through poll_locked, which reports lag before the
 * events that follow it, and closing only when nothing is left to read.
 */
#include "store/events.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

namespace vindo {

namespace detail {

struct Slot {
    HubEventPtr event;
    std::uint64_t position = 0;
};

// A receiver that follows topics: its own queue, filled at publish time.
// The events waiting for one receiver. The deque is made with the first event: a receiver that
// follows no topic (an idle connection) holds none.
struct RoutedQueue {
    std::unique_ptr<std::deque<HubEventPtr>> items;
    bool empty() const { return !items || items->empty(); }
    std::size_t size() const { return items ? items->size() : 0; }
    // front and pop_front dereference items, so callers check empty or size first.
    HubEventPtr& front() { return items->front(); }
    void pop_front() { items->pop_front(); }
    void push_back(HubEventPtr event)
    {
        if (!items)
            items = std::make_unique<std::deque<HubEventPtr>>();
        items->push_back(std::move(event));
    }
    template <class Pred> void erase_if(Pred pred)
    {
        if (items)
            std::erase_if(*items, pred);
    }
};

struct Routed {
    std::set<std::string> topics;
    RoutedQueue queue;
    // Equals the summed json sizes of the queued events; each push, pop, trim and erase must
    // adjust it.
    std::size_t bytes = 0;
    std::uint64_t missed = 0;
    std::uint64_t last_event = 0; // the publish number of the last event queued, so it is queued once
    std::shared_ptr<std::function<void()>> waker;

    void trim()
    {
        // Keeps the newest event even when it alone exceeds kEventBytes. With 8192 small events
        // waiting, the next push makes 8193, so the oldest is dropped and missed becomes 1.
        while (queue.size() > 1 && (queue.size() > kEventSlots || bytes > kEventBytes)) {
            bytes -= queue.front()->json.size();
            queue.pop_front();
            ++missed;
        }
    }
    bool wants(const HubEvent& event) const
    {
        return std::any_of(
            event.topics.begin(), event.topics.end(), [&](const std::string& t) { return topics.count(t) > 0; });
    }
};

// The mutex guards all the fields. Positions only grow, and write_position - oldest stays within
// kEventSlots, so position % kEventSlots names a distinct slot for each held event.
struct EventChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Slot> slots = std::vector<Slot>(kEventSlots);
    std::uint64_t write_position = 0;
    // The position of the oldest event still held, and the text the held events take.
    std::uint64_t oldest = 0;
    std::size_t held_bytes = 0;
    // Receivers of the ring (those that follow no topics).
    std::size_t receivers = 0;
    bool closed = false;
    std::uint64_t next_id = 1;
    std::uint64_t published = 0;
    // Keyed by receiver id and holding ring receivers only; follow_topics moves a waker from here
    // into its Routed entry.
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> wakers;
    std::unordered_map<std::uint64_t, Routed> routed;
    std::unordered_map<std::string, std::vector<std::uint64_t>> followers; // topic -> routed receiver ids

    void unfollow(std::uint64_t id, const std::set<std::string>& topics)
    {
        for (const auto& topic : topics) {
            auto it = followers.find(topic);
            if (it == followers.end())
                continue;
            std::erase(it->second, id);
            // Empty lists are removed so that topics nobody follows any more do not pile up in the
            // map.
            if (it->second.empty())
                followers.erase(it);
        }
    }

    // Calls the ring's wakers and the given routed ones, after the lock is released; or leaves
    // them to the wakes this thread holds.
    void wake(std::unique_lock<std::mutex>& lock, std::vector<std::shared_ptr<std::function<void()>>> to_call)
    {
        to_call.reserve(to_call.size() + wakers.size());
        for (auto& [id, w] : wakers)
            to_call.push_back(w);
        // Wakers run unlocked because they may call back into the channel, whose mutex is not
        // recursive. The shared pointers in to_call keep them alive if a receiver is destroyed
        // meanwhile.
        lock.unlock();
        cv.notify_all();
        if (EventWakes* held = held_wakes) {
            for (auto& w : to_call)
                if (std::find(held->held_.begin(), held->held_.end(), w) == held->held_.end())
                    held->held_.push_back(std::move(w));
            return;
        }
        for (auto& w : to_call)
            (*w)();
    }

    // Per thread but common to all channels: a Scope defers wakes only for publishes made on its
    // own thread, so held_ is appended to without a lock.
    static inline thread_local EventWakes* held_wakes = nullptr;

    void wake_all(std::unique_lock<std::mutex>& lock)
    {
        std::vector<std::shared_ptr<std::function<void()>>> to_call;
        for (auto& [id, r] : routed)
            if (r.waker)
                to_call.push_back(r.waker);
        wake(lock, std::move(to_call));
    }
};

} // namespace detail

EventReceiver::EventReceiver(std::shared_ptr<detail::EventChannel> channel)
    : channel_(std::move(channel))
{
    std::lock_guard lock(channel_->mutex);
    ++channel_->receivers;
    // Starting at the write position skips the events already in the ring.
    position_ = channel_->write_position;
    id_ = channel_->next_id++;
}

// Leaves the source with a null channel, so its destructor does nothing and the receiver is
// counted once. The id stays the same, which keeps its waker and routes valid.
EventReceiver::EventReceiver(EventReceiver&& o) noexcept
    : channel_(std::move(o.channel_))
    , position_(o.position_)
    , id_(o.id_)
{
}

EventReceiver::~EventReceiver()
{
    if (!channel_)
        return;
    std::lock_guard lock(channel_->mutex);
    auto& ch = *channel_;
    if (auto it = ch.routed.find(id_); it != ch.routed.end()) {
        // Must come before the erase: it reads the topics from the entry, and offer looks up each
        // follower id with routed.at, which throws for an id that has no entry.
        ch.unfollow(id_, it->second.topics);
        ch.routed.erase(it);
        return;
    }
    --ch.receivers;
    ch.wakers.erase(id_);
}

void EventReceiver::set_waker(std::function<void()> waker)
{
    std::lock_guard lock(channel_->mutex);
    auto& ch = *channel_;
    // An empty function becomes a null pointer, which removes the current waker.
    auto shared = waker ? std::make_shared<std::function<void()>>(std::move(waker)) : nullptr;
    if (auto it = ch.routed.find(id_); it != ch.routed.end())
        it->second.waker = std::move(shared);
    else if (shared)
        ch.wakers[id_] = std::move(shared);
    else
        ch.wakers.erase(id_);
}

void EventReceiver::follow_topics(const std::set<std::string>& topics)
{
    std::lock_guard lock(channel_->mutex);
    auto& ch = *channel_;
    auto it = ch.routed.find(id_);
    if (it == ch.routed.end()) {
        // Leaves the ring: what it has not read there yet is given up with it.
        --ch.receivers;
        detail::Routed fresh;
        if (auto w = ch.wakers.find(id_); w != ch.wakers.end()) {
            fresh.waker = std::move(w->second);
            ch.wakers.erase(w);
        }
        it = ch.routed.emplace(id_, std::move(fresh)).first;
    }
    detail::Routed& r = it->second;
    // Uses the old topic set, so it has to run before topics is replaced; otherwise stale ids
    // would stay in followers.
    ch.unfollow(id_, r.topics);
    r.topics = topics;
    for (const auto& topic : topics)
        ch.followers[topic].push_back(id_);
    r.queue.erase_if([&](const HubEventPtr& e) {
        if (r.wants(*e))
            return false;
        r.bytes -= e->json.size();
        return true;
    });
}

std::optional<Received> EventReceiver::poll_locked()
{
    auto& ch = *channel_;
    if (auto it = ch.routed.find(id_); it != ch.routed.end()) {
        detail::Routed& r = it->second;
        // Dropped events were older than the queue's front, so the lag is told first and the queue
        // continues on the next call.
        if (r.missed > 0) {
            Received lagged;
            lagged.kind = Received::Kind::Lagged;
            lagged.missed = r.missed;
            r.missed = 0;
            return lagged;
        }
        if (!r.queue.empty()) {
            Received got;
            got.kind = Received::Kind::Event;
            got.event = std::move(r.queue.front());
            r.queue.pop_front();
            r.bytes -= got.event->json.size();
            return got;
        }
        if (ch.closed)
            return Received {};
        return std::nullopt;
    }
    if (position_ < ch.write_position) {
        const std::uint64_t oldest = ch.oldest;
        // With position_ 10 and oldest 15, reports 5 missed and moves to 15; the next call returns
        // the event at 15.
        if (position_ < oldest) {
            Received r;
            r.kind = Received::Kind::Lagged;
            r.missed = oldest - position_;
            position_ = oldest;
            return r;
        }
        const auto& slot = ch.slots[position_ % kEventSlots];
        Received r;
        r.kind = Received::Kind::Event;
        r.event = slot.event;
        ++position_;
        return r;
    }
    // A default Received has Kind::Closed, and each further call returns it again.
    if (ch.closed)
        return Received {};
    return std::nullopt;
}

std::optional<Received> EventReceiver::try_receive()
{
    std::lock_guard lock(channel_->mutex);
    return poll_locked();
}

Received EventReceiver::receive()
{
    std::unique_lock lock(channel_->mutex);
    for (;;) {
        if (auto r = poll_locked())
            return *r;
        // The wait releases the lock. notify_all also wakes receivers that got nothing, so the
        // loop polls again after each wake.
        channel_->cv.wait(lock);
    }
}

std::optional<Received> EventReceiver::receive_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(channel_->mutex);
    // A fixed deadline keeps wakes meant for other receivers from extending the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto r = poll_locked())
            return r;
        // Polls once more on timeout, so an event that arrived just at the deadline is still
        // returned.
        if (channel_->cv.wait_until(lock, deadline) == std::cv_status::timeout)
            return poll_locked();
    }
}

EventBus::EventBus()
    : channel_(std::make_shared<detail::EventChannel>())
{
}

EventBus::~EventBus()
{
    std::unique_lock lock(channel_->mutex);
    // Receivers share ownership of the channel, so they can drain it after the bus is gone.
    channel_->closed = true;
    channel_->wake_all(lock);
}

std::shared_ptr<EventBus> new_event_bus()
{
    return std::make_shared<EventBus>();
}

namespace {

void offer(EventBus& bus, const std::vector<std::string_view>& topics, std::string text)
{
    auto event = std::make_shared<HubEvent>();
    event->topics.assign(topics.begin(), topics.end());
    event->json = std::move(text);

    auto& ch = *bus.channel();
    std::unique_lock lock(ch.mutex);
    // Routed to the receivers that follow one of its topics, each woken alone.
    std::vector<std::shared_ptr<std::function<void()>>> routed_wakers;
    const std::uint64_t number = ++ch.published;
    for (const auto& topic : event->topics) {
        auto it = ch.followers.find(topic);
        if (it == ch.followers.end())
            continue;
        for (auto id : it->second) {
            detail::Routed& r = ch.routed.at(id);
            // An event with topics "inbox" and "memory" reaches a follower of both twice in this
            // loop; the number lets only the first through. Numbers start at 1, so the initial
            // last_event of 0 matches none.
            if (r.last_event == number)
                continue;
            r.last_event = number;
            r.queue.push_back(event);
            r.bytes += event->json.size();
            r.trim();
            if (r.waker)
                routed_wakers.push_back(r.waker);
        }
    }
    // Without ring receivers nothing is stored in the ring and positions stand still; a later
    // subscriber starts at write_position anyway.
    if (ch.receivers == 0) {
        if (!routed_wakers.empty())
            ch.wake(lock, std::move(routed_wakers));
        return;
    }
    // Events that age out are released outside the lock.
    std::vector<HubEventPtr> released;
    const std::size_t size = event->json.size();
    // Makes room before storing. An event larger than kEventBytes empties the ring and is then
    // held alone.
    while (ch.write_position > ch.oldest
        && (ch.write_position - ch.oldest >= kEventSlots || ch.held_bytes + size > kEventBytes)) {
        auto& old = ch.slots[ch.oldest % kEventSlots];
        ch.held_bytes -= old.event ? old.event->json.size() : 0;
        released.push_back(std::move(old.event));
        ++ch.oldest;
    }
    auto& slot = ch.slots[ch.write_position % kEventSlots];
    slot.event = std::move(event);
    slot.position = ch.write_position;
    ch.held_bytes += size;
    ++ch.write_position;
    ch.wake(lock, std::move(routed_wakers));
}

} // namespace

void publish_event(EventBus& bus, const std::vector<std::string_view>& topics, std::string_view name, json payload)
{
    // A payload that is not an object is sent as it is, without the name.
    if (payload.is_object())
        payload["ev"] = std::string(name);
    offer(bus, topics, dump_json(payload));
}

void publish_event(
    EventBus& bus, const std::vector<std::string_view>& topics, std::string_view name, const ordered_json& payload)
{
    if (!payload.is_object()) {
        offer(bus, topics, dump_json(payload));
        return;
    }
    ordered_json out = ordered_json::object();
    bool placed = false;
    // Copies the keys in order and inserts "ev" before the first greater one: "chat", "row"
    // becomes "chat", "ev", "row". An "ev" already in the payload is skipped, so the name argument
    // wins.
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        if (it.key() == "ev")
            continue;
        if (!placed && it.key() > "ev") {
            out["ev"] = std::string(name);
            placed = true;
        }
        out[it.key()] = it.value();
    }
    if (!placed)
        out["ev"] = std::string(name);
    offer(bus, topics, dump_json(out));
}

void publish_event_text(EventBus& bus, const std::vector<std::string_view>& topics, std::string text)
{
    offer(bus, topics, std::move(text));
}

EventReceiver subscribe_events(EventBus& bus)
{
    return EventReceiver(bus.channel());
}

EventWakes::~EventWakes()
{
    wake();
}

void EventWakes::wake()
{
    // Takes the list out first, since a waker that publishes under a Scope may append to held_
    // during the loop.
    auto held = std::move(held_);
    held_.clear();
    for (auto& w : held)
        (*w)();
}

EventWakes::Scope::Scope(EventWakes& wakes)
    : previous_(detail::EventChannel::held_wakes)
{
    detail::EventChannel::held_wakes = &wakes;
}

EventWakes::Scope::~Scope()
{
    // Restores the outer target, so scopes can nest but must end in reverse order on the thread
    // that opened them.
    detail::EventChannel::held_wakes = previous_;
}

namespace {

// Accepts 1 to 64 ASCII letters, digits or hyphens, so "a-1" passes and "a_1" does not.
bool valid_id(std::string_view id)
{
    if (id.empty() || id.size() > 64)
        return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool is_known_topic(std::string_view topic)
{
    if (topic == "inbox" || topic == "memory" || topic == "sidebar" || topic == "browser" || topic == "terminal")
        return true;
    // The prefix alone is refused, because valid_id rejects the empty rest.
    if (topic.starts_with("chat:"))
        return valid_id(topic.substr(5));
    if (topic.starts_with("tasks:"))
        return valid_id(topic.substr(6));
    return false;
}

} // namespace vindo
