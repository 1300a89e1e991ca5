#pragma once
// The ACP client's tables (agents, sessions, permission requests). Minimal owner so the Hub can
// hold it; the ACP client fills it in.

#include <memory>
#include <mutex>

namespace vindo {

struct AcpState {
    std::mutex mutex;
};

std::shared_ptr<AcpState> new_acp_state();

} // namespace vindo
