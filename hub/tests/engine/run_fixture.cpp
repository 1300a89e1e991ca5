/*
 * Runs a real hub and engine for tests, with either a scripted turn or real turns against a given
 * provider address. The constructor starts the runtime, attaches it to the engine, saves a
 * connection and starts a thread that gathers bus events under a mutex. Tests then make chats, let
 * the engine run them and read back statuses, rows and events. The destructor undoes this in a
 * strict order: chats stop first, then the collector, the client and last the runtime.
 */
#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include "engine/mailbox.hpp"
#include "engine/provider.hpp"
#include "engine/run_mail.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "support/run_coro.hpp"

namespace vindo::test {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check catches a condition that came true during the final sleep, and gives a limit
    // of zero a single try.
    return cond();
}

namespace {

awaitable<Result<TurnOutcome>> scripted_turn(std::shared_ptr<ScriptedTurn> s, std::shared_ptr<Engine> engine,
    std::string chat_id, RunStart start, StopSignalPtr stop)
{
    {
        // The block ends the lock before the first co_await, so the mutex is never held while the
        // coroutine is suspended.
        std::lock_guard lock(s->mutex);
        s->starts.push_back(start.kind);
    }
    auto hub = engine->hub.lock();
    if (start.kind != RunStartKind::Compact) {
        auto steer = engine::deliver_queued_input(*hub, chat_id, "steer");
        if (!steer)
            co_return fail(steer.error());
        // Agent mail comes in too, or a report to an idle root would wake it forever.
        auto mail = engine::deliver_agent_mail(*hub, chat_id);
        if (!mail)
            co_return fail(mail.error());
        // Follow-ups wait their turn: they are taken only when there was no steer input, no mail
        // and the run was not started by a message.
        if (steer->empty() && !*mail && start.kind != RunStartKind::Message) {
            auto follow = engine::deliver_queued_input(*hub, chat_id, "followup");
            if (!follow)
                co_return fail(follow.error());
        }
    }
    if (s->hold) {
        // The counter lets a test see that a turn is parked here before it opens the gate or stops
        // the chat.
        s->holding.fetch_add(1);
        // Racing against the stop signal lets a held turn end even if nobody opens the gate.
        co_await race(s->gate->wait(), stop->wait());
        s->holding.fetch_sub(1);
    }
    // This comes before the second delivery, so a stopped turn leaves steer input that arrived
    // during the hold in the queue.
    if (stop->is_stopped())
        co_return TurnOutcome { TurnOutcome::Kind::Stopped, {} };
    // Second safe point: steer input queued while the turn was held is delivered before it ends.
    if (start.kind != RunStartKind::Compact) {
        auto steer = engine::deliver_queued_input(*hub, chat_id, "steer");
        if (!steer)
            co_return fail(steer.error());
    }
    co_return s->outcome;
}

} // namespace

RunFixture::RunFixture(const std::string& provider_base)
{
    rt_ = std::make_unique<Runtime>(2, 2);
    rt_->start();
    attach_engine_runtime(*engine(), rt_->executor());
    auto client = engine::new_provider_client(rt_->executor());
    if (!client)
        throw std::runtime_error("new_provider_client failed: " + client.error().message);
    engine()->client = std::move(*client);
    // The lambda captures its own shared pointer instead of the fixture, so the script lives as
    // long as the engine's turn function.
    auto s = script;
    if (provider_base.empty()) {
        engine()->turn = [s](std::shared_ptr<Engine> e, std::string id, RunStart start, StopSignalPtr stop) {
            return scripted_turn(s, std::move(e), std::move(id), std::move(start), std::move(stop));
        };
    }
    auto c = save_connection(hub(),
        json { { "name", "Local" }, { "model", "test-model" },
            { "baseUrl", provider_base.empty() ? std::string("http://127.0.0.1:9/v1") : provider_base } });
    if (!c)
        throw std::runtime_error("save_connection failed: " + c.error().message);
    connection_id = c->id;
    receiver_ = std::make_unique<EventReceiver>(subscribe_events(*hub().bus));
    // The thread starts last. It uses the receiver at once, and an exception thrown after it
    // started would destroy a joinable thread and terminate the process.
    collector_ = std::thread([this] { collect(); });
}

RunFixture::~RunFixture()
{
    stop_all_chats(*engine());
    // Turns still use the client and the runtime, so they get up to 30 seconds to finish before
    // either goes away.
    eventually([&] { return !has_running_chats(*engine()); }, std::chrono::seconds(30));
    done_ = true;
    collector_.join();
    // The HTTP client's sockets belong to the runtime: it goes first.
    engine()->client.reset();
    // The hub outlives this runtime here, and its engine holds the runtime's executor.
    retire_runtime(std::move(rt_));
}

void RunFixture::collect()
{
    while (!done_) {
        // The short timeout makes the loop look at done_ again even when the bus is silent, so
        // join() returns soon.
        auto r = receiver_->receive_for(std::chrono::milliseconds(20));
        if (!r || r->kind != Received::Kind::Event)
            continue;
        auto parsed = parse_json(r->event->json);
        std::lock_guard lock(events_mutex_);
        // An event that doesn't parse is kept as null, so it still counts in events().
        events_.push_back(parsed ? *parsed : json());
    }
}

std::vector<json> RunFixture::events()
{
    std::lock_guard lock(events_mutex_);
    return events_;
}

std::vector<json> RunFixture::events_named(const std::string& name)
{
    std::vector<json> out;
    // The object check comes first because value() throws on null entries.
    for (auto& e : events())
        if (e.is_object() && e.value("ev", "") == name)
            out.push_back(e);
    return out;
}

std::string RunFixture::make_connected_chat(const std::string& title)
{
    const std::string id = t.make_chat(title);
    auto updated = update_chat(hub(), id, json { { "connectionId", connection_id } });
    if (!updated)
        throw std::runtime_error("update_chat failed: " + updated.error().message);
    return id;
}

std::string RunFixture::status_of(const std::string& chat_id)
{
    auto chat = get_chat(hub(), chat_id);
    // A failed lookup gives a marker text instead of an error, so a comparison in a test simply
    // fails.
    return chat ? chat->status : "<missing>";
}

std::vector<Row> RunFixture::rows_of(const std::string& chat_id)
{
    auto page = page_rows(*hub().db, chat_id, std::nullopt, std::nullopt, 1000, 1 << 26);
    // A failed read looks the same as a chat without rows.
    return page ? page->rows : std::vector<Row> {};
}

} // namespace vindo::test
