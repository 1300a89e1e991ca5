// The exchange over the real HTTP client against a local scripted provider.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/this_coro.hpp>

#include "engine/provider.hpp"
#include "engine/request.hpp"
#include "support/fake_provider.hpp"
#include "support/run_coro.hpp"

using namespace std::chrono_literals;
using namespace vindo;
using namespace vindo::engine;
using vindo::test::FakeProvider;
using vindo::test::ResponseEvents;

namespace {

// The deltas are kept beside the reply because a failed exchange may have sent some before it
// ended, and tests look at those too.
struct HttpRun {
    Result<FinishedReply> reply;
    std::vector<ReplyDelta> deltas;
};

// Has to run as a coroutine, since the client is built on the executor that drives it. The
// parameters are taken by value so that they live in the coroutine's frame across its suspensions.
// A client that cannot be built comes back as an ordinary failed reply.
awaitable<Result<FinishedReply>> exchange_on_runtime(ProviderRequest request, json body, StopSignalPtr stop,
    std::shared_ptr<std::vector<ReplyDelta>> deltas, ExchangeTiming timing)
{
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = new_provider_client(ex);
    if (!client)
        co_return fail(client.error());
    auto mutex = std::make_shared<std::mutex>();
    // The sink shares ownership of the vector and its mutex, so it stays valid for as long as the
    // exchange holds a copy. The lock keeps appends apart should deltas arrive from more than one
    // thread.
    auto sink = [deltas, mutex](ReplyDelta d) {
        std::lock_guard lock(*mutex);
        deltas->push_back(std::move(d));
    };
    auto run = stream_provider_reply(*client, std::move(request), std::move(body), stop, sink, timing);
    co_return co_await std::move(run);
}

// Runs one exchange against a local provider and puts the retry policy back afterwards. The policy
// is set through free functions and outlives the test, so a changed one would otherwise reach
// whichever test runs next.
class ProviderHttp : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = retry_policy();
        set_retry_policy(RetryPolicy {});
    }
    void TearDown() override { set_retry_policy(saved_); }

    // The first timing value is the idle limit. An empty base_url stands for the fixture's own
    // provider; only the unreachable case passes another address.
    HttpRun run(StopSignalPtr stop = new_stop_signal(), ExchangeTiming timing = { 5s, 100 }, std::string base_url = "")
    {
        // The trailing slash must not end up doubled in the request's path, and the configured
        // Authorization header must lose against the key. X-Team shows that other configured
        // headers do get through.
        auto request = connection_request_options(base_url.empty() ? fake.base_url() + "/" : base_url,
            json::parse(R"({"headers":{"X-Team":"blue","Authorization":"spoof"}})"), std::string("sk-test"), "gpt-5",
            std::nullopt, "be brief", {});
        // The chat id given here is what the provider later sees as x-session-id.
        request_headers(request, "chat1", "turn1");
        json body = build_request_body(request, {});
        auto deltas = std::make_shared<std::vector<ReplyDelta>>();
        auto reply = test::run_coro(exchange_on_runtime(request, body, stop, deltas, timing));
        return HttpRun { std::move(reply), *deltas };
    }

    // GoogleTest builds a new fixture object for each test, so the queue of answers and the
    // request count start empty every time.
    FakeProvider fake;
    RetryPolicy saved_;
};

TEST_F(ProviderHttp, RetriesThreeTimesThenStreams)
{
    for (int i = 0; i < 3; ++i)
        fake.push(test::failure(503, R"({"error":{"message":"overloaded"}})"));
    fake.push(test::sse_answer(ResponseEvents().text({ "Hel", "lo" }).completed(test::usage_json(12, 3))));
    auto r = run();
    ASSERT_TRUE(r.reply) << r.reply.error().message;
    EXPECT_EQ(r.reply->text, "Hello");
    EXPECT_EQ(r.reply->usage["input_tokens"], 12);
    // One first try plus three retries.
    ASSERT_EQ(fake.request_count(), 4u);
    // Retries arrive among the same deltas as the text, so they are picked out by type. The wait
    // doubles from 2000 ms with each retry.
    std::vector<std::uint64_t> waits;
    for (const auto& d : r.deltas)
        if (auto* retry = std::get_if<RetryDelta>(&d))
            waits.push_back(retry->wait_ms);
    EXPECT_EQ(waits, (std::vector<std::uint64_t> { 2000, 4000, 8000 }));

    // Looks at the request that succeeded, so the checks also show that a retry carries the full
    // headers and body. Header names are looked up in lower case although X-Team was configured in
    // mixed case.
    auto req = fake.requests()[3];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/responses");
    EXPECT_EQ(req.headers["authorization"], "Bearer sk-test");
    EXPECT_EQ(req.headers["content-type"], "application/json");
    EXPECT_EQ(req.headers["accept"], "text/event-stream");
    EXPECT_EQ(req.headers["x-team"], "blue");
    EXPECT_EQ(req.headers["x-session-id"], "chat1");
    EXPECT_EQ(req.json["model"], "gpt-5");
}

TEST_F(ProviderHttp, FourthFailureEndsTheExchange)
{
    // The fourth failure uses up the allowed retries, so it becomes the result, and its plain-text
    // body ends the message.
    for (int i = 0; i < 4; ++i)
        fake.push(test::failure(503, "upstream busy"));
    auto r = run();
    ASSERT_FALSE(r.reply);
    EXPECT_EQ(r.reply.error(), (ApiError { "provider", "The provider answered 503: upstream busy" }));
    EXPECT_EQ(fake.request_count(), 4u);
}

// An error answer is read only as far as its message needs: the rest of a body that goes on and
// on (here a minute more of it) is never waited for.
TEST_F(ProviderHttp, ErrorBodyIsReadOnlyToItsLimit)
{
    // The first chunk fills the limit exactly, and 120 more at 500 ms each would take 60 s.
    // Reading on to the end would therefore miss the 30 s bound below.
    test::FakeAnswer endless = test::failure(400, std::string(kErrorBodyLimit, 'e'));
    for (int i = 0; i < 120; ++i)
        endless.chunks.push_back(test::FakeChunk { std::string(65536, 'f'), 500ms });
    fake.push(endless);
    const auto started = std::chrono::steady_clock::now();
    auto r = run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(r.reply);
    // Of the bytes read, the message keeps only the first 500, and no f from beyond the limit
    // shows up.
    EXPECT_EQ(r.reply.error(), (ApiError { "provider", "The provider answered 400: " + std::string(500, 'e') }));
}

TEST_F(ProviderHttp, ContextOverflow)
{
    const std::string text = "This model's maximum context length is 8192 tokens, but you asked for 9000.";
    fake.push(test::failure(400, json { { "error", { { "message", text } } } }.dump()));
    auto r = run();
    ASSERT_FALSE(r.reply);
    // The message text turns a plain 400 into context_overflow, a code of its own that callers can
    // tell from other refusals.
    EXPECT_EQ(r.reply.error(), (ApiError { "context_overflow", "The provider answered 400: " + text }));
}

TEST_F(ProviderHttp, StallAfterTheFirstEvent)
{
    fake.push(test::stall_after(ResponseEvents().text({ "partial" }).events()));
    // Long enough that the first event always arrives before the idle limit on a loaded machine.
    auto r = run(new_stop_signal(), ExchangeTiming { 1s, 100 });
    ASSERT_FALSE(r.reply);
    // The wording is fixed: it speaks of five minutes although the limit set here is one second.
    EXPECT_EQ(r.reply.error(), (ApiError { "provider_stalled", "The provider stopped sending for five minutes" }));
    ASSERT_FALSE(r.deltas.empty());
    // Once a stream has begun, a stall is not retried; the text already passed on would otherwise
    // be sent a second time.
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ProviderHttp, CutStream)
{
    fake.push(test::cut_after(ResponseEvents().text({ "partial" }).events()));
    auto r = run();
    ASSERT_FALSE(r.reply);
    EXPECT_EQ(r.reply.error().code, "provider_stream");
    // Only the beginning is compared, because what follows is the transport's own description of
    // the break.
    EXPECT_TRUE(r.reply.error().message.starts_with("The reply stream broke: ")) << r.reply.error().message;
}

// A stop ends the exchange promptly whether the reply is streaming or its headers are still to
// come, and nothing is tried again.
TEST_F(ProviderHttp, StopEndsTheExchangePromptly)
{
    test::FakeAnswer slow_headers = test::sse_answer(ResponseEvents().completed());
    slow_headers.header_delay = 30s;
    const std::vector<std::pair<const char*, test::FakeAnswer>> cases {
        { "while streaming", test::stall_after(ResponseEvents().text({ "partial" }).events()) },
        { "before the headers", slow_headers },
    };
    // Both cases use the same provider, so its request count runs on: 1 after the first case and 2
    // after the second.
    std::size_t requests = 0;
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        fake.push(answer);
        ++requests;
        auto stop = new_stop_signal();
        // Waits until the provider has the request, so that the stop meets an exchange under way,
        // and then a little longer so that the partial text can arrive.
        std::thread raiser([&] {
            fake.wait_for_requests(requests);
            std::this_thread::sleep_for(200ms);
            stop->raise();
        });
        const auto start = std::chrono::steady_clock::now();
        // The idle limit of 300 s is far beyond the 30 s bound, so a prompt end can only come from
        // the stop.
        auto r = run(stop, ExchangeTiming { 300s, 1 });
        // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the process.
        raiser.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        ASSERT_FALSE(r.reply);
        EXPECT_EQ(r.reply.error(), (ApiError { "stopped", "Stopped" }));
        EXPECT_EQ(fake.request_count(), requests);
    }
}

TEST_F(ProviderHttp, Unreachable)
{
    // No retries are allowed, so the first refused connection is already the result.
    set_retry_policy(RetryPolicy { 2000, 0, true });
    // A port that was just free: nothing listens there.
    int port;
    {
        // The inner scope destroys this provider before the exchange starts, which closes its port
        // while the number is kept.
        FakeProvider gone;
        port = gone.port();
    }
    auto r = run(new_stop_signal(), ExchangeTiming { 5s, 100 }, "http://127.0.0.1:" + std::to_string(port) + "/v1");
    ASSERT_FALSE(r.reply);
    EXPECT_EQ(r.reply.error().code, "provider_unreachable");
    EXPECT_TRUE(r.reply.error().message.starts_with("Could not reach the provider: ")) << r.reply.error().message;
}

} // namespace

#include "engine/catalog_load.hpp"

namespace {

// Loads a catalog on the runtime's executor. The base URL and the catalog address are separate
// because whether they share an origin decides if the key is sent. A client that cannot be built
// gives a bare string in place of the reply object.
awaitable<json> catalog_on_runtime(std::string base_url, std::string catalog)
{
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = new_catalog_client(ex);
    if (!client)
        co_return json(client.error().message);
    auto load = load_catalog(
        *client, "conn-http", base_url, json { { "catalog", catalog } }, std::string("sk-cat"), std::nullopt, true);
    co_return co_await std::move(load);
}

TEST(CatalogHttp, SameOriginGetsTheKeyAndRedirectsAreRefused)
{
    FakeProvider fake;
    test::FakeAnswer catalog;
    catalog.content_type = "application/json";
    catalog.chunks = { { R"({"version":1,"models":[{"id":"served","order":1}]})" } };
    // Answers are bound to a path here instead of being queued, so the same catalog can be fetched
    // any number of times.
    fake.serve("/v1/catalog.json", catalog);
    test::FakeAnswer moved;
    moved.status = 302;
    moved.content_type = "text/plain";
    // The redirect points at the working catalog. Following it would succeed and add a request, so
    // both the error and the count of 2 below show that it was not followed.
    moved.headers = { { "location", "/v1/catalog.json" } };
    fake.serve("/v1/old.json", moved);

    auto reply = test::run_coro(catalog_on_runtime(fake.base_url(), fake.base_url() + "/catalog.json"));
    EXPECT_EQ(reply["error"], nullptr) << reply.dump();
    EXPECT_EQ(reply["models"][0]["id"], "served");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-cat");
    EXPECT_EQ(reqs[0].headers["accept"], "application/json");

    reply = test::run_coro(catalog_on_runtime(fake.base_url(), fake.base_url() + "/old.json"));
    EXPECT_EQ(reply["error"], "The catalog address redirects; use the final address");
    EXPECT_EQ(fake.request_count(), 2u);

    // Another origin (here: another port of this machine) never receives the key.
    FakeProvider other;
    other.serve("/v1/catalog.json", catalog);
    // The connection still belongs to the first provider while the catalog lies on the second. The
    // load itself succeeds; it merely goes out without the key.
    reply = test::run_coro(catalog_on_runtime(fake.base_url(), other.base_url() + "/catalog.json"));
    EXPECT_EQ(reply["error"], nullptr);
    ASSERT_EQ(other.request_count(), 1u);
    EXPECT_EQ(other.requests()[0].headers.count("authorization"), 0u);
    // Empties the catalog cache so that nothing loaded here carries over into later tests.
    reset_catalog_cache();
}

} // namespace
