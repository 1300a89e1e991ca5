#include "acp/acp_ops.hpp"

#include "util/unavailable.hpp"

namespace vindo {

Result<json> handle_acp_request(Hub&, const std::string&, const json&)
{
    return fail(feature_unavailable("The ACP client"));
}

} // namespace vindo
