/*
 * Answers each engine request with a feature-unavailable error that names the operation.
 */
#include "engine/engine_ops.hpp"

#include "unavailable.hpp"

namespace vindo {

Result<json> handle_engine_request(Hub&, const std::string& op, const json&, const json&)
{
    return fail(feature_unavailable("The operation " + op));
}

} // namespace vindo
