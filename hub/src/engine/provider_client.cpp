// The provider and catalog clients on the hub's shared HTTP client.

#include <cstdlib>
#include <mutex>

#include "engine/catalog_load.hpp"
#include "engine/http_client.hpp"
#include "engine/provider.hpp"
#include "util/log.hpp"

namespace vindo::engine {

namespace {

// Passes the exchange's reads through to one HTTP stream. The overrides of ready_chunk and
// set_silence_limit matter: the base versions return nothing and ignore the limit, so without them
// burst replies would take the slower path and a silent provider would not be timed out.
class HttpProviderResponse final : public ProviderResponse {
public:
    explicit HttpProviderResponse(net::HttpStreamPtr stream)
        : stream_(std::move(stream))
    {
    }

    int status() const override { return stream_->status(); }
    std::optional<std::string> header(const std::string& lower_name) const override
    {
        return stream_->headers().get(lower_name);
    }
    awaitable<Result<std::optional<std::string>>> next_chunk() override { return stream_->next_chunk(); }
    std::optional<std::string> ready_chunk() override { return stream_->ready_chunk(); }
    void set_silence_limit(std::chrono::steady_clock::duration limit) override { stream_->set_idle_timeout(limit); }

private:
    net::HttpStreamPtr stream_;
};

class HttpProviderClient final : public ProviderClient {
public:
    explicit HttpProviderClient(net::HttpClientPtr client)
        : client_(std::move(client))
    {
    }

    // Takes the request by value and moves its parts out; a retry is unaffected because the
    // exchange passes a fresh copy for each attempt.
    awaitable<Result<std::shared_ptr<ProviderResponse>>> send(ProviderHttpRequest request) override
    {
        net::HttpRequest http;
        http.method = std::move(request.method);
        http.url = std::move(request.url);
        for (auto& h : request.headers)
            http.headers.push_back(net::HttpHeader { std::move(h.name), std::move(h.value), h.sensitive });
        http.body = std::move(request.body);
        http.body_pieces = std::move(request.body_pieces);
        http.total_timeout = request.total_limit;
        // The stop travels with the request, which is what lets ends_on_stop answer true.
        auto sent = co_await net::http_send(client_, std::move(http), std::move(request.stop));
        if (!sent)
            co_return fail(sent.error());
        co_return std::shared_ptr<ProviderResponse>(std::make_shared<HttpProviderResponse>(std::move(*sent)));
    }

    // With true, the exchange sets the request's `stop` and awaits send and next_chunk directly.
    // It then relies on the codes "stopped" and "timeout" coming back from the HTTP client to tell
    // a stop and a stall from a broken connection.
    bool ends_on_stop() const override { return true; }

private:
    net::HttpClientPtr client_;
};

} // namespace

Result<std::shared_ptr<ProviderClient>> new_provider_client(const Executor& ex)
{
    net::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    // Zero means no overall limit, since a streamed reply may rightly run for long; the silence
    // limit set after a 200 answer bounds each wait instead.
    options.total_timeout = std::chrono::milliseconds(0);
    options.idle_pool = std::chrono::seconds(90);
    // A redirect therefore comes back as its own status, which the exchange handles like any other
    // answer that is not 200.
    options.follow_redirects = false;
    auto client = net::make_http_client(ex, options);
    if (!client)
        return fail("internal", "HTTP client: " + client.error().message);
    return std::shared_ptr<ProviderClient>(std::make_shared<HttpProviderClient>(std::move(*client)));
}

Result<std::shared_ptr<ProviderClient>> new_catalog_client(const Executor& ex)
{
    net::HttpClientOptions options;
    // Unlike a model call, a catalog request has a limit on its whole duration.
    options.total_timeout = std::chrono::seconds(8);
    options.follow_redirects = false;
    auto client = net::make_http_client(ex, options);
    if (!client)
        return fail("internal", "HTTP client: " + client.error().message);
    return std::shared_ptr<ProviderClient>(std::make_shared<HttpProviderClient>(std::move(*client)));
}

std::shared_ptr<ProviderClient> catalog_client(const Executor& ex)
{
    static std::mutex mutex;
    static std::shared_ptr<ProviderClient> made;
    // Held while the client is built, so that two first callers cannot each make one. Later calls
    // return the same client and ignore their `ex`: the first caller's executor serves them all.
    std::lock_guard lock(mutex);
    if (!made) {
        auto client = new_catalog_client(ex);
        if (!client) {
            log_line("catalog", client.error().message);
            // The return type has no room for an error, so a failed build ends the process after
            // logging its reason.
            std::abort();
        }
        made = std::move(*client);
    }
    return made;
}

} // namespace vindo::engine
