#pragma once
// Operations that answer at once, without waiting for anything: a connection runs them where it
// read the request instead of starting a task for each.

#include <functional>
#include <memory>
#include <string>

#include "api/operation_table.hpp"

namespace vindo::server {

using InlineOperationFunction = std::function<Result<json>(Hub& hub, const std::string& op, const json& request)>;

// The function that answers `op` when the dispatcher would serve it through an inline_operation
// (no text or ordered registration of the name comes first); null otherwise.
std::shared_ptr<const InlineOperationFunction> find_inline_operation(const std::string& op);

} // namespace vindo::server
