#pragma once
// What the companion's data tells about its provider connections: the sessions grouped by
// connection, the endpoint addresses found in its request log, and the check of an address the
// user typed against a connection's endpoint hash.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/catalog.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::import {

struct CompanionConnection {
    std::string id;
    std::optional<std::string> model;
    std::optional<std::string> endpoint_sha256;
    std::optional<std::string> address; // without its trailing "/responses"
    std::uint64_t chats = 0;
    std::optional<std::int64_t> context_window;
    std::optional<std::int64_t> max_output_tokens;
};

struct SessionWithBinding {
    const CompanionSession* session = nullptr;
    std::optional<json> binding;
};

using EndpointMap = std::map<std::string, std::string>; // sha256 hex -> address as logged

// The addresses of the request log; nothing when it is missing, unreadable or past `bounds`.
EndpointMap read_companion_endpoints(const std::string& root, const ReadBounds& bounds = {});
std::vector<CompanionConnection> gather_companion_connections(
    const std::vector<SessionWithBinding>& items, const EndpointMap& endpoints);
// The address in the form the provider is called at, ending in "/responses", or nothing.
std::optional<std::string> normalize_endpoint_address(std::string_view text);
bool endpoint_hash_matches(std::string_view address, std::string_view hash);
json companion_connection_json(const CompanionConnection& c, const std::optional<std::string>& imported_as);
// "import.check".
Result<json> check_import_address(const json& request);

} // namespace vindo::import
