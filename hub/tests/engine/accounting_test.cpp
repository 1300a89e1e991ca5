/*
 * Checks how a model reply is priced and how the total is held against a limit. Prices set on a
 * connection are validated first; the lookup then prefers them over the bundled table. Pricing a
 * reply combines the cost the provider reported, the token counts and those prices into one
 * record, which is then written as JSON. Amounts are whole micro-dollars, so 1000000 is one
 * dollar, while prices are dollars per million tokens, which is the same number as micro-dollars
 * per token.
 */
#include <gtest/gtest.h>

#include "engine/accounting.hpp"

using namespace vindo;
using namespace vindo::engine;

namespace {

// The name becomes part of the gtest name, so it must be unique and made of letters, digits and
// underscores.
struct PriceOptionCase {
    const char* name;
    const char* options;
    const char* message; // empty: accepted
};

// The parameterised tests run as Cases/PriceOption, which lets the plain test further down use the
// bare suite name.
class PriceOption : public testing::TestWithParam<PriceOptionCase> { };

TEST_P(PriceOption, ValidatesInKeyOrder)
{
    const auto& c = GetParam();
    auto r = parse_price_option(json::parse(c.options));
    // The message is a C string, so it is wrapped to compare its text rather than its address. The
    // error streamed below is read only when the expectation fails, when there is one to read.
    if (std::string(c.message).empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, "invalid");
        EXPECT_EQ(r.error().message, c.message);
    }
}

// Zero and 100000 are both allowed, and 100000.5 is not. Field names are matched with their case:
// "Output" is reported as unknown before the absence of output is noticed. Numbers in quotes and
// booleans are not converted.
INSTANTIATE_TEST_SUITE_P(Cases, PriceOption,
    testing::Values(PriceOptionCase { "absent", R"({})", "" }, PriceOptionCase { "null", R"({"prices":null})", "" },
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
        PriceOptionCase {
            "missing_output", R"({"prices":{"m":{"input":1}}})", "The price of m needs input and output" },
        // Models are checked in key order: "a" fails before "b".
        PriceOptionCase {
            "first_in_key_order", R"({"prices":{"b":{"input":1},"a":2}})", "The price of a must be an object" }),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is inclusive: 200 characters pass and 201 do not. The names are built here because
// they are too long to write out in the table.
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

namespace {

TEST(Accounting, FormatDollars)
{
    // Below one cent the exact amount is shown without trailing zeros, so 100 gives $0.0001. From
    // 10000 up it is rounded to cents, halves upwards: 14999 gives $0.01 and 15000 gives $0.02.
    // Negative amounts show as zero. The largest 64-bit value is there because adding half a cent
    // before dividing would overflow.
    const std::pair<std::int64_t, const char*> cases[]
        = { { 0, "$0.00" }, { -5, "$0.00" }, { 1, "$0.000001" }, { 100, "$0.0001" }, { 1234, "$0.001234" },
              { 9999, "$0.009999" }, { 10000, "$0.01" }, { 14999, "$0.01" }, { 15000, "$0.02" }, { 1234567, "$1.23" },
              { 9995000, "$10.00" }, { std::numeric_limits<std::int64_t>::max(), "$9223372036854.78" } };
    for (auto [micros, text] : cases)
        EXPECT_EQ(format_dollars(micros), text) << micros;
}

TEST(Accounting, ReportedCost)
{
    struct Case {
        const char* usage;
        CostStatus status;
        std::int64_t micros;
    };
    // A cost may be a number or a decimal text with spaces around it, but not hexadecimal. When
    // both fields are present they must agree: 0.5 and 0.5000005 differ by half a micro-dollar and
    // pass, 0.5 and 0.6 conflict. Null counts as absent, so the other field is used. Every status
    // but Reported comes with 0.
    const Case cases[] = {
        { R"({"cost":0.0123})", CostStatus::Reported, 12300 },
        { R"({"cost":" 0.0123 "})", CostStatus::Reported, 12300 },
        { R"({"cost":-1})", CostStatus::Invalid, 0 },
        { R"({"cost":"abc"})", CostStatus::Invalid, 0 },
        { R"({"cost":"0x10"})", CostStatus::Invalid, 0 },
        { R"({"cost":true})", CostStatus::Invalid, 0 },
        { R"({"cost":1000001})", CostStatus::Invalid, 0 },
        { R"({"cost":0.5,"response_cost":0.5000005})", CostStatus::Reported, 500000 },
        { R"({"cost":0.5,"response_cost":0.6})", CostStatus::Conflict, 0 },
        { R"({"cost":null,"response_cost":"2"})", CostStatus::Reported, 2000000 },
        { R"({"response_cost":[1]})", CostStatus::Invalid, 0 },
        { R"({})", CostStatus::Missing, 0 },
        { R"([])", CostStatus::Missing, 0 },
    };
    for (const auto& c : cases) {
        auto [status, micros] = reported_cost_micros(json::parse(c.usage));
        EXPECT_EQ(status, c.status) << c.usage;
        EXPECT_EQ(micros, c.micros) << c.usage;
    }
    // The text is 60 spaces and 6 characters. Trimmed, it would be a valid cost, so the refusal
    // shows that the length is limited with the padding counted.
    json long_text = { { "cost", std::string(60, ' ') + "0.1234" } };
    EXPECT_EQ(reported_cost_micros(long_text).first, CostStatus::Invalid);
}

TEST(Accounting, TokenUsage)
{
    auto t = read_token_usage(json::parse(R"({"input_tokens":100,"output_tokens":50,
        "input_tokens_details":{"cached_tokens":500},"output_tokens_details":{"reasoning_tokens":20}})"));
    ASSERT_TRUE(t);
    // The order is input, cached, output, reasoning. The 500 cached tokens are cut to the 100
    // input tokens they are part of.
    EXPECT_EQ(*t, (TokenUsage { 100, 100, 50, 20 }));
    t = read_token_usage(
        json::parse(R"({"prompt_tokens":7,"input_tokens":-1,"completion_tokens_details":{"reasoning_tokens":3}})"));
    ASSERT_TRUE(t);
    // The negative input_tokens is passed over in favour of prompt_tokens. With no output
    // reported, output is 0, and the 3 reasoning tokens are cut to that.
    EXPECT_EQ(*t, (TokenUsage { 7, 0, 0, 0 }));
    // A total alone cannot be split into input and output, and a fractional count is not a count,
    // so both give no usage.
    EXPECT_FALSE(read_token_usage(json::parse(R"({"total_tokens":7})")));
    EXPECT_FALSE(read_token_usage(json::parse(R"({"input_tokens":1.5})")));
}

TEST(Accounting, PriceLookup)
{
    // The bundled table is searched without regard to case, outer spaces or a provider before the
    // slash. The rest of the name must match in full, so gpt-5-2025 is not priced as gpt-5.
    for (const char* name : { "gpt-5", "OpenAI/GPT-5", " gpt-5 " }) {
        auto p = prices_for_model(json::object(), name);
        ASSERT_TRUE(p) << name;
        EXPECT_EQ(p->source, "bundled");
        EXPECT_DOUBLE_EQ(p->input, 1.25);
    }
    EXPECT_FALSE(prices_for_model(json::object(), "gpt-5-2025"));
    json options = json::parse(R"({"prices":{"My-Model":{"input":3,"output":6},"gpt-5":{"input":"x","output":1}}})");
    auto p = prices_for_model(options, "My-Model");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->source, "connection");
    // The entry sets no cached price, so cached input costs the same as other input, 3.
    EXPECT_DOUBLE_EQ(p->cached_input, 3);
    // Names on a connection are matched exactly, unlike those in the table.
    EXPECT_FALSE(prices_for_model(options, "my-model"));
    // A connection entry without numeric prices falls back to the table.
    EXPECT_EQ(prices_for_model(options, "gpt-5")->source, "bundled");
}

// Cached tokens are taken out of the input before pricing: 1000000 - 400000 = 600000 tokens at
// 1.25 make 750000 micro-dollars. Cached input and output add the other 150000.
TEST(Accounting, EstimateFromTheBundledTable)
{
    json usage = json::parse(
        R"({"input_tokens":1000000,"output_tokens":10000,"input_tokens_details":{"cached_tokens":400000}})");
    auto cost = price_reply(json::object(), "gpt-5", &usage, std::nullopt);
    ASSERT_TRUE(cost);
    // An estimate does not change the status. The cost stays missing with a null amount, and the
    // estimate has its own fields.
    EXPECT_EQ(cost->status, CostStatus::Missing);
    EXPECT_EQ(cost->estimate_micros, 900000);
    EXPECT_EQ(spend_json(*cost), json::parse(R"({"cost":"missing","costMicros":null,"estimateMicros":900000,
        "estimateSource":"bundled","estimateAsOf":"June 2026","input":1000000,"cachedInput":400000,"output":10000,
        "reasoning":0})"));
}

// Two costs that disagree are treated as no usable cost, so an estimate is made. With one of them
// erased the other is trusted, and the estimate fields are absent from the JSON altogether.
TEST(Accounting, ReportedCostIsNotEstimated)
{
    json usage = json::parse(R"({"input_tokens":10,"output_tokens":1,"cost":0.5,"response_cost":0.6})");
    auto conflict = price_reply(json::object(), "gpt-5", &usage, std::nullopt);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->status, CostStatus::Conflict);
    EXPECT_EQ(conflict->estimate_source, "bundled");
    usage.erase("response_cost");
    auto reported = price_reply(json::object(), "gpt-5", &usage, std::nullopt);
    EXPECT_EQ(spend_json(*reported),
        json::parse(R"({"cost":"reported","costMicros":500000,"input":10,"cachedInput":0,"output":1,"reasoning":0})"));
}

TEST(Accounting, RepliesWithoutUsage)
{
    // A reply cut short may have cost something nobody reported, so it is recorded as interrupted
    // with a null amount. Other errors, and no error at all, leave no record.
    for (const char* code : { "stopped", "provider_stalled", "provider_stream" }) {
        auto cost = price_reply(json::object(), "gpt-5", nullptr, std::string(code));
        ASSERT_TRUE(cost);
        EXPECT_EQ(spend_json(*cost), json::parse(R"({"cost":"interrupted","costMicros":null})"));
    }
    EXPECT_FALSE(price_reply(json::object(), "gpt-5", nullptr, std::string("provider_auth")));
    EXPECT_FALSE(price_reply(json::object(), "gpt-5", nullptr, std::nullopt));
    // A default json is null, and a pointer to it must behave like no pointer, both with an error
    // code and without.
    const json null_usage;
    EXPECT_FALSE(price_reply(json::object(), "gpt-5", &null_usage, std::nullopt));
    EXPECT_EQ(
        price_reply(json::object(), "gpt-5", &null_usage, std::string("stopped"))->status, CostStatus::Interrupted);
}

// The limit is compared with reported and estimated spend together: 2000000 + 500000 reaches
// 2500000 exactly, and reaching it is enough.
TEST(Accounting, CostLimitNotice)
{
    FamilySpend family { "root1", 2'500'000, 2'000'000, 500'000, 0 };
    auto notice = cost_limit_notice(family);
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["text"],
        "This chat has spent about $2.50 ($0.50 of it estimated) of the $2.50 cost limit. Raise the limit to "
        "continue.");
    EXPECT_EQ((*notice)["spendMicros"], 2'500'000);
    EXPECT_EQ((*notice)["limitChatId"], "root1");
    EXPECT_EQ((*notice)["continuable"], true);
    // Without an estimated part, "about" and the bracket go away. With sub-agents, the sentence
    // speaks of the chat and its agents.
    family.estimated = 0;
    family.spend = 3'000'000;
    family.sub_agents = 2;
    EXPECT_EQ((*cost_limit_notice(family))["text"],
        "This chat and its agents have spent $3.00 of the $2.50 cost limit. Raise the limit to continue.");
    // One micro-dollar below the limit gives no notice, and without a limit no amount does.
    family.spend = 2'499'999;
    EXPECT_FALSE(cost_limit_notice(family));
    family.limit_micros.reset();
    family.spend = 9'000'000;
    EXPECT_FALSE(cost_limit_notice(family));
}

} // namespace
