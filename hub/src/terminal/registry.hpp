#pragma once
// The terminal tabs' sessions. Minimal owner so the Hub can hold it; the terminal module fills
// it in (dropping it closes every terminal).

#include <memory>
#include <mutex>

namespace vindo {

struct TerminalRegistry {
    std::mutex mutex;
};

std::shared_ptr<TerminalRegistry> new_terminal_registry();

} // namespace vindo
