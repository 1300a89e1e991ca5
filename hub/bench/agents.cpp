// Sixteen sub-agents of one chat working at once on a minimal scripted provider. Each agent's
// first step waits for mail (wait_agent); the benchmark then sends it a message and times the
// message from send_message to the agent's next safe point (the mail row in its chat); the agent
// answers, its final report wakes the root, and the round ends when every chat is idle. Counters:
// model turns per second over the whole round and the median and worst mail latency.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/mailbox.hpp"
#include "engine/provider.hpp"
#include "engine/registry.hpp"
#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "support/bench_hub.hpp"
#include "support/mini_provider.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vindo::json;

// The number of agents created afresh in each round, so the three registered rounds use 48 agent
// chats.
constexpr int kAgents = 16;

// The event's name is copied from its own "type" field, which must be a string or get throws.
// dump() without an indent escapes line breaks inside strings, so one "data:" line holds the whole
// event and the blank line ends it.
std::string sse(const json& event)
{
    return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

// Builds one whole reply as server-sent events: seven for the plain answer, five when wait_call is
// set. Both scripts share the opening event and the closing two, and differ in the item between
// them.
std::vector<std::string> answer_events(bool wait_call)
{
    std::vector<json> events;
    events.push_back(
        { { "type", "response.created" }, { "response", { { "id", "r" }, { "status", "in_progress" } } } });
    events.push_back({ { "type", "response.output_item.added" }, { "output_index", 0 },
        { "item", { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "content", json::array() } } } });
    // The three pieces joined must equal the text of the finished item below: "Sure, " + "here it
    // " + "is." gives "Sure, here it is."
    for (const char* piece : { "Sure, ", "here it ", "is." })
        events.push_back({ { "type", "response.output_text.delta" }, { "output_index", 0 }, { "content_index", 0 },
            { "item_id", "m0" }, { "delta", piece } });
    json item = { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "status", "completed" },
        { "content", json::array({ { { "type", "output_text" }, { "text", "Sure, here it is." } } }) } };
    if (wait_call) {
        // A sub-agent's first step waits for mail, so the benchmark can time a message to a
        // working agent up to its next safe point.
        events.resize(1);
        // "arguments" is a string that holds JSON, not an object. Its 60-second timeout is half of
        // the round's 120-second deadline.
        item = { { "type", "function_call" }, { "id", "fc0" }, { "call_id", "call0" }, { "name", "wait_agent" },
            { "arguments", "{\"timeout_ms\":60000}" }, { "status", "completed" } };
        events.push_back({ { "type", "response.output_item.added" }, { "output_index", 0 }, { "item", item } });
        events.push_back({ { "type", "response.function_call_arguments.done" }, { "output_index", 0 },
            { "item_id", "fc0" }, { "arguments", item["arguments"] } });
    }
    // Whichever item was chosen, message or call, appears twice here: once as finished, and again
    // in the output of the completed response.
    events.push_back({ { "type", "response.output_item.done" }, { "output_index", 0 }, { "item", item } });
    events.push_back({ { "type", "response.completed" },
        { "response",
            { { "id", "r" }, { "status", "completed" }, { "output", json::array({ item }) },
                { "usage", { { "input_tokens", 20 }, { "output_tokens", 5 }, { "total_tokens", 25 } } } } } });
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(sse(e));
    return out;
}

// Each round runs in three stages: an opening task goes to every agent, the event loop answers
// each wait_agent row with a message and times it, and a last wait lets all chats fall idle. Only
// a round in which every agent took its message adds to the turn rate.
void BM_SixteenAgents(benchmark::State& state)
{
    // Both scripts are built once and declared before the provider, whose callback hands out
    // references to them, so they outlive it.
    const auto plain = answer_events(false);
    const auto waiting = answer_events(true);
    vindo::bench::MiniProvider provider([&](std::string_view body) -> const std::vector<std::string>& {
        // The script is chosen from the request text alone. A sub-agent's first request has no
        // tool output and gets the wait call; its next one carries that output and gets the plain
        // answer. Requests without the sub-agent phrase get the plain answer at once.
        const bool sub_agent = body.find("You are now `/root/") != std::string_view::npos;
        return sub_agent && body.find("function_call_output") == std::string_view::npos ? waiting : plain;
    });
    vindo::bench::BenchHub bench("agents", provider.base(), 4);
    if (!bench.ok()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    auto& hub = bench.hub;
    vindo::NewChat in = bench.chat_fields();
    const vindo::Chat root = *vindo::create_chat(*hub, in);
    // Subscribed before any agent exists, so that no row of theirs can be added unseen. The
    // receiver lives through all rounds; late events of an earlier round are harmless because the
    // loop matches chat ids of the current agents.
    auto receiver = vindo::subscribe_events(*hub->bus);

    std::vector<double> latencies;
    double elapsed = 0;
    long turns = 0;
    int round = 0;
    for (auto _ : state) {
        // Fresh agents each round: the provider tells a first step by the absence of tool output.
        std::vector<vindo::Chat> agents;
        for (int i = 0; i < kAgents; ++i) {
            in.parent_id = root.id;
            // The round number keeps task names distinct under the one root, from "r0_agent0" to
            // "r2_agent15".
            in.task_name = "r" + std::to_string(round) + "_agent" + std::to_string(i);
            in.title = *in.task_name;
            agents.push_back(*vindo::create_chat(*hub, in));
        }
        ++round;
        const long requests_before = provider.requests();
        const auto start = Clock::now();
        // The result is dropped here: an agent that never starts shows up later as one missing
        // from delivered.
        for (const auto& agent : agents)
            (void)vindo::engine::send_agent_mail(*hub, hub->engine, root.id, root.id, "/root", agent,
                vindo::engine::mail_type::kNewTask, "Do your part", std::nullopt);
        std::map<std::string, Clock::time_point> sent;
        std::set<std::string> delivered;
        // One deadline covers both the event loop and the wait for idle chats.
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (delivered.size() < agents.size() && Clock::now() < deadline) {
            // The short limit lets the loop look at the deadline again even when no event arrives.
            auto r = receiver.receive_for(std::chrono::milliseconds(50));
            if (!r || r->kind != vindo::Received::Kind::Event)
                continue;
            // With exceptions switched off, text that does not parse comes back as a discarded
            // value and is skipped.
            auto ev = json::parse(r->event->json, nullptr, false);
            if (ev.is_discarded() || ev.value("ev", "") != "row.added")
                continue;
            const std::string chat = ev.value("chatId", "");
            const json& row = ev["row"];
            // The wait_agent row is the sign that the agent has reached its wait. Checking sent
            // keeps a second such row from sending another message and restarting the clock.
            if (row.value("kind", "") == "tool" && row["body"].value("name", "") == "wait_agent" && !sent.count(chat)) {
                for (const auto& agent : agents)
                    if (agent.id == chat) {
                        // Stamped before the call, so the latency includes the time spent inside
                        // send_agent_mail.
                        sent[chat] = Clock::now();
                        (void)vindo::engine::send_agent_mail(*hub, hub->engine, root.id, root.id, "/root", agent,
                            vindo::engine::mail_type::kMessage, "One more detail", std::nullopt);
                    }
            } else if (row.value("kind", "") == "mail" && sent.count(chat) && !delivered.count(chat)) {
                // A mail row counts only after the timed message was sent, so an earlier one in
                // the same chat is not mistaken for it, and only once per agent. Mail rows of the
                // root never count, since its id is not in sent.
                delivered.insert(chat);
                latencies.push_back(std::chrono::duration<double>(Clock::now() - sent[chat]).count());
            }
        }
        // The agents still have to answer and the root to react after the last delivery; their
        // requests belong to the round's turns.
        while (vindo::has_running_chats(*hub->engine) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Checked before the totals are updated, so a failed round adds neither time nor turns.
        // The message tells agents that never waited from those that waited but got nothing.
        if (delivered.size() < agents.size()) {
            const std::string why = "not every agent took its message in: " + std::to_string(sent.size()) + " waited, "
                + std::to_string(delivered.size()) + " took it in, "
                + std::to_string(provider.requests() - requests_before) + " model requests";
            state.SkipWithError(why.c_str());
            break;
        }
        elapsed += std::chrono::duration<double>(Clock::now() - start).count();
        turns += provider.requests() - requests_before;
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // With all 48 samples this is index 24, the upper of the two middle values. Samples are in
        // seconds, hence the factor of 1000.
        state.counters["mail_median_ms"] = latencies[latencies.size() / 2] * 1e3;
        state.counters["mail_worst_ms"] = latencies.back() * 1e3;
    }
    // elapsed stays 0 when the first round fails, which would otherwise mean a division by zero.
    state.counters["turns_per_s"] = elapsed > 0 ? static_cast<double>(turns) / elapsed : 0;
    state.counters["model_turns"] = static_cast<double>(turns);

    // A round that ran out of time can leave chats running, so they are stopped and waited for
    // before the hub goes out of scope.
    vindo::stop_all_chats(*hub->engine);
    while (vindo::has_running_chats(*hub->engine))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
BENCHMARK(BM_SixteenAgents)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
