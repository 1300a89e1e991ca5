#pragma once
// Operations that answer at once, without waiting for anything: a connection runs them where it
// read the request instead of starting a task for each.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/operation_table.hpp"

namespace vindo::server {

// The result as JSON text, ready to be placed in a reply.
using InlineOperationFunction
    = std::function<Result<std::string>(Hub& hub, const std::string& op, const json& request)>;

// The function that answers `op` when the dispatcher would serve it through an inline_operation or
// an inline_text_operation (no other registration of the name comes before it); null otherwise.
std::shared_ptr<const InlineOperationFunction> find_inline_operation(const std::string& op);

// Moves whenever an operation is registered: what find_inline_operation answered holds while it
// stays where it was when asked.
std::uint64_t operation_table_version();

} // namespace vindo::server
