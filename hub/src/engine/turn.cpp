// One turn of a chat: the step loop with its safe points, the cost limit, the request, automatic
// and overflow compaction, the streamed reply, its cost and title, the loop guards, the tool
// calls and the wait for sub-agents.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/accounting.hpp"
#include "engine/budget.hpp"
#include "engine/chat_events.hpp"
#include "engine/compaction.hpp"
#include "engine/context.hpp"
#include "engine/kept_input.hpp"
#include "engine/live_rows.hpp"
#include "engine/mailbox.hpp"
#include "engine/outside_engines.hpp"
#include "engine/provider.hpp"
#include "engine/registry.hpp"
#include "engine/request.hpp"
#include "engine/run.hpp"
#include "engine/run_hooks.hpp"
#include "engine/run_mail.hpp"
#include "engine/storage_retry.hpp"
#include "engine/titles.hpp"
#include "engine/tools/tools.hpp"
#include "engine/turn_request.hpp"
#include "engine/turn_step.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/context.hpp"
#include "store/context_cache.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "store/rows.hpp"
#include "store/vault.hpp"
#include "util/heap_trim.hpp"
#include "util/unavailable.hpp"
#include "util/util.hpp"

namespace vindo {

namespace {

using engine::FinishedReply;
using engine::ProviderRequest;

constexpr std::uint32_t kSameCallLimit = 6;

using ContextRows = std::shared_ptr<const std::vector<Row>>;

struct TurnState {
    std::uint32_t steps = 0;
    std::uint32_t repeats = 0;
    std::string last_signature;
    bool automatic_failed = false;
    bool overflow_done = false;
    bool continue_check = false;
    bool compact_only = false;
};

// A digest of the calls' names and arguments: a step of many long calls would otherwise keep all
// their text until the next step's calls are compared with it.
std::string call_signature(const FinishedReply& reply)
{
    Sha256 sig;
    for (const auto& call : reply.calls) {
        sig.update(call.name);
        sig.update("\x01");
        sig.update(call.arguments);
        sig.update("\x02");
    }
    return sig.finish_hex();
}

json parse_arguments(const std::string& text)
{
    auto parsed = engine::parse_call_arguments(text);
    return parsed ? std::move(*parsed) : json(nullptr);
}

TurnOutcome outcome(TurnOutcome::Kind kind, std::string text = {})
{
    return TurnOutcome { kind, std::move(text) };
}

// The finished reply's body: the reply itself, which supersedes what streamed, with its cost. Its
// text and output items move into the body (a long reply's are its largest parts); the calls stay.
// With `take_arguments`, the calls' arguments move into the body rather than being copied.
json finished_body(
    const StreamingReply& streamed, FinishedReply& reply, const engine::ReplyCost& cost, bool take_arguments = false)
{
    // Only the model is taken from what streamed: copying its texts would be thrown away.
    json body { { "model", streamed.model } };
    body["text"] = std::move(reply.text);
    body["reasoning"] = std::move(reply.reasoning);
    json calls = json::array();
    for (auto& c : reply.calls)
        calls.push_back(json { { "arguments", take_arguments ? std::move(c.arguments) : c.arguments },
            { "id", c.call_id }, { "name", c.name } });
    body["calls"] = std::move(calls);
    body["items"] = std::move(reply.output_items);
    body["usage"] = reply.usage.is_null() ? json(nullptr) : reply.usage;
    body["spend"] = engine::spend_json(cost);
    // A cut reply must never read as a finished one: without a reason from the provider it is
    // still marked, as "unknown".
    if (reply.status == "incomplete")
        body["incomplete"] = reply.incomplete_reason.value_or("unknown");
    // A refusal is the whole answer: the row shows why nothing else came.
    if (reply.refused)
        body["refusal"] = true;
    return body;
}

// The body a reply row held while it streamed ({"calls", "model", "reasoning", "text"}), taken from
// the finished body that superseded it: a reply whose final write storage refuses ends with it.
json streamed_part(json body)
{
    json out = json::object();
    for (const char* key : { "calls", "model", "reasoning", "text" })
        if (auto it = body.find(key); it != body.end())
            out[key] = std::move(*it);
    return out;
}

// After a long reply's work, everything the heap holds free goes back: below the bound that
// trim_free_heap keeps for ordinary work to reuse, the blocks the reply freed (tens of megabytes of
// its events, its document, storage's record of its body) stayed resident beside the next copies.
void give_back_freed_heap()
{
    trim_free_heap(0);
}

// Whether a reply is long enough that reading and storing it may have freed more than the heap
// keeps: only then is the free memory counted, since counting walks every free chunk of every
// heap and would cost each ordinary turn a tenth of its CPU.
bool long_reply(const FinishedReply& reply)
{
    constexpr std::size_t kLong = std::size_t { 1 } << 20;
    std::size_t bytes = reply.text.size() + reply.reasoning.size();
    for (const engine::ToolCall& call : reply.calls) {
        bytes += call.arguments.size();
        if (bytes >= kLong)
            return true;
    }
    return bytes >= kLong;
}

// The cost of a finished reply; unlike pricing a failure, a reply without usage still gets one.
engine::ReplyCost finished_cost(const Connection& connection, const std::string& model, const FinishedReply& reply)
{
    if (auto priced = engine::price_reply(connection.options, model, &reply.usage, std::nullopt))
        return *priced;
    engine::ReplyCost cost;
    cost.status = engine::CostStatus::Missing;
    return cost;
}

// A chat driven by an outside agent runs its whole turn in that agent's driver, on the blocking
// pool: between the agent's messages it reads and writes the database, reads the vault and ends
// the agent's processes, none of which the io threads may wait for. Its pipes live there too.
awaitable<Result<TurnOutcome>> outside_turn(std::shared_ptr<Hub> hub, std::shared_ptr<Engine> engine, RunStart start,
    StopSignalPtr stop, Chat chat, Executor executor)
{
    auto driver = engine::outside_engine_for(*engine, chat.engine);
    if (!driver || !driver->turn)
        co_return fail(engine::outside_engine_unavailable());
    const std::string name = "outside turn of " + chat.id;
    auto running = driver->turn(std::move(hub), chat.id, std::move(start), std::move(stop));
    co_return co_await run_on(blocking_executor(executor), std::move(running), name);
}

// Waits while the root chat's sub-agents work and nothing interrupts: "waiting", then "running".
awaitable<Result<bool>> wait_for_agents(
    std::shared_ptr<Hub> hub, std::shared_ptr<Engine> engine, Chat chat, StopSignalPtr stop)
{
    set_chat_status(*hub, chat.id, "waiting");
    auto waiter = chat_waiter(*engine, chat.id);
    for (;;) {
        CO_TRY_ASSIGN(bool interrupting, engine::has_interrupting_mail(*hub, chat));
        if (interrupting)
            break;
        CO_TRY_ASSIGN(auto working, run_mail::list_working_agents(*hub, *engine, chat.id));
        if (working.empty())
            break;
        co_await race(waiter->wait(), sleep_for(std::chrono::seconds(2)), wait_for_stop(stop));
        if (stop->is_stopped())
            co_return false;
    }
    set_chat_status(*hub, chat.id, "running");
    co_return true;
}

// A turn that starts while the login environment's capture still runs waits for it without
// holding a thread, and a stop ends the wait: false when the run was stopped first.
awaitable<bool> child_environment_ready(std::shared_ptr<Hub> hub, StopSignalPtr stop)
{
    auto ready = std::make_shared<Notify>();
    hub->child_env.when_ready([ready] { ready->notify_one(); });
    (void)co_await race(ready->wait(), wait_for_stop(stop));
    co_return !stop->is_stopped();
}

// What a step reads and writes before its request goes out, made on the blocking pool.
struct StepStart {
    bool outside = false; // the chat is driven by an outside agent: nothing else was done
    Chat chat;
    bool limit = false; // the cost limit is reached: nothing after it was done
    engine::PreparedTurn prepared;
    KeptContext kept;
    bool compaction_due = false; // the reply row is then not opened yet
    std::shared_ptr<ProviderRequest> request; // shared with the exchange
    bool opened = false; // the reply row is stored and the exchange started
    bool agents = false; // a root chat with sub-agents
};

// One step's exchange with the provider, a task of its own so that the request goes out while the
// step's reply row is being stored. What streams before the row is stored and told waits for it,
// so "row.added" still comes first.
struct StepExchange {
    std::mutex mutex;
    StreamingReply reply; // its seq is the stored row's once told
    bool row_told = false;
    std::vector<engine::ReplyDelta> early;
    std::optional<Result<FinishedReply>> result; // set when the exchange ends
    std::exception_ptr failure; // what the exchange threw, rethrown by the turn as before
};

// Tells the stored reply row, then what streamed before it. Any thread.
void tell_reply_row(Hub& hub, StepExchange& x, const Row& row)
{
    std::lock_guard lock(x.mutex);
    x.reply.seq = row.seq;
    publish_row_event(hub, "row.added", row);
    x.row_told = true;
    for (const auto& delta : x.early)
        apply_reply_delta(hub, x.reply, delta);
    x.early.clear();
}

// What streamed is superseded once the reply has finished: the texts kept for the streaming row
// (each held twice, as text and as its JSON form) go before the finished body is made.
void release_streamed(StepExchange& x)
{
    std::lock_guard lock(x.mutex);
    // Taken, not assigned over: a string assigned an empty one keeps its buffer.
    (void)take_text(x.reply.text);
    (void)take_text(x.reply.reasoning);
    for (auto& call : x.reply.calls)
        (void)take_text(call.arguments);
    x.early.clear();
}

// Stores what streamed about once a second, whether the provider goes on or pauses. The deltas
// arrive on an io thread under the exchange's lock: the write, which may wait for the writer, runs
// on the blocking pool with the lock released, so neither the deltas nor the io thread wait for it.
// A save the storage refuses is made again, with what came since, a second later. A late save
// never undoes the row's final write. Ends when cancelled.
//
// It runs on a strand of its own, never the exchange's: a provider that sends faster than the hub
// reads keeps the exchange's reading going without a pause (every chunk is already there), and a
// timer behind it on its strand would not fire until the stream paused or ended.
awaitable<void> keep_reply_stored(std::shared_ptr<Hub> hub, std::shared_ptr<StepExchange> x)
{
    for (;;) {
        std::shared_ptr<Clock> clock;
        SteadyTime at;
        {
            std::lock_guard lock(x->mutex);
            clock = x->reply.clock ? x->reply.clock : steady_clock_source();
            at = next_reply_save(x->reply).value_or(clock->now() + std::chrono::seconds(1));
        }
        if (!co_await clock->sleep_until(at))
            co_return;
        std::optional<ReplySave> save;
        std::string chat_id;
        std::int64_t seq = 0;
        {
            std::lock_guard lock(x->mutex);
            if (x->row_told) {
                save = take_due_reply_save(x->reply);
                chat_id = x->reply.chat_id;
                seq = x->reply.seq;
            }
        }
        if (!save)
            continue;
        auto stored = co_await run_blocking([&] { return store_streaming_piece(*hub->db, chat_id, seq, save->piece); });
        if (!stored || !*stored) {
            std::lock_guard lock(x->mutex);
            refused_reply_save(x->reply, *save);
        }
    }
}

// `saver`: where the row's saves are kept going (a strand is made on it for them).
awaitable<void> exchange_step(std::shared_ptr<Hub> hub, std::shared_ptr<engine::ProviderClient> client,
    std::shared_ptr<const ProviderRequest> request, engine::BodyPieces body, StopSignalPtr stop,
    engine::ExchangeTiming timing, std::shared_ptr<StepExchange> x, Executor saver)
{
    const TaskHandle keeping = spawn(saver, keep_reply_stored(hub, x), "saves of " + x->reply.chat_id);
    struct CancelOnExit {
        const TaskHandle& task;
        ~CancelOnExit() { task.cancel(); }
    } cancel_keeping { keeping };
    Hub* hub_raw = hub.get();
    StepExchange* state = x.get();
    engine::DeltaSink sink = [hub_raw, state](engine::ReplyDelta delta) {
        std::lock_guard lock(state->mutex);
        if (!state->row_told) {
            state->early.push_back(std::move(delta));
            return;
        }
        apply_reply_delta(*hub_raw, state->reply, delta);
    };
    try {
        auto exchanged = co_await engine::stream_provider_pieces(
            std::move(client), *request, std::move(body), std::move(stop), std::move(sink), timing);
        std::lock_guard lock(x->mutex);
        x->result = std::move(exchanged);
    } catch (...) {
        std::lock_guard lock(x->mutex);
        x->failure = std::current_exception();
    }
}

using SendRequest = std::function<void(std::shared_ptr<const ProviderRequest>, engine::BodyPieces)>;

// The step's reply row, opened once the request is ready: the "thinking" hook, the request body
// and the streaming row, stored while `send` has the request on its way. Blocking.
Result<void> open_reply_row(Hub& hub, Engine& engine, const std::string& chat_id,
    const std::shared_ptr<ProviderRequest>& request, const std::string& model, KeptContext& kept,
    const SendRequest& send, StepExchange& x)
{
    x.reply = new_streaming_reply(chat_id, 0, model, engine.clock);
    if (auto hooks = engine::run_hooks(engine); hooks->thinking)
        hooks->thinking(hub, chat_id);
    send(request, engine::kept_request_body(*hub.db, chat_id, *request, kept));
    TRY_ASSIGN(Row placeholder,
        append_row(*hub.db, chat_id, "assistant", "streaming", reply_row_body(StreamingReply {}, model)));
    tell_reply_row(hub, x, placeholder);
    return {};
}

// Ends a reply that did not finish, as close_reply_row does, once storage takes the write, with
// its cost when `spend` is given (recorded once). A stopped run that has to wait for room is told
// as stopped meanwhile. A reply that ends only because the storage refused it, and that the owner
// stopped before it could be stored, ends stopped, as the owner was told.
awaitable<Result<TurnOutcome>> end_reply_row(std::shared_ptr<Hub> hub, std::shared_ptr<Engine> engine,
    StopSignalPtr stop, const StreamingReply& reply, json body, ApiError error,
    std::optional<engine::ReplyCost> spend = std::nullopt)
{
    std::optional<TurnOutcome> ended;
    auto write = [&]() -> Result<void> {
        if (spend) {
            TRY(engine::record_reply_spend(*hub, reply.chat_id, *spend));
            spend.reset();
        }
        if (stop->is_stopped() && engine::is_storage_failure(error))
            error = ApiError { "stopped", "Stopped" };
        TRY_ASSIGN(TurnOutcome closed, close_reply_row(*hub, reply, body, error));
        ended = std::move(closed);
        return {};
    };
    auto settle = [&] { engine::settle_stopped_run(engine, reply.chat_id, *stop); };
    CO_TRY(co_await engine::write_until_stored(*engine, "the reply row of " + reply.chat_id, write, settle));
    co_return std::move(*ended);
}

// What the step's reply leaves to decide once it is stored: mail that interrupts, agents at work.
struct StepEnd {
    bool interrupting = false;
    bool agents_working = false;
    bool idle_stored = false; // the turn ends here, its "idle" went with the reply and the run ended
};

} // namespace

awaitable<Result<TurnOutcome>> run_turn(
    std::shared_ptr<Engine> engine, std::string chat_id, RunStart start, StopSignalPtr stop)
{
    auto hub = engine->hub.lock();
    if (!hub)
        co_return fail("internal", "The service is shutting down");
    Chat chat;

    const engine::ExchangeTiming timing = engine->timing ? *engine->timing : engine::ExchangeTiming {};
    // The run itself is on the blocking pool; the exchange, which streams and makes I/O objects
    // of its own, runs on the io threads.
    const Executor here = co_await boost::asio::this_coro::executor;
    const Executor executor = engine_executor(*engine).value_or(here);
    TurnState st;
    st.continue_check = start.kind == RunStartKind::Continue;
    st.compact_only = start.kind == RunStartKind::Compact;

    for (;;) {
        if (stop->is_stopped())
            co_return outcome(TurnOutcome::Kind::Stopped);
        if (!hub->child_env.ready() && !co_await child_environment_ready(hub, stop))
            co_return outcome(TurnOutcome::Kind::Stopped);
        ++st.steps;

        // Everything up to the reply row reads and writes the database: one trip off the io
        // threads. The first step reads the chat once, for the engine and for the step; a
        // message's run starts from the chat its commit left.
        const bool first = st.steps == 1;
        auto exchange = std::make_shared<StepExchange>();
        std::optional<TaskHandle> exchanging;
        const SendRequest send = [&](std::shared_ptr<const ProviderRequest> request, engine::BodyPieces body) {
            exchanging = spawn(executor,
                exchange_step(
                    hub, engine->client, std::move(request), std::move(body), stop, timing, exchange, executor),
                "exchange of " + chat_id);
        };
        auto begin_step = [&]() -> Result<StepStart> {
            StepStart out;
            if (first) {
                if (start.chat) {
                    out.chat = *start.chat;
                } else {
                    TRY_ASSIGN(out.chat, get_chat(*hub, chat_id));
                }
                if (out.chat.engine != "vindo") {
                    out.outside = true;
                    return out;
                }
            }
            // Safe point: what arrived since the last step comes in now.
            bool skip_safe_point = st.compact_only;
            if (!skip_safe_point && first && st.continue_check) {
                TRY_ASSIGN(bool unfinished, needs_continuation(*hub, chat_id));
                skip_safe_point = unfinished;
            }
            bool delivered = false;
            if (!skip_safe_point) {
                // A message's run learnt from the message's commit whether mail waited then.
                bool waiting = false;
                if (!first || !engine::known_without_mail(*hub, start.mail)) {
                    TRY_ASSIGN(waiting, engine::has_undelivered_mail(*hub, chat_id));
                }
                skip_safe_point = !waiting;
            }
            if (!skip_safe_point) {
                TRY_ASSIGN(auto steer, engine::deliver_queued_input(*hub, chat_id, "steer"));
                TRY_ASSIGN(auto mail, engine::deliver_agent_mail(*hub, chat_id));
                delivered = !steer.empty() || mail.has_value();
                if (first && steer.empty() && !mail && start.kind != RunStartKind::Message) {
                    TRY_ASSIGN(auto followup, engine::deliver_queued_input(*hub, chat_id, "followup"));
                    delivered = !followup.empty();
                }
            }
            // The first step's chat is still as read unless the safe point added rows.
            if (!first || delivered) {
                TRY_ASSIGN(out.chat, get_chat(*hub, chat_id));
            }
            if (!out.chat.parent_id) {
                TRY_ASSIGN(out.agents, run_mail::has_sub_agents(*hub, chat_id));
            }
            TRY_ASSIGN(out.limit, add_cost_limit_notice(*hub, out.chat));
            if (out.limit)
                return out;
            TRY_ASSIGN(out.prepared, engine::prepare_turn_request(hub, engine, out.chat, stop, true));
            TRY_ASSIGN(out.kept, read_kept_context(*hub->db, chat_id));
            engine::request_headers(out.prepared.request, chat_id, chat_id + "-" + std::to_string(out.chat.last_seq));
            out.request = std::make_shared<ProviderRequest>(std::move(out.prepared.request));
            if (st.compact_only)
                return out;
            out.compaction_due = engine::kept_threshold_compaction_due(
                out.prepared.connection, *out.request, chat_id, out.kept, st.automatic_failed);
            if (out.compaction_due)
                return out;
            TRY(open_reply_row(*hub, *engine, chat_id, out.request, out.prepared.model, out.kept, send, *exchange));
            out.opened = true;
            return out;
        };
        auto begun = co_await run_blocking(std::move(begin_step));
        // The reply row could not be stored: its request is not answered.
        if (exchanging && (!begun || !*begun))
            exchanging->cancel();
        if (!begun)
            co_return fail("internal", "The turn could not be prepared");
        CO_TRY_ASSIGN(StepStart started, std::move(*begun));
        chat = std::move(started.chat);
        if (started.outside)
            co_return co_await outside_turn(hub, engine, start, stop, chat, executor);
        if (started.limit)
            co_return outcome(TurnOutcome::Kind::Limit);
        engine::PreparedTurn& prepared = started.prepared;
        KeptContext& kept = started.kept;
        ContextRows rows = kept.rows;
        const Connection& connection = prepared.connection;
        const std::string model = prepared.model;
        ProviderRequest& request = *started.request;
        auto step = std::make_shared<TurnStep>();
        step->tools = std::move(prepared.tools);
        step->owners = std::move(prepared.offered.owners);

        // The compaction's context copies the chat, the connection and the request: made only
        // when a compaction runs.
        auto compaction = [&] {
            return engine::CompactionContext { hub, engine->client, chat, connection, request, stop, timing };
        };
        if (st.compact_only) {
            auto manual = engine::run_manual_compaction(compaction(), *rows);
            CO_TRY(co_await std::move(manual));
            co_return outcome(TurnOutcome::Kind::CompactOnly);
        }
        bool compacted = false;
        if (started.compaction_due) {
            auto threshold = engine::run_threshold_compaction(compaction(), rows, &st.automatic_failed);
            CO_TRY_ASSIGN(compacted, co_await std::move(threshold));
        }
        if (compacted) {
            CO_TRY_ASSIGN(chat, get_chat(*hub, chat_id));
            CO_TRY_ASSIGN(bool reached, add_cost_limit_notice(*hub, chat));
            if (reached)
                co_return outcome(TurnOutcome::Kind::Limit);
            auto reread = [&] { return read_kept_context(*hub->db, chat_id); };
            auto reread_now = co_await run_blocking(std::move(reread));
            if (!reread_now)
                co_return fail("internal", "The turn could not be prepared");
            CO_TRY_ASSIGN(kept, std::move(*reread_now));
            rows = kept.rows;
        }
        if (!started.opened) {
            auto open
                = [&] { return open_reply_row(*hub, *engine, chat_id, started.request, model, kept, send, *exchange); };
            auto opened = co_await run_blocking(std::move(open));
            if (exchanging && (!opened || !*opened))
                exchanging->cancel();
            if (!opened)
                co_return fail("internal", "The turn could not be prepared");
            CO_TRY(std::move(*opened));
        }
        const bool joined = co_await exchanging->join();
        if (!joined) {
            exchanging->cancel();
            co_return fail("internal", "The turn was cancelled");
        }
        Result<FinishedReply> exchanged = fail("internal", "The reply did not come");
        {
            std::lock_guard lock(exchange->mutex);
            if (exchange->failure)
                std::rethrow_exception(exchange->failure);
            if (exchange->result)
                exchanged = std::move(*exchange->result);
        }
        StreamingReply& reply = exchange->reply;

        if (!exchanged) {
            const ApiError error = exchanged.error();
            json failed_body = reply_row_body(reply, model);
            const std::optional<std::string> code = error.code;
            auto cost
                = engine::price_reply(connection.options, model, reply.usage.is_null() ? nullptr : &reply.usage, code);
            // A cost the storage refuses for now (a full disk) is recorded with the row once there is
            // room; any other failure to record it ends the reply with that failure.
            std::optional<engine::ReplyCost> unrecorded;
            if (cost) {
                failed_body["spend"] = engine::spend_json(*cost);
                if (auto recorded = engine::record_reply_spend(*hub, chat_id, *cost); !recorded) {
                    if (!engine::is_storage_failure(recorded.error()))
                        co_return co_await end_reply_row(
                            hub, engine, stop, reply, std::move(failed_body), recorded.error());
                    unrecorded = cost;
                }
            }
            if (error.code == "context_overflow" && !st.overflow_done && !unrecorded) {
                st.overflow_done = true;
                auto overflow = engine::run_overflow_compaction(compaction(), *rows, error);
                auto condensed = co_await std::move(overflow);
                if (condensed) {
                    CO_TRY(delete_row(*hub->db, chat_id, reply.seq));
                    engine::publish_row_removed(*hub, chat_id, reply.seq);
                    continue;
                }
            }
            co_return co_await end_reply_row(hub, engine, stop, reply, std::move(failed_body), error, unrecorded);
        }

        FinishedReply& finished = *exchanged;
        release_streamed(*exchange);
        // The context is done with once a reply came. Let go of it before the reply is stored:
        // the chat's next turn may start as soon as this one says it is idle, and a list still
        // held here would be copied whole by that turn's read.
        rows.reset();
        kept.rows.reset();
        // What reading a long reply freed (its events, the streamed copies) lies in the io
        // thread's heap, where the blocking pool that stores the reply cannot reuse it: given back
        // now, it is not held beside the stored body's copies.
        const bool long_one = long_reply(finished);
        if (long_one)
            give_back_freed_heap();
        const engine::ReplyCost cost = finished_cost(connection, model, finished);
        // Storing the reply and, when it asks for no tool, what decides whether the turn ends:
        // one more trip off the io threads.
        // Asked before the reply's commit or inside it, so that a turn ending here stores its
        // "idle" with the reply in one commit; a failed look still fails only after the reply is
        // stored. Mail that comes after the look wakes the chat once the run ends, as it would
        // after a later look.
        bool reply_stored = false;
        // The finished body as the text it is stored and told as: made before the write and the
        // document let go of at once, so that a long reply is not held as both while storage
        // copies the text.
        std::optional<std::string> final_text;
        // Only a chat still waiting for its title has the reply's text read again.
        std::string title_text;
        auto end_step = [&]() -> Result<StepEnd> {
            StepEnd out;
            auto look = [&]() -> Result<void> {
                TRY_ASSIGN(out.interrupting, engine::has_interrupting_mail(*hub, chat));
                if (out.interrupting || chat.parent_id)
                    return {};
                TRY_ASSIGN(auto working, run_mail::list_working_agents(*hub, *engine, chat_id));
                out.agents_working = !working.empty();
                return {};
            };
            // A title task about to start changes the chat first: its "idle" then comes as before.
            const bool may_end = finished.calls.empty() && chat.title_state != "placeholder";
            // A chat without agents asks inside the reply's transaction, where the writer has the
            // pages at hand; a chat with agents asks first, since whether they work depends on
            // the runs.
            const bool ask_inside = may_end && !started.agents;
            Result<void> looked {};
            if (finished.calls.empty() && !ask_inside)
                looked = look();
            const bool end_here = ask_inside || (looked && may_end && !out.interrupting && !out.agents_working);
            std::function<bool(DbConn&)> ends_here;
            // Whether mail that wakes the chat waits is asked in the same place, for the run's end.
            std::optional<KnownMail> wake;
            if (ask_inside) {
                wake = KnownMail { true, hub->mail_epoch.load() };
                ends_here = [&](DbConn& tx) {
                    wake->any = true;
                    const bool ends = run_mail::ends_without_mail_or_agents(tx, chat);
                    if (ends) {
                        auto any = engine::query_wake_mail(tx, chat);
                        wake->any = !any || *any;
                    }
                    return ends;
                };
            }
            // A long reply's calls go into its body and are read back from the stored text to be
            // run: held meanwhile, they were a third copy of every call beside the body's two (its
            // "calls" and its "items") while storage made its own of the body.
            const bool calls_from_text = long_one && !finished.calls.empty();
            std::function<void(const std::string&)> read_calls;
            std::optional<Result<std::vector<std::string>>> arguments;
            if (calls_from_text)
                read_calls = [&](const std::string& text) { arguments = engine::stored_call_arguments(text); };
            // Made once: a write the storage refused is made again from the same text.
            if (!final_text) {
                json body = finished_body(reply, finished, cost, calls_from_text);
                if (step->tools.chat.title_state == "placeholder")
                    title_text = body["text"].get<std::string>();
                final_text = dump_json_sized(body, kRowEventRoom);
            }
            // The document's values lie freed in this thread's heap: given back before storage
            // makes its own copy of the text, rather than held beside it.
            if (long_one)
                give_back_freed_heap();
            TRY(engine::record_finished_reply(*hub, chat_id, reply.seq, std::move(*final_text), cost,
                end_here ? std::string("idle") : std::string(), ends_here, &out.idle_stored, read_calls));
            reply_stored = true;
            final_text.reset();
            // What the write freed (SQLite's record of the body, its pages) lies free in this
            // thread's heap: given back now, it is not held while the reply is indexed for search.
            if (long_one)
                give_back_freed_heap();
            if (calls_from_text) {
                if (!arguments)
                    return fail("internal", "The reply's calls were not read back");
                TRY_ASSIGN(std::vector<std::string> read, std::move(*arguments));
                if (read.size() != finished.calls.size())
                    return fail("internal", "The reply's calls were not read back");
                for (std::size_t i = 0; i < read.size(); ++i)
                    finished.calls[i].arguments = std::move(read[i]);
            }
            engine::start_title_task(step->tools, connection, title_text);
            TRY(std::move(looked));
            // Mail that interrupts came, or agents appeared, during the step: the whole look, after
            // the reply as it would be after a later look.
            if (ask_inside && !out.idle_stored)
                TRY(look());
            // The turn ends here: the run's end comes in this trip rather than one of its own.
            if (out.idle_stored)
                engine::end_run_with_reply(engine, chat_id, start, *stop, chat.parent_id.has_value(), wake);
            return out;
        };
        auto ended = co_await run_blocking(end_step);
        if (!ended)
            co_return fail("internal", "The reply could not be stored");
        // A finished reply the storage refuses for now (a full disk) is stored whole once there is
        // room, and the turn goes on from it: the reply itself did not fail. A stop meanwhile ends
        // it as stopped, below.
        if (!*ended && !reply_stored && engine::is_storage_failure(ended->error())) {
            std::optional<Result<StepEnd>> stored_end;
            auto again = [&]() -> Result<void> {
                if (stop->is_stopped())
                    return {};
                auto tried = end_step();
                if (!tried && !reply_stored)
                    return fail(tried.error());
                stored_end = std::move(tried);
                return {};
            };
            auto settle = [&] { engine::settle_stopped_run(engine, chat_id, *stop); };
            (void)co_await engine::write_until_stored(*engine, "the reply row of " + chat_id, again, settle);
            if (stored_end)
                *ended = std::move(*stored_end);
        }
        // A reply the storage still refused when the owner stopped it, or the service closes, ends
        // as a reply the provider failed does, rather than staying "streaming".
        if (!*ended && !reply_stored) {
            // Made before the wait, as a plain local: g++ 12 mishandles temporaries inside a
            // co_await's full expression.
            json streamed = streamed_part(
                final_text ? parse_json(*final_text).value_or(json::object()) : finished_body(reply, finished, cost));
            final_text.reset();
            co_return co_await end_reply_row(hub, engine, stop, reply, std::move(streamed), ended->error());
        }
        final_text.reset();
        CO_TRY_ASSIGN(StepEnd step_end, std::move(*ended));

        if (!finished.calls.empty()) {
            const std::string sig = call_signature(finished);
            st.repeats = sig == st.last_signature ? st.repeats + 1 : 1;
            st.last_signature = sig;
            std::string guard;
            if (st.repeats >= kSameCallLimit)
                guard = "Stopped: the model made the same tool call 6 times in a row.";
            else if (st.steps >= engine->step_limit)
                guard = "Stopped after " + std::to_string(engine->step_limit) + " steps in one turn.";
            if (!guard.empty()) {
                for (const auto& call : finished.calls)
                    CO_TRY(add_tool_row(*hub, chat_id, call, parse_arguments(call.arguments),
                        engine::Outcome { "Not run. " + guard, json { { "skipped", true } }, true }));
                CO_TRY(append_notice(
                    *hub, chat_id, json { { "level", "warning" }, { "text", guard }, { "continuable", true } }));
                co_return outcome(TurnOutcome::Kind::Guarded, guard);
            }
            // On the blocking pool: a call stores its rows, takes the sandbox's ruleset, reads
            // the MCP list and the vault, and starts agents, all of which may wait.
            for (const auto& call : finished.calls)
                CO_TRY(
                    co_await run_on(blocking_executor(executor), run_tool_call(step, call), "tool call of " + chat_id));
            // What storing and telling a long reply freed lies in other threads' heaps, where the
            // next request, made from the rows again, cannot reuse it: given back before it is.
            if (long_one)
                give_back_freed_heap();
            if (stop->is_stopped())
                co_return outcome(TurnOutcome::Kind::Stopped);
            continue;
        }

        if (step_end.interrupting)
            continue;
        if (step_end.agents_working) {
            CO_TRY_ASSIGN(bool went_on, co_await wait_for_agents(hub, engine, chat, stop));
            if (!went_on)
                co_return outcome(TurnOutcome::Kind::Stopped);
            continue;
        }
        TurnOutcome completed = outcome(TurnOutcome::Kind::Completed);
        completed.status_stored = step_end.idle_stored;
        co_return completed;
    }
}

} // namespace vindo
