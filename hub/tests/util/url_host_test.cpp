/*
 * Runs a table of hosts through the check for a numeric ending and, where that says yes, through
 * the IPv4 parser. The two answers are separate: a host can end in a number and still be no
 * address, as "example.1" is. Two text helpers, percent decoding and the value of a hex digit, are
 * checked on their own at the end.
 */
#include "util/url_host.hpp"

#include <gtest/gtest.h>

namespace vindo {
namespace {

struct HostCase {
    const char* name;
    const char* host;
    bool ends_in_number;
    // Empty means that the parser must refuse the host. It is compared only when ends_in_number is
    // true.
    std::optional<std::string> address;
};

class UrlHost : public ::testing::TestWithParam<HostCase> { };

TEST_P(UrlHost, ReadsAsTheUrlParserDoes)
{
    const HostCase& c = GetParam();
    EXPECT_EQ(host_ends_in_number(c.host), c.ends_in_number);
    if (c.ends_in_number) {
        EXPECT_EQ(parse_ipv4_host(c.host), c.address);
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, UrlHost,
    ::testing::Values(HostCase { "dotted", "127.0.0.1", true, "127.0.0.1" },
        HostCase { "one_trailing_dot_is_allowed", "127.0.0.1.", true, "127.0.0.1" },
        HostCase { "two_trailing_dots_are_not", "127.0.0.1..", false, std::nullopt },
        HostCase { "hex_and_octal_parts", "0x7f.0.00.01", true, "127.0.0.1" },
        HostCase { "one_number_is_the_whole_address", "2130706433", true, "127.0.0.1" },
        HostCase { "last_part_fills_the_rest", "127.1", true, "127.0.0.1" },
        HostCase { "hex_prefix_alone_is_zero", "127.0.0.0x", true, "127.0.0.0" },
        HostCase { "empty_middle_part", "127..0.1", true, std::nullopt },
        HostCase { "part_over_255", "256.0.0.1", true, std::nullopt },
        HostCase { "last_part_too_large", "127.0.0.256", true, std::nullopt },
        HostCase { "five_parts", "1.2.3.4.5", true, std::nullopt },
        HostCase { "huge_number_saturates_and_fails", "99999999999999999999999", true, std::nullopt },
        HostCase { "bad_octal_digit", "127.0.0.08", true, std::nullopt },
        HostCase { "name_ending_in_a_name", "localhost", false, std::nullopt },
        HostCase { "name_ending_in_a_number", "example.1", true, std::nullopt },
        HostCase { "not_a_hex_number", "example.0xg", false, std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UrlHostText, PercentDecodingKeepsWhatIsNotAnEscape)
{
    // "%zz" has no hex digits and "%4" is cut short, so both stay as they are.
    EXPECT_EQ(percent_decode("a%41%2e%2E%zz%4"), "aA..%zz%4");
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
    EXPECT_EQ(hex_digit_value('F'), 15);
    EXPECT_EQ(hex_digit_value('g'), -1);
}

} // namespace
} // namespace vindo
