#include "memory/curator.hpp"

namespace vindo {

// The shared memory has no notes to tend yet, so there is no background task to start.
void start_curator(std::shared_ptr<Hub>) { }

} // namespace vindo
