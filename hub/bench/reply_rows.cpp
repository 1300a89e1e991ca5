// What a long reply costs the hub while it streams into its row, beside a plain append of the same
// bytes to a file (the least any store of them costs):
// - an ACP agent's answer of 2,000 chunks of 20 bytes and of 16,000 chunks of 6 bytes, fed to the
//   row writer of a real hub as from an agent that sends 200 chunks a second;
// - a provider's reply of 1 MB and of 64 MB in deltas of 64 KB, through the whole turn: a loopback
//   provider in a process of its own streams it as fast as the hub takes it;
// - a provider's reply of 200 KB over 20 seconds and of 8 MB over 10 seconds, paced as a model
//   writes ("written_per_reply_byte": the bytes written for each byte of the reply).
// Each reports the bytes the process wrote to files ("written", the indexing of the reply's search
// text and the log's checkpoint included; sockets are not counted) and the CPU seconds of the whole process per MB of
// text ("cpu_per_MB"), ours beside the plain append's ("append_written", "append_cpu_per_MB"). A reply's cost per MB
// should not grow with its size. The provider's replies also report the process's peak resident size ("peak_rss_MB").
// The baseline of the stored form is printed beside them ("once_written_per_reply_byte"): the same finished row
// written in one go, indexed and checkpointed, the least the row's format costs however the reply arrives.
// After each, a line on standard error says where the pages its last reply wrote to the log went,
// table by table: the profile of those bytes.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "acp/redact.hpp"
#include "acp/rows.hpp"
#include "engine/chat_control.hpp"
#include "engine/registry.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "store/search.hpp"
#include "support/bench_hub.hpp"
#include "support/mini_provider.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace {

using vindo::json;

double cpu_seconds()
{
    timespec ts {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Bytes this process has handed to write(2) and its kin: files and pipes, not sockets.
double bytes_written()
{
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        double value = 0;
        io >> value;
        if (key == "wchar:")
            return value;
    }
    return 0;
}

constexpr double kMB = 1024.0 * 1024.0;

// Where the pages in the write-ahead log went, by table or index (the owner each page has at the
// end: a page freed on the way counts as "free"), largest first: the profile of a reply's writes
// short of their checkpoint, which copies each page once more. Read before the checkpoint, while
// the log holds just the reply's commits (a reply long enough for the hub's own checkpoint to
// start the log again shows only what came after it).
std::string log_profile(vindo::Hub& hub)
{
    std::ifstream wal(hub.db->path + "-wal", std::ios::binary);
    unsigned char header[32];
    if (!wal.read(reinterpret_cast<char*>(header), sizeof header))
        return "";
    const auto be32 = [](const unsigned char* p) {
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    };
    const std::uint32_t page_size = be32(header + 8);
    const std::uint32_t salt = be32(header + 16);
    std::map<std::uint32_t, int> frames;
    std::vector<char> frame(24 + page_size);
    while (wal.read(frame.data(), static_cast<std::streamsize>(frame.size()))) {
        const auto* f = reinterpret_cast<const unsigned char*>(frame.data());
        // A frame of an earlier round of the log is past its end.
        if (be32(f + 8) != salt)
            break;
        ++frames[be32(f)];
    }
    std::map<std::string, int> by_owner;
    (void)vindo::with_reader(*hub.db, [&](vindo::DbConn& conn) -> vindo::Result<void> {
        std::map<std::uint32_t, std::string> owner;
        TRY_ASSIGN(vindo::Statement stmt, conn.prepare("SELECT name, pageno FROM dbstat"));
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                break;
            owner[static_cast<std::uint32_t>(stmt.int64(1))] = stmt.text(0);
        }
        for (const auto& [page, n] : frames) {
            auto it = owner.find(page);
            by_owner[it == owner.end() ? "free" : it->second] += n;
        }
        return {};
    });
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& [name, n] : by_owner)
        sorted.emplace_back(n, name);
    std::sort(sorted.rbegin(), sorted.rend());
    std::string out;
    for (const auto& [n, name] : sorted)
        if (out.size() < 400)
            out += (out.empty() ? "" : ", ") + name + " " + std::to_string(n * page_size / 1024) + " KB";
    return out;
}

// Copies the write-ahead log into the database and empties it, as the hub's checkpoints do in
// time: run before a reply, so the log holds nothing of earlier work, and after it, so that the
// bytes a reply costs include its checkpoint. The reply's search text is indexed first: the
// hub's indexer does it shortly after the reply, and its writes are the reply's too.
void checkpoint(vindo::Hub& hub, std::string* profile = nullptr)
{
    (void)vindo::index_pending_texts(*hub.db);
    if (profile)
        *profile = log_profile(hub);
    (void)vindo::with_writer(*hub.db, [](vindo::DbConn& conn) { return conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
}

// The baseline of the stored form: the finished row written once, in one transaction, into a
// fresh hub of its own and indexed, then the log copied into the database, as a store that had the
// whole reply at once would write it. What a reply writes beyond this is the price of storing it
// while it streams (and of merging its index with what the hub indexed before).
double stored_once_written(vindo::Hub& hub, const std::string& from_chat)
{
    std::int64_t seq = 0;
    (void)vindo::with_reader(*hub.db, [&](vindo::DbConn& conn) -> vindo::Result<void> {
        TRY_ASSIGN(vindo::Statement stmt,
            conn.prepare("SELECT coalesce(max(seq), 0) FROM rows WHERE chat_id=?1 AND kind='assistant'"));
        stmt.bind(1, from_chat);
        TRY(stmt.step_row());
        seq = stmt.int64(0);
        return {};
    });
    const auto row = vindo::get_row(*hub.db, from_chat, seq);
    if (!row)
        return 0;
    vindo::bench::BenchHub fresh("reply-rows-once", "http://127.0.0.1:9/v1", 1);
    if (!fresh.ok())
        return 0;
    const auto chat = vindo::create_chat(*fresh.hub, fresh.chat_fields());
    if (!chat)
        return 0;
    checkpoint(*fresh.hub);
    const double written0 = bytes_written();
    if (!vindo::append_row(*fresh.hub->db, chat->id, row->kind, row->status, row->body))
        return 0;
    checkpoint(*fresh.hub);
    return bytes_written() - written0;
}

// The same pieces appended to a file, one write each: the peer's figures.
void plain_append(benchmark::State& state, const std::vector<std::string>& pieces, double text_bytes)
{
    const auto path = std::filesystem::temp_directory_path() / ("vindo-bench-append-" + std::to_string(::getpid()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    const double cpu0 = cpu_seconds();
    const double written0 = bytes_written();
    for (const auto& p : pieces)
        if (::write(fd, p.data(), p.size()) < 0)
            break;
    state.counters["append_written"] = bytes_written() - written0;
    state.counters["append_cpu_per_MB"] = (cpu_seconds() - cpu0) / (text_bytes / kMB);
    ::close(fd);
    std::filesystem::remove(path);
}

// A clock that moves by a fixed step at every look: an agent sending a chunk every `step`.
class PacedClock final : public vindo::Clock {
public:
    explicit PacedClock(std::chrono::milliseconds step)
        : step_(step)
    {
    }
    vindo::SteadyTime now() const override { return at_ += step_; }
    vindo::awaitable<bool> sleep_until(vindo::SteadyTime) override { co_return true; }

private:
    std::chrono::milliseconds step_;
    mutable vindo::SteadyTime at_ {};
};

void acp_answer(benchmark::State& state, int chunks, std::size_t chunk_bytes)
{
    vindo::bench::BenchHub bench("reply-rows-acp", "http://127.0.0.1:9/v1", 2);
    if (!bench.ok()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    std::vector<json> updates;
    std::vector<std::string> pieces;
    double text_bytes = 0;
    for (int i = 0; i < chunks; ++i) {
        std::string text = std::to_string(i) + " \"w\"\n";
        text.resize(chunk_bytes, 'x');
        text_bytes += static_cast<double>(text.size());
        pieces.push_back(text);
        updates.push_back(json { { "sessionUpdate", "agent_message_chunk" },
            { "content", { { "type", "text" }, { "text", std::move(text) } } } });
    }
    double cpu = 0;
    double written = 0;
    double once = 0;
    std::string profile;
    for (auto _ : state) {
        const std::string chat = vindo::create_chat(*bench.hub, bench.chat_fields())->id;
        auto writer
            = vindo::acp::acp_row_writer(bench.hub, chat, vindo::acp::make_secret_list({ "sk-bench-0123456789" }));
        writer.clock = std::make_shared<PacedClock>(std::chrono::milliseconds(5));
        checkpoint(*bench.hub);
        const double cpu0 = cpu_seconds();
        const double written0 = bytes_written();
        for (const auto& u : updates)
            if (auto applied = vindo::acp::apply_acp_update(writer, u); !applied) {
                state.SkipWithError(applied.error().message.c_str());
                return;
            }
        if (auto finished = vindo::acp::finish_acp_turn(writer, json { { "stopReason", "end_turn" } }, {}); !finished) {
            state.SkipWithError(finished.error().message.c_str());
            return;
        }
        checkpoint(*bench.hub, &profile);
        cpu += cpu_seconds() - cpu0;
        written += bytes_written() - written0;
        once += stored_once_written(*bench.hub, chat);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["text_bytes"] = text_bytes;
    state.counters["written"] = written / n;
    state.counters["written_per_reply_byte"] = written / n / text_bytes;
    state.counters["cpu_per_MB"] = cpu / n / (text_bytes / kMB);
    state.counters["once_written_per_reply_byte"] = once / n / text_bytes;
    plain_append(state, pieces, text_bytes);
    std::fprintf(stderr, "a reply of %.0f bytes wrote to the log: %s\n", text_bytes, profile.c_str());
}

void BM_AcpAnswer2000Chunks(benchmark::State& state)
{
    acp_answer(state, 2000, 20);
}
BENCHMARK(BM_AcpAnswer2000Chunks)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_AcpAnswer16000Chunks(benchmark::State& state)
{
    acp_answer(state, 16000, 6);
}
BENCHMARK(BM_AcpAnswer16000Chunks)->Iterations(3)->Unit(benchmark::kMillisecond);

std::string sse(const json& event)
{
    return "event: " + event["type"].get<std::string>() + "\ndata: " + vindo::dump_json(event) + "\n\n";
}

// A reply of `deltas` text deltas of `piece_bytes`, as a provider streams it: the text piece by
// piece, then the finished message twice (the item's end and the response's end).
std::vector<std::string> reply_events(std::size_t deltas, std::size_t piece_bytes, std::vector<std::string>& pieces)
{
    // Lines of about 1 KB: a JSON escape at each line's end.
    std::string line;
    while (line.size() < 1000)
        line += "A line of the reply as a model writes it, word after word. ";
    line += "\n";
    std::string piece;
    while (piece.size() < piece_bytes)
        piece += line;
    piece.resize(piece_bytes);
    std::string whole;
    std::vector<std::string> out;
    out.push_back(sse({ { "type", "response.created" }, { "response", { { "id", "r" } } } }));
    out.push_back(sse({ { "type", "response.output_item.added" }, { "output_index", 0 },
        { "item", { { "type", "message" }, { "id", "m0" }, { "role", "assistant" } } } }));
    for (std::size_t i = 0; i < deltas; ++i) {
        out.push_back(sse({ { "type", "response.output_text.delta" }, { "output_index", 0 }, { "delta", piece } }));
        pieces.push_back(piece);
        whole += piece;
    }
    json item = { { "type", "message" }, { "id", "m0" }, { "role", "assistant" }, { "status", "completed" },
        { "content", json::array({ { { "type", "output_text" }, { "text", std::move(whole) } } }) } };
    out.push_back(sse({ { "type", "response.output_item.done" }, { "output_index", 0 }, { "item", item } }));
    out.push_back(sse({ { "type", "response.completed" },
        { "response",
            { { "id", "r" }, { "status", "completed" }, { "output", json::array({ item }) },
                { "usage", { { "input_tokens", 20 }, { "output_tokens", 5 }, { "total_tokens", 25 } } } } } }));
    return out;
}

// The provider in a child process, so that its work is not counted as the hub's; its base URL.
struct ProviderProcess {
    pid_t pid = -1;
    std::string base;

    ProviderProcess(const std::vector<std::string>& events, std::chrono::microseconds pace)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            vindo::bench::MiniProvider provider(
                [&](std::string_view) -> const std::vector<std::string>& { return events; });
            provider.set_pace(pace);
            const std::string b = provider.base() + "\n";
            (void)!::write(fds[1], b.data(), b.size());
            ::close(fds[1]);
            for (;;)
                ::pause();
        }
        ::close(fds[1]);
        char buf[128];
        std::string got;
        for (ssize_t n; got.find('\n') == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        base = got.substr(0, got.find('\n'));
    }
    ~ProviderProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

void provider_reply(benchmark::State& state, std::size_t deltas, std::size_t piece_bytes = 64 * 1024,
    std::chrono::microseconds pace = {})
{
    std::vector<std::string> pieces;
    const auto events = reply_events(deltas, piece_bytes, pieces);
    const double text_bytes = static_cast<double>(deltas * piece_bytes);
    ProviderProcess provider(events, pace);
    if (provider.base.empty()) {
        state.SkipWithError("the provider did not start");
        return;
    }
    vindo::bench::BenchHub bench("reply-rows-provider", provider.base, 2);
    if (!bench.ok()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    auto& hub = bench.hub;
    double cpu = 0;
    double written = 0;
    double once = 0;
    std::string profile;
    for (auto _ : state) {
        const std::string chat = vindo::create_chat(*hub, bench.chat_fields())->id;
        checkpoint(*hub);
        const double cpu0 = cpu_seconds();
        const double written0 = bytes_written();
        auto sent = vindo::send_chat_message(hub->engine, chat, "go", json::array(), json::array(), false);
        if (!sent) {
            state.SkipWithError(sent.error().message.c_str());
            return;
        }
        while (hub->engine->live_runs.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        checkpoint(*hub, &profile);
        cpu += cpu_seconds() - cpu0;
        written += bytes_written() - written0;
        auto chat_now = vindo::get_chat(*hub, chat);
        auto row = chat_now ? vindo::get_row(*hub->db, chat, 2) : vindo::Result<vindo::Row>(vindo::fail("x", "x"));
        if (!row || row->status != "done" || row->body["text"].get_ref<const std::string&>().size() != text_bytes) {
            const std::string why = "the reply did not end as sent: "
                + (row ? row->status + " " + vindo::dump_json(row->body.value("error", json())) : row.error().message);
            state.SkipWithError(why.c_str());
            return;
        }
        once += stored_once_written(*hub, chat);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["text_bytes"] = text_bytes;
    state.counters["written"] = written / n;
    // The bytes written for each byte of the reply: the goal is a few, however long it streams.
    state.counters["written_per_reply_byte"] = written / n / text_bytes;
    state.counters["cpu_per_MB"] = cpu / n / (text_bytes / kMB);
    // The most this process has held at once so far (the larger reply runs last).
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["once_written_per_reply_byte"] = once / n / text_bytes;
    plain_append(state, pieces, text_bytes);
    std::fprintf(stderr, "a reply of %.0f bytes wrote to the log: %s\n", text_bytes, profile.c_str());
}

void BM_ProviderReply1MB(benchmark::State& state)
{
    provider_reply(state, 16);
}
BENCHMARK(BM_ProviderReply1MB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ProviderReply64MB(benchmark::State& state)
{
    // 64 million bytes: the finished message the provider sends at the end, one stream event,
    // stays within the 64 MiB an event may hold.
    provider_reply(state, 976);
}
BENCHMARK(BM_ProviderReply64MB)->Iterations(1)->Unit(benchmark::kMillisecond);

// Replies that stream for many seconds, as a model writes: the row is stored every second of it,
// so what each second stores decides the bytes written.
void BM_ProviderReply200KBOver20s(benchmark::State& state)
{
    provider_reply(state, 200, 1024, std::chrono::milliseconds(100));
}
BENCHMARK(BM_ProviderReply200KBOver20s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProviderReply8MBOver10s(benchmark::State& state)
{
    provider_reply(state, 128, 64 * 1024, std::chrono::milliseconds(78));
}
BENCHMARK(BM_ProviderReply8MBOver10s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
