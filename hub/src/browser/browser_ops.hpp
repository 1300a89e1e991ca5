#pragma once
// The browser family of the client API: "browser.state", "browser.favicons",
// "browser.import.vtabs" and the nine writes.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::browser {

// The state read and the import run on the blocking pool; a write holds the writer from BEGIN
// until its "browser.changed" event is out. The caller has checked "keys" of browser.favicons
// and the presence of "snapshot".
boost::asio::awaitable<Result<json>> handle_browser_request(std::shared_ptr<Hub> hub, std::string op, json request);

// One browser write, synchronously: the transaction, the event and the reply.
Result<json> run_browser_write(Hub& hub, const std::string& op, const json& request);

// Registers the "browser." operations with the client API.
void register_browser_operations();

} // namespace vindo::browser
