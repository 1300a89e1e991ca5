#include "engine/provider.hpp"

#include "engine/reply_stream.hpp"
#include "store/events.hpp"

namespace vindo::engine {

namespace {

ApiError provider_stopped_error()
{
    return ApiError { "stopped", "Stopped" };
}

// What one attempt came to: a finished reply or error that ends the exchange, or a retry.
struct AttemptEnd {
    std::optional<Result<FinishedReply>> final;
    std::string retry_reason;
    std::optional<std::uint64_t> retry_after_s;
};

ApiError provider_stalled_error()
{
    return ApiError { "provider_stalled", "The provider stopped sending for five minutes" };
}

// A provider may quote the key it was sent, as a refusal of a wrong key does: the key reads "•••"
// in every error of the exchange before anything stores or shows it. A key shorter than 4 bytes
// would blank ordinary letters and is left alone.
std::string mask_provider_key(std::string text, const std::optional<std::string>& key)
{
    static const std::string bullets = "\u2022\u2022\u2022";
    if (!key || key->size() < 4)
        return text;
    for (auto at = text.find(*key); at != std::string::npos; at = text.find(*key, at + bullets.size()))
        text.replace(at, key->size(), bullets);
    return text;
}

// `watched`: the response ends its own reads on the stop and after the silence limit.
awaitable<Result<FinishedReply>> read_reply_stream(std::shared_ptr<ProviderResponse> response, StopSignalPtr stop,
    DeltaSink deltas, ExchangeTiming timing, bool watched)
{
    SseDecoder decoder;
    ReplyAssembler assembler;
    for (;;) {
        if (stop->is_stopped())
            co_return fail(provider_stopped_error());
        // A piece already here is taken at once: the race below costs more than most events take
        // to apply, and a reply that arrived in one burst would pay it for every piece.
        Result<std::optional<std::string>> chunk = response->ready_chunk();
        if (!*chunk && watched) {
            chunk = co_await response->next_chunk();
            if (!chunk && (chunk.error().code == "stopped" || stop->is_stopped()))
                co_return fail(provider_stopped_error());
            if (!chunk && chunk.error().code == "timeout")
                co_return fail(provider_stalled_error());
        } else if (!*chunk) {
            // The silence limit counts from the last chunk, not from the start of the reply.
            auto raced = co_await race(stop->wait(), sleep_for(timing.stall_limit), response->next_chunk());
            if (raced.index() == 0)
                co_return fail(provider_stopped_error());
            if (raced.index() == 1)
                co_return fail(provider_stalled_error());
            chunk = std::move(std::get<2>(raced));
        }
        if (!chunk)
            co_return fail("provider_stream", "The reply stream broke: " + chunk.error().message);
        if (!*chunk) {
            // The end of the body: only a reply whose final event arrived is finished.
            co_return finish_reply(std::move(assembler));
        }
        // The deltas of one chunk wake each connection once.
        Result<bool> done = false;
        {
            EventWakes wakes;
            EventWakes::Scope holding(wakes);
            done = take_reply_chunk(decoder, assembler, **chunk, deltas);
        }
        if (!done)
            co_return fail(done.error());
        if (*done)
            co_return finish_reply(std::move(assembler));
    }
}

awaitable<AttemptEnd> one_attempt(std::shared_ptr<ProviderClient> client, ProviderHttpRequest http, StopSignalPtr stop,
    DeltaSink deltas, ExchangeTiming timing, bool may_retry, std::optional<std::string> key)
{
    AttemptEnd end;
    const bool watched = client->ends_on_stop();
    Result<std::shared_ptr<ProviderResponse>> sent = fail(provider_stopped_error());
    if (watched) {
        http.stop = stop;
        sent = co_await client->send(std::move(http));
        if (!sent && sent.error().code == "stopped") {
            end.final = fail(provider_stopped_error());
            co_return end;
        }
    } else {
        auto raced = co_await race(stop->wait(), client->send(std::move(http)));
        if (raced.index() == 0) {
            end.final = fail(provider_stopped_error());
            co_return end;
        }
        sent = std::move(std::get<1>(raced));
    }
    if (!sent) {
        // The same port would be refused again: an agent's program is listening on it.
        if (may_retry && !stop->is_stopped() && sent.error().code != "refused") {
            end.retry_reason = "Could not reach the provider";
            co_return end;
        }
        end.final = fail("provider_unreachable", "Could not reach the provider: " + sent.error().message);
        co_return end;
    }
    std::shared_ptr<ProviderResponse> response = std::move(*sent);
    const int status = response->status();
    if (status != 200) {
        std::optional<std::uint64_t> retry_after;
        if (auto h = response->header("retry-after"))
            retry_after = parse_retry_after(*h);
        auto body = co_await race(stop->wait(), read_whole_body(response, kErrorBodyLimit));
        // A watched body's reads end on the stop too, and may come back first.
        if (body.index() == 0 || (watched && stop->is_stopped())) {
            end.final = fail(provider_stopped_error());
            co_return end;
        }
        if (is_retried_status(status) && may_retry) {
            end.retry_reason = "The provider answered " + std::to_string(status);
            end.retry_after_s = retry_after;
            co_return end;
        }
        // Masked before the refusal's text is cut, so that no piece of the key is left at the cut.
        end.final = fail(provider_error(status, mask_provider_key(std::move(std::get<1>(body)), key)));
        co_return end;
    }
    if (watched)
        response->set_silence_limit(timing.stall_limit);
    end.final = co_await read_reply_stream(response, stop, deltas, timing, watched);
    co_return end;
}

} // namespace

awaitable<Result<void>> wait_retry_delay(std::chrono::steady_clock::duration delay, StopSignalPtr stop)
{
    if (stop->is_stopped())
        co_return fail(provider_stopped_error());
    auto raced = co_await race(stop->wait(), sleep_for(delay));
    if (raced.index() == 0 || stop->is_stopped())
        co_return fail(provider_stopped_error());
    co_return Result<void> {};
}

std::vector<ProviderHeader> provider_post_headers(const ProviderRequest& request)
{
    std::vector<ProviderHeader> headers;
    headers.push_back({ "content-type", "application/json", false });
    headers.push_back({ "accept", "text/event-stream", false });
    if (request.key)
        headers.push_back({ "authorization", "Bearer " + *request.key, true });
    for (const auto& [name, value] : request.request_headers)
        headers.push_back({ name, value, false });
    return headers;
}

awaitable<std::string> read_whole_body(std::shared_ptr<ProviderResponse> response, std::size_t limit)
{
    std::string body;
    while (body.size() < limit) {
        auto chunk = co_await response->next_chunk();
        if (!chunk)
            co_return std::string();
        if (!*chunk)
            co_return body;
        body.append(**chunk, 0, limit - body.size());
    }
    co_return body;
}

awaitable<Result<FinishedReply>> stream_provider_reply(std::shared_ptr<ProviderClient> client, ProviderRequest request,
    json body, StopSignalPtr stop, DeltaSink deltas, ExchangeTiming timing)
{
    return stream_provider_body(
        std::move(client), std::move(request), dump_json(body), std::move(stop), std::move(deltas), std::move(timing));
}

namespace {

ProviderHttpRequest provider_post(const ProviderRequest& request)
{
    ProviderHttpRequest http;
    http.method = "POST";
    http.url = endpoint_url(request.base_url, "/responses");
    http.headers = provider_post_headers(request);
    return http;
}

awaitable<Result<FinishedReply>> exchange(std::shared_ptr<ProviderClient> client, ProviderHttpRequest http,
    StopSignalPtr stop, DeltaSink deltas, ExchangeTiming timing, std::optional<std::string> key)
{
    const RetryPolicy policy = retry_policy();
    const std::uint32_t allowed = policy.enabled ? policy.count : 0;
    std::uint32_t retries = 0;
    for (;;) {
        if (stop->is_stopped())
            co_return fail(provider_stopped_error());
        // Each attempt gets its own copy of the request; a body in pieces is shared, not copied.
        AttemptEnd end = co_await one_attempt(client, http, stop, deltas, timing, retries < allowed, key);
        if (end.final) {
            if (!*end.final)
                end.final->error().message = mask_provider_key(std::move(end.final->error().message), key);
            co_return std::move(*end.final);
        }
        ++retries;
        const std::uint64_t wait_ms = retry_delay_ms(policy, retries, end.retry_after_s);
        if (deltas)
            deltas(RetryDelta { end.retry_reason, wait_ms, retries });
        const std::uint64_t divisor = timing.wait_divisor == 0 ? 1 : timing.wait_divisor;
        auto waited = co_await wait_retry_delay(std::chrono::milliseconds(wait_ms / divisor), stop);
        if (!waited)
            co_return fail(waited.error());
    }
}

} // namespace

// Not coroutines: the request is read before they return, so the caller keeps its own.
awaitable<Result<FinishedReply>> stream_provider_body(std::shared_ptr<ProviderClient> client, ProviderRequest request,
    std::string body, StopSignalPtr stop, DeltaSink deltas, ExchangeTiming timing)
{
    ProviderHttpRequest http = provider_post(request);
    http.body = std::move(body);
    return exchange(
        std::move(client), std::move(http), std::move(stop), std::move(deltas), std::move(timing), request.key);
}

awaitable<Result<FinishedReply>> stream_provider_pieces(std::shared_ptr<ProviderClient> client,
    const ProviderRequest& request, BodyPieces body, StopSignalPtr stop, DeltaSink deltas, ExchangeTiming timing)
{
    ProviderHttpRequest http = provider_post(request);
    http.body_pieces = std::move(body);
    return exchange(
        std::move(client), std::move(http), std::move(stop), std::move(deltas), std::move(timing), request.key);
}

std::string request_body_of(const ProviderHttpRequest& request)
{
    if (request.body_pieces.empty())
        return request.body;
    std::size_t size = 0;
    for (const auto& piece : request.body_pieces)
        size += piece ? piece->size() : 0;
    std::string out;
    out.reserve(size);
    for (const auto& piece : request.body_pieces)
        if (piece)
            out += *piece;
    return out;
}

} // namespace vindo::engine
