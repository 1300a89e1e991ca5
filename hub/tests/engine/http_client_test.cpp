/*
 * Runs the HTTP client against a scripted provider on the local machine and checks what is sent,
 * what arrives and which error code ends a failed request. A test queues answers on the fake,
 * builds a request for its address and runs a coroutine to the end with run_coro; many use drain,
 * which reads a stream until it ends or fails. Answers have to be queued before the request goes
 * out. The error codes matter as much as the data, since callers act on them. The last test checks
 * the builder of the scripted events without any network.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/http_client.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/run_coro.hpp"
#include "util/async.hpp"

using namespace std::chrono_literals;
using namespace vindo;
using namespace vindo::net;
using vindo::test::FakeAnswer;
using vindo::test::FakeProvider;
using vindo::test::ResponseEvents;
using vindo::test::run_coro;

namespace {

// Tests that send body_pieces pass {} as the body, which gives an empty string, so that the pieces
// alone make up what is sent.
HttpRequest post_responses(const FakeProvider& fake, std::string body = R"({"model":"m","stream":true})")
{
    HttpRequest req;
    req.method = "POST";
    req.url = fake.base_url() + "/responses";
    req.headers = { { "content-type", "application/json" }, { "accept", "text/event-stream" },
        { "authorization", "Bearer sk-test", true } };
    req.body = std::move(body);
    return req;
}

// Everything one stream delivered, or the error that ended it.
struct Drained {
    // Stays 0 when the request failed before a response came back.
    int status = 0;
    std::string body;
    // Unset means that the body ended normally. When it is set, body still holds the chunks that
    // came before the failure.
    std::optional<ApiError> error;
    SteadyDuration took {};
};

awaitable<Drained> drain(HttpRequest req, StopSignalPtr stop, SteadyDuration idle)
{
    Drained out;
    auto t0 = std::chrono::steady_clock::now();
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = make_http_client(ex, HttpClientOptions());
    if (!client) {
        out.error = client.error();
        co_return out;
    }
    auto stream = co_await http_send(*client, std::move(req), stop);
    if (!stream) {
        out.error = stream.error();
        out.took = std::chrono::steady_clock::now() - t0;
        co_return out;
    }
    // A response exists from here on. The idle limit is set after it, so the limit covers reads of
    // the body and not the wait for the headers.
    out.status = (*stream)->status();
    (*stream)->set_idle_timeout(idle);
    for (;;) {
        // A read has three outcomes: an error, an empty optional at the normal end, or a piece of
        // the body. The error must be tested first, because the optional exists only when there is
        // none.
        auto chunk = co_await (*stream)->next_chunk();
        if (!chunk) {
            out.error = chunk.error();
            break;
        }
        if (!*chunk)
            break;
        out.body += **chunk;
    }
    out.took = std::chrono::steady_clock::now() - t0;
    co_return out;
}

std::string joined(const std::vector<nlohmann::json>& events)
{
    std::string s;
    for (const auto& e : events)
        s += vindo::test::sse_event(e);
    return s;
}

TEST(HttpClient, StreamsEventsAndSendsTheRequestAsGiven)
{
    FakeProvider fake;
    auto events = ResponseEvents().text({ "Hel", "lo" }).completed();
    fake.push(vindo::test::sse_answer(events, 5ms));
    auto d = run_coro(drain(post_responses(fake), nullptr, 10s));
    // The streamed message is evaluated only if the check fails, so the empty error is not
    // dereferenced on success.
    ASSERT_FALSE(d.error) << d.error->message;
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.body, joined(events));

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/responses");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-test");
    EXPECT_EQ(reqs[0].headers["user-agent"], "VindoHub/0.1.0");
    EXPECT_EQ(reqs[0].headers["accept"], "text/event-stream");
    // An Expect header would ask the server for an interim reply before the body is sent, so the
    // client must not add one by itself.
    EXPECT_EQ(reqs[0].headers.count("expect"), 0u);
    EXPECT_EQ(reqs[0].json["model"], "m");
}

// A body in shared pieces arrives as their concatenation with its length declared, whether short
// (sent with the head) or across pieces larger than the transport's buffer, with empty and missing
// pieces; sending the same pieces again (as a retry does) sends the same bytes.
TEST(HttpClient, BodyInPiecesArrivesWholeAndCanBeSentAgain)
{
    // The larger size is 307207 bytes; the odd 7 keeps it from being a multiple of 1024.
    for (const std::size_t size : { std::size_t { 1000 }, std::size_t { 300 * 1024 + 7 } }) {
        FakeProvider fake;
        auto events = ResponseEvents().text({ "ok" }).completed();
        fake.push(vindo::test::sse_answer(events, 0ms));
        fake.push(vindo::test::sse_answer(events, 0ms));
        const std::string big(size, 'x');
        BodyPieces pieces { std::make_shared<const std::string>(R"({"model":"m","input":[")"),
            std::make_shared<const std::string>(big), std::make_shared<const std::string>(), nullptr,
            std::make_shared<const std::string>(R"("],"stream":true})") };
        const std::string whole = R"({"model":"m","input":[")" + big + R"("],"stream":true})";
        for (int round = 0; round < 2; ++round) {
            HttpRequest req = post_responses(fake, {});
            // This copies the pointers, not the strings, so the second round sends the very same
            // pieces. It works because the strings are const and sending must not consume them.
            req.body_pieces = pieces;
            auto d = run_coro(drain(std::move(req), nullptr, 10s));
            ASSERT_FALSE(d.error) << d.error->message;
            EXPECT_EQ(d.body, joined(events));
        }
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 2u);
        for (const auto& r : reqs) {
            EXPECT_EQ(r.body, whole) << size;
            // The text around the filler is 23 + 17 bytes, so the lengths are 1040 and 307247. A
            // declared length and chunked encoding exclude each other, hence the next check.
            EXPECT_EQ(r.headers.at("content-length"), std::to_string(whole.size()));
            EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
        }
    }
}

// A body far above what the socket takes at once: writing must go on from the socket's
// readiness once a write finds it full, or the upload stalls.
TEST(HttpClient, BodyLargerThanTheSocketBuffersIsSentWhole)
{
    FakeProvider fake;
    auto events = ResponseEvents().text({ "ok" }).completed();
    fake.push(vindo::test::sse_answer(events, 0ms));
    const std::string big(24 * 1024 * 1024, 'y');
    HttpRequest req = post_responses(fake, {});
    req.body_pieces = { std::make_shared<const std::string>(R"({"input":")"), std::make_shared<const std::string>(big),
        std::make_shared<const std::string>(R"("})") };
    auto d = run_coro(drain(std::move(req), nullptr, 20s));
    ASSERT_FALSE(d.error) << d.error->message;
    EXPECT_EQ(d.body, joined(events));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The 12 bytes are the 10 of the opening piece and the 2 of the closing one.
    EXPECT_EQ(reqs[0].body.size(), big.size() + 12);
}

TEST(HttpClient, SeveralStreamsAtOnceShareTheClient)
{
    FakeProvider fake;
    std::vector<std::vector<nlohmann::json>> all;
    for (int i = 0; i < 6; ++i) {
        // The text is the same in all six answers, so the response id is what makes each stream
        // distinct and lets the final comparison notice mixed bodies.
        all.push_back(ResponseEvents("resp_" + std::to_string(i)).text({ "a", "b", "c" }).completed());
        fake.push(vindo::test::sse_answer(all.back(), 2ms));
    }
    auto bodies = run_coro([](std::string url) -> awaitable<std::vector<std::string>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto client = *make_http_client(ex, HttpClientOptions());
        // Sized before the tasks start, so no slot moves while they append, and each task writes
        // only to its own index. A task that fails leaves its slot short, which the comparison at
        // the end reports.
        auto out = std::make_shared<std::vector<std::string>>(6);
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < 6; ++i) {
            // The lambda object is gone once push_back returns, while its coroutine runs on.
            // Everything is therefore passed as a parameter, which is copied into the coroutine's
            // frame; a capture would dangle.
            tasks.push_back(spawn(ex,
                [](HttpClientPtr client, std::string url, std::shared_ptr<std::vector<std::string>> out,
                    int i) -> awaitable<void> {
                    HttpRequest req;
                    req.method = "POST";
                    req.url = url;
                    req.body = "{}";
                    auto stream = co_await http_send(client, std::move(req), nullptr);
                    if (!stream)
                        co_return;
                    for (;;) {
                        auto chunk = co_await (*stream)->next_chunk();
                        if (!chunk || !*chunk)
                            break;
                        (*out)[i] += **chunk;
                    }
                }(client, url, out, i)));
        }
        for (auto& t : tasks)
            co_await t.join();
        co_return *out;
    }(fake.base_url() + "/responses"));
    // Answers were handed out in arrival order; every body is one whole scripted stream.
    std::multiset<std::string> expected, got(bodies.begin(), bodies.end());
    for (auto& e : all)
        expected.insert(joined(e));
    EXPECT_EQ(got, expected);
}

// A 429 is an answer, not a transport failure: the fetch succeeds and hands over status, headers
// and body for the caller to judge. Header names are looked up without regard to case.
TEST(HttpClient, FailureStatusWithRetryAfterHeader)
{
    FakeProvider fake;
    fake.push(vindo::test::failure(429, R"({"error":{"message":"slow down"}})", "7"));
    auto r = run_coro([](HttpRequest req) -> awaitable<Result<HttpFetched>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto client = *make_http_client(ex, HttpClientOptions());
        co_return co_await http_fetch(client, std::move(req), 1 << 20, nullptr);
    }(post_responses(fake)));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->headers.get("retry-after"), "7");
    EXPECT_EQ(r->headers.get("Retry-After"), "7");
    EXPECT_EQ(r->body, R"({"error":{"message":"slow down"}})");
}

// The script stops before its completing event and then falls silent, so only the 200 ms limit can
// end the read.
TEST(HttpClient, StallEndsWithTimeoutAfterTheIdleLimit)
{
    FakeProvider fake;
    fake.push(vindo::test::stall_after(ResponseEvents().text({ "partial" }).events()));
    auto d = run_coro(drain(post_responses(fake), nullptr, 200ms));
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->code, "timeout");
    EXPECT_FALSE(d.body.empty()); // the events before the silence arrived
    EXPECT_LT(d.took, 15s);
}

// The limit counts from each read, so a body that keeps coming may take far longer in all.
TEST(HttpClient, IdleLimitCountsFromEachRead)
{
    FakeProvider fake;
    // The gaps of 100 ms stay well below the 500 ms limit, while the eight pieces of text take the
    // whole answer past it. A limit on the total time would cut this body short.
    const auto events = ResponseEvents().text({ "a", "b", "c", "d", "e", "f", "g", "h" }).events();
    fake.push(vindo::test::sse_answer(events, 100ms));
    auto d = run_coro(drain(post_responses(fake), nullptr, 500ms));
    EXPECT_FALSE(d.error) << d.error->message;
    EXPECT_EQ(d.body, joined(events));
    // Without this check the test would also pass on an answer too quick to exceed the limit.
    EXPECT_GT(d.took, 500ms);
}

TEST(HttpClient, StopSignalEndsPendingReadsPromptly)
{
    struct Case {
        const char* name;
        FakeAnswer answer;
    };
    FakeAnswer slow_headers = vindo::test::sse_answer(ResponseEvents().completed());
    slow_headers.header_delay = 30s;
    std::vector<Case> cases = {
        { "while streaming", vindo::test::stall_after(ResponseEvents().text({ "x" }).events()) },
        { "before the headers", slow_headers },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider fake;
        fake.push(c.answer);
        auto stop = new_stop_signal();
        // run_coro blocks the test's own thread, so another one raises the signal. It waits until
        // the request has reached the fake and then 100 ms more, so that the client is already
        // waiting for the headers or for more of the body.
        std::thread raiser([stop, &fake] {
            fake.wait_for_requests(1);
            std::this_thread::sleep_for(100ms);
            stop->raise();
        });
        // With an idle limit of 0s the streaming case must wait through the silence until the
        // signal comes; if zero meant an immediate timeout, the code would not be "stopped".
        auto d = run_coro(drain(post_responses(fake), stop, 0s));
        // The join comes before the ASSERT, which may return early: destroying a thread that is
        // still joinable ends the program, and the thread uses fake by reference.
        raiser.join();
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->code, "stopped");
        EXPECT_EQ(d.error->message, "Stopped");
        // Far below the 30 s the answer would otherwise take; generous for loaded machines.
        EXPECT_LT(d.took, 20s);
    }
}

// A connection lost in mid-body must not look like a normal end, and what came before the cut is
// still delivered.
TEST(HttpClient, CutStreamIsATransportError)
{
    FakeProvider fake;
    fake.push(vindo::test::cut_after(ResponseEvents().text({ "partial" }).events()));
    auto d = run_coro(drain(post_responses(fake), nullptr, 10s));
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->code, "http");
    EXPECT_FALSE(d.error->message.empty());
    EXPECT_FALSE(d.body.empty());
}

TEST(HttpClient, UnreachableAndRefusedRequests)
{
    int closed_port;
    {
        FakeProvider gone;
        // The fake is destroyed at the end of this block, which leaves a port number that was just
        // valid but has no listener.
        closed_port = gone.port();
    }
    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/responses";
    auto d = run_coro(drain(refused, nullptr, 1s));
    ASSERT_TRUE(d.error);
    // Nothing was sent: a caller may tell that apart from a request that may have gone out.
    EXPECT_EQ(d.error->code, "connect");
    EXPECT_NE(d.error->message.find("onnect"), std::string::npos) << d.error->message;

    HttpRequest injected;
    injected.url = "http://127.0.0.1:1/x";
    // The line break in the value would start a second header on the wire. The request must be
    // refused before any connection is tried: an attempt on this port would be expected to give
    // "connect" instead of "invalid".
    injected.headers = { { "x-key", "a\r\nx-evil: 1" } };
    d = run_coro(drain(injected, nullptr, 1s));
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->code, "invalid");

    HttpRequest file_url;
    // A scheme other than HTTP is refused, so a URL cannot be used to read a local file.
    file_url.url = "file:///etc/passwd";
    d = run_coro(drain(file_url, nullptr, 1s));
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->code, "invalid");
}

// Running out of time while connecting is reported as "connect", not as the "timeout" of a stalled
// body, so a caller knows that the request did not go out and may be repeated.
TEST(HttpClient, AConnectionThatTimesOutSentNothing)
{
    vindo::test::FullListener full;
    ASSERT_NE(full.port(), 0);
    auto send = [](std::string url) -> awaitable<Result<HttpStreamPtr>> {
        auto ex = co_await boost::asio::this_coro::executor;
        HttpClientOptions options;
        options.connect_timeout = 300ms;
        auto client = *make_http_client(ex, options);
        HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.body = "{}";
        co_return co_await http_send(client, std::move(req), nullptr);
    };
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_coro(send("http://127.0.0.1:" + std::to_string(full.port()) + "/mcp"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "connect") << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// The body has 100 bytes. A cap of 10 gives an error rather than the first 10 bytes, and a cap of
// 1000 lets it through whole.
TEST(HttpClient, FetchHonoursTheSizeCap)
{
    FakeProvider fake;
    FakeAnswer catalog;
    catalog.content_type = "application/json";
    catalog.chunks = { { std::string(100, 'x'), {} } };
    fake.serve("/catalog.json", catalog);
    auto fetch = [](std::string url, std::size_t cap) -> awaitable<Result<HttpFetched>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto client = *make_http_client(ex, HttpClientOptions());
        HttpRequest req;
        req.url = url;
        co_return co_await http_fetch(client, std::move(req), cap, nullptr);
    };
    auto small = run_coro(fetch(fake.origin() + "/catalog.json", 10));
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().code, "too_large");
    auto whole = run_coro(fetch(fake.origin() + "/catalog.json", 1000));
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(whole->body.size(), 100u);
    EXPECT_EQ(whole->headers.get("content-type"), "application/json");
    // The same path answers every time.
    EXPECT_TRUE(run_coro(fetch(fake.origin() + "/catalog.json", 1000)).has_value());
}

} // namespace

namespace {

TEST(HttpClient, SlowReaderGetsALargeBodyWhole)
{
    // Far more than the client buffers before it pauses the transfer.
    FakeProvider fake;
    FakeAnswer big;
    big.content_type = "application/octet-stream";
    std::string expected;
    // Makes 24 pieces of 512 KiB, 12 MiB in all, each filled with its own letter from a to x, so a
    // piece lost, repeated or out of order changes the result.
    for (int i = 0; i < 24; ++i) {
        std::string piece(512 * 1024, static_cast<char>('a' + i));
        expected += piece;
        big.chunks.push_back({ piece, {} });
    }
    fake.serve("/big", big);
    auto got = run_coro([](std::string url) -> awaitable<Result<std::string>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto client = *make_http_client(ex, HttpClientOptions());
        HttpRequest req;
        req.url = url;
        CO_TRY_ASSIGN(auto stream, co_await http_send(client, std::move(req), nullptr));
        // Let the transfer run ahead of the reader first.
        co_await sleep_for(300ms);
        std::string body;
        for (;;) {
            // The macro has already taken the error away, so an empty chunk here means the end of
            // the body and nothing else.
            CO_TRY_ASSIGN(auto chunk, co_await stream->next_chunk());
            if (!chunk)
                break;
            body += *chunk;
        }
        co_return body;
    }(fake.origin() + "/big"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 12 MiB.
    EXPECT_TRUE(*got == expected);
}

} // namespace

namespace {

// Other tests trust these scripts as their expected data, so the builder is checked by itself. The
// final event must list the reasoning, the text and the call in the order they were added, which
// puts the call at index 2.
TEST(FakeProviderEvents, UsualSequencesCarryTheirItemsAndUsage)
{
    auto events = ResponseEvents("resp_9")
                      .reasoning({ "think" })
                      .text({ "Hi" })
                      .function_call("call_1", "read", R"({"path":"a"})")
                      .completed(vindo::test::usage_json(12, 3));
    std::vector<std::string> types;
    for (const auto& e : events)
        types.push_back(e["type"]);
    EXPECT_EQ(types.front(), "response.created");
    EXPECT_EQ(types.back(), "response.completed");
    EXPECT_NE(std::find(types.begin(), types.end(), "response.output_text.delta"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "response.function_call_arguments.delta"), types.end());
    const auto& done = events.back()["response"];
    EXPECT_EQ(done["id"], "resp_9");
    ASSERT_EQ(done["output"].size(), 3u);
    EXPECT_EQ(done["output"][2]["type"], "function_call");
    EXPECT_EQ(done["output"][2]["arguments"], R"({"path":"a"})");
    EXPECT_EQ(done["usage"]["input_tokens"], 12);
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(vindo::test::sse_event(events[0]).rfind("event: response.created\ndata: {", 0), 0u);

    auto failed = ResponseEvents().failed("context window exceeded", "context_length_exceeded");
    EXPECT_EQ(failed.back()["response"]["error"]["code"], "context_length_exceeded");
}

} // namespace
