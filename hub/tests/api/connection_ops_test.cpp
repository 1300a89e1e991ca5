/*
 * Saves, tests, lists and removes provider connections on a temporary hub, with a fake HTTP
 * provider that records the requests it gets. Operations that need the network go through call(),
 * which runs a coroutine that builds the matching client and awaits the operation; saving,
 * removing and the retry settings are called directly. A test first queues or serves an answer on
 * the fake, then calls, then checks both the reply and the recorded request. The retry policy and
 * the catalog cache live outside the hub, so the fixture puts them back after each test.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "api/connection_ops.hpp"
#include "engine/catalog.hpp"
#include "engine/catalog_load.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "store/vault.hpp"
#include "support/fake_provider.hpp"
#include "support/run_coro.hpp"
#include "support/test_hub.hpp"

using namespace std::chrono_literals;
using namespace vindo;
using namespace vindo::engine;
using vindo::test::FakeProvider;
using vindo::test::ResponseEvents;

namespace {

// Selects both the operation and the kind of client that op_on_runtime creates for it.
enum class Op { Test, Models, Catalog };

// Takes its arguments by value so that the coroutine frame owns them while it is suspended. The
// client is a local of the same frame and is passed by reference, so the operation has to be
// awaited here, before the frame ends.
awaitable<Result<json>> op_on_runtime(Op op, std::shared_ptr<Hub> hub, json request, ConnectionCallLimits limits)
{
    auto ex = co_await boost::asio::this_coro::executor;
    // Catalog requests use a client of their own kind; the other two operations share the provider
    // client.
    auto client = op == Op::Catalog ? new_catalog_client(ex) : new_provider_client(ex);
    if (!client)
        co_return fail(client.error());
    if (op == Op::Test) {
        auto run = op_connections_test(hub, std::move(request), *client, limits);
        co_return co_await std::move(run);
    }
    if (op == Op::Models) {
        auto run = op_connections_models(hub, std::move(request), *client, limits);
        co_return co_await std::move(run);
    }
    // The catalog operation takes no call limits, so limits has no effect for Op::Catalog.
    auto run = op_catalog_models(hub, std::move(request), *client);
    co_return co_await std::move(run);
}

class ConnectionOps : public testing::Test {
protected:
    void SetUp() override
    {
        // The policy is shared by the whole process, so the old one is kept for TearDown.
        saved_ = retry_policy();
        // The fields are the first wait in milliseconds, the number of retries and whether they
        // are on. With zero retries a failed request is reported at once, and one queued answer is
        // enough for one call.
        set_retry_policy(RetryPolicy { 10, 0, true });
    }
    void TearDown() override
    {
        set_retry_policy(saved_);
        // The cache would otherwise carry models fetched by one test into the next.
        reset_catalog_cache();
    }

    // Saves a connection to the fake provider with a key; returns its id.
    std::string save(const std::string& base_url, json options = json::object())
    {
        json request
            = { { "connection",
                    { { "name", "Fake" }, { "baseUrl", base_url }, { "model", "gpt-5" }, { "options", options } } },
                  { "key", "sk-fake" } };
        // A failed save is recorded and gives an empty id, which some callers check before they go
        // on.
        auto saved = op_connections_save(th.hub(), request);
        EXPECT_TRUE(saved) << saved.error().message;
        return saved ? (*saved)["id"].get<std::string>() : std::string();
    }

    // Blocks until the coroutine has finished, so a test can read the fake's recorded requests
    // right after it returns.
    Result<json> call(Op op, json request, ConnectionCallLimits limits = {})
    {
        return test::run_coro(op_on_runtime(op, th.shared(), std::move(request), limits));
    }

    test::TestHub th;
    FakeProvider fake;
    RetryPolicy saved_;
};

TEST_F(ConnectionOps, SavePublishesTheListWithKeys)
{
    // Subscribed before the save, as the event is published during it.
    auto events = subscribe_events(*th.hub().bus);
    const std::string id = save(fake.base_url());
    ASSERT_FALSE(id.empty());
    // Two seconds is an upper bound on the wait; the call returns as soon as the event is there.
    auto got = events.receive_for(2s);
    ASSERT_TRUE(got && got->kind == Received::Kind::Event);
    EXPECT_EQ(got->event->topics, std::vector<std::string> { "sidebar" });
    json ev = json::parse(got->event->json);
    EXPECT_EQ(ev["ev"], "connections.changed");
    ASSERT_EQ(ev["connections"].size(), 1u);
    EXPECT_EQ(ev["connections"][0]["id"], id);
    // The event tells that a key exists but does not need to carry it; the value itself is stored
    // in the vault under the connection's id.
    EXPECT_EQ(ev["connections"][0]["hasKey"], true);
    EXPECT_EQ(get_vault_value(th.hub().vault, id), "sk-fake");

    // The base address is acceptable here, so the refusal comes from the catalog option: plain
    // http is allowed for this machine alone.
    auto refused = op_connections_save(th.hub(),
        json { { "connection",
            { { "name", "x" }, { "baseUrl", "https://a.example" }, { "model", "m" },
                { "options", { { "catalog", "http://remote.example/c.json" } } } } } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "A catalog address must be https, or http on this Mac (127.0.0.1)");

    // Removing a connection answers null and takes its vault entry along, so no key stays behind
    // without an owner.
    auto removed = op_connections_remove(th.hub(), json { { "id", id } });
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, nullptr);
    EXPECT_FALSE(has_vault_value(th.hub().vault, id));
    EXPECT_EQ(op_connections_remove(th.hub(), json::object()).error(), (ApiError { "invalid", "Missing id" }));
}

// A key given for one server never follows the connection to another origin.
TEST_F(ConnectionOps, KeyNeverFollowsAChangeOfOrigin)
{
    // Saving takes no HTTP client, so nothing has to listen on this port.
    const std::string base = "http://127.0.0.1:4100/v1";
    struct Case {
        const char* name;
        std::string base_url;
        bool keeps;
    };
    const Case cases[] = {
        { "same origin, other path", "http://127.0.0.1:4100/other", true },
        { "same origin, no path", "http://127.0.0.1:4100", true },
        { "other port", "http://127.0.0.1:4101/v1", false },
        { "other host", "http://localhost:4100/v1", false },
        { "other scheme", "https://127.0.0.1:4100/v1", false },
    };
    for (const auto& c : cases) {
        const std::string id = save(base);
        ASSERT_FALSE(id.empty());
        // The change carries no key, so hasKey in the reply shows what became of the stored one.
        json change = { { "connection",
            { { "id", id }, { "name", "Fake" }, { "baseUrl", c.base_url }, { "model", "gpt-5" } } } };
        auto saved = op_connections_save(th.hub(), change);
        ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
        EXPECT_EQ((*saved)["hasKey"], c.keeps) << c.name;
        EXPECT_EQ(has_vault_value(th.hub().vault, id), c.keeps) << c.name;

        // Giving the key again with the new address keeps it.
        change["key"] = "sk-again";
        // This address has another origin than each address in the table, so the stored key could
        // not survive by itself; the key sent along with it does.
        change["connection"]["baseUrl"] = "https://api.example/v1";
        auto rekeyed = op_connections_save(th.hub(), change);
        ASSERT_TRUE(rekeyed);
        EXPECT_EQ(get_vault_value(th.hub().vault, id), "sk-again") << c.name;
    }

    // A refused save changes neither the connection nor its key.
    const std::string id = save(base);
    // The empty name causes the refusal. The address also has a new origin, so the key would be
    // gone if part of the change had been applied before the check.
    auto refused = op_connections_save(th.hub(),
        json { { "connection",
            { { "id", id }, { "name", "" }, { "baseUrl", "http://127.0.0.1:9/" }, { "model", "m" } } } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(get_vault_value(th.hub().vault, id), "sk-fake");
}

TEST_F(ConnectionOps, TestAnswersWithTheFirst200Characters)
{
    // The trailing slashes are dropped when the request path is built, giving /v1/responses. Of
    // the custom headers X-Team is sent, while Authorization loses to the stored key and the given
    // Host is not used.
    const std::string id = save(fake.base_url() + "//",
        json { { "headers", { { "X-Team", "blue" }, { "Authorization", "spoof" }, { "Host", "evil.example" } } } });
    // The answer has 500 characters in two pieces. The cut at 200 falls inside the first, so the
    // reply holds no "b".
    fake.push(test::sse_answer(ResponseEvents().text({ std::string(300, 'a'), std::string(200, 'b') }).completed()));
    auto r = call(Op::Test, json { { "id", id } });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ((*r)["text"], std::string(200, 'a'));
    // The elapsed time varies from run to run, so its type is checked and not its value.
    EXPECT_TRUE((*r)["ms"].is_number_integer());
    auto req = fake.requests().at(0);
    EXPECT_EQ(req.target, "/v1/responses");
    EXPECT_EQ(req.headers["authorization"], "Bearer sk-fake");
    EXPECT_EQ(req.headers["x-team"], "blue");
    EXPECT_NE(req.headers["host"], "evil.example");
    // The whole body is compared, so a field added to the test request has to be added here too.
    // The output limit of 16 tokens keeps the probe small.
    EXPECT_EQ(req.json, json::parse(R"({"input":[{"content":[{"text":"Reply with the word OK.","type":"input_text"}],
        "role":"user"}],"max_output_tokens":16,"model":"gpt-5","store":false,"stream":true})"));

    EXPECT_EQ(call(Op::Test, json { { "id", "00000000000000000000a" } }).error(),
        (ApiError { "not_found", "That connection no longer exists" }));
}

TEST_F(ConnectionOps, TestGivesUpAfterItsLimit)
{
    const std::string id = save(fake.base_url());
    test::FakeAnswer silent = test::stall_after({});
    // The headers are held back for far longer than the 300 ms limit below, so it is the limit
    // that ends the call.
    silent.header_delay = 5s;
    fake.push(silent);
    ConnectionCallLimits limits;
    limits.test = 300ms;
    auto r = call(Op::Test, json { { "id", id } }, limits);
    ASSERT_FALSE(r);
    // The message has fixed wording: it speaks of a minute whatever limit the caller passes.
    EXPECT_EQ(r.error(), (ApiError { "provider_stalled", "The provider did not answer within a minute" }));
}

TEST_F(ConnectionOps, TestPassesProviderErrors)
{
    const std::string id = save(fake.base_url());
    // The body is not JSON, so it is quoted as it came. With a JSON body the error's own message
    // is used instead, as the 403 case in ModelListFailures shows.
    fake.push(test::failure(401, "<html>denied</html>"));
    auto r = call(Op::Test, json { { "id", id } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ApiError { "provider_auth", "The provider answered 401: <html>denied</html>" }));
}

TEST_F(ConnectionOps, ModelList)
{
    const std::string id = save(fake.base_url() + "//", json { { "headers", { { "X-Team", "blue" } } } });
    test::FakeAnswer models;
    models.content_type = "application/json";
    // Two entries have a string id. The one without an id, the one with a numeric id and the bare
    // string are skipped, and the operation sorts the rest.
    models.chunks = { { R"({"data":[{"id":"b"},{"id":"a"},{"name":"c"},{"id":5},"x"]})" } };
    fake.serve("/v1/models", models);
    auto r = call(Op::Models, json { { "id", id } });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, json::parse(R"(["a","b"])"));
    auto req = fake.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/v1/models");
    EXPECT_EQ(req.headers["authorization"], "Bearer sk-fake");
    EXPECT_EQ(req.headers["x-team"], "blue");

    // The helper is checked without the operation around it. The ids count down from m1500, so
    // finding m1500 first shows that it keeps the given order and leaves sorting to the operation;
    // of 1500 ids it keeps the first 1000.
    json many = { { "data", json::array() } };
    for (int i = 0; i < 1500; ++i)
        many["data"].push_back({ { "id", "m" + std::to_string(1500 - i) } });
    EXPECT_EQ(collect_object_ids(many).size(), 1000u);
    EXPECT_EQ(collect_object_ids(many)[0], "m1500");
    // The ids are looked for under "data", so a bare array at the top gives an empty list, not an
    // error.
    EXPECT_TRUE(collect_object_ids(json::array({ { { "id", "a" } } })).empty());
}

TEST_F(ConnectionOps, ModelListFailures)
{
    const std::string id = save(fake.base_url());
    test::FakeAnswer not_json;
    not_json.content_type = "text/plain";
    not_json.chunks = { { "hello" } };
    fake.serve("/v1/models", not_json);
    EXPECT_EQ(call(Op::Models, json { { "id", id } }).error(), (ApiError { "provider", "The model list is not JSON" }));

    // Serving the same path again replaces the earlier answer.
    fake.serve("/v1/models", test::failure(403, R"({"error":{"message":"no"}})"));
    EXPECT_EQ(call(Op::Models, json { { "id", id } }).error(),
        (ApiError { "provider_auth", "The provider answered 403: no" }));

    int port;
    {
        // The inner provider is destroyed at the end of the block, which frees its port. The
        // address was valid a moment ago and now has no listener, so the connection fails.
        FakeProvider gone;
        port = gone.port();
    }
    const std::string dead = save("http://127.0.0.1:" + std::to_string(port));
    auto r = call(Op::Models, json { { "id", dead } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "provider_unreachable");
    // The text after the prefix depends on the system's own error, so the prefix alone is
    // compared.
    EXPECT_TRUE(r.error().message.starts_with("Could not reach the provider: "));
}

TEST_F(ConnectionOps, CatalogModels)
{
    // Without a connection id the reply is the catalog that ships with the hub.
    auto bundled = call(Op::Catalog, json::object());
    ASSERT_TRUE(bundled);
    EXPECT_EQ(*bundled, bundled_catalog_reply());

    // The fake's base address already ends in /v1, which is why the file is served as
    // /v1/catalog.json below.
    const std::string id = save(fake.base_url(), json { { "catalog", fake.base_url() + "/catalog.json" } });
    test::FakeAnswer catalog;
    catalog.content_type = "application/json";
    catalog.chunks = { { R"([{"id":"served"}])" } };
    fake.serve("/v1/catalog.json", catalog);
    auto r = call(Op::Catalog, json { { "connectionId", id } });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["models"][0]["id"], "served");
    EXPECT_EQ((*r)["error"], nullptr);
    // The second call is answered from the cache, so the request count stays at 1; refresh goes
    // past the cache and makes it 2.
    EXPECT_TRUE(call(Op::Catalog, json { { "connectionId", id } }));
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_TRUE(call(Op::Catalog, json { { "connectionId", id }, { "refresh", true } }));
    EXPECT_EQ(fake.request_count(), 2u);
    // The catalog here has the same origin as the connection, and the connection's key is sent
    // with the request.
    EXPECT_EQ(fake.requests()[0].headers["authorization"], "Bearer sk-fake");
}

TEST_F(ConnectionOps, Retries)
{
    struct Case {
        json request;
        const char* message;
    };
    // The values lie just outside the ranges: 11 and -1 for 0 to 10, 0 and 61 for 1 to 60. A
    // fraction such as 2.5 is refused, not rounded, and enabled must be given.
    const Case refused[] = {
        { json { { "count", 3 }, { "delaySeconds", 2 } }, "Say whether retries are on" },
        { json { { "enabled", true }, { "count", 11 }, { "delaySeconds", 2 } }, "Retries go from 0 to 10" },
        { json { { "enabled", true }, { "count", -1 }, { "delaySeconds", 2 } }, "Retries go from 0 to 10" },
        { json { { "enabled", true }, { "count", 2.5 }, { "delaySeconds", 2 } }, "Retries go from 0 to 10" },
        { json { { "enabled", true }, { "count", 2 }, { "delaySeconds", 0 } },
            "The first wait goes from 1 to 60 seconds" },
        { json { { "enabled", true }, { "count", 2 }, { "delaySeconds", 61 } },
            "The first wait goes from 1 to 60 seconds" },
    };
    for (const auto& c : refused) {
        auto r = op_retries_set(th.hub(), c.request);
        ASSERT_FALSE(r) << c.request.dump();
        EXPECT_EQ(r.error(), (ApiError { "invalid", c.message }));
    }
    // Both upper edges are accepted, and the numbers are kept even while retries are off.
    auto set = op_retries_set(th.hub(), json { { "enabled", false }, { "count", 10 }, { "delaySeconds", 60 } });
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, json::parse(R"({"count":10,"delaySeconds":60,"enabled":false})"));
    // Seconds become milliseconds in the policy: 60 turns into 60000.
    EXPECT_EQ(retry_policy(), (RetryPolicy { 60000, 10, false }));
    EXPECT_EQ(*get_setting(th.hub(), "retries"), *set);
    // The get operation takes no hub, so it answers from the policy in memory. It turns the
    // milliseconds back into seconds: 7 goes in and 7 comes out.
    ASSERT_TRUE(op_retries_set(th.hub(), json { { "enabled", true }, { "count", 2 }, { "delaySeconds", 7 } }));
    EXPECT_EQ(*op_retries_get(), json::parse(R"({"count":2,"delaySeconds":7,"enabled":true})"));
}

} // namespace
