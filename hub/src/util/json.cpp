#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "util/json_stream.hpp"

VINDO_JSON_INSTANCES()

namespace vindo {

namespace {

// Copying, comparing and printing a value recurse once per level, so a deeply nested document
// from outside would overflow the stack long after the parse itself succeeded. One pass over the
// text, counting brackets outside strings, refuses it before any value is built.
bool nests_too_deep(std::string_view text)
{
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kJsonMaxDepth)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

ApiError too_deep()
{
    return json_error("nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
}

// nlohmann's reader takes a NUL byte for the end of the input and ignores whatever follows it,
// so "{}" NUL "anything" would pass as "{}". No JSON text holds a raw NUL (inside a string it
// must be escaped), so one anywhere makes the text invalid.
bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

ApiError nul_byte()
{
    return json_error("a NUL byte in the text");
}

} // namespace

namespace {

// A SAX handler that builds the value like the DOM parser, but takes each string the reader made
// rather than a copy of it; when `strict`, it refuses a key that an object already holds (else the
// last one counts, as with the DOM parser).
class StrictBuilder : public nlohmann::json_sax<json> {
public:
    explicit StrictBuilder(bool refuse_duplicates = true)
        : strict_(refuse_duplicates)
    {
    }

    json root;
    std::string error;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) override
    {
        if (!put(json::object()))
            return false;
        stack_.push_back(last_);
        return true;
    }
    bool key(string_t& k) override
    {
        if (strict_ && stack_.back()->contains(k)) {
            error = "duplicate key \"" + k + "\"";
            return false;
        }
        key_ = std::move(k);
        return true;
    }
    bool end_object() override
    {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        if (!put(json::array()))
            return false;
        stack_.push_back(last_);
        return true;
    }
    bool end_array() override
    {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override
    {
        error = ex.what();
        return false;
    }

protected:
    // The value put last.
    json* last_value() const { return last_; }

private:
    bool put(json v)
    {
        if (stack_.empty()) {
            root = std::move(v);
            last_ = &root;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(v));
            last_ = &stack_.back()->back();
        } else {
            auto& slot = (*stack_.back())[key_];
            slot = std::move(v);
            last_ = &slot;
        }
        return true;
    }
    bool strict_;
    std::vector<json*> stack_;
    json* last_ = nullptr;
    std::string key_;
};

// From this size on a text is read through the builder by the piece reader: the DOM parser copies
// each string out of the reader's buffer, and a long reply's event or row holds its whole text in
// one string.
constexpr std::size_t kLongText = std::size_t { 1 } << 20;

// Reads `text` through the builder: its document, or the parser's or the builder's error.
Result<json> build_json(std::string_view text, StrictBuilder b)
{
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &b);
    } catch (const json::exception& e) {
        return fail(json_error(e.what()));
    }
    if (!ok)
        return fail(json_error(b.error.empty() ? "malformed document" : b.error));
    return std::move(b.root);
}

// The one reader behind parse_json and parse_json_strict: the DOM parser for a short text; the
// piece reader through the builder for a long one, with nlohmann's reader again for what that
// refuses, since only it words the reason as it always has been.
Result<json> read_json(std::string_view text, bool strict)
{
    if (has_nul(text))
        return fail(nul_byte());
    if (nests_too_deep(text))
        return fail(too_deep());
    if (text.size() >= kLongText) {
        StrictBuilder builder(strict);
        if (read_json_sax(text, builder))
            return std::move(builder.root);
    }
    if (strict || text.size() >= kLongText)
        return build_json(text, StrictBuilder(strict));
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return fail(json_error(e.what()));
    }
}

// Builds like StrictBuilder (duplicate keys allowed) and leaves the first string value that
// repeats `held` empty, pointing `repeat` at it.
class RepeatingBuilder final : public StrictBuilder, public JsonHeldText {
public:
    explicit RepeatingBuilder(const std::string& held)
        : StrictBuilder(false)
        , held_(&held)
    {
    }

    std::string* repeat = nullptr;

    const std::string* held_text() override { return repeat ? nullptr : held_; }
    bool repeated() override
    {
        std::string empty;
        if (!string(empty))
            return false;
        repeat = last_value()->get_ptr<std::string*>();
        return true;
    }

private:
    const std::string* held_;
};

} // namespace

Result<json> parse_json_repeating(std::string_view text, const std::string& held, std::string*& repeat)
{
    repeat = nullptr;
    RepeatingBuilder builder(held);
    if (read_json_sax(text, builder)) {
        repeat = builder.repeat;
        return std::move(builder.root);
    }
    // What the piece reader refuses is read again for the reason, in the usual words.
    return parse_json(text);
}

Result<json> parse_json(std::string_view text)
{
    return read_json(text, false);
}

Result<json> parse_json_strict(std::string_view text)
{
    return read_json(text, true);
}

std::string dump_json(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump_json(const ordered_json& value)
{
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

// Counts what the serializer writes instead of keeping it.
struct CountingOutput final : nlohmann::detail::output_adapter_protocol<char> {
    std::size_t count = 0;
    void write_character(char) override { ++count; }
    void write_characters(const char*, std::size_t length) override { count += length; }
};

void dump_into(std::string& out, const json& value)
{
    nlohmann::detail::serializer<json> serializer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ', json::error_handler_t::replace);
    serializer.dump(value, false, false, 0);
}

} // namespace

std::size_t json_text_size(const json& value)
{
    auto counter = std::make_shared<CountingOutput>();
    nlohmann::detail::serializer<json> serializer(counter, ' ', json::error_handler_t::replace);
    serializer.dump(value, false, false, 0);
    return counter->count;
}

std::size_t json_depth(const json& value)
{
    // Walked with a list of its own rather than by recursion: a value built in the hub may nest
    // deeper than any parsed one.
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> todo { { &value, 0 } };
    while (!todo.empty()) {
        auto [v, above] = todo.back();
        todo.pop_back();
        if (!v->is_structured())
            continue;
        deepest = std::max(deepest, above + 1);
        for (const json& child : *v)
            todo.emplace_back(&child, above + 1);
    }
    return deepest;
}

std::string dump_json_sized(const json& value, std::size_t room)
{
    std::string out;
    out.reserve(json_text_size(value) + room);
    dump_into(out, value);
    return out;
}

// nlohmann's own serializer, the one dump() runs, writing into the writer's string.
struct JsonWriter::Serializer {
    explicit Serializer(std::string& out)
        : impl(nlohmann::detail::output_adapter<char, std::string>(out), ' ', ordered_json::error_handler_t::replace)
    {
    }
    nlohmann::detail::serializer<ordered_json> impl;
};

JsonWriter::JsonWriter(std::string& out)
    : out_(out)
    , serializer_(std::make_unique<Serializer>(out))
    , scratch_(std::string())
{
}

JsonWriter::~JsonWriter() = default;

void JsonWriter::string(std::string_view text)
{
    // Most strings (ids, words, plain titles) are printable ASCII without a quote or backslash,
    // which the serializer would write as they stand: copied at once, without the escaping pass.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    });
    if (plain) {
        out_.push_back('"');
        out_.append(text);
        out_.push_back('"');
        return;
    }
    // One string value reused: its buffer keeps its capacity from call to call.
    scratch_.get_ref<std::string&>().assign(text.data(), text.size());
    serializer_->impl.dump(scratch_, false, false, 0);
}

void JsonWriter::integer(std::int64_t value)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
}

void JsonWriter::value(const json& value)
{
    dump_into(out_, value);
}

void JsonWriter::value(const ordered_json& value)
{
    serializer_->impl.dump(value, false, false, 0);
}

const json* find_field(const json& obj, std::string_view key)
{
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string string_field(const json& obj, std::string_view key, std::string fallback)
{
    auto* v = find_field(obj, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

bool bool_field(const json& obj, std::string_view key, bool fallback)
{
    auto* v = find_field(obj, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::optional<std::uint64_t> uint_value(const json* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> uint_field(const json& obj, std::string_view key)
{
    return uint_value(find_field(obj, key));
}

namespace {

std::size_t skip_space(std::string_view t, std::size_t i)
{
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
        ++i;
    return i;
}

// The end of the string that opens at `i` (just past its closing quote).
std::size_t skip_string(std::string_view t, std::size_t i)
{
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i + 1;
    }
    return t.size();
}

// The end of the value that starts at `i`.
std::size_t skip_value(std::string_view t, std::size_t i)
{
    if (i >= t.size())
        return i;
    if (t[i] == '"')
        return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        while (i < t.size()) {
            char c = t[i];
            if (c == '"') {
                i = skip_string(t, i);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return i;
    }
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n'
        && t[i] != '\r')
        ++i;
    return i;
}

} // namespace

std::string_view raw_member_text(std::string_view t, std::string_view name)
{
    std::string_view found;
    // The parser passes over a byte order mark before the value; so does this.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    std::size_t i = skip_space(t, t.starts_with(bom) ? bom.size() : 0);
    if (i >= t.size() || t[i] != '{')
        return found;
    i = skip_space(t, i + 1);
    while (i < t.size() && t[i] == '"') {
        std::size_t key_end = skip_string(t, i);
        std::string_view key = t.substr(i, key_end - i);
        bool named = false;
        if (key.size() >= 2 && key.find('\\') == std::string_view::npos) {
            named = key.substr(1, key.size() - 2) == name;
        } else if (auto parsed = parse_json(key); parsed && parsed->is_string()) {
            named = parsed->get_ref<const std::string&>() == name;
        }
        i = skip_space(t, key_end);
        if (i < t.size() && t[i] == ':')
            i = skip_space(t, i + 1);
        std::size_t value_end = skip_value(t, i);
        if (named)
            found = t.substr(i, value_end - i);
        i = skip_space(t, value_end);
        if (i < t.size() && t[i] == ',')
            i = skip_space(t, i + 1);
        else
            break;
    }
    return found;
}

} // namespace vindo
