#pragma once
// The engine's registry of running chats. Minimal owner so the Hub can hold it; the turn engine
// fills in runs, stop signals, interrupted chats and waiters.

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vindo {

struct Hub;

struct Engine {
    std::weak_ptr<Hub> hub; // never a strong reference back to the Hub that holds the engine
    std::mutex held_mutex;
    std::set<std::string> held; // chats held from starting new runs
};

std::shared_ptr<Engine> new_engine(std::weak_ptr<Hub> hub, std::set<std::string> held);

} // namespace vindo
