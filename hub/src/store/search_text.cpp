#include "store/search_text.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "store/blob_reader.hpp"
#include "util/json.hpp"
#include "util/json_stream.hpp"

namespace vindo {

namespace {

constexpr std::size_t kToolTextLimit = 65536;

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string cut_utf8(std::string text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

std::string string_member(const json& body, const char* key)
{
    if (!body.is_object())
        return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies `n` bytes of a body from `offset` on into `out`.
using ReadBody = std::function<Result<void>(std::size_t offset, char* out, std::size_t n)>;

// Follows the parse of a body and keeps only what row_search_text would read from the parsed
// document: the last value of the root object's member `name` (a string, or nothing), or for the
// "events" of mail one line per element of the last such array (an element's last "text" when it
// is a string, else an empty line). A root that is no object has no text, so its parse ends at
// once. Nesting is held to the depth parse_json takes.
class TextPicker final : public nlohmann::json_sax<json> {
public:
    TextPicker(bool events, const char* name)
        : events_shape_(events)
        , name_(name)
    {
    }

    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t) override { return scalar(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
    bool string(string_t& value) override { return scalar(&value); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& key) override
    {
        if (depth_ == 1)
            at_name_ = key == name_;
        else if (depth_ == 3 && in_event_)
            at_event_text_ = key == "text";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    std::string text() && { return std::move(found_).value_or(std::string()); }

private:
    // `value` is the scalar when it is a string (the parser allows it to be moved from).
    bool scalar(string_t* value)
    {
        if (depth_ == 0)
            return false;
        if (depth_ == 1 && at_name_) {
            if (value && !events_shape_)
                found_ = std::move(*value);
            else
                found_.reset();
        } else if (depth_ == 2 && collecting_) {
            add_event({});
        } else if (depth_ == 3 && in_event_ && at_event_text_) {
            event_text_ = value ? std::move(*value) : std::string();
        }
        return true;
    }

    bool open(bool object)
    {
        if (depth_ == 0 && !object)
            return false;
        if (depth_ == 1 && at_name_) {
            found_.reset();
            if (events_shape_ && !object) {
                found_.emplace();
                first_event_ = true;
                collecting_ = true;
            }
        } else if (depth_ == 2 && collecting_) {
            if (object) {
                in_event_ = true;
                at_event_text_ = false;
                event_text_.clear();
            } else {
                add_event({});
            }
        } else if (depth_ == 3 && in_event_ && at_event_text_) {
            event_text_.clear();
        }
        return ++depth_ <= kJsonMaxDepth;
    }

    bool close()
    {
        --depth_;
        if (depth_ == 2 && in_event_) {
            add_event(event_text_);
            in_event_ = false;
        } else if (depth_ == 1 && collecting_) {
            collecting_ = false;
        }
        return true;
    }

    void add_event(const std::string& text)
    {
        if (!first_event_)
            found_->push_back('\n');
        first_event_ = false;
        found_->append(text);
    }

    const bool events_shape_;
    const char* name_;
    std::size_t depth_ = 0;
    // The last root member read was `name`.
    bool at_name_ = false;
    std::optional<std::string> found_;
    // Inside the array of events that is `found_`'s source.
    bool collecting_ = false;
    bool first_event_ = true;
    // Inside an element of that array that is an object, and its last key was "text".
    bool in_event_ = false;
    bool at_event_text_ = false;
    std::string event_text_;
};

// Reads the body into `picker` through the piece reader, which makes each string once (nlohmann's
// reader kept a second copy of each, and a long reply's body holds its text twice): whether the
// body was read whole.
Result<bool> pick_in_pieces(std::size_t size, std::size_t piece, const ReadBody& read, TextPicker& picker)
{
    piece = std::max<std::size_t>(piece, 1);
    std::unique_ptr<char[]> buffer(new char[std::min(piece, std::max<std::size_t>(size, 1))]);
    JsonPieceReader reader(picker);
    for (std::size_t offset = 0; offset < size;) {
        const std::size_t n = std::min(piece, size - offset);
        TRY(read(offset, buffer.get(), n));
        if (!reader.feed(std::string_view(buffer.get(), n)))
            return false;
        offset += n;
    }
    return reader.finish();
}

Result<std::string> read_search_text(const std::string& kind, std::size_t size, std::size_t piece, const ReadBody& read)
{
    const bool mail = kind == "mail";
    const bool tool = kind == "tool";
    if (!mail && !tool && kind != "user" && kind != "assistant" && kind != "notice")
        return std::string();
    TextPicker picker(mail, mail ? "events" : tool ? "output" : "text");
    TRY_ASSIGN(const bool read_whole, pick_in_pieces(size, piece, read, picker));
    // The piece reader takes exactly the texts parse_json takes: a body it refuses is no JSON and
    // has no text, as is one whose root is no object (the picker stops at once).
    if (!read_whole)
        return std::string();
    std::string text = std::move(picker).text();
    return tool ? cut_utf8(std::move(text), kToolTextLimit) : text;
}

} // namespace

std::string row_search_text(const std::string& kind, const json& body)
{
    if (kind == "user" || kind == "assistant" || kind == "notice")
        return string_member(body, "text");
    if (kind == "tool")
        return cut_utf8(string_member(body, "output"), kToolTextLimit);
    if (kind == "mail") {
        if (!body.is_object())
            return {};
        auto events = body.find("events");
        if (events == body.end() || !events->is_array())
            return {};
        std::string text;
        bool first = true;
        for (const auto& e : *events) {
            if (!first)
                text += '\n';
            first = false;
            text += string_member(e, "text");
        }
        return text;
    }
    return {};
}

bool kind_has_text(const std::string& kind)
{
    return kind == "user" || kind == "assistant" || kind == "notice" || kind == "tool" || kind == "mail";
}

std::string body_search_text(const std::string& kind, std::string_view body, std::size_t piece)
{
    const ReadBody read = [&](std::size_t offset, char* out, std::size_t n) -> Result<void> {
        std::memcpy(out, body.data() + offset, n);
        return {};
    };
    auto text = read_search_text(kind, body.size(), piece, read);
    return text ? std::move(*text) : std::string();
}

Result<std::string> stored_search_text(BlobReader& bodies, const std::string& kind)
{
    const ReadBody read = [&](std::size_t offset, char* out, std::size_t n) { return bodies.read_at(offset, out, n); };
    return read_search_text(kind, bodies.size(), kBodyPiece, read);
}

} // namespace vindo
