/*
 * Checks the retry rules: reading the policy from a JSON setting, storing it, computing the wait
 * before an attempt, parsing a Retry-After value and choosing which HTTP statuses are retried. A
 * wait comes from the policy's doubling delay unless the server named its own number of seconds,
 * and both are capped at 60000 ms.
 */
#include <gtest/gtest.h>

#include "engine/retry.hpp"
#include "util/json.hpp"

using namespace vindo;
using namespace vindo::engine;

namespace {

TEST(RetryPolicy, FromSetting)
{
    EXPECT_EQ(retry_policy_from_setting(json()), (RetryPolicy { 2000, 3, true }));
    // Numbers out of range are clamped: 25 retries become 10, and a delay of 0 becomes 1000 ms.
    EXPECT_EQ(retry_policy_from_setting(json::parse(R"({"enabled":false,"count":25,"delaySeconds":0})")),
        (RetryPolicy { 1000, 10, false }));
    // A wrong type or a negative count gives that field its default, while the other fields are
    // still read.
    EXPECT_EQ(retry_policy_from_setting(json::parse(R"({"enabled":"no","count":-1,"delaySeconds":600})")),
        (RetryPolicy { 60000, 3, true }));
    EXPECT_EQ(
        retry_policy_from_setting(json::parse(R"({"count":2.5,"delaySeconds":"7"})")), (RetryPolicy { 2000, 3, true }));
    EXPECT_EQ(
        retry_policy_from_setting(json::parse(R"({"count":0,"delaySeconds":7})")), (RetryPolicy { 7000, 0, true }));
}

TEST(RetryPolicy, SetAndGet)
{
    // The policy outlives this test, so the old one is put back for the tests that follow.
    const RetryPolicy before = retry_policy();
    set_retry_policy(RetryPolicy { 5000, 7, false });
    EXPECT_EQ(retry_policy(), (RetryPolicy { 5000, 7, false }));
    set_retry_policy(before);
}

TEST(RetryPolicy, Delays)
{
    // The delay is 2000 ms doubled for each further attempt; attempt 10 would give 1024000 and
    // hits the cap.
    RetryPolicy p;
    EXPECT_EQ(retry_delay_ms(p, 1, std::nullopt), 2000u);
    EXPECT_EQ(retry_delay_ms(p, 2, std::nullopt), 4000u);
    EXPECT_EQ(retry_delay_ms(p, 3, std::nullopt), 8000u);
    EXPECT_EQ(retry_delay_ms(p, 10, std::nullopt), 60000u);
    EXPECT_EQ(retry_delay_ms(RetryPolicy { 1, 10, true }, 40, std::nullopt), 60000u); // 2^16 ms, capped
    EXPECT_EQ(retry_delay_ms(RetryPolicy { 1, 10, true }, 10, std::nullopt), 512u);
    EXPECT_EQ(retry_delay_ms(p, 1, 120), 60000u);
    // A server value of 0 means no wait at all, not a fall back to the policy.
    EXPECT_EQ(retry_delay_ms(p, 1, 0), 0u);
    EXPECT_EQ(retry_delay_ms(p, 1, 59), 59000u);
    // Multiplying this by 1000 would wrap around in 64 bits, yet the result must still be the cap.
    EXPECT_EQ(retry_delay_ms(p, 1, UINT64_MAX), 60000u);
}

TEST(RetryPolicy, RetryAfterHeader)
{
    EXPECT_EQ(parse_retry_after("120"), 120u);
    EXPECT_EQ(parse_retry_after(" +7\t"), 7u);
    EXPECT_EQ(parse_retry_after("0"), 0u);
    EXPECT_EQ(parse_retry_after("18446744073709551615"), UINT64_MAX);
    // The long number is one above the 64-bit maximum. The last string is split because "\x011"
    // would be read as a single escape.
    for (const char* bad : { "", "-1", "1.5", "Wed, 21 Oct 2015 07:28:00 GMT", "18446744073709551616", "1 2",
             "\x01"
             "1" })
        EXPECT_FALSE(parse_retry_after(bad)) << bad;
}

TEST(RetryPolicy, RetriedStatuses)
{
    for (int s : { 408, 409, 429, 500, 502, 503, 504, 529 })
        EXPECT_TRUE(is_retried_status(s)) << s;
    for (int s : { 200, 201, 400, 401, 403, 404, 501, 505 })
        EXPECT_FALSE(is_retried_status(s)) << s;
}

} // namespace
