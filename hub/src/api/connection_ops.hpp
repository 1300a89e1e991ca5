#pragma once
// The client operations on connections, the model catalog and the retry policy. The dispatcher
// routes "connections.save", "connections.remove", "connections.test", "connections.models",
// "catalog.models", "retries.get" and "retries.set" here with the whole request object.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/provider.hpp"
#include "store/connections.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::engine {

// Limits of the two provider calls; tests shorten them.
struct ConnectionCallLimits {
    std::chrono::steady_clock::duration test = std::chrono::seconds(60);
    std::chrono::steady_clock::duration models = std::chrono::seconds(20);
};

// Every connection with whether the vault holds its key.
Result<std::vector<std::pair<Connection, bool>>> list_connections_with_keys(Hub& hub);
// The model ids of a "/models" reply: the text "id" of each object in "data", at most 1000.
std::vector<std::string> collect_object_ids(const json& reply);

Result<json> op_connections_save(Hub& hub, const json& request);
Result<json> op_connections_remove(Hub& hub, const json& request);
awaitable<Result<json>> op_connections_test(
    std::shared_ptr<Hub> hub, json request, std::shared_ptr<ProviderClient> client, ConnectionCallLimits limits = {});
awaitable<Result<json>> op_connections_models(
    std::shared_ptr<Hub> hub, json request, std::shared_ptr<ProviderClient> client, ConnectionCallLimits limits = {});
awaitable<Result<json>> op_catalog_models(
    std::shared_ptr<Hub> hub, json request, std::shared_ptr<ProviderClient> catalog);
Result<json> op_retries_get();
Result<json> op_retries_set(Hub& hub, const json& request);

// The dispatcher's entry: serves the seven operations above with the engine's provider client and
// the process's catalog client; nothing for any other operation name.
awaitable<std::optional<Result<json>>> handle_connection_request(
    std::shared_ptr<Hub> hub, std::string op, json request);

} // namespace vindo::engine
