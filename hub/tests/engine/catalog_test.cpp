/*
 * Checks how a model catalog is parsed, refused, read from its source and cached. Bad documents
 * and bad catalog options run as tables of cases that pin the exact message, since that text is
 * what a caller gets back. The good cases follow a catalog from JSON text to sorted models and
 * back to JSON. The cache test works on process-wide state and moves a test clock forward instead
 * of sleeping, so its steps depend on the order in which they stand.
 */
#include <gtest/gtest.h>

#include "engine/catalog.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using namespace vindo::engine;

namespace {

// One refused document. The name becomes the suffix of the test's name, so it must be unique and
// hold letters, digits and underscores alone. The text is a std::string because the long_id case
// is joined together at run time.
struct CatalogCase {
    const char* name;
    std::string text;
    const char* message;
};

class CatalogRefused : public testing::TestWithParam<CatalogCase> { };

TEST_P(CatalogRefused, WithItsMessage)
{
    auto r = parse_catalog(GetParam().text);
    // The assertion ends the test here when a document is accepted, as the lines below read the
    // error, which exists only on failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid");
    EXPECT_EQ(r.error().message, GetParam().message);
}

// Models are counted from 1 in the messages, so a fault in the second entry reads "Model 2". The
// id is trimmed before it is compared, which makes "a" and " a " the same model. Once an id is
// known the message starts with it, and it names the setting under the key the document used, such
// as context_window or maxOutput.
INSTANTIATE_TEST_SUITE_P(Cases, CatalogRefused,
    testing::Values(CatalogCase { "version_2", R"({"version":2,"models":[]})", "Only catalog version 1 is supported" },
        CatalogCase { "version_text", R"({"version":"1","models":[]})", "Only catalog version 1 is supported" },
        CatalogCase { "no_models", R"({"version":1})", "The catalog has no models list" },
        CatalogCase { "scalar", R"(7)", "A catalog is an object with models, or a list of models" },
        CatalogCase {
            "long_id", R"([{"id":")" + std::string(201, 'a') + R"("}])", "Model 1 needs an id of up to 200 bytes" },
        CatalogCase { "tab_in_id", "[{\"id\":\"a\\tb\"}]", "Model 1 needs an id of up to 200 bytes" },
        CatalogCase { "c1_control_in_id", "[{\"id\":\"a\\u0085b\"}]", "Model 1 needs an id of up to 200 bytes" },
        CatalogCase { "second_without_id", R"([{"id":"a"},{"name":"b"}])", "Model 2 needs an id of up to 200 bytes" },
        CatalogCase { "twice", R"([{"id":"a"},{"id":" a "}])", "The catalog lists a twice" },
        CatalogCase { "reasoning_text", R"([{"id":"a","reasoning":"high"}])", "a: reasoning must list efforts" },
        CatalogCase { "input_numbers", R"([{"id":"a","input":[1]}])", "a: input must list strings" },
        CatalogCase { "context_one", R"([{"id":"a","context_window":1}])",
            "a: context_window must be a whole number from 2 to 10000000" },
        CatalogCase { "output_fraction", R"([{"id":"a","maxOutput":2.5}])",
            "a: maxOutput must be a whole number from 1 to 1000000" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Catalog, TooLargeAndNotJson)
{
    // One byte over the cap, and blanks alone: the answer is about size and not about JSON, so the
    // length is checked before the text is parsed.
    auto r = parse_catalog(std::string(kCatalogMaxBytes + 1, ' '));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The catalog is larger than 2 MiB");
    r = parse_catalog("{oops");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("The catalog is not JSON: ")) << r.error().message;
}

TEST(Catalog, FieldsAndOrder)
{
    // The models are given as b, c, a and come out as a, b, c: order 10 goes before 20, and a
    // model without an order goes last. A null version passes like a missing one would in a plain
    // list, and a null contextWindow lets the other spelling, context, supply 32000.
    auto r = parse_catalog(R"({"version":null,"models":[
        {"id":"b","order":20,"reasoning":["High","low","low","none"],"contextWindow":null,"context":32000},
        {"id":"c","name":"  ","description":5,"input":["image","audio","text","image"],"deprecated":"yes","mini":true},
        {"id":" a ","order":10,"reasoning":{"efforts":["max"]},"max_output_tokens":100,"name":"Model A"}]})");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    const auto& m = *r;
    EXPECT_EQ(m[0].id, "a");
    EXPECT_EQ(m[0].name, "Model A");
    EXPECT_EQ(m[0].reasoning, std::vector<std::string> { "max" });
    EXPECT_EQ(m[0].max_output_tokens, 100);
    EXPECT_EQ(m[1].id, "b");
    // Of "High", "low", "low" and "none" a single "low" is left: the repeat is folded, and the
    // other two are dropped without refusing the model.
    EXPECT_EQ(m[1].reasoning, std::vector<std::string> { "low" });
    EXPECT_EQ(m[1].context_window, 32000);
    EXPECT_EQ(m[2].id, "c");
    // A blank name falls back to the id. The wrong types in description and deprecated give the
    // defaults, "" and false, where a wrong type in reasoning or input refuses the whole catalog.
    EXPECT_EQ(m[2].name, "c");
    EXPECT_EQ(m[2].description, "");
    EXPECT_EQ(m[2].input, (std::vector<std::string> { "image", "text" }));
    EXPECT_FALSE(m[2].deprecated);
    EXPECT_TRUE(m[2].mini);
    // Settings the model lacks are written as null and not left out, so a reader finds the same
    // keys for a sparse model.
    EXPECT_EQ(catalog_model_json(m[2]), json::parse(R"({"contextWindow":null,"deprecated":false,"description":"",
        "id":"c","input":["image","text"],"maxOutputTokens":null,"mini":true,"name":"c","reasoning":null})"));
    EXPECT_TRUE(parse_catalog("[]")->empty());
}

TEST(Catalog, Bundled)
{
    const auto& models = bundled_catalog();
    ASSERT_EQ(models.size(), 6u);
    EXPECT_EQ(models[0].id, "deepseek-v4.1-flash");
    EXPECT_EQ(models[5].id, "auto-router");
    // The escaped bytes are an em dash in UTF-8. The space after them also ends the last hex
    // escape.
    EXPECT_EQ(models[5].name, "Auto Router \xE2\x80\x94 GPT-5.6 Sol + DeepSeek V4.1 Flash");
    EXPECT_EQ(models[4].reasoning, (std::vector<std::string> { "low", "medium", "high" }));
    EXPECT_EQ(models[0].max_output_tokens, 393216);
    // The text is compared byte for byte, so the two-space indent and version standing before
    // models are both part of what is kept.
    EXPECT_TRUE(bundled_catalog_text().starts_with("{\n  \"version\": 1,\n  \"models\": [\n    {\n      \"id\": "));
    auto reply = bundled_catalog_reply();
    EXPECT_EQ(reply["source"], "bundled");
    EXPECT_EQ(reply["models"].size(), 6u);
}

struct OptionCase {
    const char* name;
    json options;
    const char* message; // empty: accepted
};

class CatalogOption : public testing::TestWithParam<OptionCase> { };

TEST_P(CatalogOption, Check)
{
    auto r = check_catalog_option(GetParam().options);
    // Turned into a std::string so that the characters are compared; comparing the pointer with ""
    // would not do that.
    if (std::string(GetParam().message).empty()) {
        EXPECT_TRUE(r) << r.error().message;
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CatalogOption,
    testing::Values(OptionCase { "absent", json::object(), "" }, OptionCase { "blank", { { "catalog", "  " } }, "" },
        OptionCase { "local_http", { { "catalog", "http://localhost:8080/c.json" } }, "" },
        OptionCase { "loopback_v4", { { "catalog", "http://127.0.0.1/c.json" } }, "" },
        OptionCase { "loopback_v6", { { "catalog", "http://[::1]:9/c.json" } }, "" },
        OptionCase { "https", { { "catalog", " https://models.example/c.json " } }, "" },
        OptionCase { "tilde", { { "catalog", "~/cat.json" } }, "" },
        OptionCase { "file_url", { { "catalog", "file:///etc/c.json" } }, "" },
        OptionCase { "number", { { "catalog", 5 } }, "The catalog must be text" },
        OptionCase { "remote_http", { { "catalog", "http://models.example/c.json" } },
            "A catalog address must be https, or http on this Mac (127.0.0.1)" },
        OptionCase { "localhost_lookalike", { { "catalog", "http://localhost.example/c.json" } },
            "A catalog address must be https, or http on this Mac (127.0.0.1)" },
        OptionCase { "credentials", { { "catalog", "https://u:p@models.example/c.json" } },
            "A catalog address cannot carry credentials or a fragment" },
        OptionCase { "fragment", { { "catalog", "https://models.example/c.json#x" } },
            "A catalog address cannot carry credentials or a fragment" },
        OptionCase { "bare_name", { { "catalog", "catalog.json" } },
            "A catalog is an https address, or an absolute path to a JSON file" },
        OptionCase { "not_url", { { "catalog", "https:// bad" } }, "The catalog address is not a URL" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Catalog, SourcesAndFiles)
{
    test::TempHome home;
    // The home folder is handed in as an optional value, so a source with ~ can be resolved
    // against the temporary home, and its absence gives an error instead of a path.
    auto src = parse_catalog_source("~/cat.json", home.str());
    ASSERT_TRUE(src);
    EXPECT_EQ(src->kind, CatalogSource::Kind::File);
    EXPECT_EQ(src->location, home.str() + "/cat.json");
    EXPECT_EQ(parse_catalog_source("~/cat.json", std::nullopt).error().message, "No home folder to expand ~ in");

    test::write_file(home / "cat.json", R"([{"id":"m"}])");
    auto text = read_catalog_file(src->location);
    ASSERT_TRUE(text);
    EXPECT_EQ(parse_catalog(*text)->at(0).id, "m");
    auto missing = read_catalog_file(home.str() + "/none.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("Could not read " + home.str() + "/none.json: "));
    // The size limit holds for the file read too, with the same message as in parsing.
    test::write_file(home / "big.json", std::string(kCatalogMaxBytes + 1, ' '));
    EXPECT_EQ(read_catalog_file(home.str() + "/big.json").error().message, "The catalog is larger than 2 MiB");
}

TEST(Catalog, SameOrigin)
{
    // The host is compared without regard to case, and 443 equals no port at all for https. The
    // path plays no part; another host, port or scheme makes another origin.
    EXPECT_TRUE(same_origin("https://p.example/v1", "https://P.example:443/catalog.json"));
    EXPECT_FALSE(same_origin("https://p.example/v1", "https://other.example/catalog.json"));
    EXPECT_FALSE(same_origin("https://p.example/v1", "https://p.example:8443/c"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:5/v1", "https://127.0.0.1:5/c"));
}

TEST(Catalog, CacheFreshnessAndModelLookup)
{
    // The cache is shared by the whole process, so it is emptied here and again at the end to keep
    // entries from reaching other tests.
    reset_catalog_cache();
    json options = { { "catalog", "https://c.example/x.json" } };
    EXPECT_FALSE(catalog_model_for("conn", options, "kimi-k3")); // never loaded: no built-in fallback
    EXPECT_TRUE(catalog_model_for("conn", json::object(), "kimi-k3"));

    CatalogModel m;
    m.id = "m";
    // An entry belongs to both the connection and the address: the same connection with another
    // address finds nothing.
    store_catalog("conn", "https://c.example/x.json", CatalogLoad { std::vector<CatalogModel> { m }, "" });
    EXPECT_TRUE(cached_catalog("conn", "https://c.example/x.json"));
    EXPECT_FALSE(cached_catalog("conn", "https://c.example/other.json"));
    EXPECT_EQ(catalog_model_for("conn", options, "m")->id, "m");
    // A loaded catalog is still served after 299 seconds and no longer after 299 + 2 = 301.
    advance_catalog_clock_for_tests(299'000);
    EXPECT_TRUE(cached_catalog("conn", "https://c.example/x.json"));
    advance_catalog_clock_for_tests(2'000);
    EXPECT_FALSE(cached_catalog("conn", "https://c.example/x.json"));

    // A failure is remembered as well, but for a shorter time: it is there at 29 seconds and gone
    // at 31, counted from this store.
    store_catalog("conn", "https://c.example/x.json", CatalogLoad { std::nullopt, "boom" });
    advance_catalog_clock_for_tests(29'000);
    auto failed = cached_catalog("conn", "https://c.example/x.json");
    ASSERT_TRUE(failed);
    EXPECT_EQ(catalog_reply(*failed, "s"), json::parse(R"({"error":"boom","models":[],"source":"s"})"));
    // The remembered failure carries no models, so the lookup finds nothing, not even the model
    // that was loaded earlier.
    EXPECT_FALSE(catalog_model_for("conn", options, "m"));
    advance_catalog_clock_for_tests(2'000);
    EXPECT_FALSE(cached_catalog("conn", "https://c.example/x.json"));
    reset_catalog_cache();
}

} // namespace
