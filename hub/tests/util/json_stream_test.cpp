/*
 * Checks that two ways of driving a SAX handler over JSON text, whole and in pieces, give the same
 * verdict and the same value as nlohmann's own parse. Each text goes through a handler that builds
 * a document, and the finished root is moved out, or nothing is returned when the text is refused.
 * The expected result comes from the library for each text, so the list of texts carries no
 * expected values. A last test goes through parse_json and measures how much memory a long string
 * keeps.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"
#include "util/json_stream.hpp"

using namespace vindo;

namespace {

// nlohmann's own document builder behind the SAX interface the piece reader drives.
class Dom final : public nlohmann::json_sax<json> {
public:
    // dom_ builds into this through a reference, so a moved Dom would go on writing to the old
    // object's root. The helpers below move only root out, once reading has ended.
    json root;

    bool null() override { return dom_.null(); }
    bool boolean(bool v) override { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override { return dom_.number_float(v, s); }
    bool string(string_t& v) override { return dom_.string(v); }
    bool binary(binary_t& v) override { return dom_.binary(v); }
    bool start_object(std::size_t n) override { return dom_.start_object(n); }
    bool key(string_t& k) override { return dom_.key(k); }
    bool end_object() override { return dom_.end_object(); }
    bool start_array(std::size_t n) override { return dom_.start_array(n); }
    bool end_array() override { return dom_.end_array(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The false turns off throwing on a parse error; a refusal reaches the tests as a false result
    // instead.
    nlohmann::detail::json_sax_dom_parser<json> dom_ { root, false };
};

// Equal values of the same kinds all the way down (1 as unsigned and as signed compare equal).
bool same(const json& a, const json& b)
{
    // The kinds are compared first because nlohmann's == crosses number kinds: 1 and 1.0 are equal
    // to it.
    if (a.type() != b.type() || a != b)
        return false;
    // Past the check above both sides have the same keys and sizes, so looking up b by a's key or
    // index cannot miss. The descent is there for the kinds of nested values.
    if (a.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it)
            if (!same(*it, b.at(it.key())))
                return false;
    } else if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i]))
                return false;
    }
    return true;
}

// nlohmann's verdict and value, with parse_json's own refusals (NUL bytes, deep nesting).
std::optional<json> reference(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    try {
        json v = json::parse(text);
        std::size_t deepest = 0;
        // d is the number of containers around j. For [[]] the outer array is seen at 0 and the
        // inner at 1, so deepest ends at 2; an empty container counts and a scalar adds nothing.
        const auto depth = [&](auto& self, const json& j, std::size_t d) -> void {
            if (!j.is_structured())
                return;
            deepest = std::max(deepest, d + 1);
            for (const json& e : j)
                self(self, e, d + 1);
        };
        depth(depth, v, 0);
        // Exactly kJsonMaxDepth levels are still accepted; the list holds texts on both sides of
        // that limit.
        if (deepest > kJsonMaxDepth)
            return std::nullopt;
        return v;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<json> read_whole(const std::string& text)
{
    Dom dom;
    if (!read_json_sax(text, dom))
        return std::nullopt;
    return std::move(dom.root);
}

// Cuts are offsets from the start of the text, not piece lengths, and must ascend without passing
// its end: "null" with cuts 1 and 3 is fed as "n", "ul", "l". A smaller cut after a larger one
// would wrap the unsigned length.
std::optional<json> read_in_pieces(const std::string& text, const std::vector<std::size_t>& cuts)
{
    Dom dom;
    JsonPieceReader reader(dom);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        reader.feed(std::string_view(text).substr(at, cut - at));
        at = cut;
    }
    // The tail after the last cut is fed even when empty, and the verdict is taken from finish
    // alone, since only then is the text known to be complete.
    reader.feed(std::string_view(text).substr(at));
    if (!reader.finish())
        return std::nullopt;
    return std::move(dom.root);
}

// Valid and invalid texts are mixed, and a new case needs only its text. One with a raw NUL needs
// the constructor that takes a length, or it would end at the NUL.
std::vector<std::string> tricky_texts()
{
    const std::string long_plain(100000, 'a');
    std::vector<std::string> texts = {
        "",
        " ",
        "{}",
        " \t\r\n[ ] \n",
        "{}\f",
        "null",
        "nul",
        "truex",
        "[true,false,null]",
        "0",
        "-0",
        "-0.0",
        "01",
        "-",
        "+1",
        "1.",
        ".5",
        "0x10",
        "1e5",
        "1E+5",
        "1e-5",
        "1E-0",
        "1e",
        "-1.25e-3",
        "0.1",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775808",
        "-9223372036854775809",
        "18446744073709551615",
        "18446744073709551616",
        "123456789012345678901234567890",
        "-123456789012345678901234567890.5e-10",
        "1.7976931348623157e308",
        "1.8e308",
        "1e400",
        "-1e400",
        "1e-400",
        "4.9e-324",
        "1e0000000000000000000001",
        "NaN",
        "Infinity",
        "[1,-2,3.5,18446744073709551615,-9223372036854775808]",
        "\"\"",
        "\"a",
        "\"a\" x",
        R"({"a":1,"a":{"b":2},"a":[3]})",
        R"({"":1})",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({1:2})",
        R"([1,2,])",
        R"([1 2])",
        R"({"a":1}})",
        R"([[]]])",
        "/* c */ {}",
        "// c\n{}",
        R"("\n\t\"\\\/\b\f\r")",
        R"("\x")",
        R"("\U0041")",
        R"("\u00e9\u00E9")",
        R"("\u00g9")",
        R"("\u0000")",
        R"({"\u0000k\n":"v"})",
        R"("\ud83d\ude00")",
        R"("\uD834\uDD1E")",
        R"("\uDBFF\uDFFF")",
        R"("\ud83d")",
        R"("\ud83dx")",
        R"("\ude00")",
        R"("\uDC00\uD800")",
        R"("\ud83d\u0041")",
        std::string("\"a\tb\""),
        std::string("\"\x01\""),
        std::string("\"\x7f\""),
        "\"\xC3\xA9\"",
        "\"\xC3\"",
        "\"\xC0\x80\"",
        "\"\xE0\x80\x80\"",
        "\"\xED\xA0\x80\"",
        "\"\xEF\xBF\xBE\"",
        "\"\xF0\x9F\x98\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xFF\"",
        "\"\x80\"",
        "\xC3\xA9",
        "\xEF\xBB\xBF{\"a\":1}",
        "\xEF\xBB\xBF",
        "\xEF\xBB\xBF\xEF\xBB\xBF{}",
        "\xEF\xBB{}",
        "\xEF{}",
        " \xEF\xBB\xBF{}",
        std::string("{}\0", 3),
        std::string("[\"a\0\"]", 6),
        std::string("\0{}", 3),
        "\"" + long_plain + "\"",
        "\"" + long_plain + "\"x",
        "\"" + long_plain,
        "\"" + long_plain + "\x01\"",
        "\"" + long_plain + "\xC3\xA9" + long_plain + "\"",
        "[\"" + long_plain + "\\\"" + long_plain + "\\n\\\\\",\"\\\\" + long_plain + "\"]",
        "{\"" + long_plain + "\":\"" + long_plain + "\"}",
        std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']'),
        std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']'),
        std::string(kJsonMaxDepth - 1, '[') + "{\"a\":[]}" + std::string(kJsonMaxDepth - 1, ']'),
    };
    return texts;
}

} // namespace

// The piece reader is nlohmann's reader without its copies: it must take exactly the texts the
// parser takes, to the same values and kinds of numbers, however the text is cut into pieces.
TEST(JsonStream, ReadsWhatTheParserReads)
{
    for (const std::string& text : tricky_texts()) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 60)));
        const std::optional<json> want = reference(text);
        // A failed ASSERT leaves only this lambda, before got is dereferenced, so the remaining
        // cuts and texts are still tried.
        const auto check = [&](const std::optional<json>& got, const char* how) {
            ASSERT_EQ(got.has_value(), want.has_value()) << how;
            if (want) {
                EXPECT_TRUE(same(*got, *want)) << how << ": " << got->dump().substr(0, 80);
            }
        };
        check(read_whole(text), "whole");
        check(read_in_pieces(text, {}), "one piece");
        if (text.size() < 100) {
            // Both ends are included, so an empty first piece and an empty last piece are tried
            // too.
            for (std::size_t a = 0; a <= text.size(); ++a)
                check(read_in_pieces(text, { a }), "two pieces");
            std::vector<std::size_t> bytes;
            for (std::size_t a = 1; a < text.size(); ++a)
                bytes.push_back(a);
            check(read_in_pieces(text, bytes), "byte by byte");
        } else {
            // Trying every cut would read a long text once per byte. For a text of 100002 bytes
            // the cuts are 1 and 4098, 2 and 4099, 50001 and 54098, then 100001 and 100002, where
            // the clamp leaves the last piece empty.
            for (std::size_t a : { std::size_t { 1 }, std::size_t { 2 }, text.size() / 2, text.size() - 1 })
                check(read_in_pieces(text, { a, std::min(text.size(), a + 4097) }), "three pieces");
        }
    }
}

// A long text's strings are made once, at their size: nlohmann's reader grew each by doubling,
// char by char, beside a second copy of it kept for its error messages.
TEST(JsonStream, LongStringsAreMadeAtTheirSize)
{
    std::string line(1000, 'w');
    std::string text = "{\"text\":\"";
    std::size_t escapes = 0;
    while (text.size() < (std::size_t { 3 } << 20)) {
        text += line + "\\n";
        ++escapes;
    }
    text += "\",\"n\":1}";
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed);
    // Bound by reference, because a copy would have a capacity of its own.
    const std::string& s = (*parsed)["text"].get_ref<const std::string&>();
    EXPECT_EQ(s.size(), escapes * (line.size() + 1));
    // Each escape is two characters in the text and one in the value, so the bound is the string's
    // length as written: 3140 lines give 3143140 characters and at most 3146280 of capacity.
    EXPECT_LE(s.capacity(), s.size() + escapes);
    EXPECT_TRUE(same(*parsed, json::parse(text)));
}
