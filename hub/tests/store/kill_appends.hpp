#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "store/db.hpp"
#include "store/rows.hpp"
#include "util/json.hpp"

namespace vindo::test {

// A child process appends rows to chat "c" of the hub.db at `path` from several threads and
// reports each row's seq once append_row has returned; it is killed with SIGKILL after `kill_after`
// reports. Returns the reported seqs: every one must be in the file afterwards. The chat must exist.
inline std::set<std::int64_t> append_until_killed(
    const std::string& path, int threads, const std::string& text, std::size_t kill_after)
{
    std::set<std::int64_t> acknowledged;
    int acks[2];
    if (pipe(acks) != 0) {
        ADD_FAILURE() << "pipe failed";
        return acknowledged;
    }
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return acknowledged;
    }
    if (child == 0) {
        close(acks[0]);
        alarm(60);
        auto db = open_database(path);
        if (!db)
            _exit(2);
        std::vector<std::thread> appenders;
        for (int t = 0; t < threads; ++t)
            appenders.emplace_back([&] {
                for (;;) {
                    auto row = append_row(**db, "c", "user", "done", json { { "text", text } });
                    if (!row)
                        _exit(3);
                    std::string line = std::to_string(row->seq) + "\n";
                    if (write(acks[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                        _exit(4);
                }
            });
        for (auto& t : appenders)
            t.join();
        _exit(0);
    }
    close(acks[1]);
    std::string buffer;
    char chunk[4096];
    bool killed = false;
    for (;;) {
        ssize_t n = read(acks[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
            acknowledged.insert(std::stoll(buffer.substr(0, nl)));
        if (!killed && acknowledged.size() >= kill_after) {
            kill(child, SIGKILL);
            killed = true;
        }
    }
    close(acks[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;
    return acknowledged;
}

} // namespace vindo::test
