/*
 * Turns the catalog a connection names into the JSON reply for it, cache first and source second.
 * The source is either fetched over HTTP or read on the blocking pool, and both ways end in the
 * same parse. From there on a failure is carried as a CatalogLoad with a message instead of as an
 * error, so it is cached and answered along the same path as a good catalog.
 */
#include "engine/catalog_load.hpp"

#include <charconv>

#include "util/util.hpp"

namespace vindo::engine {

namespace {

// Applied twice to an address: as the request's own total limit, and as the timeout around the
// whole fetch, which also covers reading the body.
constexpr auto kCatalogTimeLimit = std::chrono::seconds(8);

// The parameters are taken by value because the coroutine's frame must own them while it is
// suspended.
awaitable<Result<std::string>> fetch_catalog(
    std::shared_ptr<ProviderClient> client, std::string url, std::string base_url, std::optional<std::string> key)
{
    ProviderHttpRequest http;
    http.method = "GET";
    http.url = url;
    http.headers.push_back({ "accept", "application/json", false });
    // The key leaves only for the connection's own origin. An https base without a port still
    // matches a catalog URL on port 443 of that host, while another host gets the request without
    // the header.
    if (key && same_origin(url, base_url))
        http.headers.push_back({ "authorization", "Bearer " + *key, true });
    http.total_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kCatalogTimeLimit);
    auto sent = co_await client->send(std::move(http));
    if (!sent)
        co_return fail("invalid", "Could not load the catalog: " + sent.error().message);
    std::shared_ptr<ProviderResponse> response = std::move(*sent);
    const int status = response->status();
    if (status >= 300 && status <= 399)
        co_return fail("invalid", "The catalog address redirects; use the final address");
    if (status < 200 || status > 299)
        co_return fail("invalid", "The catalog address answered " + std::to_string(status));
    // The declared length only allows an early refusal. A missing or not fully numeric value is
    // ignored, and the count kept while reading decides; exactly 2097152 bytes still pass both
    // tests.
    if (auto length = response->header("content-length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        if (ec == std::errc {} && end == length->data() + length->size() && n > kCatalogMaxBytes)
            co_return fail("invalid", "The catalog is larger than 2 MiB");
    }
    std::string body;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk)
            co_return fail("invalid", "Could not load the catalog: " + chunk.error().message);
        // A chunk that succeeded but holds no value marks the end of the body.
        if (!*chunk)
            break;
        body += **chunk;
        // Stop reading as soon as the body is known to be too large.
        if (body.size() > kCatalogMaxBytes)
            co_return fail("invalid", "The catalog is larger than 2 MiB");
    }
    co_return lossy_utf8(body);
}

awaitable<CatalogLoad> load_from_source(std::shared_ptr<ProviderClient> client, std::string source,
    std::string base_url, std::optional<std::string> key, std::optional<std::string> home)
{
    auto where = parse_catalog_source(source, home);
    if (!where)
        co_return CatalogLoad { std::nullopt, where.error().message };
    Result<std::string> text = fail("internal", "Reading the catalog stopped");
    if (where->kind == CatalogSource::Kind::Url) {
        // Named locals rather than temporaries inside the co_await: g++ 12 destroys some
        // temporaries of a co_await full-expression twice.
        auto fetch = fetch_catalog(client, where->location, base_url, key);
        // Two results are nested here: the outer one fails when time runs out, the inner one is
        // the fetch's own. The inner one may still be an error, which the shared check after the
        // branches catches.
        auto limited = co_await with_timeout(std::move(fetch), kCatalogTimeLimit);
        if (limited)
            text = std::move(*limited);
        else
            text = fail("invalid", "Could not load the catalog: the address did not answer within 8 seconds");
    } else {
        // The reader captures its own copy of the path, so it depends on nothing in this frame
        // while it runs on another thread.
        std::string path = where->location;
        auto reader = [path] { return read_catalog_file(path); };
        auto read = co_await run_blocking(std::move(reader));
        if (read)
            text = std::move(*read);
        else
            text = fail("internal", "Reading the catalog stopped");
    }
    if (!text)
        co_return CatalogLoad { std::nullopt, text.error().message };
    auto models = parse_catalog(*text);
    if (!models)
        co_return CatalogLoad { std::nullopt, models.error().message };
    co_return CatalogLoad { std::move(*models), "" };
}

} // namespace

awaitable<json> load_catalog(std::shared_ptr<ProviderClient> client, std::string connection_id, std::string base_url,
    json options, std::optional<std::string> key, std::optional<std::string> home, bool refresh)
{
    auto source = catalog_option_source(options);
    if (!source)
        co_return bundled_catalog_reply();
    // A refresh skips only the lookup; its result still replaces the cached entry below.
    if (!refresh) {
        if (auto cached = cached_catalog(connection_id, *source))
            co_return catalog_reply(*cached, *source);
    }
    // The cache's lock is never held across the load: two loads of one connection may overlap,
    // and the later to finish leaves its entry.
    CatalogLoad load = co_await load_from_source(client, *source, base_url, key, home);
    store_catalog(connection_id, *source, load);
    co_return catalog_reply(load, *source);
}

awaitable<json> load_catalog(std::shared_ptr<ProviderClient> client, Connection connection,
    std::optional<std::string> key, std::optional<std::string> home, bool refresh)
{
    auto load = load_catalog(std::move(client), connection.id, connection.base_url, connection.options, std::move(key),
        std::move(home), refresh);
    co_return co_await std::move(load);
}

} // namespace vindo::engine
