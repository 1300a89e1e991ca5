#include "acp/acp_ops.hpp"

#include <array>
#include <string_view>

#include "api/operation_table.hpp"

#include "util/unavailable.hpp"

namespace vindo {

Result<json> handle_acp_request(Hub&, const std::string&, const json&)
{
    return fail(feature_unavailable("The ACP client"));
}

void register_acp_operations()
{
    static constexpr std::array<std::string_view, 5> kAcpOps
        = { "acp.list", "acp.save", "acp.test", "acp.remove", "acp.permission" };
    server::register_operation_family("acp.",
        server::inline_operation([](Hub& hub, const std::string& op, const json& request) -> Result<json> {
            for (auto name : kAcpOps)
                if (op == name)
                    return handle_acp_request(hub, op, request);
            return fail("unknown_op", "Unknown ACP operation");
        }));
}

} // namespace vindo
