#include "browser/browser_ops.hpp"

#include "util/unavailable.hpp"

namespace vindo {

Result<json> handle_browser_request(Hub&, const std::string&, const json&)
{
    return fail(feature_unavailable("The browser task store"));
}

} // namespace vindo
