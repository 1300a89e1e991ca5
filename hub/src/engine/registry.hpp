#pragma once
// The engine's registry of running chats. Minimal owner so the Hub can hold it; the turn engine
// fills in runs, stop signals, interrupted chats and waiters.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "json.hpp"

namespace vindo {

struct Hub;

struct Engine {
    std::weak_ptr<Hub> hub; // never a strong reference back to the Hub that holds the engine
    std::mutex held_mutex;
    std::set<std::string> held; // chats held from starting new runs
};

std::shared_ptr<Engine> new_engine(std::weak_ptr<Hub> hub, std::set<std::string> held);

// The notice of a run that was cut off before it finished; the chat can be resumed from it.
json paused_notice(std::string_view reason);

} // namespace vindo
