#pragma once
// Loading a connection's model catalog from its address or file, through the in-memory cache.

#include <memory>
#include <optional>
#include <string>

#include "engine/catalog.hpp"
#include "engine/provider.hpp"
#include "store/connections.hpp"
#include "util/async.hpp"

namespace vindo::engine {

// The client for catalog addresses: redirects are not followed, the whole request is limited to
// 8 seconds, user agent "VindoHub/0.1.0". catalog_client makes one on first use and keeps it for
// the process (the hub has one runtime); failing to build it is fatal.
Result<std::shared_ptr<ProviderClient>> new_catalog_client(const Executor& ex);
std::shared_ptr<ProviderClient> catalog_client(const Executor& ex);

// The reply of "catalog.models" for one connection: {"models", "source"} of the built-in catalog
// when the connection names none, else {"error", "models", "source"}. A failed load is a reply
// too, with its message in "error"; it is cached for 30 seconds, a good one for 300.
// The key is sent only to an address of the same origin as the connection's base address.
awaitable<json> load_catalog(std::shared_ptr<ProviderClient> client, std::string connection_id, std::string base_url,
    json options, std::optional<std::string> key, std::optional<std::string> home, bool refresh);

awaitable<json> load_catalog(std::shared_ptr<ProviderClient> client, Connection connection,
    std::optional<std::string> key, std::optional<std::string> home, bool refresh);

} // namespace vindo::engine
