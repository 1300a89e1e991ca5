/*
 * Loads model catalogs through a scripted HTTP client or from a file and checks the replies, the
 * cache and where the key is sent. The client hands out its prepared answers in order and records
 * each request, so the number of requests shows whether the cache answered. Cache age is tested by
 * moving a test clock instead of sleeping. Failures come back as ordinary replies with an error
 * text.
 */
#include <gtest/gtest.h>

#include "engine/catalog_load.hpp"
#include "scripted_client.hpp"
#include "support/run_coro.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using namespace vindo::engine;
using vindo::test::Scripted;
using vindo::test::ScriptedClient;

namespace {

Scripted answer(int status, std::string body, std::map<std::string, std::string> headers = {})
{
    Scripted s;
    s.status = status;
    s.chunks = { std::move(body) };
    s.headers = std::move(headers);
    return s;
}

const std::string kCatalog = R"({"version":1,"models":[{"id":"m1","contextWindow":1000}]})";

// The cache outlives a single test, so it is emptied before and after each one; otherwise an entry
// stored for the same address could answer in the next.
class CatalogLoadTest : public testing::Test {
protected:
    void SetUp() override { reset_catalog_cache(); }
    void TearDown() override { reset_catalog_cache(); }

    json load(std::shared_ptr<ScriptedClient> client, const std::string& catalog, bool refresh = false,
        std::optional<std::string> home = std::nullopt)
    {
        // Connection id, base address and key stay fixed, so a case varies only the catalog,
        // refresh and home. The base path /v1 is not part of the catalog addresses, which shows
        // that the key depends on the origin alone.
        return test::run_coro(load_catalog(client, "conn", "https://p.example/v1", json { { "catalog", catalog } },
            std::string("sk-key"), home, refresh));
    }
};

std::optional<std::string> auth_of(const ProviderHttpRequest& r)
{
    // Names are compared exactly, in lower case. The nullopt at the end keeps a missing header
    // apart from an empty one.
    for (const auto& h : r.headers)
        if (h.name == "authorization")
            return h.value;
    return std::nullopt;
}

TEST_F(CatalogLoadTest, BundledWithoutOption)
{
    // With no answers prepared, the bundled reply has to come without any request.
    auto client = std::make_shared<ScriptedClient>(std::vector<Scripted> {});
    auto reply = test::run_coro(
        load_catalog(client, "conn", "https://p.example", json::object(), std::nullopt, std::nullopt, false));
    EXPECT_EQ(reply, bundled_catalog_reply());
    EXPECT_TRUE(client->requests.empty());
}

TEST_F(CatalogLoadTest, KeyOnlyForTheSameOriginAndCached)
{
    auto client = std::make_shared<ScriptedClient>(
        std::vector<Scripted> { answer(200, kCatalog), answer(200, kCatalog), answer(200, kCatalog) });
    auto reply = load(client, "https://p.example/catalog.json");
    EXPECT_EQ(reply["error"], nullptr);
    EXPECT_EQ(reply["source"], "https://p.example/catalog.json");
    ASSERT_EQ(reply["models"].size(), 1u);
    EXPECT_EQ(reply["models"][0]["contextWindow"], 1000);
    ASSERT_EQ(client->requests.size(), 1u);
    EXPECT_EQ(client->requests[0].method, "GET");
    EXPECT_EQ(auth_of(client->requests[0]), "Bearer sk-key");
    // No client is passed here: the model is found in what the load above stored for this
    // connection and source.
    EXPECT_EQ(catalog_model_for("conn", json { { "catalog", "https://p.example/catalog.json" } }, "m1")->context_window,
        1000);

    // Within 300 seconds the cached catalog answers; refresh loads again.
    advance_catalog_clock_for_tests(200'000);
    EXPECT_EQ(load(client, "https://p.example/catalog.json"), reply);
    EXPECT_EQ(client->requests.size(), 1u);
    // Refresh goes past the cached entry although it is only 200 seconds old and still valid.
    load(client, "https://p.example/catalog.json", true);
    EXPECT_EQ(client->requests.size(), 2u);

    // Another host never sees the key.
    load(client, "https://other.example/catalog.json");
    ASSERT_EQ(client->requests.size(), 3u);
    EXPECT_FALSE(auth_of(client->requests[2]));
}

TEST_F(CatalogLoadTest, FailuresAreRepliesAndRetriedAfterThirtySeconds)
{
    auto client = std::make_shared<ScriptedClient>(std::vector<Scripted> { answer(302, ""), answer(200, kCatalog) });
    const std::string src = "https://p.example/catalog.json";
    auto reply = load(client, src);
    EXPECT_EQ(reply,
        (json { { "error", "The catalog address redirects; use the final address" }, { "models", json::array() },
            { "source", src } }));
    advance_catalog_clock_for_tests(20'000);
    EXPECT_EQ(load(client, src), reply);
    EXPECT_EQ(client->requests.size(), 1u);
    // 20 + 11 = 31 seconds since the failure, just over the 30 for which it is kept.
    advance_catalog_clock_for_tests(11'000);
    EXPECT_EQ(load(client, src)["error"], nullptr);
    EXPECT_EQ(client->requests.size(), 2u);
}

TEST_F(CatalogLoadTest, LoadErrors)
{
    struct Case {
        Scripted answer;
        std::string error;
    };
    Scripted unreachable;
    unreachable.unreachable = "Connection refused";
    Scripted broken = answer(200, "[");
    broken.end = Scripted::End::Break;
    // The third case declares 2 * 1024 * 1024 + 1 bytes but sends two, so the header alone is
    // enough to refuse it. The fourth declares no length and is refused by the size of its body.
    const Case cases[] = {
        { unreachable, "Could not load the catalog: Connection refused" },
        { answer(404, "no"), "The catalog address answered 404" },
        { answer(200, "[]", { { "content-length", "2097153" } }), "The catalog is larger than 2 MiB" },
        { answer(200, std::string(kCatalogMaxBytes + 1, ' ')), "The catalog is larger than 2 MiB" },
        { broken, "Could not load the catalog: connection reset" },
        { answer(200, R"({"version":2,"models":[]})"), "Only catalog version 1 is supported" },
    };
    for (const auto& c : cases) {
        // Every case loads the same address, so without this reset the first failure would answer
        // for the rest.
        reset_catalog_cache();
        auto client = std::make_shared<ScriptedClient>(std::vector<Scripted> { c.answer });
        auto reply = load(client, "https://c.example/x.json");
        EXPECT_EQ(reply["error"], c.error);
        EXPECT_TRUE(reply["models"].empty());
    }
}

TEST_F(CatalogLoadTest, FilesUnderTheHomeFolder)
{
    test::TempHome home;
    // A bare array, without the version wrapper, is accepted from a file.
    test::write_file(home / "cat.json", "[{\"id\":\"local\",\"name\":\"caf\xC3\xA9\"}]");
    auto client = std::make_shared<ScriptedClient>(std::vector<Scripted> {});
    auto reply = load(client, " ~/cat.json ", false, home.str());
    EXPECT_EQ(reply["error"], nullptr);
    // The blanks are trimmed, but ~ stays unexpanded in the reported source.
    EXPECT_EQ(reply["source"], "~/cat.json");
    EXPECT_EQ(reply["models"][0]["id"], "local");
    // Refresh is set so that the catalog cached above cannot answer and hide the missing home
    // folder.
    reply = load(client, "~/cat.json", true, std::nullopt);
    EXPECT_EQ(reply["error"], "No home folder to expand ~ in");
    EXPECT_TRUE(client->requests.empty());
}

} // namespace
