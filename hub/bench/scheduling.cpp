// A request's latency under the two scheduling policies a service may run with, when its cores are
// busy. The built vindo-hub runs as a child process pinned, with six busy loops, to two cores; one
// signed-in client (more with CLIENTS) sends "hello" after "hello". Rounds alternate between every
// thread of the one hub process under the ordinary policy (SCHED_OTHER) and under the batch policy
// (SCHED_BATCH), so a change in the machine's load falls on both; printed: the median and 99th
// percentile of the round trips of each, side by side.
//   bench_scheduling   (a Release build of vindo-hub and this program)
// Environment: ROUNDS (default 10), SECONDS_PER_ROUND (1), CLIENTS (1), BUSY (6).

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/hub_process.hpp"
#include "support/rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    return out;
}

// Every thread of `pid` under `policy`, on `cpus`.
void place(pid_t pid, int policy, const cpu_set_t* cpus)
{
    sched_param param {};
    for (pid_t tid : threads_of(pid)) {
        if (::sched_setscheduler(tid, policy, &param) != 0)
            throw std::runtime_error("could not set the policy of thread " + std::to_string(tid));
        if (cpus && ::sched_setaffinity(tid, sizeof *cpus, cpus) != 0)
            throw std::runtime_error("could not pin thread " + std::to_string(tid));
    }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Round trips in milliseconds of `clients` clients sending hellos one after another for `seconds`.
std::vector<double> hellos(std::vector<std::unique_ptr<vindo::bench::ApiClient>>& clients, double seconds)
{
    std::vector<std::vector<double>> each(clients.size());
    std::vector<std::thread> threads;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (std::size_t i = 0; i < clients.size(); ++i)
        threads.emplace_back([&, i] {
            while (Clock::now() < until) {
                const auto sent = Clock::now();
                clients[i]->call_text("hello");
                each[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
        });
    for (auto& t : threads)
        t.join();
    std::vector<double> all;
    for (auto& v : each)
        all.insert(all.end(), v.begin(), v.end());
    return all;
}

} // namespace

int main()
{
    using namespace vindo::bench;
    const int rounds = env_int("ROUNDS", 10);
    const int seconds = env_int("SECONDS_PER_ROUND", 1);
    const int client_count = env_int("CLIENTS", 1);
    const int busy_count = env_int("BUSY", 6);

    cpu_set_t mine;
    CPU_ZERO(&mine);
    ::sched_getaffinity(0, sizeof mine, &mine);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine))
            cpus.push_back(c);
    if (cpus.size() < 3) {
        std::fprintf(stderr, "needs three cores: two for the hub, one for the clients\n");
        return 1;
    }
    // The last two cores for the hub and the busy loops; the clients stay off them.
    cpu_set_t hub_cpus;
    CPU_ZERO(&hub_cpus);
    CPU_SET(cpus[cpus.size() - 1], &hub_cpus);
    CPU_SET(cpus[cpus.size() - 2], &hub_cpus);
    cpu_set_t client_cpus = mine;
    CPU_CLR(cpus[cpus.size() - 1], &client_cpus);
    CPU_CLR(cpus[cpus.size() - 2], &client_cpus);

    std::vector<pid_t> busy;
    const std::string home
        = std::filesystem::temp_directory_path() / ("vindo-bench-sched-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    int status = 0;
    try {
        HubProcess hub(VINDO_HUB_EXE, home);
        ::sched_setaffinity(0, sizeof client_cpus, &client_cpus);
        for (int i = 0; i < busy_count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::sched_setaffinity(0, sizeof hub_cpus, &hub_cpus);
                for (;;)
                    asm volatile("" ::: "memory");
            }
            busy.push_back(pid);
        }
        std::vector<std::unique_ptr<ApiClient>> clients;
        for (int i = 0; i < client_count; ++i)
            clients.push_back(std::make_unique<ApiClient>(hub));
        place(hub.pid(), SCHED_OTHER, &hub_cpus);
        hellos(clients, 0.5);

        std::vector<double> ordinary, batch;
        for (int r = 0; r < rounds; ++r) {
            for (int policy : { SCHED_OTHER, SCHED_BATCH }) {
                place(hub.pid(), policy, nullptr);
                auto got = hellos(clients, seconds);
                (policy == SCHED_OTHER ? ordinary : batch)
                    .insert((policy == SCHED_OTHER ? ordinary : batch).end(), got.begin(), got.end());
            }
        }
        std::printf("hello round trip, %d client(s), hub on 2 cores beside %d busy loops, %d alternated rounds\n",
            client_count, busy_count, rounds);
        std::printf("%-22s %10s %10s %10s\n", "policy", "p50 ms", "p99 ms", "requests");
        std::printf("%-22s %10.3f %10.3f %10zu\n", "ordinary (SCHED_OTHER)", percentile(ordinary, 0.5),
            percentile(ordinary, 0.99), ordinary.size());
        std::printf("%-22s %10.3f %10.3f %10zu\n", "batch (SCHED_BATCH)", percentile(batch, 0.5),
            percentile(batch, 0.99), batch.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_scheduling: %s\n", e.what());
        status = 1;
    }
    for (pid_t pid : busy) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(home);
    return status;
}
