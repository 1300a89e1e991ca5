#pragma once
// The provider exchange: one model call sent to the provider and brought back as a finished
// reply, with retries, the silence limit per chunk, and the reaction to a stop. Every model call
// of the hub (turns, summaries, titles, memory questions, curator passes, connection tests) goes
// through stream_provider_reply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/provider_error.hpp"
#include "engine/reply.hpp"
#include "engine/reply_stream.hpp"
#include "engine/request.hpp"
#include "engine/retry.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo::engine {

struct ProviderHeader {
    std::string name;
    std::string value;
    bool sensitive = false; // never logged or shown
};

// A body of shared, immutable pieces sent in order; copying the request copies only pointers.
using BodyPieces = std::vector<std::shared_ptr<const std::string>>;

struct ProviderHttpRequest {
    std::string method = "POST";
    std::string url;
    std::vector<ProviderHeader> headers; // sent in this order
    std::string body;
    // When not empty, the body is these pieces (and `body` is not sent).
    BodyPieces body_pieces;
    // Limit for the whole request (connection, headers and body); none when absent.
    std::optional<std::chrono::milliseconds> total_limit;
    // The exchange's stop, for a client that ends its own waits on it (ends_on_stop).
    StopSignalPtr stop;
};

// A response whose headers have arrived; the body is read piece by piece.
class ProviderResponse {
public:
    virtual ~ProviderResponse() = default;
    virtual int status() const = 0;
    // The value of a header, by its lower-case name.
    virtual std::optional<std::string> header(const std::string& lower_name) const = 0;
    // The next piece of the body; nothing at its end; an error whose message describes the
    // failure when the body broke off. Cancellable.
    virtual awaitable<Result<std::optional<std::string>>> next_chunk() = 0;
    // A piece of the body that has already arrived, taken without waiting; nothing when the next
    // piece is still to come, or when the body ended or broke (next_chunk then says which).
    virtual std::optional<std::string> ready_chunk() { return std::nullopt; }
    // For a response of a client that ends_on_stop: from now on, a next_chunk that waits this long
    // fails with the code "timeout".
    virtual void set_silence_limit(std::chrono::steady_clock::duration) { }
};

// The HTTP client that provider calls go through, shared by all exchanges.
class ProviderClient {
public:
    virtual ~ProviderClient() = default;
    // The response once its headers arrived; an error whose message is the client's
    // description of the failure when none arrived. Cancellable.
    virtual awaitable<Result<std::shared_ptr<ProviderResponse>>> send(ProviderHttpRequest request) = 0;
    // True when raising the request's `stop` ends send and the reads of its response by itself,
    // with the code "stopped", and its responses keep a silence limit: the exchange then waits on
    // them alone instead of racing the stop and a timer against every wait.
    virtual bool ends_on_stop() const { return false; }
};

// The provider client on the hub's HTTP client: connection set-up limited to 30 s, no limit on
// the whole request, idle connections kept 90 s, user agent "VindoHub/0.1.0". Fails when the
// HTTP client cannot be built, which is fatal at start-up.
Result<std::shared_ptr<ProviderClient>> new_provider_client(const Executor& ex);

// Timings of an exchange; tests shorten them.
struct ExchangeTiming {
    std::chrono::steady_clock::duration stall_limit = std::chrono::seconds(300);
    // Retry waits are the policy's milliseconds divided by this (the Retry deltas still carry
    // the policy's figures).
    std::uint64_t wait_divisor = 1;
};

// Waits the delay unless the stop signal is raised first: ("stopped", "Stopped").
awaitable<Result<void>> wait_retry_delay(std::chrono::steady_clock::duration delay, StopSignalPtr stop);

// The headers of a provider POST: content type, accept, the key (marked sensitive), then the
// request's header map in name order.
std::vector<ProviderHeader> provider_post_headers(const ProviderRequest& request);

// The exchange. `request` carries the base URL, the key and the header map; `body` is the
// object of build_request_body; every delta goes to `deltas` as soon as it is made.
awaitable<Result<FinishedReply>> stream_provider_reply(std::shared_ptr<ProviderClient> client, ProviderRequest request,
    json body, StopSignalPtr stop, DeltaSink deltas, ExchangeTiming timing = {});
// The same with the body already dumped (request_body_text).
awaitable<Result<FinishedReply>> stream_provider_body(std::shared_ptr<ProviderClient> client, ProviderRequest request,
    std::string body, StopSignalPtr stop, DeltaSink deltas, ExchangeTiming timing = {});
// The same with the dumped body in shared pieces, which every attempt sends as they are.
// `request` is read before this returns.
awaitable<Result<FinishedReply>> stream_provider_pieces(std::shared_ptr<ProviderClient> client,
    const ProviderRequest& request, BodyPieces body, StopSignalPtr stop, DeltaSink deltas, ExchangeTiming timing = {});

// The whole body a request sends: `body`, or its pieces joined.
std::string request_body_of(const ProviderHttpRequest& request);

// An error answer is read only this far: its message is all the hub keeps of it.
constexpr std::size_t kErrorBodyLimit = 256 * 1024;

// Reads a response body as text, at most `limit` bytes of it (the rest is never read); empty when
// it cannot be read.
awaitable<std::string> read_whole_body(std::shared_ptr<ProviderResponse> response, std::size_t limit);

} // namespace vindo::engine
