/*
 * Turns the usage JSON of a provider's reply into a cost record in whole micro-dollars and renders
 * that record for storage and display. price_reply drives the work: it reads the token counts and
 * the reported cost, and only when no usable cost was reported does it look up prices and compute
 * an estimate. spend_json writes the record out as JSON, while cost_limit_notice adds the reported
 * and estimated sums of a chat family and compares them with its limit. Reported and estimated
 * amounts stay in separate fields throughout, so a reader can tell one from the other. Malformed
 * counts and costs become an empty optional or a status word.
 */
#include "engine/accounting.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "util/whitespace.hpp"

namespace vindo::engine {

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

struct BundledPrice {
    std::string_view model;
    double input;
    double cached_input;
    double output;
};

// The lookup compares whole names, so a variant without its own row gets no price from its base
// model. Names must be lower case and without "openai/", because the key is reduced to that form
// first. Keep the array size equal to the number of rows: a spare element would have an empty name
// and zero prices, and would match an empty model name.
constexpr std::array<BundledPrice, 17> kBundledPrices { {
    { "gpt-5.2", 1.75, 0.175, 14 },
    { "gpt-5.1", 1.25, 0.125, 10 },
    { "gpt-5.1-codex", 1.25, 0.125, 10 },
    { "gpt-5.1-codex-max", 1.25, 0.125, 10 },
    { "gpt-5.1-codex-mini", 0.25, 0.025, 2 },
    { "gpt-5", 1.25, 0.125, 10 },
    { "gpt-5-codex", 1.25, 0.125, 10 },
    { "gpt-5-mini", 0.25, 0.025, 2 },
    { "gpt-5-nano", 0.05, 0.005, 0.4 },
    { "gpt-4.1", 2, 0.5, 8 },
    { "gpt-4.1-mini", 0.4, 0.1, 1.6 },
    { "gpt-4.1-nano", 0.1, 0.025, 0.4 },
    { "gpt-4o", 2.5, 1.25, 10 },
    { "gpt-4o-mini", 0.15, 0.075, 0.6 },
    { "o3", 2, 0.5, 8 },
    { "o3-mini", 1.1, 0.55, 4.4 },
    { "o4-mini", 1.1, 0.275, 4.4 },
} };

// JSON booleans are not numbers here, although some readers treat them so.
bool is_plain_number(const json& v)
{
    return v.is_number();
}

// A count that is a non-negative integer fitting in 64 signed bits; anything else does not count.
std::optional<std::int64_t> count_value(const json* v)
{
    if (!v)
        return std::nullopt;
    // Unsigned comes first because is_number_integer is true for unsigned values too, and reading
    // one above the signed maximum as int64 would turn it negative.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kMaxI64))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) {
        auto i = v->get<std::int64_t>();
        if (i < 0)
            return std::nullopt;
        return i;
    }
    // Floats end here even when whole, so 12.0 is no count, and neither is the string "12".
    return std::nullopt;
}

// Reads a field one level down. A missing or non-object parent gives null, which count_value
// accepts, so the two can be chained without a check.
const json* pointer_field(const json& obj, const char* parent, const char* key)
{
    const json* p = find_field(obj, parent);
    if (!p || !p->is_object())
        return nullptr;
    return find_field(*p, key);
}

std::int64_t to_micros_clamped(double value)
{
    // Written as a negated test so that NaN, which fails every comparison, also gives 0.
    if (!(value > 0))
        return 0;
    // The bound lies just under 2^63 (about 9.223e18); past that the result of llround would not
    // fit and is unspecified.
    if (value >= 9.2e18)
        return kMaxI64;
    return std::llround(value);
}

// A cost value: a number, or a short text holding a decimal number. Nothing when not valid.
std::optional<std::int64_t> cost_value_micros(const json& v)
{
    double value = 0;
    if (v.is_number()) {
        value = v.get<double>();
    } else if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        // Measured before trimming, so surrounding spaces count towards the 64 characters.
        if (text.size() > 64)
            return std::nullopt;
        std::string_view t = trim_ascii_space(text);
        // from_chars does not accept a leading plus sign, so one is dropped here.
        if (!t.empty() && t.front() == '+')
            t.remove_prefix(1);
        if (t.empty())
            return std::nullopt;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
        // The whole text must be consumed: "0.02" passes, "0.02 USD" does not.
        if (ec != std::errc {} || end != t.data() + t.size())
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // from_chars also reads "inf" and "nan", and NaN would slip through both comparisons, hence
    // the isfinite test. The cap of one million dollars keeps the product below at 1e12 or less,
    // well inside 64 bits.
    if (!std::isfinite(value) || value < 0 || value > 1'000'000)
        return std::nullopt;
    // For example 0.0123 dollars becomes 12300 micro-dollars.
    return std::llround(value * 1'000'000.0);
}

} // namespace

std::string_view cost_status_word(CostStatus status)
{
    switch (status) {
    case CostStatus::Reported:
        return "reported";
    case CostStatus::Missing:
        return "missing";
    case CostStatus::Invalid:
        return "invalid";
    case CostStatus::Conflict:
        return "conflict";
    case CostStatus::Interrupted:
        return "interrupted";
    }
    return "missing";
}

std::optional<ModelPrices> prices_for_model(const json& connection_options, std::string_view model)
{
    if (connection_options.is_object()) {
        const json* prices = find_field(connection_options, "prices");
        if (prices && prices->is_object()) {
            // The connection's own table is searched with the model name exactly as given;
            // trimming and lower-casing apply only to the bundled lookup below.
            auto it = prices->find(std::string(model));
            if (it != prices->end() && it->is_object()) {
                const json* in = find_field(*it, "input");
                const json* out = find_field(*it, "output");
                const json* cached = find_field(*it, "cachedInput");
                // An entry without both a numeric input and a numeric output price is ignored as a
                // whole, and the search goes on in the bundled table.
                if (in && out && is_plain_number(*in) && is_plain_number(*out)) {
                    ModelPrices p;
                    p.input = in->get<double>();
                    p.output = out->get<double>();
                    // Without a cached price, cached tokens cost the full input price, so the
                    // estimate assumes no discount.
                    p.cached_input = (cached && is_plain_number(*cached)) ? cached->get<double>() : p.input;
                    p.source = "connection";
                    return p;
                }
            }
        }
    }
    // " OpenAI/GPT-5 " becomes "openai/gpt-5" here and "gpt-5" once the prefix is cut. key is a
    // view into name, so name must stay alive and unchanged during the loop.
    std::string name(trim_ascii_space(model));
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    std::string_view key = name;
    if (key.starts_with("openai/"))
        key.remove_prefix(7);
    for (const auto& row : kBundledPrices) {
        if (row.model == key)
            return ModelPrices { row.input, row.cached_input, row.output, "bundled" };
    }
    return std::nullopt;
}

std::optional<TokenUsage> read_token_usage(const json& usage)
{
    if (!usage.is_object())
        return std::nullopt;
    // Two naming schemes are accepted. The second name is tried when the first is absent and also
    // when its value is not a valid count.
    auto input = count_value(find_field(usage, "input_tokens"));
    if (!input)
        input = count_value(find_field(usage, "prompt_tokens"));
    auto output = count_value(find_field(usage, "output_tokens"));
    if (!output)
        output = count_value(find_field(usage, "completion_tokens"));
    // One valid count is enough; the other is then taken as 0.
    if (!input && !output)
        return std::nullopt;
    TokenUsage t;
    t.input = input.value_or(0);
    t.output = output.value_or(0);
    auto cached = count_value(pointer_field(usage, "input_tokens_details", "cached_tokens"));
    if (!cached)
        cached = count_value(pointer_field(usage, "prompt_tokens_details", "cached_tokens"));
    // Cached tokens are a share of the input, so they are capped by it: 150 cached of 100 input is
    // stored as 100. price_reply relies on this when it subtracts them.
    t.cached_input = std::min(cached.value_or(0), t.input);
    auto reasoning = count_value(pointer_field(usage, "output_tokens_details", "reasoning_tokens"));
    if (!reasoning)
        reasoning = count_value(pointer_field(usage, "completion_tokens_details", "reasoning_tokens"));
    // Reasoning tokens are likewise a share of the output. They are recorded but not priced
    // separately, since the output count already includes them.
    t.reasoning = std::min(reasoning.value_or(0), t.output);
    return t;
}

std::pair<CostStatus, std::int64_t> reported_cost_micros(const json& usage)
{
    if (!usage.is_object())
        return { CostStatus::Missing, 0 };
    const json* cost = find_field(usage, "cost");
    const json* response_cost = find_field(usage, "response_cost");
    // A JSON null counts as absent, so a null cost beside a response_cost of 0.02 still reports
    // 20000.
    if (cost && cost->is_null())
        cost = nullptr;
    if (response_cost && response_cost->is_null())
        response_cost = nullptr;
    std::optional<std::int64_t> a, b;
    if (cost) {
        a = cost_value_micros(*cost);
        // One unreadable field makes the whole result Invalid, even if the other field holds a
        // good number.
        if (!a)
            return { CostStatus::Invalid, 0 };
    }
    if (response_cost) {
        b = cost_value_micros(*response_cost);
        if (!b)
            return { CostStatus::Invalid, 0 };
    }
    // A difference of one micro-dollar is put down to rounding, and cost then wins: 1000 and 1001
    // report 1000, while 1000 and 1002 are a conflict. Both values lie between 0 and 1e12, so the
    // subtractions cannot overflow.
    if (a && b && (*a - *b > 1 || *b - *a > 1))
        return { CostStatus::Conflict, 0 };
    if (a)
        return { CostStatus::Reported, *a };
    if (b)
        return { CostStatus::Reported, *b };
    return { CostStatus::Missing, 0 };
}

std::optional<ReplyCost> price_reply(const json& connection_options, std::string_view model, const json* usage,
    const std::optional<std::string>& error_code)
{
    // A reply whose usage never arrived carries null; that is no usage object either.
    if (!usage || usage->is_null()) {
        // These codes record a reply that was cut off with its cost unknown; without usage, other
        // outcomes record nothing. When usage did arrive, the error code is not looked at.
        if (error_code
            && (*error_code == "provider_stalled" || *error_code == "provider_stream" || *error_code == "stopped")) {
            ReplyCost cost;
            cost.status = CostStatus::Interrupted;
            return cost;
        }
        return std::nullopt;
    }
    ReplyCost cost;
    cost.tokens = read_token_usage(*usage);
    auto [status, micros] = reported_cost_micros(*usage);
    cost.status = status;
    cost.reported_micros = micros;
    // Missing, Invalid and Conflict all lead to an estimate. A reported cost blocks it, so the
    // same reply is not counted in both sums.
    if (status != CostStatus::Reported && cost.tokens) {
        if (auto prices = prices_for_model(connection_options, model)) {
            const auto& t = *cost.tokens;
            double uncached = static_cast<double>(std::max<std::int64_t>(t.input - t.cached_input, 0));
            // Prices are micro-dollars per token, so the sum needs no scaling. For gpt-5 with 1000
            // input tokens, 400 of them cached, and 200 output: 1.25*600 + 0.125*400 + 10*200 =
            // 2800, or $0.0028.
            double value = prices->input * uncached + prices->cached_input * static_cast<double>(t.cached_input)
                + prices->output * static_cast<double>(t.output);
            cost.estimate_micros = to_micros_clamped(value);
            cost.estimate_source = prices->source;
        }
    }
    return cost;
}

json spend_json(const ReplyCost& cost)
{
    json out = json::object();
    out["cost"] = std::string(cost_status_word(cost.status));
    // Null rather than 0 when nothing was reported, so an unknown cost cannot be read as a free
    // reply.
    out["costMicros"] = cost.status == CostStatus::Reported ? json(cost.reported_micros) : json(nullptr);
    // The source decides whether there is an estimate, not the amount, so an estimate of 0 is
    // still written.
    if (cost.estimate_source) {
        out["estimateMicros"] = cost.estimate_micros;
        out["estimateSource"] = *cost.estimate_source;
        if (*cost.estimate_source == "bundled")
            out["estimateAsOf"] = std::string(kBundledPricesAsOf);
    }
    if (cost.tokens) {
        out["input"] = cost.tokens->input;
        out["cachedInput"] = cost.tokens->cached_input;
        out["output"] = cost.tokens->output;
        out["reasoning"] = cost.tokens->reasoning;
    }
    return out;
}

std::int64_t usage_estimate_micros(const json& usage)
{
    const json* v = usage.is_object() ? find_field(usage, "estimateMicros") : nullptr;
    if (!v)
        return 0;
    // Both number forms must be handled: a value set from an int64 is held as signed, while a
    // non-negative one parsed from text is held as unsigned.
    if (v->is_number_integer() && !v->is_number_unsigned())
        return v->get<std::int64_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxI64))
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    return 0;
}

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t out;
    // Addition overflows only when both operands have the same sign, so the sign of b alone tells
    // which end to stop at.
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? kMaxI64 : std::numeric_limits<std::int64_t>::min();
    return out;
}

} // namespace

std::optional<json> cost_limit_notice(const FamilySpend& family)
{
    if (!family.limit_micros)
        return std::nullopt;
    const std::int64_t total = saturating_add(family.spend, family.estimated);
    // Reaching the limit exactly is enough, so a limit of 0 gives the notice before anything is
    // spent.
    if (total < *family.limit_micros)
        return std::nullopt;
    const char* subject = family.sub_agents == 0 ? "This chat has" : "This chat and its agents have";
    std::string text = std::string(subject) + " spent " + format_estimated_spend(family) + " of the "
        + format_dollars(*family.limit_micros) + " cost limit. Raise the limit to continue.";
    return json { { "level", "warning" }, { "code", "cost_limit" }, { "continuable", true }, { "text", text },
        { "spendMicros", total }, { "limitMicros", *family.limit_micros }, { "limitChatId", family.root_id } };
}

std::string format_estimated_spend(const FamilySpend& family)
{
    if (family.estimated == 0)
        return format_dollars(family.spend);
    // 1,500,000 reported and 500,000 estimated read "about $2.00 ($0.50 of it estimated)".
    return "about " + format_dollars(saturating_add(family.spend, family.estimated)) + " ("
        + format_dollars(family.estimated) + " of it estimated)";
}

std::string format_dollars(std::int64_t micros)
{
    if (micros <= 0)
        return "$0.00";
    char buf[40];
    // From one cent up, two decimals are shown: 1,234,567 gives 123 cents and "$1.23".
    if (micros >= 10'000) {
        // Halves round up; done in unsigned arithmetic so the largest amounts cannot overflow.
        const std::uint64_t cents = (static_cast<std::uint64_t>(micros) + 5'000) / 10'000;
        std::snprintf(buf, sizeof buf, "$%llu.%02llu", static_cast<unsigned long long>(cents / 100),
            static_cast<unsigned long long>(cents % 100));
        return buf;
    }
    // Below a cent all six decimals are written and the trailing zeros cut, so 2500 goes from
    // "$0.002500" to "$0.0025". micros is at least 1 here, so a non-zero digit stops the loop
    // before the decimal point.
    std::snprintf(buf, sizeof buf, "$0.%06lld", static_cast<long long>(micros));
    std::string out = buf;
    while (out.back() == '0')
        out.pop_back();
    return out;
}

} // namespace vindo::engine
