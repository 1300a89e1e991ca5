#include "import/import_ops.hpp"

#include "util/unavailable.hpp"

namespace vindo {

Result<json> handle_import_request(Hub&, const std::string&, const json&)
{
    return fail(feature_unavailable("Chat import"));
}

} // namespace vindo
