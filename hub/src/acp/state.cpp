#include "acp/state.hpp"

namespace vindo {

std::shared_ptr<AcpState> new_acp_state()
{
    return std::make_shared<AcpState>();
}

std::optional<std::string> acp_permission_status(AcpState& state, std::string_view chat_id)
{
    std::lock_guard lock(state.mutex);
    if (state.waiting_permission.contains(chat_id))
        return std::string("permission");
    return std::nullopt;
}

} // namespace vindo
