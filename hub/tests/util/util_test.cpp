/*
 * Checks the hub's small helpers: ids, digests and encodings, parameter and file limits, JSON
 * reading and writing, UTF-8 repair and path splitting. Fixed answers serve where a standard gives
 * them. The JSON tests mostly compare two routes to one result instead: the project's parser with
 * the library's, the quick validity check with the full parse, and the sized dump with the plain
 * one. Limits are tried at their exact value and one past it, since that is where an off-by-one
 * would show. Tests that need files make them in a temporary home of their own.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "util/json.hpp"
#include "util/json_text.hpp"
#include "util/paths.hpp"
#include "util/util.hpp"

using namespace vindo;

TEST(Ids, ShapeAndOrder)
{
    auto a = new_id();
    auto b = new_id();
    // The 21 digits are 11 of time, read back below, and 10 more that tell apart ids of the same
    // millisecond.
    ASSERT_EQ(a.size(), 21u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    auto t = std::stoll(a.substr(0, 11), nullptr, 16);
    // The leading 11 hex digits are the creation time in milliseconds; five seconds of slack allow
    // for a slow machine.
    EXPECT_LE(std::llabs(t - now_ms()), 5000);
    // Two milliseconds move the clock on, so c must sort after both. Ids a and b may share a
    // millisecond, so they are only asked to differ.
    usleep(2000);
    auto c = new_id();
    EXPECT_LT(a, c);
    EXPECT_LT(b, c);
}

TEST(Encoding, HexShaBase64)
{
    // The length is given because the first byte is NUL, which would otherwise end the literal at
    // once.
    EXPECT_EQ(to_hex(std::string("\x00\x0f\xab", 3)), "000fab");
    EXPECT_EQ(to_hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(base64_encode(""), "");
    // Three bytes make four characters, so one byte left over needs two padding signs, two bytes
    // need one, and a multiple of three needs none.
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(random_bytes(0).size(), 0u);
    EXPECT_EQ(random_bytes(1000).size(), 1000u);
}

// Pieces that cut the 64-byte blocks anywhere give the digest of the whole.
TEST(Encoding, Sha256InPieces)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += static_cast<char>('a' + i % 26);
    // The sizes stand on both sides of the 64-byte block: 63 leaves a block one byte short, 65
    // spills one byte over, and 300 gives the whole text at once.
    for (std::size_t piece : { 1u, 7u, 63u, 64u, 65u, 300u }) {
        Sha256 hash;
        for (std::size_t at = 0; at < text.size(); at += piece)
            hash.update(std::string_view(text).substr(at, piece));
        EXPECT_EQ(hash.finish_hex(), sha256_hex(text)) << piece;
    }
    // Finishing without any update gives the digest of the empty text.
    Sha256 empty;
    EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Params, RequireStringParam)
{
    // 4096 characters is the longest text accepted. One more, an empty text, a number and null all
    // end in the same error, which carries the parameter's name.
    std::string max(4096, 'x');
    auto ok = require_string_param(json(max), "name");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, max);
    for (const json& bad : { json(std::string(4097, 'x')), json(""), json(5), json() }) {
        auto r = require_string_param(bad, "name");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (ApiError { "invalid_params", "Invalid name" }));
    }
}

TEST(BoundedRead, RefusesWhatIsNotABoundedRegularFile)
{
    test::TempHome home;
    auto fifo = home / "fifo";
    // A plain open of a FIFO for reading waits until a writer comes, and none does here, so the
    // refusal must come without such a wait.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const ApiError not_bounded { "invalid", "Evidence is not a bounded regular file" };
    EXPECT_EQ(read_bounded_file(fifo.string(), 10).error(), not_bounded);
    EXPECT_EQ(read_bounded_file(home.str(), 10).error(), not_bounded);
    // This device never reaches an end, so its kind has to be refused rather than its length found
    // out by reading.
    EXPECT_EQ(read_bounded_file("/dev/zero", 10).error(), not_bounded);
    // A file that cannot be opened is an "io" error, apart from the one for a file of the wrong
    // kind or size.
    EXPECT_EQ(read_bounded_file((home / "missing").string(), 10).error().code, "io");

    test::write_file(home / "f", "0123456789");
    // The limit is inclusive: ten bytes pass at 10. At 9 the file is refused, not cut to nine
    // bytes.
    EXPECT_EQ(*read_bounded_file((home / "f").string(), 10), "0123456789");
    EXPECT_EQ(read_bounded_file((home / "f").string(), 9).error(), not_bounded);
}

TEST(Json, ParseErrorsAndStrictReader)
{
    auto bad = parse_json("{nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid");
    // Only the start is fixed; the rest of the message is the parser's own account. A find at
    // position 0 means that the text begins with it.
    EXPECT_EQ(bad.error().message.rfind("Invalid JSON: ", 0), 0u);

    EXPECT_TRUE(parse_json_strict(R"({"a":{"b":[1,{"c":2}]},"d":null})"));
    EXPECT_EQ(*parse_json_strict(R"({"a":{"b":[1,{"c":2}]}})"), json::parse(R"({"a":{"b":[1,{"c":2}]}})"));
    // The strict reader refuses a key given twice in one object, also in a nested object and also
    // when both values are equal.
    EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})"));
    EXPECT_FALSE(parse_json_strict(R"({"a":{"x":1,"x":1}})"));
    EXPECT_FALSE(parse_json_strict(R"({"a":1} x)"));
    // A NUL byte would end the text for the underlying reader and hide what follows it.
    for (std::string text : { std::string("{}\0x", 4), std::string("{}\0", 3), std::string("[\"a\0\"]", 6) }) {
        EXPECT_EQ(parse_json(text).error(), (ApiError { "invalid", "Invalid JSON: a NUL byte in the text" }));
        EXPECT_FALSE(parse_json_strict(text));
    }
    // The byte 0xFF cannot occur in UTF-8. The dump writes the replacement character U+FFFD, the
    // bytes EF BF BD, in its place instead of failing.
    EXPECT_EQ(dump_json(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

// A text of megabytes (a long reply's event or row) is read without copying its strings, to the
// same value and the same errors as a short one.
TEST(Json, LongTextsParseAsShortOnesDo)
{
    const std::string pad(std::size_t { 1 } << 20, 'p');
    // The texts that parse cover a repeated key, escapes with a surrogate pair, padding at several
    // depths and a bare string. The others break before, inside or after the padding: a bad
    // literal, two bad escapes, a number too large for a double, and text after the end.
    const std::string documents[] = {
        R"({"a":1,"a":{"b":[1,2.5,-3,true,null,"\u00e9\ud83d\ude00\n"]},"pad":")" + pad + R"("})",
        R"(["x",{"k":")" + pad + R"("},[],{},"")" + pad + R"("])",
        "\"" + pad + "\"",
        R"({"a":[1,2,)" + pad + "]}",
        R"({"a":"\x01)" + pad + R"("})",
        R"({"a":")" + pad + R"(\q"})",
        R"({"a":1e999,"pad":")" + pad + R"("})",
        R"({"pad":")" + pad + R"("} trailing)",
    };
    for (const auto& text : documents) {
        auto ours = parse_json(text);
        try {
            const json theirs = json::parse(text);
            // Only the first 40 characters go into the failure message, which would otherwise
            // carry a megabyte of padding.
            ASSERT_TRUE(ours) << text.substr(0, 40);
            EXPECT_EQ(*ours, theirs);
        } catch (const json::exception& e) {
            // The base exception is caught because the library reports bad syntax and the
            // out-of-range 1e999 with different types. Both messages must come through unchanged
            // after the prefix.
            ASSERT_FALSE(ours) << text.substr(0, 40);
            EXPECT_EQ(ours.error().message, std::string("Invalid JSON: ") + e.what());
        }
    }
}

// The quick check must say yes exactly where the parser reads the text: a page sends what it
// passes as it is, so a yes to a text the parser refuses would put broken JSON on the wire.
TEST(Json, QuickValidityCheckAgreesWithTheParser)
{
    const std::string long_plain(100000, 'a');
    // No expected answers are listed, since the parser's verdict is the measure. The texts go
    // through literals and numbers, structure, escapes and surrogates, raw UTF-8 (overlong,
    // surrogate and past U+10FFFF), NUL bytes, long strings and the depth limit.
    std::vector<std::string> texts = {
        "",
        " ",
        "{}",
        "[]",
        " [ ] ",
        "{ }",
        "null",
        "true",
        "false",
        "nul",
        "truex",
        "0",
        "-0",
        "01",
        "-",
        "1.",
        "1.5",
        ".5",
        "1e5",
        "1E+5",
        "1e-5",
        "1e",
        "1e+",
        "-1.25e-3",
        "\"\"",
        "\"a",
        "\"a\"",
        "\"a\" x",
        R"({"a":1})",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({"a":})",
        R"({1:2})",
        R"([1,2,])",
        R"([,1])",
        R"([1 2])",
        R"({"a":[1,{"b":null}]})",
        R"({"a":1}})",
        R"([[]]])",
        R"("\n\t\"\\\/\b\f\r")",
        R"("\x")",
        R"("\u00e9")",
        R"("\u00g9")",
        R"("\ud83d\ude00")",
        R"("\ud83d")",
        R"("\ud83dx")",
        R"("\ude00")",
        R"("\ud83d\u0041")",
        std::string("\"a\tb\""),
        std::string("\"\x01\""),
        "\"\xC3\xA9\"",
        "\"\xC3\"",
        "\"\xC0\x80\"",
        "\"\xE0\x80\x80\"",
        "\"\xED\xA0\x80\"",
        "\"\xF0\x9F\x98\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xFF\"",
        "\"\x80\"",
        std::string("{}\0", 3),
        std::string("[\"a\0\"]", 6),
        "\"" + long_plain + "\"",
        "\"" + long_plain + "\"x",
        "\"" + long_plain,
        "\"" + long_plain + "\x01\"",
        "\"" + long_plain + "\xC3\xA9" + long_plain + "\"",
        "[\"" + long_plain + "\\\"" + long_plain + "\"]",
        std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']'),
        std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']'),
    };
    // Each special byte at every place of an eight-byte stretch, so the quick scan is seen to stop.
    for (const char special : { '"', '\\', '\x1f', '\x7f', '\xC3' })
        for (std::size_t at = 0; at < 17; ++at) {
            // Seventeen places cover two whole eight-byte stretches and one byte more. The
            // verdicts differ by byte: 0x7F is allowed in a string, 0x1F is not, and 0xC3 lacks
            // its second byte. A backslash in the last place escapes the closing quote and leaves
            // the string open.
            std::string inner(17, 'x');
            inner[at] = special;
            texts.push_back("[\"" + inner + "\"]");
        }
    for (const auto& text : texts)
        EXPECT_EQ(json_text_valid(text), parse_json(text).has_value()) << testing::PrintToString(text);
}

// The sized text is dump_json's byte for byte, counted exactly, whatever the strings hold.
TEST(Json, SizedDumpMatchesTheDumpAndItsCount)
{
    // The cases include what makes the text longer than the value's own strings: escapes, and
    // broken UTF-8, where one bad byte becomes three. The largest unsigned 64-bit number has the
    // most digits an integer can take.
    const std::vector<json> cases = {
        json(nullptr),
        json("plain"),
        json(std::string("broken \xff utf-8 and \xe2\x82")),
        json { { "text", "quotes \" and \\ and \n lines, \u00e9 and \U0001F600" }, { "n", -12 }, { "f", 1.5 } },
        json { { "calls", json::array({ json { { "arguments", "{\"a\":1}" }, { "id", "c" } } }) },
            { "items", json::array({ json::object(), json::array(), 18446744073709551615ULL }) } },
        json { { "big", std::string(300000, 'x') + "\t" } },
    };
    for (const auto& value : cases) {
        const std::string dumped = dump_json(value);
        EXPECT_EQ(json_text_size(value), dumped.size());
        const std::string sized = dump_json_sized(value);
        EXPECT_EQ(sized, dumped);
        // Made at its size, not grown (short texts follow the string's own smallest steps).
        if (sized.size() > 64) {
            EXPECT_EQ(sized.capacity(), sized.size());
        }
        // The writer has to append: the bracket already in the string must still be there
        // afterwards.
        std::string written = "[";
        JsonWriter(written).value(value);
        EXPECT_EQ(written, "[" + dumped);
    }
}

TEST(Json, NestingDepthIsCapped)
{
    // For a depth of 3 this gives "[[[]]]".
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(kJsonMaxDepth)));
    EXPECT_TRUE(parse_json_strict(nested(kJsonMaxDepth)));
    // The first depth is the smallest one refused; the second must end in the same error however
    // far it is past the cap.
    for (std::size_t depth : { kJsonMaxDepth + 1, std::size_t(100'000) }) {
        auto r = parse_json(nested(depth));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (ApiError { "invalid", "Invalid JSON: nested deeper than 256 levels" }));
        // The object around the arrays is a level too, so this text is one deeper than the plain
        // one.
        EXPECT_FALSE(parse_json_strict("{\"a\":" + nested(depth) + "}"));
    }
    // Brackets inside strings, escaped quotes included, are text.
    const std::string text = "\"\\\"" + std::string(1000, '[') + "\"";
    // The string is an escaped quote and then 1000 brackets. A depth count that took the escaped
    // quote for the end would count those brackets and refuse the text. What is read back is 1001
    // characters long, the quote included.
    auto r = parse_json("[" + text + "]");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].get<std::string>().size(), 1001u);
}

TEST(Utf8, Validation)
{
    // The accepted text has characters of one, two, three and four bytes. Below come an overlong
    // form of the slash, a surrogate and a sequence cut before its third byte.
    EXPECT_TRUE(is_utf8("héllo €𝄞"));
    EXPECT_FALSE(is_utf8("\xc0\xaf"));
    EXPECT_FALSE(is_utf8("\xed\xa0\x80"));
    EXPECT_FALSE(is_utf8("\xe2\x82"));
}

TEST(DescriptorIo, ReadsAtMostOneByteBeyondTheLimitAndWritesEverything)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Ten bytes fit in the pipe's buffer, so the write ends although nobody is reading yet.
    ASSERT_TRUE(write_all(fds[1], "0123456789"));
    ::close(fds[1]);
    auto read = read_at_most(fds[0], 3);
    ::close(fds[0]);
    ASSERT_TRUE(read);
    // Four bytes come back for a limit of 3: the extra byte tells the caller that there was more
    // than the limit.
    EXPECT_EQ(*read, "0123");

    test::TempHome home;
    test::write_file(home / "f", "abc");
    auto opened = open_for_reading((home / "f").string());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(S_ISREG(opened->mode));
    EXPECT_EQ(opened->size, 3u);
    // A file of exactly the limit gives just its three bytes, with no extra one to mark an excess.
    EXPECT_EQ(*read_at_most(opened->fd.get(), 3), "abc");
    EXPECT_EQ(open_for_reading((home / "missing").string()).error(), io_error(ENOENT));
}

TEST(Json, UnsignedFields)
{
    json obj = json::parse(R"({"zero":0,"big":18446744073709551615,"neg":-1,"frac":1.5,"text":"7"})");
    EXPECT_EQ(uint_field(obj, "zero"), 0u);
    // The whole unsigned range must survive; going through a signed number or a double would
    // change this value.
    EXPECT_EQ(uint_field(obj, "big"), UINT64_MAX);
    // A negative number is no value at all, rather than one wrapped round to a huge unsigned
    // number.
    EXPECT_EQ(uint_field(obj, "neg"), std::nullopt);
    EXPECT_EQ(uint_field(obj, "frac"), std::nullopt);
    // Digits in a string are not converted.
    EXPECT_EQ(uint_field(obj, "text"), std::nullopt);
    EXPECT_EQ(uint_field(obj, "missing"), std::nullopt);
    // Asking for a field of something that is not an object gives nothing and does not throw.
    EXPECT_EQ(uint_field(json::array(), "zero"), std::nullopt);
    EXPECT_EQ(uint_value(nullptr), std::nullopt);
}

TEST(Utf8, FirstCharsNeverCutACharacter)
{
    // The count is in characters, not bytes: two characters are three bytes here, as é takes two.
    EXPECT_EQ(utf8_first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(utf8_first_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_first_chars("abc", 3), "abc");
    EXPECT_EQ(utf8_first_chars("abc", 0), "");
}

TEST(Utf8, LossyRepairReplacesEachBrokenSequenceOnce)
{
    // Some literals are split in two because a hex escape takes every hex digit after it, and
    // would swallow the "b".
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        { "valid text unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80" },
        { "stray bytes",
            "a\xFF"
            "b\x80",
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD" },
        { "cut at the end", "b\xC3", "b\xEF\xBF\xBD" },
        { "cut sequence is one replacement", "\xE2\x82x", "\xEF\xBF\xBDx" },
        { "surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" },
    };
    // A sequence that began well and was then cut is replaced once, as E2 82 is. In ED A0 80 the
    // second byte may not follow the first, so each of the three bytes is replaced by itself, and
    // so are both bytes of C0 AF.
    for (const auto& c : cases)
        EXPECT_EQ(lossy_utf8(c.in), c.out) << c.name;
}

TEST(Paths, SplitKeepsNonEmptySegments)
{
    using V = std::vector<std::string_view>;
    // Empty segments go, but "." and ".." stay: the path is split, not resolved.
    EXPECT_EQ(split_path("/a//b/./c/"), (V { "a", "b", ".", "c" }));
    EXPECT_EQ(split_path("../x"), (V { "..", "x" }));
    EXPECT_EQ(split_path("/"), V {});
    EXPECT_EQ(split_path(""), V {});
}

TEST(Utf8, ControlCharacters)
{
    // U+00A0, the bytes C2 A0, lies just past the control characters U+0080 to U+009F. U+0085
    // below is one of them.
    EXPECT_FALSE(has_control_character("plain text \xC3\xA9 \xC2\xA0"));
    EXPECT_TRUE(has_control_character(std::string("a\0b", 3)));
    EXPECT_TRUE(has_control_character("tab\there"));
    EXPECT_TRUE(has_control_character("del\x7F"));
    EXPECT_TRUE(has_control_character("c1 \xC2\x85"));
    // A lead byte at the very end has no second byte to judge by, so it does not count as a
    // control character.
    EXPECT_FALSE(has_control_character("lone \xC2"));
}
