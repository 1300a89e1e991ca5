#include <gtest/gtest.h>

#include "engine/accounting.hpp"

using namespace vindo;
using namespace vindo::engine;

namespace {

struct PriceOptionCase {
    const char* name;
    const char* options;
    const char* message; // empty: accepted
};

class PriceOption : public testing::TestWithParam<PriceOptionCase> { };

TEST_P(PriceOption, ValidatesInKeyOrder)
{
    const auto& c = GetParam();
    auto r = parse_price_option(json::parse(c.options));
    if (std::string(c.message).empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, "invalid");
        EXPECT_EQ(r.error().message, c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PriceOption,
    testing::Values(PriceOptionCase { "absent", R"({})", "" },
        PriceOptionCase { "null", R"({"prices":null})", "" },
        PriceOptionCase { "good", R"({"prices":{"m":{"input":1,"output":2.5,"cachedInput":0}}})", "" },
        PriceOptionCase { "upper_bound", R"({"prices":{"m":{"input":100000,"output":0}}})", "" },
        PriceOptionCase { "not_object", R"({"prices":[1]})", "Prices must map model names to prices" },
        PriceOptionCase { "blank_name", R"({"prices":{"  ":{"input":1,"output":1}}})",
            "A price needs a model name of at most 200 characters" },
        PriceOptionCase { "entry_not_object", R"({"prices":{"m":3}})", "The price of m must be an object" },
        PriceOptionCase { "unknown_field", R"({"prices":{"m":{"input":1,"Output":1}}})",
            "Unknown price field Output for m: use input, cachedInput and output" },
        PriceOptionCase { "too_large", R"({"prices":{"m":{"input":100000.5,"output":1}}})",
            "The input price of m must be a number of dollars per million tokens" },
        PriceOptionCase { "negative", R"({"prices":{"m":{"input":1,"output":-1}}})",
            "The output price of m must be a number of dollars per million tokens" },
        PriceOptionCase { "text_price", R"({"prices":{"m":{"input":"1","output":1}}})",
            "The input price of m must be a number of dollars per million tokens" },
        PriceOptionCase { "bool_price", R"({"prices":{"m":{"input":true,"output":1}}})",
            "The input price of m must be a number of dollars per million tokens" },
        PriceOptionCase { "missing_output", R"({"prices":{"m":{"input":1}}})", "The price of m needs input and output" },
        // Models are checked in key order: "a" fails before "b".
        PriceOptionCase { "first_in_key_order", R"({"prices":{"b":{"input":1},"a":2}})",
            "The price of a must be an object" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PriceOption, ModelNameLength)
{
    json ok = { { "prices", { { std::string(200, 'x'), { { "input", 1 }, { "output", 1 } } } } } };
    EXPECT_TRUE(parse_price_option(ok).has_value());
    json long_name = { { "prices", { { std::string(201, 'x'), { { "input", 1 }, { "output", 1 } } } } } };
    auto r = parse_price_option(long_name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "A price needs a model name of at most 200 characters");
}

} // namespace
