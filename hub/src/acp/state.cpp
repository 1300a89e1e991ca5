#include "acp/state.hpp"

namespace vindo {

std::shared_ptr<AcpState> new_acp_state()
{
    return std::make_shared<AcpState>();
}

} // namespace vindo
