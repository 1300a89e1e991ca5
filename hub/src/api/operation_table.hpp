#pragma once
// The client API's operation table: each subsystem registers the operations it serves, by exact
// name or by a family prefix ("browser."), and the dispatcher only looks them up. Registration
// happens once, from the composition root, before the first request is served.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::server {

struct ServerState;
struct ClientConnection;

// One request as the dispatcher hands it to its owner.
struct OperationCall {
    std::shared_ptr<Hub> hub;
    std::shared_ptr<ClientConnection> connection;
    std::string op;
    json request;
};

using OperationHandler = std::function<boost::asio::awaitable<Result<json>>(OperationCall)>;

// A later registration of the same name or prefix replaces the earlier one, so an owner that
// lands can take over a name that a placeholder served until then.
void register_operation(const std::string& name, OperationHandler handler);
void register_operation_family(const std::string& prefix, OperationHandler handler);

// The handler for `op`: an exact name first, then the longest registered prefix; null when none.
std::shared_ptr<const OperationHandler> find_operation(const std::string& op);

// Operations whose replies keep their key order (rows in their wire field order). An ordered
// registration of a name is looked up before the plain ones.
using OrderedOperationHandler = std::function<boost::asio::awaitable<Result<ordered_json>>(OperationCall)>;
void register_ordered_operation(const std::string& name, OrderedOperationHandler handler);
std::shared_ptr<const OrderedOperationHandler> find_ordered_operation(const std::string& op);

// Operations that answer with text already written as JSON: a reply too large to build as a
// document first (the chat list of a large hub) is written straight from the database. The
// dispatcher looks these up before the ordered ones.
struct JsonText {
    std::string text;
};
using TextOperationHandler = std::function<boost::asio::awaitable<Result<JsonText>>(OperationCall)>;
void register_text_operation(const std::string& name, TextOperationHandler handler);
std::shared_ptr<const TextOperationHandler> find_text_operation(const std::string& op);

// Adapters for the common shapes of handler.
// Runs on the connection's own thread; for quick work that does not block.
OperationHandler inline_operation(std::function<Result<json>(Hub& hub, const std::string& op, const json& request)> f);
// Runs the whole handler as a task of its own on the blocking pool: for an operation that awaits
// between steps that wait (a reader, the writer, the vault, a child's start or end).
OperationHandler pool_task_operation(OperationHandler handler);
// The same for a result written as JSON text (one JSON value), registered with
// register_text_operation: a frequent small reply is written without building a document.
TextOperationHandler inline_text_operation(
    std::function<Result<std::string>(Hub& hub, const std::string& op, const json& request)> f);
// Runs on the blocking pool; a task that ends without a result fails with ("internal", `stopped`).
OperationHandler blocking_operation(
    std::function<Result<json>(std::shared_ptr<Hub> hub, const std::string& op, const json& request)> f,
    std::string stopped);
OrderedOperationHandler blocking_ordered_operation(
    std::function<Result<ordered_json>(std::shared_ptr<Hub> hub, const std::string& op, const json& request)> f,
    std::string stopped);

// Writes the text on the blocking pool; the text must be one JSON value.
TextOperationHandler blocking_text_operation(
    std::function<Result<std::string>(std::shared_ptr<Hub> hub, const std::string& op, const json& request)> f,
    std::string stopped);

} // namespace vindo::server
