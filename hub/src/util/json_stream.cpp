#include "util/json_stream.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <utility>

// Boost.JSON is compiled here and nowhere else: only its incremental parser is used.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

namespace vindo {

namespace {

using boost::system::error_code;
using Piece = boost::json::string_view;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// A string buffer that grew past this is let go of rather than reused for the next string.
constexpr std::size_t kKeptBuffer = std::size_t { 1 } << 20;

bool json_space(std::string_view rest)
{
    for (char c : rest)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    return true;
}

// Turns the parser's events into nlohmann's SAX calls. Strings and keys come in parts (a long
// one, or one with escapes); they are gathered here and handed on whole, so the handler may take
// the buffer.
struct Driver {
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    explicit Driver(nlohmann::json_sax<json>& s)
        : sax(&s)
        , held(dynamic_cast<JsonHeldText*>(&s))
    {
    }

    nlohmann::json_sax<json>* sax;
    std::size_t depth = 0;
    std::string text;
    std::string number;
    // The whole input, when it was given at once: a string's length is then read from it.
    std::string_view input;
    bool sized = false;
    // The handler's held text, while the string value being read has matched it so far (its
    // `matched` bytes, which are then not in `text`).
    JsonHeldText* held;
    const std::string* same = nullptr;
    std::size_t matched = 0;
    bool in_string = false;

    static bool stop(error_code& ec)
    {
        ec = boost::json::error::exception;
        return false;
    }

    // Makes room for the whole string at its first part that lies in the input: its raw length
    // from there to the closing quote bounds what is left of it (an escape only shrinks).
    void size_from_input(Piece part)
    {
        if (sized || input.empty())
            return;
        const char* const begin = input.data();
        const char* const end = begin + input.size();
        if (part.data() < begin || part.data() >= end)
            return;
        sized = true;
        const char* p = part.data();
        while (p < end) {
            const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
            if (!quote)
                return;
            std::size_t slashes = 0;
            while (quote - slashes > part.data() && quote[-1 - static_cast<std::ptrdiff_t>(slashes)] == '\\')
                ++slashes;
            if (slashes % 2 == 0) {
                text.reserve(text.size() + static_cast<std::size_t>(quote - part.data()));
                return;
            }
            p = quote + 1;
        }
    }

    void take_part(Piece part)
    {
        size_from_input(part);
        text.append(part.data(), part.size());
    }

    void take_last(Piece part)
    {
        if (text.empty())
            text.assign(part.data(), part.size());
        else
            take_part(part);
    }

    void done_with_text()
    {
        if (text.capacity() > kKeptBuffer)
            std::string().swap(text);
        else
            text.clear();
        sized = false;
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code& ec)
    {
        if (++depth > kJsonMaxDepth || !sax->start_object(static_cast<std::size_t>(-1)))
            return stop(ec);
        return true;
    }
    bool on_object_end(std::size_t, error_code& ec)
    {
        --depth;
        return sax->end_object() || stop(ec);
    }
    bool on_array_begin(error_code& ec)
    {
        if (++depth > kJsonMaxDepth || !sax->start_array(static_cast<std::size_t>(-1)))
            return stop(ec);
        return true;
    }
    bool on_array_end(std::size_t, error_code& ec)
    {
        --depth;
        return sax->end_array() || stop(ec);
    }
    bool on_key_part(Piece part, std::size_t, error_code&)
    {
        text.append(part.data(), part.size());
        return true;
    }
    bool on_key(Piece part, std::size_t, error_code& ec)
    {
        text.append(part.data(), part.size());
        const bool go = sax->key(text);
        done_with_text();
        return go || stop(ec);
    }
    void begin_string()
    {
        same = held ? held->held_text() : nullptr;
        matched = 0;
    }
    // Compares one part of a string value with the held text; once they differ, what matched
    // is made into the text after all and false is returned.
    bool still_same(Piece part)
    {
        if (!same)
            return false;
        if (part.size() <= same->size() - matched
            && std::memcmp(same->data() + matched, part.data(), part.size()) == 0) {
            matched += part.size();
            return true;
        }
        text.assign(*same, 0, matched);
        same = nullptr;
        return false;
    }
    bool on_string_part(Piece part, std::size_t, error_code&)
    {
        if (!in_string) {
            in_string = true;
            begin_string();
        }
        if (!still_same(part))
            take_part(part);
        return true;
    }
    bool on_string(Piece part, std::size_t, error_code& ec)
    {
        if (!in_string)
            begin_string();
        in_string = false;
        if (still_same(part)) {
            const std::string* whole = std::exchange(same, nullptr);
            if (matched == whole->size()) {
                done_with_text();
                return held->repeated() || stop(ec);
            }
            // The string ended short of the held text: it is that text's beginning.
            text.assign(*whole, 0, matched);
        } else {
            take_last(part);
        }
        const bool go = sax->string(text);
        done_with_text();
        return go || stop(ec);
    }
    bool on_number_part(Piece part, error_code&)
    {
        number.append(part.data(), part.size());
        return true;
    }
    // A number's kind follows its text as nlohmann's reader has it: without a sign, fraction or
    // exponent it is unsigned, with a minus sign signed, and one past 64 bits is a float.
    bool on_int64(std::int64_t v, Piece part, error_code& ec)
    {
        const bool negative = number.empty() ? !part.empty() && part.front() == '-' : number.front() == '-';
        number.clear();
        const bool go = negative ? sax->number_integer(v) : sax->number_unsigned(static_cast<std::uint64_t>(v));
        return go || stop(ec);
    }
    bool on_uint64(std::uint64_t v, Piece, error_code& ec)
    {
        number.clear();
        return sax->number_unsigned(v) || stop(ec);
    }
    // Floats are rare in the documents read here: nlohmann reads their text, so that the value
    // (and the refusal of one out of range) is its own to the last bit.
    bool on_double(double, Piece part, error_code& ec)
    {
        number.append(part.data(), part.size());
        json value;
        try {
            value = json::parse(number);
        } catch (const json::exception&) {
            return stop(ec);
        }
        bool go = false;
        if (value.is_number_float())
            go = sax->number_float(value.get<double>(), number);
        else if (value.is_number_unsigned())
            go = sax->number_unsigned(value.get<std::uint64_t>());
        else if (value.is_number_integer())
            go = sax->number_integer(value.get<std::int64_t>());
        number.clear();
        return go || stop(ec);
    }
    bool on_bool(bool v, error_code& ec) { return sax->boolean(v) || stop(ec); }
    bool on_null(error_code& ec) { return sax->null() || stop(ec); }
    bool on_comment_part(Piece, error_code& ec) { return stop(ec); }
    bool on_comment(Piece, error_code& ec) { return stop(ec); }
};

boost::json::parse_options options()
{
    boost::json::parse_options o;
    // The driver holds nesting to kJsonMaxDepth itself; the parser's own bound must not be lower.
    o.max_depth = kJsonMaxDepth + 1;
    return o;
}

// Where a piece may end for the parser: before a backslash in its last six bytes (an escape that
// may be cut short) and before a UTF-8 character that is cut short. The parser (Boost 1.81) writes
// past its escape buffer when it resumes inside an escape or a character; held back to the next
// piece, neither is ever cut.
std::size_t safe_end(std::string_view bytes)
{
    const std::size_t n = bytes.size();
    std::size_t end = n;
    for (std::size_t k = n > 6 ? n - 6 : 0; k < n; ++k)
        if (bytes[k] == '\\') {
            end = k;
            break;
        }
    for (std::size_t k = n; k > 0 && n - k < 3;) {
        const auto b = static_cast<unsigned char>(bytes[--k]);
        if ((b & 0xC0) == 0x80)
            continue;
        if (b >= 0xC0) {
            const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            if (n - k < length)
                end = std::min(end, k);
        }
        break;
    }
    return end;
}

} // namespace

struct JsonPieceReader::Impl {
    explicit Impl(nlohmann::json_sax<json>& sax)
        : parser(options(), sax)
    {
    }

    // Hands bytes to the parser; `more` is false for the end of the text.
    bool write(std::string_view bytes, bool more)
    {
        if (failed)
            return false;
        if (parser.done()) {
            failed = !json_space(bytes);
            return !failed;
        }
        static const char kNothing = 0;
        error_code ec;
        const std::size_t used = parser.write_some(more, bytes.empty() ? &kNothing : bytes.data(), bytes.size(), ec);
        if (ec) {
            failed = true;
            return false;
        }
        if (used < bytes.size()) {
            // Only a finished document leaves bytes unread: what follows it may be space only.
            failed = !parser.done() || !json_space(bytes.substr(used));
        }
        return !failed;
    }

    // Writes what may end a piece and keeps the rest for the next.
    bool write_safely(std::string_view bytes)
    {
        const std::size_t end = safe_end(bytes);
        held.assign(bytes.substr(end));
        return write(bytes.substr(0, end), true);
    }

    // The held bytes go first, joined with a few of the piece's so that they can end safely.
    bool take(std::string_view piece)
    {
        while (!held.empty() && !piece.empty()) {
            const std::size_t n = std::min<std::size_t>(piece.size(), 16);
            std::string joined = held + std::string(piece.substr(0, n));
            piece.remove_prefix(n);
            if (!write_safely(joined))
                return false;
        }
        return piece.empty() || write_safely(piece);
    }

    boost::json::basic_parser<Driver> parser;
    // The first bytes, until it is known whether they are a byte-order mark (nlohmann's reader
    // skips one at the start of the text).
    std::string head;
    bool past_head = false;
    std::string held;
    bool failed = false;
};

JsonPieceReader::JsonPieceReader(nlohmann::json_sax<json>& sax)
    : impl_(std::make_unique<Impl>(sax))
{
}

JsonPieceReader::~JsonPieceReader() = default;

bool JsonPieceReader::feed(std::string_view piece)
{
    Impl& m = *impl_;
    if (m.failed)
        return false;
    if (!m.past_head) {
        const std::size_t wanted = kByteOrderMark.size() - m.head.size();
        if (piece.size() < wanted) {
            m.head.append(piece);
            return true;
        }
        m.head.append(piece.substr(0, wanted));
        piece.remove_prefix(wanted);
        m.past_head = true;
        if (m.head != kByteOrderMark && !m.take(m.head))
            return false;
        std::string().swap(m.head);
    }
    return m.take(piece);
}

bool JsonPieceReader::finish()
{
    Impl& m = *impl_;
    if (!m.past_head) {
        m.past_head = true;
        m.held = m.head;
    }
    if (!m.write(m.held, false))
        return false;
    return m.parser.done();
}

bool read_json_sax(std::string_view text, nlohmann::json_sax<json>& sax)
{
    if (text.starts_with(kByteOrderMark))
        text.remove_prefix(kByteOrderMark.size());
    boost::json::basic_parser<Driver> parser(options(), sax);
    parser.handler().input = text;
    static const char kNothing = 0;
    error_code ec;
    const std::size_t used = parser.write_some(false, text.empty() ? &kNothing : text.data(), text.size(), ec);
    return !ec && parser.done() && json_space(text.substr(used));
}

} // namespace vindo
