#include "terminal/terminal_ops.hpp"

#include "util/unavailable.hpp"

namespace vindo {

Result<json> handle_terminal_request(Hub&, const std::string&, const json&)
{
    return fail(feature_unavailable("The terminal"));
}

} // namespace vindo
