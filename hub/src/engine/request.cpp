/*
 * Turns a connection's stored options and one call's settings into a ProviderRequest, and that
 * into headers and a JSON body. connection_request_options fills the request; request_headers then
 * adds the headers and the session id, which the body carries too, so it has to run before a body
 * or frame is built. body_members alone decides what the body holds. build_request_body returns
 * that as a JSON value, while request_body_frame writes it as text split where further input items
 * go, and request_body_text joins the frame with items already dumped.
 */
#include "engine/request.hpp"

namespace vindo::engine {

namespace {

std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// compat.<flag> when compat is an object and the member is a boolean.
std::optional<bool> compat_flag(const json& compat, const char* flag)
{
    if (!compat.is_object())
        return std::nullopt;
    const json* v = find_field(compat, flag);
    // An absent or non-boolean flag stays distinct from false: callers compare with == true or ==
    // false, and an empty optional matches neither, so each caller's own default applies.
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

} // namespace

std::map<std::string, std::string> collect_extra_headers(const json& headers)
{
    std::map<std::string, std::string> out;
    if (!headers.is_object())
        return out;
    for (const auto& [name, value] : headers.items()) {
        // The lowered copy serves the comparison alone; the header keeps its stored spelling, so
        // "HOST" is dropped while "X-Team" goes out as "X-Team".
        const std::string lower = ascii_lower(name);
        if (lower == "host" || lower == "accept" || lower == "content-type" || lower == "authorization"
            || lower == "content-length")
            continue;
        if (!value.is_string())
            continue;
        out[name] = value.get<std::string>();
    }
    return out;
}

ProviderRequest connection_request_options(const std::string& base_url, const json& options,
    std::optional<std::string> key, std::string model, const std::optional<std::string>& chat_effort,
    std::string instructions, ToolList tools)
{
    ProviderRequest r;
    const bool object = options.is_object();
    if (object) {
        if (const json* h = find_field(options, "headers"))
            r.extra_headers = collect_extra_headers(*h);
        if (const json* reasoning = find_field(options, "reasoning"); reasoning && reasoning->is_boolean())
            r.reasons = reasoning->get<bool>();
    }
    // The chat's effort wins whenever it is set, even to an empty string. Without it the
    // connection's option counts if it is text, and otherwise the field keeps "default".
    if (chat_effort)
        r.effort = *chat_effort;
    else if (const json* e = object ? find_field(options, "effort") : nullptr; e && e->is_string())
        r.effort = e->get<std::string>();
    if (object) {
        if (const json* m = find_field(options, "maxOutputTokens")) {
            // An integer may be held as unsigned or signed, so both are tried. Values such as -5,
            // 2.5 or "100" leave the limit unset.
            if (m->is_number_unsigned())
                r.max_output_tokens = m->get<std::uint64_t>();
            else if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
                r.max_output_tokens = static_cast<std::uint64_t>(m->get<std::int64_t>());
        }
        // Copied whatever its type; compat_flag checks for an object on each read.
        if (const json* c = find_field(options, "compat"))
            r.compat = *c;
    }
    r.model = std::move(model);
    r.instructions = std::move(instructions);
    r.tools = std::move(tools);
    r.key = std::move(key);
    r.base_url = base_url;
    return r;
}

ProviderRequest connection_request_options(const Connection& connection, std::optional<std::string> key,
    std::string model, const std::optional<std::string>& chat_effort, std::string instructions, ToolList tools)
{
    return connection_request_options(connection.base_url, connection.options, std::move(key), std::move(model),
        chat_effort, std::move(instructions), std::move(tools));
}

std::string header_safe_id(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out.push_back(c);
            // The limit counts kept characters, so dropped ones use up none of the 64: "a b/c"
            // gives "abc".
            if (out.size() == 64)
                break;
        }
    }
    return out.empty() ? std::string("unknown") : out;
}

void request_headers(ProviderRequest& request, std::string_view session_id, std::string_view turn_id)
{
    const std::string session = header_safe_id(session_id);
    std::map<std::string, std::string> headers;
    headers["x-session-id"] = session;
    headers["x-turn-id"] = header_safe_id(turn_id);
    headers["session_id"] = session;
    headers["x-client-request-id"] = session;
    // Added last, so a connection's header with exactly the same name replaces the value set
    // above.
    for (const auto& [name, value] : request.extra_headers)
        headers[name] = value;
    request.request_headers = std::move(headers);
    // The filtered id is kept, not the raw one, so the body's metadata and cache key carry the
    // same form as the session headers set here.
    request.session_id = session;
}

json instructions_item(const ProviderRequest& request)
{
    std::string role = "system";
    // Only an explicit false selects "system" for a reasoning model; a missing flag gives
    // "developer".
    if (request.reasons)
        role = compat_flag(request.compat, "supportsDeveloperRole") == false ? "system" : "developer";
    return json { { "content", request.instructions }, { "role", role } };
}

namespace {

bool strict_tools(const ProviderRequest& request)
{
    return compat_flag(request.compat, "supportsStrictMode") == true;
}

// The body without its input items; "tools", when there are any, holds null in place of the list,
// for the caller to write the list's kept text there.
json body_members(const ProviderRequest& request, std::vector<json> input_items, bool tools_value)
{
    json body = json::object();
    body["model"] = request.model;
    body["stream"] = true;
    body["store"] = false;
    json input = json::array();
    // The instructions must stay first: request_body_frame takes the front of this array as the
    // item that ends its head.
    input.push_back(instructions_item(request));
    for (auto& item : input_items)
        input.push_back(std::move(item));
    body["input"] = std::move(input);
    if (request.session_id) {
        body["metadata"] = { { "session_id", *request.session_id } };
        body["prompt_cache_key"] = *request.session_id;
    }
    // A missing flag counts as not allowed, so the member is left out only on an explicit true.
    if (compat_flag(request.compat, "allowFallbacks") != true)
        body["disable_fallbacks"] = true;
    if (!request.tools.empty())
        body["tools"] = tools_value ? tools_json(request) : json(nullptr);
    if (request.reasons) {
        body["include"] = json::array({ "reasoning.encrypted_content" });
        // "none" and "off" both send effort "none" without a summary; "high" sends effort "high"
        // with summary "auto"; "default" sends no "reasoning" member.
        if (request.effort == "none" || request.effort == "off")
            body["reasoning"] = { { "effort", "none" } };
        else if (request.effort != "default")
            body["reasoning"] = { { "effort", request.effort }, { "summary", "auto" } };
    }
    // Small limits are raised to 16, so 5 becomes 16 and 4000 stays; an unset limit sends no
    // member.
    if (request.max_output_tokens)
        body["max_output_tokens"] = std::max<std::uint64_t>(*request.max_output_tokens, 16);
    return body;
}

} // namespace

json tools_json(const ProviderRequest& request)
{
    return request.tools.to_json(strict_tools(request));
}

std::shared_ptr<const std::string> tools_text(const ProviderRequest& request)
{
    return request.tools.text(strict_tools(request));
}

json build_request_body(const ProviderRequest& request, std::vector<json> input_items)
{
    return body_members(request, std::move(input_items), true);
}

RequestBodyFrame request_body_frame(const ProviderRequest& request)
{
    const json body = body_members(request, {}, false);
    RequestBodyFrame frame;
    frame.head.reserve(request.instructions.size() * 2 + 256);
    std::string* out = &frame.head;
    *out += '{';
    bool first = true;
    // The members in the order dump_json writes them.
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (!first)
            *out += ',';
        first = false;
        *out += dump_json(json(it.key()));
        *out += ':';
        // The body holds null here, so the kept text must be written in its place.
        if (it.key() == "tools") {
            *out += *tools_text(request);
            continue;
        }
        if (it.key() != "input") {
            *out += dump_json(it.value());
            continue;
        }
        *out += '[';
        *out += dump_json(it.value().front());
        // From the closing bracket on, everything goes to the tail, including the members that
        // follow "input".
        out = &frame.tail;
        *out += ']';
    }
    *out += '}';
    return frame;
}

// Can answer false for equal frames: effort is compared even when reasons is false and the body
// leaves it out.
bool same_body_frame(const ProviderRequest& a, const ProviderRequest& b)
{
    // The members body_members and instructions_item read; a member added there belongs here.
    if (a.model != b.model || a.instructions != b.instructions || a.effort != b.effort || a.reasons != b.reasons
        || a.session_id != b.session_id || a.max_output_tokens != b.max_output_tokens || a.compat != b.compat
        || a.tools.empty() != b.tools.empty())
        return false;
    // Both lists are empty or both filled by now, so asking one is enough. The shared pointers are
    // compared, not the characters.
    return a.tools.empty() || tools_text(a) == tools_text(b);
}

std::string request_body_text(const ProviderRequest& request, std::initializer_list<std::string_view> item_runs)
{
    RequestBodyFrame frame = request_body_frame(request);
    // Measured before the head is moved from; the extra 1 for each run is its comma.
    std::size_t size = frame.head.size() + frame.tail.size();
    for (auto run : item_runs)
        size += run.size() + 1;
    std::string out = std::move(frame.head);
    out.reserve(size);
    for (auto run : item_runs) {
        // A comma for an empty run would break the array. With runs "A,B", "" and "C" after
        // instructions I, the input reads [I,A,B,C].
        if (run.empty())
            continue;
        out += ',';
        out += run;
    }
    out += frame.tail;
    return out;
}

std::string endpoint_url(std::string_view base_url, std::string_view path)
{
    // "base//" with "/responses" gives "base/responses"; no slash is added, so the path must bring
    // its own.
    while (!base_url.empty() && base_url.back() == '/')
        base_url.remove_suffix(1);
    std::string url(base_url);
    url.append(path);
    return url;
}

} // namespace vindo::engine
