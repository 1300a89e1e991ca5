/*
 * Drives real terminals through the terminal request handler and turns what they publish into
 * records that tests can search. Requests go out through call, and the answers to opening and
 * typing are checked on the spot. Shell output comes back separately as bus events, which pump and
 * the waits hand to absorb, and absorb files them by tab. Nothing here reads the bus in the
 * background, so the records grow only while a test pumps or waits.
 */
#include "terminal/terminal_fixture.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "terminal/terminal_ops.hpp"

namespace vindo::test {

TerminalTest::TerminalTest()
{
    // getenv gives null for an unset variable, and building a string from null is undefined, hence
    // the fallback below.
    const char* path = std::getenv("PATH");
    env = {
        { "HISTFILE", "/dev/null" }, // a shell without HOME would otherwise keep the user's own
        { "HOME", home.str() },
        { "LANG", "C.UTF-8" },
        { "PATH", path ? path : "/usr/bin:/bin" },
        { "PS1", "$ " },
        { "SHELL", "/bin/bash" },
    };
}

TerminalTest::~TerminalTest()
{
    // Runs before any member is destroyed, so the registry, the bus and the temporary home still
    // exist while the terminals close.
    terminal::close_all_terminals(*registry);
}

Result<json> TerminalTest::call(const std::string& op, json fields)
{
    return terminal::handle_terminal_request(*registry, op, fields, env, bus);
}

json TerminalTest::open(const std::string& tab, json extra)
{
    json fields = { { "tabId", tab }, { "cols", 80 }, { "rows", 24 } };
    // Extra fields are written last and replace the defaults: { "cols": 120 } gives 120x24.
    for (auto& [k, v] : extra.items())
        fields[k] = v;
    auto r = call("terminal.open", fields);
    // EXPECT, because the fatal ASSERT macros return without a value and cannot be used in a
    // function that returns json.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : json();
}

void TerminalTest::type(const std::string& tab, const std::string& text)
{
    auto r = call("terminal.input", { { "tabId", tab }, { "data", text } });
    ASSERT_TRUE(r.has_value()) << r.error().message;
}

void TerminalTest::pump()
{
    while (auto got = rx.try_receive())
        absorb(*got);
}

void TerminalTest::absorb(const Received& got)
{
    {
        if (got.kind != Received::Kind::Event)
            return;
        json e = json::parse(got.event->json);
        // Recorded before the tab is looked at, so events of other kinds, or without a tabId, are
        // kept here too.
        events.push_back(e);
        const std::string tab = e.value("tabId", "");
        if (e["ev"] == "terminal.output") {
            output[tab] += e["data"].get<std::string>();
            pieces[tab].emplace_back(e["seq"].get<std::uint64_t>(), e["data"].get<std::string>());
        } else if (e["ev"] == "terminal.exit") {
            exits[tab].push_back(e);
        }
    }
}

bool TerminalTest::wait_output(const std::string& tab, const std::string& needle, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The records are checked before the clock, so output that has already arrived counts even
        // when the limit has passed. The search covers all the output so far and finds a needle
        // that was split between two events.
        pump();
        if (output[tab].find(needle) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        // An event taken here is gone from the receiver, so it has to be absorbed or the next pump
        // would miss it.
        if (auto got = rx.receive_for(std::chrono::milliseconds(20)))
            absorb(*got);
    }
}

std::optional<json> TerminalTest::wait_exit(const std::string& tab, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump();
        // An empty optional means that no exit came in time; a code that is JSON null still counts
        // as an exit.
        if (!exits[tab].empty())
            return exits[tab].front()["code"];
        if (std::chrono::steady_clock::now() > until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<long> TerminalTest::wait_number(const std::string& tab, const std::string& tag)
{
    const std::string marker = tag + "=";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pump();
        const std::string& out = output[tab];
        // With tag "n", the echoed `echo n=$x\;` yields "$x\", which is not a number, so the
        // search moves on; a later "n=42;" yields 42. Without a ";" the number may still be
        // arriving, and the next round looks again.
        for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
            auto end = out.find(';', at);
            if (end == std::string::npos)
                break;
            std::string digits = out.substr(at + marker.size(), end - at - marker.size());
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
                return std::stol(digits);
        }
        if (std::chrono::steady_clock::now() > until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool process_alive(pid_t pid)
{
    // Signal 0 delivers nothing and only checks whether the process can be signalled.
    if (::kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or ")". In "42 (a) b) Z 1" the last ")" is the right one, and two characters on
    // stands Z. A process that ends before the read leaves the line empty, and the answer is
    // false.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

} // namespace vindo::test
