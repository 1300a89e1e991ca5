#pragma once
// Model catalogs: the built-in one, and catalogs that a connection names in its option
// "catalog" (an address or a JSON file on this machine), parsed, checked and kept in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connections.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo::engine {

struct CatalogModel {
    std::string id;
    std::string name;
    std::string description;
    std::optional<std::int64_t> context_window;
    std::optional<std::int64_t> max_output_tokens;
    std::optional<std::vector<std::string>> reasoning;
    std::optional<std::vector<std::string>> input;
    bool deprecated = false;
    bool mini = false;
    std::optional<std::int64_t> order; // for ordering only

    bool operator==(const CatalogModel&) const = default;
};

struct CatalogSource {
    enum class Kind { Url, File } kind = Kind::File;
    std::string location; // the URL or the path
};

inline constexpr std::size_t kCatalogMaxBytes = 2 * 1024 * 1024;

Result<std::vector<CatalogModel>> parse_catalog(std::string_view text);
// `home` is the folder that "~/" stands for, when there is one.
Result<CatalogSource> parse_catalog_source(std::string_view text, const std::optional<std::string>& home);
Result<std::string> check_catalog_url(std::string_view text);
Result<void> check_catalog_option(const json& options);
// Blocking: callers run it on the blocking pool.
Result<std::string> read_catalog_file(const std::string& path);

const std::vector<CatalogModel>& bundled_catalog();
const std::string& bundled_catalog_text();
json catalog_model_json(const CatalogModel& model);
json bundled_catalog_reply();

// Whether two URLs share scheme, host and port (default ports made explicit).
bool same_origin(std::string_view a, std::string_view b);

// The trimmed option "catalog" when it is non-blank text.
std::optional<std::string> catalog_option_source(const json& options);

// The cache of loaded catalogs, one per process, keyed by connection id.
struct CatalogLoad {
    std::optional<std::vector<CatalogModel>> models; // set on success
    std::string error; // the failure's message otherwise
};
// A cached load for the connection from exactly this source that is still fresh (300 s for
// models, 30 s for a failure); nothing when a new load is needed.
std::optional<CatalogLoad> cached_catalog(const std::string& connection_id, const std::string& source);
void store_catalog(const std::string& connection_id, const std::string& source, CatalogLoad load);
// Test hook: forget every cached catalog, and move the cache's clock forward.
void reset_catalog_cache();
void advance_catalog_clock_for_tests(std::int64_t ms);

// {"error", "models", "source"} for one load.
json catalog_reply(const CatalogLoad& load, const std::string& source);

// The model's catalog entry for the context budget: from the connection's loaded catalog when
// it names one (never the built-in one then), else from the built-in catalog.
std::optional<CatalogModel> catalog_model_for(
    const std::string& connection_id, const json& connection_options, std::string_view model);

std::optional<CatalogModel> catalog_model_for(const Connection& connection, std::string_view model);

} // namespace vindo::engine
