#pragma once
// The process-wide retry policy of provider exchanges and the arithmetic of retry waits.

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json_fwd.hpp"

namespace vindo::engine {

struct RetryPolicy {
    std::uint64_t delay_ms = 2000; // base delay between attempts
    std::uint32_t count = 3; // retries after the first attempt, 0 to 10
    bool enabled = true;

    bool operator==(const RetryPolicy&) const = default;
};

// A copy of the policy, under the read lock.
RetryPolicy retry_policy();
// Replaces the policy, under the write lock; exchanges already running keep theirs.
void set_retry_policy(const RetryPolicy& policy);

// The stored setting "retries" {"enabled", "count", "delaySeconds"} as a policy; every value
// that is missing or malformed takes its default.
RetryPolicy retry_policy_from_setting(const json& setting);

bool is_retried_status(int status);

// Seconds of a Retry-After header when it is a plain decimal integer (dates and everything else
// are ignored).
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// The wait before retry number `retry` (1 for the first): Retry-After seconds when given, else
// the base delay doubled per earlier retry (at most 2^16 times); capped at 60 s.
std::uint64_t retry_delay_ms(
    const RetryPolicy& policy, std::uint32_t retry, std::optional<std::uint64_t> retry_after_s);

} // namespace vindo::engine
