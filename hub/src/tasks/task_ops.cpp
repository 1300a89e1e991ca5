#include "tasks/task_ops.hpp"

#include "util/unavailable.hpp"

namespace vindo {

Result<json> handle_task_request(Hub&, const std::string&, const json&)
{
    return fail(feature_unavailable("The task board"));
}

} // namespace vindo
