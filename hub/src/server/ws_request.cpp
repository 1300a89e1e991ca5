#include "server/ws_request.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "util/util.hpp"

namespace vindo::server {

namespace {

// A string's characters up to its closing quote, when it holds no escape, no control character and
// no byte that is not UTF-8 (the general parser refuses those, so the text is left to it).
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& i)
{
    if (i >= text.size() || text[i] != '"')
        return std::nullopt;
    const std::size_t start = ++i;
    bool ascii = true;
    for (; i < text.size(); ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        if (ch == '"') {
            const std::string_view string = text.substr(start, i++ - start);
            if (!ascii && !is_utf8(string))
                return std::nullopt;
            return string;
        }
        if (ch == '\\' || ch < 0x20)
            return std::nullopt;
        ascii = ascii && ch < 0x80;
    }
    return std::nullopt;
}

bool take(std::string_view text, std::size_t& i, char ch)
{
    if (i >= text.size() || text[i] != ch)
        return false;
    ++i;
    return true;
}

bool take(std::string_view text, std::size_t& i, std::string_view word)
{
    if (text.substr(i, word.size()) != word)
        return false;
    i += word.size();
    return true;
}

// One member of a flat request, as read from the text. Left uninitialised until read: a request
// fills only the few it has.
struct FlatField {
    enum class Kind { String, Unsigned, Negative, True, False, Null } kind;
    std::string_view key;
    std::string_view text; // the value as written
    std::string_view string; // a String's characters
    std::uint64_t magnitude; // a number's
};

// A request with more members than this is built by the general parser.
constexpr std::size_t kFlatFields = 16;
// A document given back keeps string values up to this size for the next request to fill.
constexpr std::size_t kKeptString = 256;

// The lane's document of its last flat request, given back once the request was answered: the next
// request with the same keys (a client mostly repeats the same few requests) fills it in place
// instead of building a tree, its nodes and its strings again.
thread_local json spare_body;

void assign(json& slot, const FlatField& field)
{
    switch (field.kind) {
    case FlatField::Kind::String:
        if (slot.is_string())
            slot.get_ref<std::string&>().assign(field.string);
        else
            slot = std::string(field.string);
        break;
    case FlatField::Kind::Unsigned:
        slot = field.magnitude;
        break;
    case FlatField::Kind::Negative:
        slot = -static_cast<std::int64_t>(field.magnitude);
        break;
    case FlatField::Kind::True:
        slot = true;
        break;
    case FlatField::Kind::False:
        slot = false;
        break;
    case FlatField::Kind::Null:
        slot = nullptr;
        break;
    }
}

// Fills the spare document when it holds exactly these keys (none repeated); false otherwise.
bool fill_spare(const FlatField* fields, std::size_t count)
{
    if (!spare_body.is_object() || spare_body.size() != count)
        return false;
    auto& members = spare_body.get_ref<json::object_t&>();
    json* slots[kFlatFields];
    for (std::size_t k = 0; k < count; ++k) {
        for (std::size_t j = 0; j < k; ++j)
            if (fields[j].key == fields[k].key)
                return false;
        auto it = members.find(fields[k].key);
        if (it == members.end())
            return false;
        slots[k] = &it->second;
    }
    for (std::size_t k = 0; k < count; ++k)
        assign(*slots[k], fields[k]);
    return true;
}

// Requests are nearly always a flat object of short plain values written without spaces. That shape
// is read here without the general parser; anything else (nesting, spaces, escapes, fractions,
// integers of 19 digits or more, and every malformed text) is left to it, so both give the same
// document. A repeated key keeps its last value, as the general parser does; `rid` is set to the
// text of the last "rid".
std::optional<json> read_flat_object(std::string_view text, std::string_view& rid)
{
    if (text.size() < 2 || text.front() != '{')
        return std::nullopt;
    std::size_t i = 1;
    if (text[i] == '}')
        return i + 1 == text.size() ? std::optional<json>(json::object()) : std::nullopt;
    FlatField fields[kFlatFields];
    std::size_t count = 0;
    for (;;) {
        if (count == kFlatFields)
            return std::nullopt;
        FlatField& field = fields[count++];
        auto key = plain_string(text, i);
        if (!key || !take(text, i, ':') || i >= text.size())
            return std::nullopt;
        field.key = *key;
        const std::size_t value_start = i;
        const char first = text[i];
        if (first == '"') {
            auto string = plain_string(text, i);
            if (!string)
                return std::nullopt;
            field.kind = FlatField::Kind::String;
            field.string = *string;
        } else if (first == '-' || (first >= '0' && first <= '9')) {
            const bool negative = first == '-';
            const std::size_t digits = negative ? i + 1 : i;
            std::size_t end = digits;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                ++end;
            const std::size_t length = end - digits;
            if (length == 0 || length > 18 || (text[digits] == '0' && length > 1))
                return std::nullopt;
            field.magnitude = 0;
            std::from_chars(text.data() + digits, text.data() + end, field.magnitude);
            field.kind = negative ? FlatField::Kind::Negative : FlatField::Kind::Unsigned;
            i = end;
        } else if (take(text, i, "true")) {
            field.kind = FlatField::Kind::True;
        } else if (take(text, i, "false")) {
            field.kind = FlatField::Kind::False;
        } else if (take(text, i, "null")) {
            field.kind = FlatField::Kind::Null;
        } else {
            return std::nullopt;
        }
        field.text = text.substr(value_start, i - value_start);
        if (take(text, i, ','))
            continue;
        if (take(text, i, '}') && i == text.size())
            break;
        return std::nullopt;
    }
    for (std::size_t k = 0; k < count; ++k)
        if (fields[k].key == "rid")
            rid = fields[k].text;
    if (fill_spare(fields, count))
        return std::exchange(spare_body, json());
    json object = json::object();
    auto& members = object.get_ref<json::object_t&>();
    for (std::size_t k = 0; k < count; ++k)
        assign(members[std::string(fields[k].key)], fields[k]);
    return object;
}

} // namespace

std::optional<WsRequest> read_ws_request(std::string_view text)
{
    std::string_view rid;
    auto parsed = read_flat_object(text, rid);
    if (!parsed) {
        auto general = parse_json(text);
        if (!general)
            return std::nullopt;
        parsed = std::move(*general);
        // The parsed value would round a number past 64 bits or drop a fraction's last zero.
        if (parsed->is_object() && parsed->contains("rid"))
            rid = raw_member_text(text, "rid");
    }
    WsRequest request;
    if (!rid.empty())
        request.rid.assign(rid);
    else if (const json* value = find_field(*parsed, "rid"))
        // A text the parser took whose member the raw reading missed: the value as parsed.
        request.rid = dump_json(*value);
    if (parsed->is_object()) {
        if (auto it = parsed->find("op"); it != parsed->end() && it->is_string())
            request.op = it->get<std::string>();
    }
    request.body = std::move(*parsed);
    return request;
}

void recycle_ws_request(WsRequest&& request)
{
    json& body = request.body;
    if (!body.is_object() || body.empty() || body.size() > kFlatFields)
        return;
    for (const auto& [key, value] : body.get_ref<const json::object_t&>()) {
        if (value.is_structured() || value.is_binary())
            return;
        if (value.is_string() && value.get_ref<const std::string&>().capacity() > kKeptString)
            return;
    }
    spare_body = std::move(body);
}

std::string reply_error(std::string_view rid, const ApiError& e)
{
    ordered_json error;
    error["code"] = e.code;
    error["message"] = e.message;
    std::string reply = R"({"error":)";
    reply += dump_json(error);
    reply += R"(,"ok":false,"re":)";
    reply += rid;
    reply += '}';
    return reply;
}

std::string reply_success(std::string_view rid, const ordered_json& result)
{
    return reply_success_text(rid, dump_json(result));
}

void write_reply_success(std::string& reply, std::string_view id, std::string result)
{
    constexpr std::string_view head = R"({"ok":true,"re":)";
    constexpr std::string_view middle = R"(,"result":)";
    const std::size_t front = head.size() + id.size() + middle.size();
    // A large result gets its short head in front of it in place; a small one is copied behind it.
    if (result.size() >= 4096) {
        result.reserve(front + result.size() + 1);
        result.insert(0, front, ' ');
        std::copy(head.begin(), head.end(), result.begin());
        std::copy(id.begin(), id.end(), result.begin() + static_cast<std::ptrdiff_t>(head.size()));
        std::copy(middle.begin(), middle.end(), result.begin() + static_cast<std::ptrdiff_t>(head.size() + id.size()));
        result.push_back('}');
        reply = std::move(result);
        return;
    }
    reply.clear();
    reply.reserve(front + result.size() + 1);
    reply.append(head).append(id).append(middle).append(result).push_back('}');
}

std::string reply_success_text(std::string_view rid, std::string result)
{
    std::string reply;
    write_reply_success(reply, rid, std::move(result));
    return reply;
}

namespace {

// Adds `value`'s weight to `budget` and answers whether it ran out: each value counts one, each
// string its length.
bool exhausts(const ordered_json& value, std::size_t& budget)
{
    if (budget == 0)
        return true;
    --budget;
    if (value.is_string()) {
        const std::size_t length = value.get_ref<const std::string&>().size();
        if (length >= budget)
            return true;
        budget -= length;
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key().size() >= budget)
                return true;
            budget -= it.key().size();
            if (exhausts(it.value(), budget))
                return true;
        }
    } else if (value.is_array()) {
        for (const auto& member : value)
            if (exhausts(member, budget))
                return true;
    }
    return false;
}

} // namespace

bool large_result(const ordered_json& result)
{
    std::size_t budget = kLargeReply;
    return exhausts(result, budget);
}

std::string reply_not_json()
{
    return reply_error("null", ApiError { "invalid", "Request is not JSON" });
}

} // namespace vindo::server
