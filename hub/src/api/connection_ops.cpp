/*
 * Serves the requests about provider connections, the model catalog and the retry policy.
 * handle_connection_request picks the operation by name: changes run on the blocking pool, while
 * calls to a provider run as coroutines under a time limit. Connection rows live in the database
 * and their keys apart in the vault under the connection's id, so the operations have to keep the
 * two in step. Replies and events say only whether a key exists. After a save or removal the full
 * list is published, so clients replace theirs and need not merge.
 */
#include "api/connection_ops.hpp"

#include <algorithm>

#include "engine/catalog_load.hpp"
#include "engine/registry.hpp"
#include "process/login_env.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "store/vault.hpp"
#include "util/fields.hpp"
#include "util/util.hpp"

namespace vindo::engine {

namespace {

// An empty string counts as absent. A save that sends "key": "" therefore neither checks nor
// replaces the stored key.
std::optional<std::string> optional_text(const json& request, const char* field)
{
    const json* v = request.is_object() ? find_field(request, field) : nullptr;
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty())
        return std::nullopt;
    return v->get<std::string>();
}

// The connection's own headers for the test and model list calls, through the same filter as
// the turn's requests: the names the hub sets itself are never taken from the options.
std::map<std::string, std::string> connection_headers(const Connection& c)
{
    const json* h = c.options.is_object() ? find_field(c.options, "headers") : nullptr;
    return h ? collect_extra_headers(*h) : std::map<std::string, std::string> {};
}

Result<void> publish_connections(Hub& hub)
{
    TRY_ASSIGN(auto list, list_connections_with_keys(hub));
    json items = json::array();
    for (const auto& [c, has_key] : list)
        items.push_back(connection_to_json(c, has_key));
    publish_event(*hub.bus, { "sidebar" }, "connections.changed", json { { "connections", std::move(items) } });
    return {};
}

std::optional<std::string> child_env_home(const Hub& hub)
{
    for (const auto& [name, value] : hub.child_env)
        if (name == "HOME")
            return value;
    return std::nullopt;
}

// The smallest useful exchange: a fixed one-line question and an answer capped at 16 tokens. It
// asks for a stream because the reply is read by stream_provider_reply, the same call that
// op_connections_test times.
json test_request_body(const std::string& model)
{
    return json {
        { "input",
            json::array(
                { { { "content", json::array({ { { "text", "Reply with the word OK." }, { "type", "input_text" } } }) },
                    { "role", "user" } } }) },
        { "max_output_tokens", 16 }, { "model", model }, { "store", false }, { "stream", true }
    };
}

constexpr std::size_t kModelsBodyLimit = 8u << 20;

struct ModelsFetch {
    int status = 0;
    std::string body;
};

// Fails only when no response arrives. Another status than 200 still counts as a result here, with
// its body kept, so that the caller can turn the provider's own message into the error.
awaitable<Result<ModelsFetch>> fetch_models(std::shared_ptr<ProviderClient> client, ProviderHttpRequest http)
{
    auto sent = co_await client->send(std::move(http));
    if (!sent)
        co_return fail(sent.error());
    std::shared_ptr<ProviderResponse> response = std::move(*sent);
    ModelsFetch out;
    out.status = response->status();
    // A model list is a few hundred KiB at most; an error answer's message is all that is kept.
    out.body = co_await read_whole_body(response, out.status == 200 ? kModelsBodyLimit : kErrorBodyLimit);
    co_return out;
}

struct ConnectionAndKey {
    Connection connection;
    std::optional<std::string> key;
};

// The connection and its key, read on the blocking pool: the row may wait for a reader, and the key
// for a save of the vault that holds its lock across the file's syncs.
awaitable<Result<ConnectionAndKey>> read_connection_and_key(std::shared_ptr<Hub> hub, std::string id)
{
    // The lambda borrows `hub` and `id` from this coroutine's frame, so the frame must live until
    // the blocking work has finished.
    auto reading = run_blocking([&hub, &id]() -> Result<ConnectionAndKey> {
        TRY_ASSIGN(Connection c, get_connection(*hub, id));
        auto key = get_vault_value(hub->vault, c.id);
        return ConnectionAndKey { std::move(c), std::move(key) };
    });
    auto read = co_await std::move(reading);
    // This covers work that did not complete on the pool. An unknown connection is the inner
    // result and is passed on below with its own error.
    if (!read)
        co_return fail("internal", "Reading the connection stopped");
    co_return std::move(*read);
}

} // namespace

Result<std::vector<std::pair<Connection, bool>>> list_connections_with_keys(Hub& hub)
{
    TRY_ASSIGN(auto list, list_connections(hub));
    std::vector<std::pair<Connection, bool>> out;
    out.reserve(list.size());
    for (auto& c : list) {
        // The id has to be read before the connection is moved into the list on the next line.
        bool has_key = has_vault_value(hub.vault, c.id);
        out.emplace_back(std::move(c), has_key);
    }
    return out;
}

// Takes the string "id" of each object under "data", in the order given. Entries without one are
// skipped and do not count towards the limit of 1000: ids "b", 5 and "a" give "b" and "a". A reply
// of another shape gives an empty list.
std::vector<std::string> collect_object_ids(const json& reply)
{
    std::vector<std::string> ids;
    const json* data = reply.is_object() ? find_field(reply, "data") : nullptr;
    if (!data || !data->is_array())
        return ids;
    for (const json& item : *data) {
        if (ids.size() == 1000)
            break;
        if (!item.is_object())
            continue;
        if (const json* id = find_field(item, "id"); id && id->is_string())
            ids.push_back(id->get<std::string>());
    }
    return ids;
}

// Stores a connection and settles its key. A new key replaces the old one; without one the stored
// key stays as long as the server's origin is unchanged, so a new path keeps it and a new port
// drops it.
Result<json> op_connections_save(Hub& hub, const json& request)
{
    // Stands in for a missing connection or option, so the references below have something that
    // outlives them to bind to.
    static const json kNull;
    const json* connection = request.is_object() ? find_field(request, "connection") : nullptr;
    const json& conn = connection ? *connection : kNull;
    const json* options = conn.is_object() ? find_field(conn, "options") : nullptr;
    TRY(check_catalog_option(options ? *options : kNull));
    // A key that will be refused refuses the whole save, before anything is stored.
    const auto key = optional_text(request, "key");
    if (key)
        TRY(check_vault_key(*key));
    // Read before the save overwrites the row: the old address is needed to compare origins, and
    // the old connection to undo the save if the key cannot be dropped. A new connection leaves it
    // empty.
    std::optional<Connection> before;
    if (auto id = optional_text(conn, "id"))
        if (auto found = get_connection(hub, *id))
            before = std::move(*found);
    TRY_ASSIGN(Connection saved, save_connection(hub, conn));
    if (key) {
        TRY(set_vault_key(hub.vault, saved.id, *key));
    } else if (before && !same_origin(before->base_url, saved.base_url)) {
        // A key was given for one server: pointing the connection at another scheme, host or port
        // without giving the key again must not send it there.
        if (auto dropped = remove_vault_value(hub.vault, saved.id); !dropped) {
            (void)save_connection(hub, connection_to_json(*before, true));
            // The old connection has just been written back, since the new address must not end up
            // beside a key that was meant for the old one. The caller gets the vault's error,
            // whatever became of that write.
            return fail(dropped.error());
        }
    }
    const bool has_key = has_vault_value(hub.vault, saved.id);
    TRY(publish_connections(hub));
    return connection_to_json(saved, has_key);
}

Result<json> op_connections_remove(Hub& hub, const json& request)
{
    TRY_ASSIGN(std::string id, required_string_field(request, "id"));
    TRY(delete_connection(hub, id));
    TRY(remove_vault_value(hub.vault, id));
    TRY(publish_connections(hub));
    return json(nullptr);
}

// Asks the provider for a very short reply through the same streaming call, and returns the
// elapsed milliseconds with the first 200 characters of the answer.
awaitable<Result<json>> op_connections_test(
    std::shared_ptr<Hub> hub, json request, std::shared_ptr<ProviderClient> client, ConnectionCallLimits limits)
{
    CO_TRY_ASSIGN(std::string id, required_string_field(request, "id"));
    auto reading = read_connection_and_key(hub, id);
    CO_TRY_ASSIGN(ConnectionAndKey read, co_await std::move(reading));
    const Connection& c = read.connection;
    ProviderRequest call;
    call.base_url = c.base_url;
    call.key = std::move(read.key);
    call.request_headers = connection_headers(c);
    // The clock starts after the connection and key are read, so waiting for the database or the
    // vault does not count as provider time.
    const auto started = std::chrono::steady_clock::now();
    // Nothing ever raises this signal: the call ends by itself or by the time limit.
    StopSignalPtr stop = new_stop_signal();
    auto exchange = stream_provider_reply(client, std::move(call), test_request_body(c.model), stop, DeltaSink {});
    auto limited = co_await with_timeout(std::move(exchange), limits.test);
    // Two results are nested here: the outer one is missing when the time ran out, and the inner
    // one carries the provider's own failure.
    if (!limited)
        co_return fail("provider_stalled", "The provider did not answer within a minute");
    Result<FinishedReply> reply = std::move(*limited);
    if (!reply)
        co_return fail(reply.error());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    co_return json { { "ms", ms.count() }, { "ok", true }, { "text", utf8_first_chars(reply->text, 200) } };
}

// Fetches the ids of the models a connection offers, sorted. A timeout and a failed request both
// answer "provider_unreachable"; a status other than 200 goes through provider_error instead.
awaitable<Result<json>> op_connections_models(
    std::shared_ptr<Hub> hub, json request, std::shared_ptr<ProviderClient> client, ConnectionCallLimits limits)
{
    CO_TRY_ASSIGN(std::string id, required_string_field(request, "id"));
    auto reading = read_connection_and_key(hub, id);
    CO_TRY_ASSIGN(ConnectionAndKey read, co_await std::move(reading));
    const Connection& c = read.connection;
    ProviderHttpRequest http;
    http.method = "GET";
    http.url = endpoint_url(c.base_url, "/models");
    // A connection without a stored key sends no authorization header at all, which suits servers
    // that ask for none.
    if (const auto& key = read.key)
        http.headers.push_back({ "authorization", "Bearer " + *key, true });
    for (auto& [name, value] : connection_headers(c))
        http.headers.push_back({ name, value, false });
    http.total_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limits.models);
    auto fetch = fetch_models(client, std::move(http));
    auto limited = co_await with_timeout(std::move(fetch), limits.models);
    if (!limited)
        co_return fail("provider_unreachable", "Could not reach the provider: no answer within 20 seconds");
    Result<ModelsFetch> fetched = std::move(*limited);
    if (!fetched)
        co_return fail("provider_unreachable", "Could not reach the provider: " + fetched.error().message);
    if (fetched->status != 200)
        co_return fail(provider_error(fetched->status, fetched->body));
    auto parsed = parse_json(fetched->body);
    if (!parsed)
        co_return fail("provider", "The model list is not JSON");
    auto ids = collect_object_ids(*parsed);
    std::sort(ids.begin(), ids.end());
    co_return json(ids);
}

// Without a connection id the reply is the bundled catalog, and neither the database nor the
// network is touched.
awaitable<Result<json>> op_catalog_models(
    std::shared_ptr<Hub> hub, json request, std::shared_ptr<ProviderClient> catalog)
{
    auto connection_id = optional_text(request, "connectionId");
    if (!connection_id)
        co_return bundled_catalog_reply();
    auto reading = read_connection_and_key(hub, *connection_id);
    CO_TRY_ASSIGN(ConnectionAndKey read, co_await std::move(reading));
    Connection c = std::move(read.connection);
    auto key = std::move(read.key);
    const bool refresh = bool_field(request, "refresh");
    // The catalog's folder is the login HOME: its capture is awaited without holding a thread.
    co_await login_environment_ready(hub->child_env);
    auto load = load_catalog(catalog, c, key, child_env_home(*hub), refresh);
    json reply = co_await std::move(load);
    co_return reply;
}

// The policy holds milliseconds while clients see whole seconds, so the division drops a
// remainder: 2500 would show as 2.
Result<json> op_retries_get()
{
    const RetryPolicy p = retry_policy();
    return json { { "count", p.count }, { "delaySeconds", p.delay_ms / 1000 }, { "enabled", p.enabled } };
}

// Checks all three fields before changing anything. A delay of 5 seconds is stored as 5 and
// becomes 5000 milliseconds in the policy.
Result<json> op_retries_set(Hub& hub, const json& request)
{
    const json* enabled = request.is_object() ? find_field(request, "enabled") : nullptr;
    if (!enabled || !enabled->is_boolean())
        return fail("invalid", "Say whether retries are on");
    // Gives nothing both for a missing or unreadable number and for one outside the bounds, which
    // are included: for the count 0 and 10 pass and 11 does not.
    auto whole = [&](const char* field, std::uint64_t lo, std::uint64_t hi) -> std::optional<std::uint64_t> {
        auto n = uint_field(request, field);
        if (!n || *n < lo || *n > hi)
            return std::nullopt;
        return n;
    };
    auto count = whole("count", 0, 10);
    if (!count)
        return fail("invalid", "Retries go from 0 to 10");
    auto delay = whole("delaySeconds", 1, 60);
    if (!delay)
        return fail("invalid", "The first wait goes from 1 to 60 seconds");
    json stored = { { "count", *count }, { "delaySeconds", *delay }, { "enabled", enabled->get<bool>() } };
    // Stored first: if the write fails, the policy in use stays as it was and still agrees with
    // the stored one.
    TRY(put_setting(hub, "retries", stored));
    set_retry_policy(RetryPolicy { *delay * 1000, static_cast<std::uint32_t>(*count), enabled->get<bool>() });
    return stored;
}

// Runs the named operation, or gives nullopt when the name is not one of these, so the caller can
// tell "not mine" from an operation that failed.
awaitable<std::optional<Result<json>>> handle_connection_request(std::shared_ptr<Hub> hub, std::string op, json request)
{
    // Changes wait for the writer whenever another holds it: on the blocking pool, never on the
    // thread that serves the connection (and others).
    if (op == "connections.save" || op == "connections.remove" || op == "retries.set") {
        // The lambda refers to this coroutine's own parameters, so it has to be awaited before
        // they go away; the result is awaited right below.
        auto changing = run_blocking([&hub, &op, &request]() -> Result<json> {
            if (op == "connections.save")
                return op_connections_save(*hub, request);
            if (op == "connections.remove")
                return op_connections_remove(*hub, request);
            return op_retries_set(*hub, request);
        });
        auto changed = co_await std::move(changing);
        if (!changed)
            co_return fail(changed.error());
        co_return std::move(*changed);
    }
    if (op == "retries.get")
        co_return op_retries_get();
    if (op == "connections.test" || op == "connections.models") {
        // The provider client belongs to the engine, so these two operations are refused while
        // there is no engine.
        std::shared_ptr<ProviderClient> client = hub->engine ? hub->engine->client : nullptr;
        if (!client)
            co_return fail("internal", "The provider client is not ready");
        // Named, not a temporary of the co_await expression: g++ 12 destroys some of those twice.
        auto running = op == "connections.test" ? op_connections_test(hub, std::move(request), client)
                                                : op_connections_models(hub, std::move(request), client);
        co_return co_await std::move(running);
    }
    if (op == "catalog.models") {
        auto ex = co_await boost::asio::this_coro::executor;
        std::shared_ptr<ProviderClient> catalog = catalog_client(ex);
        auto running = op_catalog_models(hub, std::move(request), catalog);
        co_return co_await std::move(running);
    }
    co_return std::nullopt;
}

} // namespace vindo::engine
