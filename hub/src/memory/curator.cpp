// The curator's background loop (a 30-second tick whose gate decides when a run is due) and one
// run from its guard to its record.

#include "memory/curator.hpp"

#include <cstdlib>

#include "engine/registry.hpp"
#include "memory/core.hpp"
#include "memory/freshness.hpp"
#include "store/hub.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

constexpr std::int64_t kMinGapMs = 600'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kQuietMs = 120'000;
constexpr std::int64_t kFewNotes = 5;

// now - then, held at the ends of the signed range instead of wrapping.
std::int64_t signed_gap(std::int64_t now, std::int64_t then)
{
    std::int64_t out = 0;
    if (__builtin_sub_overflow(now, then, &out))
        return then < 0 ? INT64_MAX : INT64_MIN;
    return out;
}

json zero_result()
{
    return json { { "applied", 0 }, { "asked", 0 }, { "notes", 0 }, { "skipped", 0 } };
}

void publish_curator(Hub& hub, json payload)
{
    publish_event(*hub.bus, { "memory" }, "memory.curator", std::move(payload));
}

// The last run time of the record: an integer that fits a signed 64-bit value, else none.
std::optional<std::int64_t> record_last_run(const json& record)
{
    const json* at = find_field(record, "lastRunAt");
    if (!at || !at->is_number_integer())
        return std::nullopt;
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return at->get<std::int64_t>();
}

awaitable<void> curator_tick(std::shared_ptr<Hub> hub, std::int64_t now)
{
    // Named first: g++ 12 destroys a closure that is a temporary of a co_await expression twice.
    auto freshness = [&] { return run_freshness_pass(*hub); };
    auto pass = co_await run_blocking(freshness);
    if (pass && !*pass)
        log_line("knowledge checker", pass->error().code + ": " + pass->error().message);

    auto look = [&]() -> Result<std::tuple<UncuratedStats, bool, json>> {
        TRY_ASSIGN(UncuratedStats stats, uncurated_stats(*hub->db));
        TRY_ASSIGN(bool busy, any_chat_busy(*hub->db));
        TRY_ASSIGN(json record, read_curator_record(*hub->db));
        return std::tuple<UncuratedStats, bool, json> { stats, busy, std::move(record) };
    };
    auto looked = co_await run_blocking(look);
    if (!looked || !*looked) {
        log_line("memory curator", looked ? looked->error().message : looked.error().message);
        co_return;
    }
    auto& [stats, busy, record] = **looked;
    const std::int64_t last_run = record_last_run(record).value_or(hub->started_at);
    if (!curator_gate_open(stats.count, stats.newest, busy, last_run, now))
        co_return;
    auto running = run_curator(hub);
    auto ran = co_await std::move(running);
    if (!ran && ran.error().code != "busy")
        log_line("memory curator", ran.error().message);
}

// A test-only clock for the built service: the file named by VINDO_HUB_CURATOR_CLOCK_FILE holds
// a number of milliseconds by which the curator's clocks run ahead of the real ones. A test moves
// the curator's time forward by rewriting it; nothing else in the hub reads it, and without the
// variable the real clocks are used.
class FileOffsetClock final : public Clock {
public:
    explicit FileOffsetClock(std::string path)
        : path_(std::move(path))
    {
    }
    SteadyTime now() const override
    {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms());
    }
    awaitable<bool> sleep_until(SteadyTime deadline) override
    {
        for (;;) {
            auto left = deadline - now();
            if (left <= SteadyDuration::zero())
                co_return true;
            if (!co_await vindo::sleep_for(std::min<SteadyDuration>(left, std::chrono::milliseconds(20))))
                co_return false;
        }
    }
    std::int64_t offset_ms() const
    {
        auto text = read_bounded_file(path_, 64);
        if (!text)
            return 0;
        char* end = nullptr;
        long long v = std::strtoll(text->c_str(), &end, 10);
        return end == text->c_str() ? 0 : static_cast<std::int64_t>(v);
    }

private:
    std::string path_;
};

CuratorClock loop_clock()
{
    const char* file = std::getenv("VINDO_HUB_CURATOR_CLOCK_FILE");
    if (!file || !*file)
        return system_curator_clock();
    auto clock = std::make_shared<FileOffsetClock>(file);
    return CuratorClock { clock, [clock] { return now_ms() + clock->offset_ms(); } };
}

} // namespace

bool curator_gate_open(std::int64_t n, std::int64_t newest, bool busy, std::int64_t last_run, std::int64_t now)
{
    if (n <= 0)
        return false;
    const std::int64_t elapsed = signed_gap(now, last_run);
    if (elapsed < kMinGapMs)
        return false;
    const bool long_ago_and_calm = elapsed >= kHourMs && !busy;
    if (n < kFewNotes)
        return long_ago_and_calm;
    return signed_gap(now, newest) >= kQuietMs || long_ago_and_calm;
}

awaitable<Result<json>> run_curator(std::shared_ptr<Hub> hub)
{
    auto guard = claim_curator_run(curator_db_path(*hub));
    if (!guard)
        co_return fail("busy", "The curator is already running");

    auto prepare = [&]() -> Result<CuratorBatch> {
        TRY(run_freshness_pass(*hub));
        return prepare_curator_batch(*hub);
    };
    auto prepared = co_await run_blocking(prepare);
    if (!prepared)
        co_return fail(prepared.error());
    if (!*prepared)
        co_return fail(prepared->error());
    auto batch = std::make_shared<const CuratorBatch>(std::move(**prepared));
    if (batch->new_ids.empty())
        co_return zero_result();

    auto connection = curator_connection(*hub);
    if (!connection) {
        record_curator_run(*hub->db, json { { "error", connection.error().message }, { "lastRunAt", now_ms() } });
        co_return fail(connection.error());
    }
    publish_curator(*hub, json { { "state", "running" } });

    auto failed = [&](const ApiError& error) -> Result<json> {
        record_curator_run(*hub->db,
            json { { "connectionId", connection->id }, { "error", error.message }, { "lastRunAt", now_ms() } });
        // A client told the run has ended may start the next one at once.
        guard.reset();
        publish_curator(*hub, json { { "error", error.message }, { "state", "failed" } });
        return fail(error);
    };

    auto exchange = request_curator_reply(hub, *connection, batch);
    auto reply = co_await std::move(exchange);
    if (!reply)
        co_return failed(reply.error());

    const std::set<std::int64_t> ids = batch_ids(*batch);
    std::vector<CuratorAction> actions;
    std::int64_t dropped = 0;
    for (const auto& value : reply->actions) {
        if (auto action = parse_curator_actions(value, ids))
            actions.push_back(std::move(*action));
        else
            ++dropped;
    }
    auto apply = [&] { return apply_curator_actions(*hub->db, *batch, actions); };
    auto applied = co_await run_blocking(apply);
    if (!applied)
        co_return failed(applied.error());
    if (!*applied)
        co_return failed(applied->error());
    const CuratorTally& tally = **applied;

    json result = { { "applied", tally.applied }, { "asked", tally.asked },
        { "fresh", static_cast<std::int64_t>(batch->new_ids.size()) },
        { "notes", static_cast<std::int64_t>(batch->notes.size()) }, { "skipped", tally.skipped + dropped },
        { "usage", reply->usage } };
    record_curator_run(
        *hub->db, json { { "connectionId", connection->id }, { "lastRunAt", now_ms() }, { "result", result } });
    if (!tally.changed.empty())
        memory_changed(*hub, tally.changed, tally.core_changed);
    guard.reset();
    publish_curator(*hub, json { { "result", result }, { "state", "done" } });
    co_return result;
}

CuratorClock system_curator_clock()
{
    return CuratorClock { steady_clock_source(), [] { return now_ms(); } };
}

awaitable<void> curator_loop(std::weak_ptr<Hub> weak, CuratorClock clock)
{
    const SteadyTime start = clock.ticks->now();
    const SteadyDuration period = kCuratorTick;
    SteadyTime next = start;
    for (;;) {
        if (!co_await clock.ticks->sleep_until(next))
            co_return;
        {
            // Strong only for the tick: between ticks the loop must not keep the hub alive.
            auto hub = weak.lock();
            if (!hub)
                co_return;
            auto tick = curator_tick(std::move(hub), clock.wall());
            co_await std::move(tick);
        }
        // Ticks missed while this one worked are skipped: the next falls on the period's grid.
        next = start + ((clock.ticks->now() - start) / period + 1) * period;
    }
}

void start_curator(const std::shared_ptr<Hub>& hub, CuratorTask& task)
{
    auto executor = engine_executor(*hub->engine);
    if (!executor) {
        log_line("memory curator", "not started: the hub has no runtime yet");
        return;
    }
    std::lock_guard lock(task.mutex);
    // Its runs read settings and the vault and write: on the blocking pool, never on a lane.
    task.handle = spawn(blocking_executor(*executor), curator_loop(hub, loop_clock()), "memory curator");
}

void stop_curator(CuratorTask& task)
{
    TaskHandle handle;
    {
        std::lock_guard lock(task.mutex);
        handle = task.handle;
    }
    if (!handle.valid())
        return;
    handle.cancel();
    // A run applying its actions finishes its transaction before the task can end.
    if (!handle.wait_done_for(std::chrono::seconds(30)))
        log_line("memory curator", "did not stop within 30 seconds");
}

} // namespace vindo::memory
