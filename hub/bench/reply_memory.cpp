// The hub's memory while a long reply streams and while one reply sends a sub-agent a lot of mail,
// measured from outside: the built vindo-hub runs as a child process, a loopback provider in this
// process streams the scripted answers, and the hub's resident size is read from /proc.
// - A reply of 256 KB, of 8 MB in 40, 400 and 4,000 deltas, and of 32 MB, while a client subscribed
//   to the chat polls "chat.get" every 20 ms (reading every event frame the hub sends it on the
//   way), and another, following the chats, reads every frame at once and a chat's page whenever a
//   row of it is updated, as an interface that shows the chat does. Each ends as real providers end
//   a reply: the text's, the content part's, the item's and the response's end events each carry
//   the whole text once more.
// - One reply that calls spawn_agent and then send_message 2,000 times with 10,000 bytes of text
//   each (20 MB of mail) to that agent; the round ends when both chats are idle again.
// Each runs on a fresh hub in a home of its own: heap that an earlier case left free would be reused
// by the next and hide part of its peak. For each: the hub's resident size when idle before it, its
// peak above that (VmHWM after resetting it through clear_refs where the kernel allows, else the
// highest of samples every 5 ms) and what it still holds above idle once the chats are idle, each
// beside the reply's or the mail's bytes (the baseline: a store of the text has to hold it once).
// The goal is a peak of a few times the text, not tens.
// The peak's span runs from the message to two seconds after the chats are idle, so that what the
// hub does after a reply (indexing it for search, checkpoints) counts too.
//   bench_reply_memory     (a Release build of vindo-hub and this program)
//   VINDO_BENCH_RATE_MBS=2 streams the replies at that many MB a second (the default, as a fast model
//   writes; 0 sends each reply as fast as the hub takes it)
//   VINDO_BENCH_CASES=0.25,8,32,mail picks the cases (8/40, 8/400 or 8/4000 one 8 MB case) (the short reply shows what
//   any reply costs beside its text); VINDO_BENCH_HUB_EXE runs another hub executable (a script that starts it under a
//   heap profiler, say).

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/hub.hpp"
#include "support/hub_process.hpp"
#include "support/mini_provider.hpp"
#include "support/must.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vindo::json;
using vindo::bench::die;
using vindo::bench::must;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kMails = 2000;
constexpr std::size_t kMailBytes = 10000;

std::string sse(const json& event)
{
    return "event: " + event["type"].get<std::string>() + "\ndata: " + vindo::dump_json(event) + "\n\n";
}

json usage()
{
    return { { "input_tokens", 20 }, { "output_tokens", 5 }, { "total_tokens", 25 } };
}

// A reply of `bytes` of text in lines of about 1 KB, streamed in `deltas` pieces of about equal
// size, and ended as real providers end it: the text's end, the content part's end, the item's end
// and the response's end each carry the whole text again.
std::vector<std::string> text_reply(std::size_t bytes, std::size_t deltas)
{
    std::string line;
    while (line.size() < 1000)
        line += "A line of the reply as a model writes it, word after word. ";
    line += "\n";
    std::string whole;
    whole.reserve(bytes + line.size());
    while (whole.size() < bytes)
        whole += line;
    whole.resize(bytes);
    std::vector<std::string> out;
    out.push_back(sse({ { "type", "response.created" }, { "response", { { "id", "r" } } } }));
    out.push_back(sse({ { "type", "response.in_progress" }, { "response", { { "id", "r" } } } }));
    out.push_back(sse({ { "type", "response.output_item.added" }, { "output_index", 0 },
        { "item",
            { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "status", "in_progress" },
                { "content", json::array() } } } }));
    out.push_back(sse(
        { { "type", "response.content_part.added" }, { "output_index", 0 }, { "item_id", "m0" }, { "content_index", 0 },
            { "part", { { "type", "output_text" }, { "text", "" }, { "annotations", json::array() } } } }));
    for (std::size_t i = 0, at = 0; i < deltas; ++i) {
        const std::size_t end = bytes * (i + 1) / deltas;
        out.push_back(sse({ { "type", "response.output_text.delta" }, { "output_index", 0 }, { "item_id", "m0" },
            { "content_index", 0 }, { "delta", whole.substr(at, end - at) } }));
        at = end;
    }
    out.push_back(sse({ { "type", "response.output_text.done" }, { "output_index", 0 }, { "item_id", "m0" },
        { "content_index", 0 }, { "text", whole } }));
    json part = { { "type", "output_text" }, { "text", std::move(whole) }, { "annotations", json::array() } };
    out.push_back(sse({ { "type", "response.content_part.done" }, { "output_index", 0 }, { "item_id", "m0" },
        { "content_index", 0 }, { "part", part } }));
    json item = { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "status", "completed" },
        { "content", json::array({ std::move(part) }) } };
    out.push_back(sse({ { "type", "response.output_item.done" }, { "output_index", 0 }, { "item", item } }));
    out.push_back(sse({ { "type", "response.completed" },
        { "response",
            { { "id", "r" }, { "status", "completed" }, { "output", json::array({ std::move(item) }) },
                { "usage", usage() } } } }));
    return out;
}

// A reply of function calls: spawn_agent, then send_message to that agent `kMails` times.
std::vector<std::string> mail_reply()
{
    std::string text;
    while (text.size() < kMailBytes)
        text += "A note for the helper agent, one of many, with words enough to fill it. ";
    text.resize(kMailBytes);
    std::vector<json> items;
    items.push_back({ { "type", "function_call" }, { "id", "fc0" }, { "call_id", "call0" }, { "name", "spawn_agent" },
        { "arguments", vindo::dump_json(json { { "task_name", "helper" }, { "message", "Read the notes I send." } }) },
        { "status", "completed" } });
    for (std::size_t i = 1; i <= kMails; ++i)
        items.push_back({ { "type", "function_call" }, { "id", "fc" + std::to_string(i) },
            { "call_id", "call" + std::to_string(i) }, { "name", "send_message" },
            { "arguments", vindo::dump_json(json { { "target", "helper" }, { "message", text } }) },
            { "status", "completed" } });
    std::vector<std::string> out;
    out.push_back(sse({ { "type", "response.created" }, { "response", { { "id", "r" } } } }));
    for (std::size_t i = 0; i < items.size(); ++i) {
        out.push_back(sse({ { "type", "response.output_item.added" }, { "output_index", i }, { "item", items[i] } }));
        out.push_back(sse({ { "type", "response.output_item.done" }, { "output_index", i }, { "item", items[i] } }));
    }
    out.push_back(sse({ { "type", "response.completed" },
        { "response",
            { { "id", "r" }, { "status", "completed" }, { "output", json(items) }, { "usage", usage() } } } }));
    return out;
}

std::vector<std::string> short_reply()
{
    json item = { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "status", "completed" },
        { "content", json::array({ { { "type", "output_text" }, { "text", "Done." } } }) } };
    return { sse({ { "type", "response.created" }, { "response", { { "id", "r" } } } }),
        sse({ { "type", "response.output_item.done" }, { "output_index", 0 }, { "item", item } }),
        sse({ { "type", "response.completed" },
            { "response",
                { { "id", "r" }, { "status", "completed" }, { "output", json::array({ item }) },
                    { "usage", usage() } } } }) };
}

long status_kib(pid_t pid, const char* key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string k = key;
    for (std::string line; std::getline(status, line);)
        if (line.rfind(k, 0) == 0)
            return std::strtol(line.c_str() + k.size(), nullptr, 10);
    return 0;
}

// The hub's peak resident size over a span: the kernel's high-water mark, reset at the start when
// it lets us, and samples every 5 ms besides (the mark alone when it could not be reset would be
// the peak of the hub's whole life).
class PeakWatch {
public:
    explicit PeakWatch(pid_t pid)
        : pid_(pid)
    {
        std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
        clear << "5" << std::flush;
        reset_ = clear.good();
        sampler_ = std::thread([this] {
            while (!done_) {
                peak_ = std::max(peak_.load(), status_kib(pid_, "VmRSS:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~PeakWatch() { stop(); }
    // KiB.
    long stop()
    {
        if (!done_) {
            done_ = true;
            sampler_.join();
        }
        long peak = std::max(peak_.load(), status_kib(pid_, "VmRSS:"));
        if (reset_)
            peak = std::max(peak, status_kib(pid_, "VmHWM:"));
        return peak;
    }
    bool reset() const { return reset_; }

private:
    pid_t pid_;
    bool reset_ = false;
    std::atomic<bool> done_ { false };
    std::atomic<long> peak_ { 0 };
    std::thread sampler_;
};

// The chat's last row number, from "chat.get".
std::int64_t last_seq(vindo::bench::ApiClient& client, const std::string& chat)
{
    return client.call("chat.get", json { { "chatId", chat } }).value("lastSeq", std::int64_t { 0 });
}

// Waits until the chat is idle with a reply after row `before` (the message's row and at least one
// more), polling "chat.get" every 20 ms and reading every frame in between.
void poll_until_idle(vindo::bench::ApiClient& client, const std::string& chat, std::int64_t before)
{
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    while (Clock::now() < deadline) {
        auto got = client.call("chat.get", json { { "chatId", chat } });
        const std::string status = got.value("status", "");
        if (status == "error")
            die("the turn failed: " + got.dump());
        if (status == "idle" && got.value("lastSeq", std::int64_t { 0 }) >= before + 2)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    die("the turn did not end");
}

// A client following the chats as an interface does: subscribed on a connection of its own, it
// reads every frame the moment it comes, parsed as a client reads it, and reads the page of a chat
// whose row was updated, as an interface that shows the chat does; until it is ended. Beside it
// the polling client reads its frames only while it asks. Without it the peak left out the page of
// the finished reply, which a client asks for while the hub still holds the reply's event: 5.0-5.4x
// the text where the hub, watched from outside beside a client that shows the chat, peaks at 6x and
// more.
class Follower {
public:
    Follower(const vindo::bench::HubProcess& hub, const std::vector<std::string>& chats)
        : client_(hub)
    {
        json topics = json::array();
        for (const auto& chat : chats)
            topics.push_back("chat:" + chat);
        client_.call("subscribe", json { { "topics", topics } });
        reader_ = std::thread([this] {
            try {
                for (;;) {
                    const std::string frame = client_.next_frame();
                    if (frame.find("\"re\":") != std::string::npos && ending_)
                        return;
                    const json parsed = json::parse(frame, nullptr, false);
                    if (parsed.is_object() && parsed.value("ev", "") == "row.updated") {
                        std::lock_guard lock(sending_);
                        client_.send("chat.page", json { { "chatId", parsed.value("chatId", "") }, { "limit", 50 } });
                    }
                }
            } catch (const std::exception&) {
                // The hub went away: nothing more to follow.
            }
        });
    }
    ~Follower()
    {
        ending_ = true;
        {
            std::lock_guard lock(sending_);
            client_.send("hello");
        }
        reader_.join();
    }
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

private:
    vindo::bench::ApiClient client_;
    std::atomic<bool> ending_ { false };
    std::mutex sending_;
    std::thread reader_;
};

// One message and its turn, waited for.
void turn(vindo::bench::ApiClient& client, const std::string& chat, const std::string& text)
{
    const std::int64_t before = last_seq(client, chat);
    client.call("chat.send", json { { "chatId", chat }, { "text", text } });
    poll_until_idle(client, chat, before);
}

// The hub settles: what it frees late (a title, a checkpoint) is freed before idle is read.
long settled_kib(pid_t pid)
{
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return status_kib(pid, "VmRSS:");
}

void report(const char* name, double text_bytes, long idle, long peak, long after, bool reset)
{
    const double peak_above = static_cast<double>(peak - idle) * 1024.0;
    const double after_above = static_cast<double>(after - idle) * 1024.0;
    std::printf("%-34s text %7.1f MiB | idle %7.1f MiB | peak above idle %7.1f MiB = %5.1fx the text | "
                "held after %7.1f MiB = %5.1fx%s\n",
        name, text_bytes / kMiB, static_cast<double>(idle) / 1024.0, peak_above / kMiB, peak_above / text_bytes,
        after_above / kMiB, after_above / text_bytes, reset ? "" : " (peak sampled, VmHWM not resettable)");
    std::fflush(stdout);
}

const char* hub_exe()
{
    const char* set = std::getenv("VINDO_BENCH_HUB_EXE");
    return set && *set ? set : VINDO_HUB_EXE;
}

bool wanted(const std::string& name)
{
    const char* set = std::getenv("VINDO_BENCH_CASES");
    if (!set || !*set)
        return true;
    const std::string list = "," + std::string(set) + ",";
    return list.find("," + name + ",") != std::string::npos;
}

// The rate replies stream at, in MB a second; 0 for no pacing at all.
double rate_mbs()
{
    const char* set = std::getenv("VINDO_BENCH_RATE_MBS");
    return set && *set ? std::max(0.0, std::atof(set)) : 2.0;
}

} // namespace

int run();

int main()
{
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_reply_memory: %s\n", e.what());
        return 1;
    }
}

// One long reply of the benchmark: its text's size and the number of deltas it streams in.
struct LongReply {
    std::string key; // for VINDO_BENCH_CASES; "8" picks every 8 MB case
    std::string name;
    std::size_t bytes;
    std::size_t deltas;
    std::vector<std::string> events;
};

int run()
{
    constexpr std::size_t kMB = 1024 * 1024;
    std::vector<LongReply> replies;
    auto add = [&](std::string key, std::size_t bytes, std::size_t deltas) {
        const std::string size
            = bytes < kMB ? std::to_string(bytes / 1024) + " KB" : std::to_string(bytes / kMB) + " MB";
        replies.push_back(LongReply { std::move(key), "reply of " + size + " in " + std::to_string(deltas) + " deltas",
            bytes, deltas, text_reply(bytes, deltas) });
    };
    add("0.25", 256 * 1024, 4);
    add("8/40", 8 * kMB, 40);
    add("8/400", 8 * kMB, 400);
    add("8/4000", 8 * kMB, 4000);
    add("32", 32 * kMB, 512);
    const auto mails = mail_reply();
    const auto done = short_reply();
    vindo::bench::MiniProvider provider([&](std::string_view body) -> const std::vector<std::string>& {
        // The sub-agent's turns and the root's turns after its calls answer briefly.
        if (body.find("function_call_output") != std::string_view::npos
            || body.find("You are now `/root/") != std::string_view::npos)
            return done;
        for (const auto& r : replies)
            if (body.find("a " + r.name + " please") != std::string_view::npos)
                return r.events;
        if (body.find("send the notes") != std::string_view::npos)
            return mails;
        return done;
    });
    const std::string base
        = (std::filesystem::temp_directory_path() / ("vindo-bench-reply-memory-" + std::to_string(::getpid())))
              .string();
    // Each case has a home of its own, with the connection and two chats: one for the first turns,
    // one for the case.
    int homes = 0;
    auto make_home = [&](std::string& home, std::array<std::string, 2>& chats) {
        home = base + "-" + std::to_string(++homes);
        auto hub = must(vindo::open_hub(home, { { "HOME", home } }, {}), "open the home");
        auto connection
            = must(vindo::save_connection(
                       *hub, json { { "name", "Bench" }, { "model", "bench-model" }, { "baseUrl", provider.base() } }),
                "save the connection");
        for (auto& chat : chats) {
            vindo::NewChat in;
            in.mode = "edit";
            in.title = "bench";
            in.connection_id = connection.id;
            chat = must(vindo::create_chat(*hub, in), "create a chat").id;
        }
    };
    auto drop_home = [](const std::string& home) {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    };
    const auto reply_wanted
        = [](const LongReply& r) { return wanted(r.key) || (r.key.starts_with("8/") && wanted("8")); };
    // A hub on a home of its own, its client following both chats, and the first turns made: they
    // load what the hub loads once (the HTTP library, the catalog).
    const auto on_fresh_hub = [&](const auto& measure) {
        std::string home;
        std::array<std::string, 2> chats;
        make_home(home, chats);
        provider.set_pace(std::chrono::microseconds(0));
        {
            vindo::bench::HubProcess hub(hub_exe(), home);
            vindo::bench::ApiClient client(hub);
            client.call("subscribe", json { { "topics", { "chat:" + chats[0], "chat:" + chats[1] } } });
            Follower follower(hub, { chats[0], chats[1] });
            for (int i = 0; i < 3; ++i)
                turn(client, chats[0], "hello " + std::to_string(i));
            measure(hub, client, chats);
        }
        drop_home(home);
    };
    std::printf("hub memory from outside (VmRSS/VmHWM of the vindo-hub process), a client subscribed and "
                "polling chat.get every 20 ms, replies streamed at %s\n",
        rate_mbs() > 0 ? (std::to_string(rate_mbs()).substr(0, 4) + " MB/s").c_str() : "once (no pacing)");
    for (const auto& r : replies) {
        if (!reply_wanted(r))
            continue;
        // A fresh hub for each reply: heap that an earlier reply left behind would be reused by
        // this one and hide part of its peak.
        on_fresh_hub([&](vindo::bench::HubProcess& hub, vindo::bench::ApiClient& client,
                         const std::array<std::string, 2>& chats) {
            // Paced as a model writes, its deltas spread evenly over the reply's time.
            const double rate = rate_mbs();
            const double seconds = rate > 0 ? static_cast<double>(r.bytes) / (rate * 1e6) : 0.0;
            provider.set_pace(
                std::chrono::microseconds(static_cast<long>(seconds * 1e6 / static_cast<double>(r.deltas + 4))));
            const long idle = settled_kib(hub.pid());
            PeakWatch watch(hub.pid());
            turn(client, chats[1], "a " + r.name + " please");
            const long after = settled_kib(hub.pid());
            report(r.name.c_str(), static_cast<double>(r.bytes), idle, watch.stop(), after, watch.reset());
        });
    }
    if (wanted("mail")) {
        on_fresh_hub([&](vindo::bench::HubProcess& hub, vindo::bench::ApiClient& client,
                         const std::array<std::string, 2>& chats) {
            const long idle = settled_kib(hub.pid());
            PeakWatch watch(hub.pid());
            const long requests = provider.requests();
            turn(client, chats[1], "send the notes");
            // The sub-agent's report wakes the root again: the round ends once the root is idle and
            // nothing has asked the provider for a second.
            for (long seen = -1; seen != provider.requests();) {
                seen = provider.requests();
                std::this_thread::sleep_for(std::chrono::seconds(1));
                poll_until_idle(client, chats[1], 0);
            }
            const long after = settled_kib(hub.pid());
            report("spawn_agent + 2,000 send_message", static_cast<double>(kMails * kMailBytes), idle, watch.stop(),
                after, watch.reset());
            std::printf("provider requests in the mail round: %ld\n", provider.requests() - requests);
        });
    }
    return 0;
}
