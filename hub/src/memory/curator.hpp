#pragma once
// The memory curator's background task.

#include <memory>

namespace vindo {

struct Hub;

// Starts the curator's background task and returns at once.
void start_curator(std::shared_ptr<Hub> hub);

} // namespace vindo
