#pragma once
// Real terminals on a registry of their own: login shells in real ptys, the events they publish
// read from a real event bus.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/child_env.hpp"
#include "store/events.hpp"
#include "support/temp_home.hpp"
#include "terminal/registry.hpp"
#include "util/json.hpp"

namespace vindo::test {

class TerminalTest : public ::testing::Test {
protected:
    TerminalTest();
    ~TerminalTest() override;

    Result<json> call(const std::string& op, json fields);
    // Opens an 80x24 bash terminal, failing the test on an error; the snapshot.
    json open(const std::string& tab, json extra = json::object());
    void type(const std::string& tab, const std::string& text);

    // Reads the events published so far into the per-tab output and exit records.
    void pump();
    void absorb(const Received& got);
    // Waits until the tab's output so far holds `needle`; false after `limit`.
    bool wait_output(
        const std::string& tab, const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The "code" of the tab's "terminal.exit", waiting for it up to `limit`; nullopt without one.
    std::optional<json> wait_exit(const std::string& tab, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // A number that the shell printed between the markers "<tag>=" and ";" (typed as
    // `echo <tag>=$x\;`, so the echoed command line never matches).
    std::optional<long> wait_number(const std::string& tab, const std::string& tag);

    TempHome home;
    ChildEnvironment env;
    std::shared_ptr<EventBus> bus = new_event_bus();
    std::shared_ptr<terminal::TerminalRegistry> registry = terminal::new_terminal_registry();
    EventReceiver rx = subscribe_events(*bus);

    std::map<std::string, std::string> output;
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> pieces; // seq, data
    std::map<std::string, std::vector<json>> exits;
    std::vector<json> events; // every event in order
};

// Whether a process still runs (a zombie counts as gone).
bool process_alive(pid_t pid);

} // namespace vindo::test
