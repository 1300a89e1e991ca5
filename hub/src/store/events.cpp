#include "store/events.hpp"

#include <map>

namespace vindo {

namespace detail {

struct Slot {
    HubEventPtr event;
    std::uint64_t position = 0;
};

struct EventChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Slot> slots = std::vector<Slot>(kEventSlots);
    std::uint64_t write_position = 0;
    std::size_t receivers = 0;
    bool closed = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> wakers;

    void wake_all(std::unique_lock<std::mutex>& lock)
    {
        std::vector<std::shared_ptr<std::function<void()>>> to_call;
        to_call.reserve(wakers.size());
        for (auto& [id, w] : wakers)
            to_call.push_back(w);
        lock.unlock();
        cv.notify_all();
        for (auto& w : to_call)
            (*w)();
    }
};

} // namespace detail

EventReceiver::EventReceiver(std::shared_ptr<detail::EventChannel> channel)
    : channel_(std::move(channel))
{
    std::lock_guard lock(channel_->mutex);
    ++channel_->receivers;
    position_ = channel_->write_position;
    id_ = channel_->next_id++;
}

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
    --channel_->receivers;
    channel_->wakers.erase(id_);
}

void EventReceiver::set_waker(std::function<void()> waker)
{
    std::lock_guard lock(channel_->mutex);
    if (waker)
        channel_->wakers[id_] = std::make_shared<std::function<void()>>(std::move(waker));
    else
        channel_->wakers.erase(id_);
}

std::optional<Received> EventReceiver::poll_locked()
{
    auto& ch = *channel_;
    if (position_ < ch.write_position) {
        const std::uint64_t oldest = ch.write_position > kEventSlots ? ch.write_position - kEventSlots : 0;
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
        channel_->cv.wait(lock);
    }
}

std::optional<Received> EventReceiver::receive_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(channel_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto r = poll_locked())
            return r;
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
    if (ch.receivers == 0)
        return;
    auto& slot = ch.slots[ch.write_position % kEventSlots];
    HubEventPtr previous = std::move(slot.event);
    slot.event = std::move(event);
    slot.position = ch.write_position;
    ++ch.write_position;
    ch.wake_all(lock);
    // `previous` is released here, outside the lock.
}

} // namespace

void publish_event(EventBus& bus, const std::vector<std::string_view>& topics, std::string_view name, json payload)
{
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

EventReceiver subscribe_events(EventBus& bus)
{
    return EventReceiver(bus.channel());
}

namespace {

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
    if (topic.starts_with("chat:"))
        return valid_id(topic.substr(5));
    if (topic.starts_with("tasks:"))
        return valid_id(topic.substr(6));
    return false;
}

} // namespace vindo
