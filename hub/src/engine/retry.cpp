/*
 * Keeps one retry policy for the process behind a shared mutex and works out how long to wait
 * before a retry. Callers get a copy of the policy and pass it back into the wait calculation, so
 * no lock is held while they compute. Parsing, status checks and arithmetic touch no shared state.
 */
#include "engine/retry.hpp"
#include "util/json.hpp"

#include <mutex>
#include <shared_mutex>

namespace vindo::engine {

namespace {

std::shared_mutex g_policy_mutex;
RetryPolicy g_policy;

constexpr std::uint64_t kMaxWaitMs = 60'000;

} // namespace

RetryPolicy retry_policy()
{
    std::shared_lock lock(g_policy_mutex);
    return g_policy;
}

void set_retry_policy(const RetryPolicy& policy)
{
    std::unique_lock lock(g_policy_mutex);
    g_policy = policy;
}

RetryPolicy retry_policy_from_setting(const json& setting)
{
    RetryPolicy p;
    if (!setting.is_object())
        return p;
    if (const json* e = find_field(setting, "enabled"); e && e->is_boolean())
        p.enabled = e->get<bool>();
    // Clamped before the narrowing cast, so a huge count becomes 10 instead of wrapping to a small
    // number.
    if (auto c = uint_field(setting, "count"))
        p.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(*c, 10));
    // Zero becomes one second, not an immediate retry; 5 gives 5000 and 90 gives 60000. Clamping
    // before the multiplication keeps it from overflowing.
    if (auto d = uint_field(setting, "delaySeconds"))
        p.delay_ms = *d == 0 ? 1000 : std::min<std::uint64_t>(*d, 60) * 1000;
    return p;
}

bool is_retried_status(int status)
{
    switch (status) {
    case 408:
    case 409:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
        return true;
    default:
        return false;
    }
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value)
{
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7E)))
            return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    // One plus sign is dropped: "+5" reads as 5, while "++5", "+ 5" and "-5" fail the digit check.
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests whether n * 10 + digit would still fit, before computing it.
        if (n > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t retry, std::optional<std::uint64_t> retry_after_s)
{
    std::uint64_t base;
    std::uint64_t factor;
    if (retry_after_s) {
        base = *retry_after_s;
        factor = 1000;
    } else {
        base = policy.delay_ms;
        // With a base of 2000, retry 4 waits 2000 * 8 = 16000; retry 6 would give 64000 and is
        // capped.
        const std::uint32_t exponent = retry == 0 ? 0 : std::min<std::uint32_t>(retry - 1, 16);
        factor = std::uint64_t { 1 } << exponent;
    }
    std::uint64_t out;
    // A product that overflows counts as too long and gets the cap too.
    if (__builtin_mul_overflow(base, factor, &out) || out > kMaxWaitMs - 1)
        return kMaxWaitMs;
    return out;
}

} // namespace vindo::engine
