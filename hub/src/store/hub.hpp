#pragma once
// The Hub: the shared service state, built once by open_hub and handed to every subsystem.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox/policy.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/hub_steps.hpp"
#include "store/vault.hpp"
#include "util/error.hpp"

namespace vindo {

struct Engine;
namespace mcp {
struct McpManager;
}
namespace acp {
struct AcpState;
}
namespace terminal {
struct TerminalRegistry;
}
namespace import {
struct ImportState;
}

struct Hub {
    std::shared_ptr<Db> db;
    SharedVault vault;
    std::shared_ptr<EventBus> bus; // publishers on other threads may keep a reference
    std::shared_ptr<Engine> engine;
    std::string home;
    Sandbox sandbox;
    PendingEnvironment child_env;
    std::int64_t started_at = 0;
    // Moves after every commit that adds mail, before its sender looks for the recipient's run. An
    // answer to "has this chat mail?" found inside a commit still holds while the count is what it
    // was just before that commit, so the run need not read the mail again.
    std::atomic<std::uint64_t> mail_epoch { 0 };

    // The service's own base address ("http://127.0.0.1:<port>"), recorded once when the port is
    // bound; outside agents reach the knowledge endpoint through it.
    std::mutex base_address_mutex;
    std::string base_address;

    // Per-process registries of other subsystems, empty at start.
    std::shared_ptr<mcp::McpManager> mcp;
    std::shared_ptr<acp::AcpState> acp;
    std::shared_ptr<terminal::TerminalRegistry> terminals;
    // The chat import's state; made idle by the import the first time it is asked.
    std::shared_ptr<import::ImportState> imports;

    // What each subsystem does at start-up and in the orderly shutdown (add_hub_step).
    std::mutex steps_mutex;
    std::vector<HubStep> steps;
};

// Records the base address the first time; later calls change nothing.
void record_base_address(Hub& hub, const std::string& address);
std::string base_address(Hub& hub);

} // namespace vindo
