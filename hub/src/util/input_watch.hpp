#pragma once
// Input readiness of many sockets of one lane, gathered by the lane's own single wait (and room to
// write, for a writer that found its socket full). A socket read until the kernel had nothing more
// waits here instead of trying another read that would only say "nothing yet": one wake-up of the
// lane then tells which of its sockets have input, and each pays a single read for it.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "util/async.hpp"

namespace vindo {

class InputWatch;

// Watches the socket `fd` for input; null when `ex` is not a lane (its loop may run on several
// threads), and then the caller reads as before. `fd` must not be in the lane's reactor already (a
// socket's released descriptor). The watch is used only on that lane and must be released (or
// stop_watching called) before the socket is closed.
std::shared_ptr<InputWatch> watch_input(const Executor& ex, int fd);

// Completes once input has arrived (or the peer hung up or failed) since the previous wait
// completed, at once when it already has; operation_aborted when cancelled through `slot`. Only one
// wait at a time.
boost::asio::awaitable<boost::system::error_code> wait_input(InputWatch& watch, boost::asio::cancellation_slot slot);

// Completes once the socket has room to write again (or failed) after a write found it full, at
// once when that happened since the previous wait completed; operation_aborted when cancelled
// through the awaiting coroutine's cancellation or when the watch stops. Only one wait at a time.
boost::asio::awaitable<boost::system::error_code> wait_output(InputWatch& watch);

// Lets the lane serve input itself while an input wait is pending: `serve` runs on the lane, right
// where the lane learns of the input, in place of ending the wait. It returns true when it took the
// input and the wait goes on, false to end the wait as usual (then the waiter looks at whatever
// `serve` left it). A round trip served this way never resumes the waiting coroutine. Cleared when
// the watch stops; `serve` must not stop the watch itself.
void serve_input_inline(InputWatch& watch, std::function<bool()> serve);

// Stops watching; a pending wait completes with operation_aborted.
void stop_watching(InputWatch& watch);

} // namespace vindo
