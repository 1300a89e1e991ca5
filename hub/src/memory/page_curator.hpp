#pragma once
// What the Memory page and the discussions read of the curator's stored state: the connection a
// curator run would use and the status object shown beside the list. Reads only the settings and
// tables; the curator's own run guard is not visible from here, so "running" reads false.

#include "store/connections.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

// The connection chosen on the Memory page ("memory.curatorConnection") while it exists, else the
// connection of the chat with the newest activity; ("no_connection", ...) when there is neither.
Result<Connection> page_curator_connection(Hub& hub);

// {"connectionId", "error", "lastRunAt", "pending", "result", "running", "usingConnectionId"}.
Result<json> page_curator_status(Hub& hub);

} // namespace vindo::memory
