#pragma once
// The ACP client's tables (agents, sessions, permission requests). Minimal owner so the Hub can
// hold it; the ACP client fills it in.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vindo {

struct AcpState {
    std::mutex mutex;
    // Chats whose agent waits for the user's answer to a permission request; guarded by `mutex`.
    std::set<std::string, std::less<>> waiting_permission;
};

std::shared_ptr<AcpState> new_acp_state();

// "permission" while a permission request of the chat waits for the user, else none. Takes the
// state's lock for a moment.
std::optional<std::string> acp_permission_status(AcpState& state, std::string_view chat_id);

} // namespace vindo
