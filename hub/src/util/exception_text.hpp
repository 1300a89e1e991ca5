#pragma once
// A task's exception, told apart: the operation_aborted that a cancelled task's next co_await
// throws, or a fault, with its text for a log line. Defined with the async toolkit.

#include <exception>
#include <string>

namespace vindo {

// True when `e` (not null) is the operation_aborted of a cancellation.
bool is_cancellation(std::exception_ptr e);
// The exception's message, or "unknown exception".
std::string describe_exception(std::exception_ptr e);

} // namespace vindo
