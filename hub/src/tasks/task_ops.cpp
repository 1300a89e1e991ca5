#include "tasks/task_ops.hpp"

#include "api/operation_table.hpp"

#include "util/unavailable.hpp"

namespace vindo {

Result<json> handle_task_request(Hub&, const std::string&, const json&)
{
    return fail(feature_unavailable("The task board"));
}

void register_task_operations()
{
    server::register_operation_family("tasks.", server::inline_operation(handle_task_request));
}

} // namespace vindo
