#pragma once
// Reading what a test's subscription to the event bus has received so far.

#include <string>
#include <vector>

#include "store/events.hpp"
#include "util/json.hpp"

namespace vindo::test {

// The payloads of the events waiting on the receiver, oldest first; lag and close notices are
// skipped. Never blocks.
std::vector<json> drain_events(EventReceiver& rx);
// The "ev" name of each payload.
std::vector<std::string> event_names(const std::vector<json>& events);

} // namespace vindo::test
