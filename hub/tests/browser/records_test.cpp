// The readers every browser request field goes through, the tab address rule and the favicon
// checks.

#include <gtest/gtest.h>

#include "browser/favicon.hpp"
#include "browser/records.hpp"
#include "browser_fixture.hpp"

using namespace vindo;
using namespace vindo::browser;
using vindo::test::png_bytes;
using vindo::test::png_data_url;

namespace {

// "" for success, else the error message.
template <class T> std::string message(const Result<T>& r)
{
    // Only the Result itself is tested, so a success that holds an empty optional also gives "".
    // Tests that care about the value check it separately.
    return r ? "" : r.error().message;
}

// Covers the required reader, the optional reader and the generator. The first two differ in what
// they call missing, which the cases below keep apart.
TEST(BrowserReaders, Identifiers)
{
    // Capitals pass and come back unchanged, so callers must not expect a lower-case id.
    const std::string upper = "ABCDEF01-2345-4789-ABCD-EF0123456789";
    auto required = read_uuid_field(json { { "taskId", upper } }, "taskId");
    ASSERT_TRUE(required);
    EXPECT_EQ(*required, upper);
    // For a required id, an empty text, a value of the wrong type and an absent key all count as
    // missing. The UUID check is reached only with a non-empty text.
    EXPECT_EQ(message(read_uuid_field(json { { "taskId", "" } }, "taskId")), "Missing taskId");
    EXPECT_EQ(message(read_uuid_field(json { { "taskId", 7 } }, "taskId")), "Missing taskId");
    EXPECT_EQ(message(read_uuid_field(json::object(), "tabId")), "Missing tabId");
    // This text has the right 36 characters, but its first dash is at index 9 instead of 8, so a
    // check of length and alphabet alone would let it through.
    EXPECT_EQ(message(read_uuid_field(json { { "taskId", "abcdef012-345-4789-abcd-ef0123456789" } }, "taskId")),
        "Expected a UUID");
    // Dropping the first character leaves 35, with each dash one place early.
    EXPECT_EQ(message(read_uuid_field(json { { "taskId", upper.substr(1) } }, "taskId")), "Expected a UUID");

    // There are two layers here: the Result says the request was acceptable, and the optional
    // inside it says whether an id was given. Null means not given.
    auto none = read_optional_uuid_field(json { { "after", nullptr } }, "after");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // The optional reader has no "Missing" error. A number is "Invalid", and an empty text counts
    // as given, so it fails the UUID check instead.
    EXPECT_EQ(message(read_optional_uuid_field(json { { "after", 5 } }, "after")), "Invalid after");
    EXPECT_EQ(message(read_optional_uuid_field(json { { "after", "" } }, "after")), "Expected a UUID");

    auto made = new_uuid();
    EXPECT_TRUE(is_uuid(made)) << made;
    // Index 14 is the version digit, after 8 + 1 + 4 + 1 characters. Index 19 is the variant
    // digit, whose top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(made[14], '4');
    EXPECT_NE(std::string("89ab").find(made[19]), std::string::npos);
}

TEST(BrowserReaders, NumbersAndTexts)
{
    struct Case {
        json value;
        bool accepted;
    };
    // The upper bound is inclusive, and one more is refused. 1.0 is refused although it is whole,
    // because JSON holds it as a floating-point number. Null is accepted.
    for (const auto& c : std::vector<Case> { { 253402300799999LL, true }, { 253402300800000LL, false }, { -1, false },
             { 1.0, false }, { "5", false }, { nullptr, true }, { 0, true } }) {
        auto r = read_due_at(json { { "dueAt", c.value } });
        EXPECT_EQ(bool(r), c.accepted) << c.value.dump();
        if (!r) {
            EXPECT_EQ(r.error().message, "Invalid dueAt");
        }
    }
    EXPECT_EQ(message(read_opened_at(json { { "openedAt", -5 } })), "Invalid openedAt");
    // openedAt may go up to the largest signed 64-bit value, far beyond the bound of dueAt. One
    // more still fits an unsigned JSON number and would turn negative if it were simply cast, so
    // it has to be refused.
    EXPECT_TRUE(read_opened_at(json { { "openedAt", 9223372036854775807LL } }));
    EXPECT_EQ(message(read_opened_at(json { { "openedAt", 9223372036854775808ULL } })), "Invalid openedAt");

    // The limit is inclusive and counted in bytes. A blank text gets the same message as one that
    // is too long.
    EXPECT_TRUE(read_text_field(json { { "title", std::string(2048, 'a') } }, "title", 2048, false));
    EXPECT_EQ(message(read_text_field(json { { "title", std::string(2049, 'a') } }, "title", 2048, false)),
        "Invalid title (maximum 2048 bytes)");
    EXPECT_EQ(message(read_text_field(json { { "title", "   " } }, "title", 2048, false)),
        "Invalid title (maximum 2048 bytes)");
    // U+3000 is the ideographic space, three bytes in UTF-8, so the blank check has to know more
    // than ASCII spaces.
    EXPECT_EQ(message(read_text_field(json { { "title", "\u3000" } }, "title", 2048, false)),
        "Invalid title (maximum 2048 bytes)");
    // The explicit length 3 keeps the NUL inside the string; without it the text would end after
    // "a" and pass.
    EXPECT_EQ(message(read_text_field(json { { "title", std::string("a\0b", 3) } }, "title", 2048, true)),
        "Invalid title (maximum 2048 bytes)");
    // A value that is not text gets the short message, without the byte limit.
    EXPECT_EQ(message(read_text_field(json { { "title", nullptr } }, "title", 2048, true)), "Invalid title");
    EXPECT_EQ(message(read_task_status(json { { "status", "Done" } })), "Unknown task status");
    EXPECT_EQ(message(read_bool_field(json { { "parked", "yes" } }, "parked")), "Invalid parked");

    // Both zeta and position are unknown. The error names position, which sorts first although it
    // is written last.
    EXPECT_EQ(message(read_fields(
                  json { { "fields", { { "title", "x" }, { "zeta", 1 }, { "position", 2 } } } }, { "title" })),
        "Unknown field position");
    // An array is not accepted as the set of fields, while an empty object is, so a request that
    // changes nothing gets through.
    EXPECT_EQ(message(read_fields(json { { "fields", json::array() } }, { "title" })), "Missing fields");
    EXPECT_TRUE(read_fields(json { { "fields", json::object() } }, { "title" }));
}

// An accepted address must come back exactly as sent. Refusals fall into three kinds: a scheme
// that is not allowed, an address that cannot be parsed, and a text that fails before any parsing.
TEST(BrowserReaders, TabAddresses)
{
    struct Case {
        const char* url;
        const char* error; // "" when accepted
    };
    // Spaces are allowed in the path but not in the host, and control characters are refused,
    // including U+0085, written here as its two UTF-8 bytes. 256 does not fit an IPv4 part, and
    // 99999 is above the highest port, 65535. An address without a scheme is invalid rather than
    // unsupported.
    const Case cases[] = {
        { "about:blank", "" },
        { "file:///Users/me/notes.html", "" },
        { "vindo:terminal", "" },
        { "vindo:terminal?cwd=/tmp", "" },
        { "HTTPS://EXAMPLE.COM/Path", "" },
        { "https://example.com/a b", "" },
        { "https://bücher.example/", "" },
        { "http://127.0.0.1:8080/x", "" },
        { "http://[::1]/", "" },
        { "vindo://terminal", "Unsupported URL scheme" },
        { "vindo:other", "Unsupported URL scheme" },
        { "javascript:alert(1)", "Unsupported URL scheme" },
        { "ftp://example.com/file", "Unsupported URL scheme" },
        { "data:text/html,hi", "Unsupported URL scheme" },
        { "https://exa mple.com/", "Invalid URL" },
        { "https://example.com/a\tb", "Invalid URL" },
        { "https://example.com/\xc2\x85", "Invalid URL" },
        { "https://", "Invalid URL" },
        { "http://1.2.3.256/", "Invalid URL" },
        { "http://example.com:99999/", "Invalid URL" },
        { "example.com/no-scheme", "Invalid URL" },
        { "", "Invalid url (maximum 65536 bytes)" },
    };
    for (const auto& c : cases) {
        auto r = read_tab_url(json { { "url", c.url } });
        EXPECT_EQ(message(r), c.error) << c.url;
        if (r) {
            EXPECT_EQ(*r, c.url);
        }
    }
    EXPECT_EQ(message(read_tab_url(json { { "url", 5 } })), "Invalid url");
}

// The cases follow the order of the checks: type, size and prefix, base64, image signature, then
// dimensions. Each bad value is sound up to the check it is meant to fail.
TEST(BrowserFavicons, Checks)
{
    const std::string prefix = "data:image/png;base64,";
    struct Case {
        std::string name;
        json value;
        std::string error;
    };
    // The prefix has 22 characters. At 65536 bytes in total the size is accepted, but the payload
    // is 65514 characters, two more than a multiple of four, so the error moves on to the base64
    // check. The prefix is matched with its case, and a side must be from 1 to 512 pixels.
    const std::vector<Case> cases = {
        { "not text", 5, "Invalid faviconData" },
        { "65537 bytes", prefix + std::string(65537 - prefix.size(), 'A'),
            "Favicon must be a PNG data URL of at most 64 KB" },
        { "65536 bytes", prefix + std::string(65536 - prefix.size(), 'A'), "Invalid PNG base64" },
        { "jpeg", "data:image/jpeg;base64,/9j/4AAQ", "Favicon must be a PNG data URL of at most 64 KB" },
        { "capitals", "DATA:IMAGE/PNG;BASE64,AAAA", "Favicon must be a PNG data URL of at most 64 KB" },
        { "empty payload", prefix, "Invalid PNG" },
        { "odd length", prefix + "AAA", "Invalid PNG base64" },
        { "bad character", prefix + "AA*A", "Invalid PNG base64" },
        { "early padding", prefix + "AA==AAAA", "Invalid PNG base64" },
        { "three pads", prefix + "A===", "Invalid PNG base64" },
        { "data after pad", prefix + "AA=A", "Invalid PNG base64" },
        { "jpeg bytes", prefix + base64_encode(std::string("\xff\xd8\xff\xe0") + std::string(60, 'x')), "Invalid PNG" },
        { "513 wide", png_data_url(513, 16), "Favicon dimensions exceed 512 pixels" },
        { "0 wide", png_data_url(0, 16), "Favicon dimensions exceed 512 pixels" },
        { "16 x 513", png_data_url(16, 513), "Favicon dimensions exceed 512 pixels" },
        { "512 x 512", png_data_url(512, 512), "" },
    };
    for (const auto& c : cases) {
        auto r = store_favicon(c.value);
        EXPECT_EQ(message(r), c.error) << c.name;
    }

    // The largest text that can pass: a payload of 65512 characters, 49134 bytes of image.
    auto largest = png_data_url(16, 16, 49134 - 45);
    // 49134 bytes encode to 49134 / 3 * 4 = 65512 characters, and the prefix makes 65534. Another
    // group of four would give 65538, over the limit of 65536. The assertion keeps the case at the
    // edge if the image builder changes.
    ASSERT_EQ(largest.size(), 65534u);
    auto stored = store_favicon(largest);
    ASSERT_TRUE(stored) << stored.error().message;
    ASSERT_TRUE(*stored);
    // The key is the hash of the decoded image bytes, not of the data URL, while the stored data
    // is the URL as sent.
    EXPECT_EQ((*stored)->key, sha256_hex(png_bytes(16, 16, 49134 - 45)));
    EXPECT_EQ((*stored)->data, largest);
    // Null is a success that holds nothing, so a caller can tell clearing an icon from a refused
    // one.
    auto cleared = store_favicon(nullptr);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(*cleared);

    // One, two and three bytes cover the three endings: two pads, one pad and none.
    EXPECT_EQ(decode_base64_strict("YQ=="), "a");
    EXPECT_EQ(decode_base64_strict("YWI="), "ab");
    EXPECT_EQ(decode_base64_strict("YWJj"), "abc");
}

} // namespace
