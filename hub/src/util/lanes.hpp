#pragma once
// Connection lanes: event loops of one thread each that a runtime keeps beside its shared pool
// of io threads. A connection placed on a lane reads, answers and writes on that one thread, so a
// round trip never waits for a wake-up of another thread.

#include <boost/asio/io_context.hpp>

#include "util/async.hpp"

namespace vindo {

// The executor a new connection is to be served on: the next lane of the runtime `ex` belongs to,
// or `ex` itself when that runtime has no lanes (a bare io_context).
Executor connection_executor(const Executor& ex);

// The lane every WebSocket connection of the runtime `ex` belongs to is served on: their messages
// are small and come often, and one thread woken for one of them reads what the others sent
// meanwhile. `ex` itself when the runtime has no lanes.
Executor websocket_executor(const Executor& ex);

// The event loop of the lane `ex` runs on (a strand of a lane included), or null when `ex` runs on
// anything else: only a lane is known to have a single thread.
boost::asio::io_context* lane_context(const Executor& ex);

} // namespace vindo
