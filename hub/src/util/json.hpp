#pragma once
// JSON helpers: parsing into a Result, dumping that never throws on invalid UTF-8, and the
// strict reader for documents where duplicate keys or trailing text make them invalid.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json_fwd.hpp"

// The library's classes are compiled once, in util/json.cpp, instead of in every file that reads
// or writes JSON: without optimisation (the sanitizer build) each file otherwise carried its own
// instrumented copy of the parser, the serializer and the value type's members, about a third of
// a typical test file's build time. Inlining at higher levels is unaffected. (The iterators are
// left out: their const and mutable forms cannot both be instantiated whole.)
#define VINDO_JSON_INSTANCES(prefix)                                                                                   \
    prefix template class nlohmann::basic_json<>;                                                                      \
    prefix template class nlohmann::basic_json<nlohmann::ordered_map>;                                                 \
    prefix template class nlohmann::detail::serializer<nlohmann::json>;                                                \
    prefix template class nlohmann::detail::serializer<nlohmann::ordered_json>;                                        \
    prefix template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                       \
    prefix template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                              \
    prefix template class nlohmann::detail::parser<nlohmann::json,                                                     \
        nlohmann::detail::iterator_input_adapter<const char*>>;                                                        \
    prefix template class nlohmann::detail::lexer<nlohmann::json,                                                      \
        nlohmann::detail::iterator_input_adapter<const char*>>;                                                        \
    prefix template class nlohmann::detail::parser<nlohmann::json,                                                     \
        nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                                        \
    prefix template class nlohmann::detail::lexer<nlohmann::json,                                                      \
        nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
VINDO_JSON_INSTANCES(extern)

namespace vindo {

// Deeper nesting is refused by both parsers: values recurse per level when copied or printed.
constexpr std::size_t kJsonMaxDepth = 256;

// ("invalid", "Invalid JSON: <cause>") on malformed text or nesting deeper than kJsonMaxDepth.
Result<json> parse_json(std::string_view text);
// Rejects duplicate object keys as well as malformed text.
Result<json> parse_json_strict(std::string_view text);
// How many levels of arrays and objects `value` nests: 0 for a scalar, 1 for [] or {"a": 1}. A
// value that is stored inside a document of its own is read back only while its depth plus the
// levels around it stays within kJsonMaxDepth.
std::size_t json_depth(const json& value);
// The text of the top-level member `name` of an object that has already parsed as JSON, exactly
// as it was written (a number past 64 bits or "1.10" keeps its digits); the last one when the key
// repeats, as the parser keeps the last; empty when there is none.
std::string_view raw_member_text(std::string_view document, std::string_view name);
// Compact text; invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
std::string dump_json(const json& value);
std::string dump_json(const ordered_json& value);
// The length of dump_json(value), counted without making the text.
std::size_t json_text_size(const json& value);
// dump_json's text in a string of exactly its size. A string written piece by piece grows by
// doubling and holds both buffers while it moves: for a document of many megabytes (a long reply
// row) that is up to three times its text at once, where counting first costs a second pass.
// `room`: bytes to spare beyond the text, for a caller that wraps it in place.
std::string dump_json_sized(const json& value, std::size_t room = 0);

// Writes JSON text piece by piece into a string, for replies too large to build as a document
// first. Strings are escaped by the same code as dump_json (invalid UTF-8 becomes U+FFFD), so
// the text matches what dump_json would make of the same values. Separators and keys are the
// caller's: raw() appends text that is already JSON.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void raw(std::string_view text) { out_.append(text); }
    void string(std::string_view text);
    void integer(std::int64_t value);
    void boolean(bool value) { raw(value ? "true" : "false"); }
    void null() { raw("null"); }
    void value(const json& value);
    void value(const ordered_json& value);

private:
    struct Serializer;
    std::string& out_;
    std::unique_ptr<Serializer> serializer_;
    ordered_json scratch_;
};

// Field readers over an object that may lack the field or hold another type.
const json* find_field(const json& obj, std::string_view key);
std::string string_field(const json& obj, std::string_view key, std::string fallback = {});
bool bool_field(const json& obj, std::string_view key, bool fallback = false);
// The value when it is a JSON integer from 0 to 2^64-1; a negative or fractional number, another
// type or a missing value (null pointer, absent field) gives none.
std::optional<std::uint64_t> uint_value(const json* value);
std::optional<std::uint64_t> uint_field(const json& obj, std::string_view key);

} // namespace vindo
