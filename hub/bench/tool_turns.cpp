// A tool turn as clients see it when many run at once: the built vindo-hub runs as a child process,
// a minimal provider on 127.0.0.1 answers each turn's first step with one `read` call of a small
// file in the chat's project (which holds an AGENTS.md, read through the work-tool helper when the
// chat's first step needs it and again only when it changes) and its second step with a short
// answer. CLIENTS
// WebSocket clients (each given count in turn: 1, 50 and 200 unless CLIENTS names one) each run
// TURNS turns (default 3) in a chat of their own, all at once. A turn is timed from its
// "chat.send" to the "chat.updated" that reports the chat idle again. Printed for each count: p50,
// p90 and p99 of a turn, beside the last review's figure for 200 clients (745 ms p50), and the
// provider's own part of each answer (so that a slow stub shows as such), and the CPU time of a
// turn: the hub's own and that of the children it waited for (the sandbox launcher and what runs
// under it), over all of a count's turns.
//   bench_tool_turns            (a Release build of vindo-hub and this program)
//   VINDO_BENCH_HUB_EXE runs another hub executable (an older build, for comparisons)

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "support/hub_process.hpp"
#include "support/mini_provider.hpp"
#include "support/rounds.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vindo::json;

constexpr double kReviewP50At200Ms = 745;

const char* hub_exe()
{
    const char* set = std::getenv("VINDO_BENCH_HUB_EXE");
    return set && *set ? set : VINDO_HUB_EXE;
}

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "bench_tool_turns: %s\n", why.c_str());
    std::exit(1);
}

template <class T> T must(vindo::Result<T> r, const char* what)
{
    if (!r)
        die(std::string(what) + ": " + r.error().message);
    return std::move(*r);
}

std::string sse(const json& event)
{
    return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

std::vector<std::string> stream_of(const json& item, const std::vector<json>& deltas)
{
    std::vector<std::string> out;
    out.push_back(
        sse({ { "type", "response.created" }, { "response", { { "id", "r" }, { "status", "in_progress" } } } }));
    json added = item;
    added["status"] = "in_progress";
    if (added["type"] == "message")
        added["content"] = json::array();
    else
        added["arguments"] = "";
    out.push_back(sse({ { "type", "response.output_item.added" }, { "output_index", 0 }, { "item", added } }));
    for (const auto& d : deltas)
        out.push_back(sse(d));
    out.push_back(sse({ { "type", "response.output_item.done" }, { "output_index", 0 }, { "item", item } }));
    out.push_back(sse({ { "type", "response.completed" },
        { "response",
            { { "id", "r" }, { "status", "completed" }, { "output", json::array({ item }) },
                { "usage", { { "input_tokens", 20 }, { "output_tokens", 5 }, { "total_tokens", 25 } } } } } }));
    return out;
}

std::vector<std::string> read_call()
{
    json item { { "type", "function_call" }, { "id", "fc_1" }, { "call_id", "call_1" }, { "name", "read" },
        { "arguments", json { { "path", "notes.txt" } }.dump() }, { "status", "completed" } };
    return stream_of(item, {});
}

std::vector<std::string> final_answer()
{
    json item { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "status", "completed" },
        { "content", json::array({ { { "type", "output_text" }, { "text", "Read it." } } }) } };
    return stream_of(item,
        { { { "type", "response.output_text.delta" }, { "output_index", 0 }, { "content_index", 0 },
            { "item_id", "m0" }, { "delta", "Read it." } } });
}

// Turns in one chat: the message, then frames until the chat is idle again; each turn's seconds.
std::vector<double> run_turns(vindo::bench::HubProcess& hub, const std::string& chat, int turns)
{
    std::vector<double> took;
    vindo::bench::ApiClient client(hub);
    client.call("subscribe", json { { "topics", { "chat:" + chat } } });
    for (int n = 0; n < turns; ++n) {
        const auto sent = Clock::now();
        vindo::bench::send_until_idle(client, chat, "turn " + std::to_string(n));
        took.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
    }
    return took;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The CPU seconds of a process and of its children it has waited for, from /proc.
struct CpuTimes {
    double own = 0;
    double children = 0;
};

CpuTimes cpu_times(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields counted from 3 start after its closing parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word && f.size() < 15;)
        f.push_back(word);
    if (f.size() < 15)
        return {};
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return CpuTimes { (std::stod(f[11]) + std::stod(f[12])) / tick, (std::stod(f[13]) + std::stod(f[14])) / tick };
}

} // namespace

int main()
{
    const int only = vindo::bench::env_int("CLIENTS", 0);
    const int turns = vindo::bench::env_int("TURNS", 3);
    const std::vector<int> counts = only > 0 ? std::vector<int> { only } : std::vector<int> { 1, 50, 200 };
    const int most = *std::max_element(counts.begin(), counts.end());
    const auto call = read_call();
    const auto answer = final_answer();
    // Every turn calls the tool once: the answer comes only when the call's output is the newest
    // input, not whenever an earlier turn's output is still in the conversation.
    vindo::bench::MiniProvider provider([&](std::string_view body) -> const std::vector<std::string>& {
        const json request = json::parse(body, nullptr, false);
        const json* input = request.is_object() && request.contains("input") ? &request["input"] : nullptr;
        const bool answered = input && input->is_array() && !input->empty() && input->back().is_object()
            && input->back().value("type", "") == "function_call_output";
        return answered ? answer : call;
    });
    const std::string home
        = (std::filesystem::temp_directory_path() / ("vindo-bench-tool-turns-" + std::to_string(::getpid()))).string();
    const std::string work = home + "-projects";
    std::vector<std::string> chats;
    {
        auto hub = must(vindo::open_hub(home, { { "HOME", home } }, {}), "open the home");
        auto connection
            = must(vindo::save_connection(
                       *hub, json { { "name", "Bench" }, { "model", "bench-model" }, { "baseUrl", provider.base() } }),
                "save the connection");
        for (int c = 0; c < most; ++c) {
            const std::string folder = work + "/p" + std::to_string(c);
            std::filesystem::create_directories(folder);
            std::ofstream(folder + "/notes.txt") << "Some notes.\n";
            std::ofstream(folder + "/AGENTS.md") << "Be brief.\n";
            auto project
                = must(vindo::create_project(*hub, folder, std::string("p") + std::to_string(c)), "add a project");
            vindo::NewChat in;
            in.mode = "edit";
            in.title = "bench " + std::to_string(c);
            in.connection_id = connection.id;
            in.project_id = project.id;
            chats.push_back(must(vindo::create_chat(*hub, in), "create a chat").id);
        }
    }
    {
        vindo::bench::HubProcess hub(hub_exe(), home);
        std::printf("tool turn (a read call and an answer), %d turns per client\n", turns);
        for (int count : counts) {
            std::vector<std::thread> clients;
            std::mutex mutex;
            std::vector<double> all;
            const std::size_t answered_before = provider.own_seconds().size();
            const CpuTimes cpu_before = cpu_times(hub.pid());
            for (int c = 0; c < count; ++c)
                clients.emplace_back([&, c] {
                    auto took = run_turns(hub, chats[static_cast<std::size_t>(c)], turns);
                    std::lock_guard lock(mutex);
                    all.insert(all.end(), took.begin(), took.end());
                });
            for (auto& t : clients)
                t.join();
            const CpuTimes cpu_after = cpu_times(hub.pid());
            std::vector<double> own = provider.own_seconds();
            own.erase(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(std::min(answered_before, own.size())));
            std::printf("%4d clients: p50 %8.1f ms  p90 %8.1f ms  p99 %8.1f ms  (provider p99 %.1f ms)", count,
                percentile(all, 0.5) * 1e3, percentile(all, 0.9) * 1e3, percentile(all, 0.99) * 1e3,
                percentile(own, 0.99) * 1e3);
            if (count == 200)
                std::printf("   | last review: p50 %.0f ms", kReviewP50At200Ms);
            const double n = static_cast<double>(std::max<std::size_t>(all.size(), 1));
            std::printf("\n              CPU per turn %.1f ms (hub %.1f ms, its children %.1f ms)\n",
                (cpu_after.own + cpu_after.children - cpu_before.own - cpu_before.children) / n * 1e3,
                (cpu_after.own - cpu_before.own) / n * 1e3, (cpu_after.children - cpu_before.children) / n * 1e3);
            std::fflush(stdout);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    std::filesystem::remove_all(work, ignored);
    return 0;
}
