// The exchange's own logic (retries, waits, the silence limit, stops, classification) over an
// in-memory client whose answers are scripted; the HTTP path itself is covered against a local
// provider server in provider_http_test.cpp.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "engine/provider.hpp"
#include "scripted_client.hpp"
#include "support/run_coro.hpp"

using namespace std::chrono_literals;
using namespace vindo;
using namespace vindo::engine;
using vindo::test::Scripted;
using vindo::test::ScriptedClient;

namespace {

// Two events in one chunk, the first with an event line and the second with data only. Both are
// understood, since the type also stands in the JSON.
const std::string kCompleted
    = "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"OK\"}\n\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":3}}}\n\n";

// Scripts a request that fails before any status arrives; the text plays the transport's error.
Scripted unreachable(std::string text)
{
    Scripted s;
    s.unreachable = std::move(text);
    return s;
}

// Scripts the shortest complete reply: status 200, one chunk with the final event, then a regular
// end of the body.
Scripted ok_stream()
{
    return Scripted { std::nullopt, 200, {}, { kCompleted }, Scripted::End::Body };
}
// Scripts an answer with the given status, its whole body in one chunk. Headers matter only to the
// retry-after cases.
Scripted status(int code, std::string body = "busy", std::map<std::string, std::string> headers = {})
{
    return Scripted { std::nullopt, code, std::move(headers), { std::move(body) }, Scripted::End::Body };
}

// Holds the deltas beside the result, since retries are announced as deltas even when the exchange
// fails in the end.
struct ExchangeRun {
    Result<FinishedReply> reply;
    std::vector<ReplyDelta> deltas;
};

// Runs the exchange over a scripted client. SetUp only saves the retry policy and does not reset
// it, so a test whose result depends on retries has to set the policy itself; TearDown undoes
// that.
class Exchange : public testing::Test {
protected:
    void SetUp() override { saved_ = retry_policy(); }
    void TearDown() override { set_retry_policy(saved_); }

    // Blocks until the exchange has ended. The caller keeps its own pointer to the client and
    // reads the recorded requests from it afterwards.
    ExchangeRun run(std::shared_ptr<ScriptedClient> client, StopSignalPtr stop = new_stop_signal(),
        ExchangeTiming timing = { 1s, 1000 })
    {
        ProviderRequest req;
        // The two trailing slashes are there to show that more than one is trimmed before the path
        // is added.
        req.base_url = "https://p.example/v1//";
        req.key = "sk-secret";
        req.request_headers = { { "x-b", "2" }, { "X-A", "1" } };
        auto deltas = std::make_shared<std::vector<ReplyDelta>>();
        auto mutex = std::make_shared<std::mutex>();
        auto reply = test::run_coro(stream_provider_reply(
            client, req, json { { "model", "m" } }, stop,
            [deltas, mutex](ReplyDelta d) {
                std::lock_guard lock(*mutex);
                deltas->push_back(std::move(d));
            },
            timing));
        return ExchangeRun { std::move(reply), *deltas };
    }

    RetryPolicy saved_;
};

// Keeps the order of the deltas, so the index in the result is the number of the retry less one.
std::vector<RetryDelta> retries_of(const std::vector<ReplyDelta>& ds)
{
    std::vector<RetryDelta> out;
    for (const auto& d : ds)
        if (auto* r = std::get_if<RetryDelta>(&d))
            out.push_back(*r);
    return out;
}

TEST_F(Exchange, BacksOffThenSucceeds)
{
    set_retry_policy(RetryPolicy {});
    // The client gives one scripted answer per request, so the fourth request is the one that gets
    // the stream.
    auto client = std::make_shared<ScriptedClient>(
        std::vector<Scripted> { status(503), status(503), status(503), ok_stream() });
    auto r = run(client);
    ASSERT_TRUE(r.reply) << r.reply.error().message;
    EXPECT_EQ(r.reply->text, "OK");
    EXPECT_EQ(client->requests.size(), 4u);
    auto retries = retries_of(r.deltas);
    ASSERT_EQ(retries.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Attempts are numbered from 1 and count retries, not requests. The reason leaves out the
        // body "busy", which only a final error would carry.
        EXPECT_EQ(retries[i].attempt, i + 1);
        EXPECT_EQ(retries[i].reason, "The provider answered 503");
    }
    EXPECT_EQ(retries[0].wait_ms, 2000u);
    EXPECT_EQ(retries[1].wait_ms, 4000u);
    EXPECT_EQ(retries[2].wait_ms, 8000u);
}

TEST_F(Exchange, GivesUpAfterTheAllowedRetries)
{
    set_retry_policy(RetryPolicy {});
    auto client = std::make_shared<ScriptedClient>(
        std::vector<Scripted> { status(503), status(503), status(503), status(503, "still busy") });
    auto r = run(client);
    ASSERT_FALSE(r.reply);
    // The body of the last answer ends the message; the earlier "busy" ones leave no trace.
    EXPECT_EQ(r.reply.error(), (ApiError { "provider", "The provider answered 503: still busy" }));
    EXPECT_EQ(client->requests.size(), 4u);
}

TEST_F(Exchange, RequestShape)
{
    auto client = std::make_shared<ScriptedClient>(std::vector<Scripted> { ok_stream() });
    auto r = run(client);
    ASSERT_TRUE(r.reply);
    ASSERT_EQ(client->requests.size(), 1u);
    const auto& req = client->requests[0];
    EXPECT_EQ(req.method, "POST");
    // "/v1//" becomes "/v1/responses", with a single slash.
    EXPECT_EQ(req.url, "https://p.example/v1/responses");
    EXPECT_EQ(req.body, R"({"model":"m"})");
    // Three headers of the exchange come first, then the two from the request. The order is fixed,
    // so the checks below may go by index.
    ASSERT_EQ(req.headers.size(), 5u);
    EXPECT_EQ(req.headers[0].name, "content-type");
    EXPECT_EQ(req.headers[1].value, "text/event-stream");
    EXPECT_EQ(req.headers[2].value, "Bearer sk-secret");
    // The header that carries the key is marked sensitive, so code that handles it later can tell
    // it apart.
    EXPECT_TRUE(req.headers[2].sensitive);
    EXPECT_EQ(req.headers[3].name, "X-A");
    EXPECT_EQ(req.headers[4].name, "x-b");
}

TEST_F(Exchange, RetryAfter)
{
    set_retry_policy(RetryPolicy {});
    // Three forms of the header: 120 s is cut to the 60 s maximum, 0 means retry at once, and a
    // date is not read as a wait, so the policy's own backoff applies.
    auto client = std::make_shared<ScriptedClient>(std::vector<Scripted> {
        status(429, "", { { "retry-after", "120" } }), status(429, "", { { "retry-after", "0" } }),
        status(429, "", { { "retry-after", "Wed, 21 Oct 2015 07:28:00 GMT" } }), ok_stream() });
    auto r = run(client);
    ASSERT_TRUE(r.reply);
    auto retries = retries_of(r.deltas);
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_EQ(retries[0].wait_ms, 60000u);
    EXPECT_EQ(retries[1].wait_ms, 0u);
    // The backoff goes by the number of the retry even though the first two waits came from
    // headers: 2000 doubled twice is 8000.
    EXPECT_EQ(retries[2].wait_ms, 8000u);
}

TEST_F(Exchange, NoRetryWhenDisabledOrNotRetried)
{
    // Three retries are allowed but the policy is switched off, and the switch wins. One scripted
    // answer is therefore enough.
    set_retry_policy(RetryPolicy { 2000, 3, false });
    auto client
        = std::make_shared<ScriptedClient>(std::vector<Scripted> { status(429, R"({"error":{"message":"slow"}})") });
    auto r = run(client);
    ASSERT_FALSE(r.reply);
    EXPECT_EQ(r.reply.error(), (ApiError { "rate_limited", "The provider answered 429: slow" }));

    // Retrying is on again, so the single request below shows that a context overflow is itself
    // never worth another try.
    set_retry_policy(RetryPolicy {});
    client = std::make_shared<ScriptedClient>(std::vector<Scripted> {
        status(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens."}})") });
    r = run(client);
    ASSERT_FALSE(r.reply);
    EXPECT_EQ(r.reply.error(),
        (ApiError {
            "context_overflow", "The provider answered 400: This model's maximum context length is 8192 tokens." }));
    EXPECT_EQ(client->requests.size(), 1u);

    // A 201 carrying a stream is still not a reply.
    client = std::make_shared<ScriptedClient>(
        std::vector<Scripted> { Scripted { std::nullopt, 201, {}, { kCompleted } } });
    r = run(client);
    ASSERT_FALSE(r.reply);
    EXPECT_EQ(r.reply.error().code, "provider");
}

TEST_F(Exchange, Unreachable)
{
    // One retry is allowed, so two refused connections end the exchange.
    set_retry_policy(RetryPolicy { 2000, 1, true });
    auto client = std::make_shared<ScriptedClient>(
        std::vector<Scripted> { unreachable("Connection refused"), unreachable("Connection refused") });
    auto r = run(client);
    ASSERT_FALSE(r.reply);
    EXPECT_EQ(
        r.reply.error(), (ApiError { "provider_unreachable", "Could not reach the provider: Connection refused" }));
    auto retries = retries_of(r.deltas);
    ASSERT_EQ(retries.size(), 1u);
    // The announced reason is the short form; the transport's "Connection refused" appears only in
    // the final error.
    EXPECT_EQ(retries[0].reason, "Could not reach the provider");
}

// One way for a stream that began with status 200 to fail. The name becomes part of the test's
// name, where GoogleTest accepts only letters, digits and underscores.
struct StreamCase {
    const char* name;
    std::vector<std::string> chunks;
    Scripted::End end;
    ApiError error;
};

// Exchange already derives from testing::Test, so the parameter comes in through
// WithParamInterface, not through TestWithParam, which would bring in a second Test base.
class ExchangeStream : public Exchange, public testing::WithParamInterface<StreamCase> { };

TEST_P(ExchangeStream, FailsWithoutRetry)
{
    set_retry_policy(RetryPolicy {});
    const auto& c = GetParam();
    // The good stream in second place makes a wrong retry visible: the exchange would then succeed
    // instead of giving the expected error.
    auto client = std::make_shared<ScriptedClient>(
        std::vector<Scripted> { Scripted { std::nullopt, 200, {}, c.chunks, c.end }, ok_stream() });
    // The idle limit ends the stalled case; it is long enough that a loaded machine's pauses between
    // scripted chunks never end the others first.
    auto r = run(client, new_stop_signal(), ExchangeTiming { 1s, 1000 });
    ASSERT_FALSE(r.reply);
    EXPECT_EQ(r.reply.error(), c.error);
    EXPECT_EQ(client->requests.size(), 1u);
}

// The [DONE] marker does not finish a reply; only a final response event does. An event without a
// type, such as the {} before the break, is passed over. The error event arrives under status 200
// and is still reported as a 500, because the message is built as for a failed answer.
INSTANTIATE_TEST_SUITE_P(Cases, ExchangeStream,
    testing::Values(
        StreamCase { "ends_after_done_marker",
            { "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\ndata: [DONE]\n\n" },
            Scripted::End::Body, { "provider_stream", "The reply stream ended before the reply finished" } },
        StreamCase { "not_json", { "data: {oops\n\n" }, Scripted::End::Body,
            { "provider_stream", "The provider sent an event that is not JSON" } },
        StreamCase { "invalid_utf8", { "data: \xFF\n\n" }, Scripted::End::Body,
            { "provider_stream", "The stream contains invalid UTF-8" } },
        StreamCase { "breaks", { "data: {}\n\n" }, Scripted::End::Break,
            { "provider_stream", "The reply stream broke: connection reset" } },
        StreamCase { "stalls_after_first_event", { "data: {\"type\":\"response.created\"}\n\n" }, Scripted::End::Hang,
            { "provider_stalled", "The provider stopped sending for five minutes" } },
        StreamCase { "error_event", { "data: {\"type\":\"error\",\"message\":\"overloaded\"}\n\n" },
            Scripted::End::Body, { "provider", "The provider answered 500: overloaded" } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exchange, CompletionEndsReadingAtOnce)
{
    // The reply is finished as soon as the final event arrives, even if the body never ends.
    auto client = std::make_shared<ScriptedClient>(
        std::vector<Scripted> { Scripted { std::nullopt, 200, {}, { kCompleted }, Scripted::End::Hang } });
    // Had the exchange read on after the final event, the hanging body would have run into the 10
    // s idle limit and given a stall error in place of the reply.
    auto r = run(client, new_stop_signal(), ExchangeTiming { 10s, 1 });
    ASSERT_TRUE(r.reply);
    ASSERT_FALSE(r.deltas.empty());
    EXPECT_EQ(std::get<TextDelta>(r.deltas[0]).piece, "OK");
}

TEST_F(Exchange, StopEndsWaitsPromptly)
{
    set_retry_policy(RetryPolicy {});
    struct StopCase {
        const char* name;
        Scripted first;
    };
    // The two places where an exchange can wait for long: between tries, here 60 s as the header
    // asks, and on a stream that has gone silent.
    const StopCase cases[] = {
        { "retry_wait", status(503, "", { { "retry-after", "60" } }) },
        { "stream", Scripted { std::nullopt, 200, {}, { "data: {}\n\n" }, Scripted::End::Hang } },
    };
    for (const auto& c : cases) {
        // The second answer would be taken if the stop were missed, which the count of one request
        // rules out.
        auto client = std::make_shared<ScriptedClient>(std::vector<Scripted> { c.first, ok_stream() });
        auto stop = new_stop_signal();
        // The stop must find the exchange waiting, not before its first request on a loaded machine.
        std::thread raiser([stop, client] {
            // The deadline lets the thread finish even if no request is ever sent, so that the
            // join below cannot hang.
            const auto limit = std::chrono::steady_clock::now() + 10s;
            // Polls sent() from this thread; the list of requests is read only after the run has
            // ended.
            while (client->sent() == 0 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(100ms);
            stop->raise();
        });
        auto start = std::chrono::steady_clock::now();
        auto r = run(client, stop, ExchangeTiming { 300s, 1 });
        // Has to come before the ASSERT below, which leaves the function on failure while a
        // joinable thread would end the process in its destructor.
        raiser.join();
        // Far below the 60 s retry wait and the endless stream; generous for loaded machines.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name;
        ASSERT_FALSE(r.reply) << c.name;
        EXPECT_EQ(r.reply.error(), (ApiError { "stopped", "Stopped" })) << c.name;
        EXPECT_EQ(client->requests.size(), 1u) << c.name;
    }
    // A signal already raised sends nothing.
    auto client = std::make_shared<ScriptedClient>(std::vector<Scripted> { ok_stream() });
    auto stop = new_stop_signal();
    // Raised before the run starts, so the signal must be looked at before the first request and
    // not only while waiting.
    stop->raise();
    auto r = run(client, stop);
    ASSERT_FALSE(r.reply);
    EXPECT_TRUE(client->requests.empty());
}

} // namespace
