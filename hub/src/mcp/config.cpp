/*
 * Checks, saves and loads the configured MCP servers, which are split over two stores. The
 * settings row holds each server with just the names of its variables and headers; their values
 * lie in the vault under a key made from the server's name. Input passes through parse_mcp_server,
 * after which store_mcp_server writes the row first and the vault second; a read joins the two
 * again. Lookups share an unchanging snapshot, reused only while neither the row's write count nor
 * the vault's generation has moved. The rest works out the address to request and the secret
 * values to mask.
 */
#include "mcp/config.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "mcp/mcp.hpp"
#include "mcp/secret_masking.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "store/vault.hpp"
#include "util/url_host.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::mcp {

namespace {

// Counted in bytes, not characters, and applied to text fields, list entries, variable values and
// header values alike.
constexpr std::size_t kShortString = 16384;
constexpr std::size_t kMaxList = 256;
constexpr std::size_t kMaxMap = 64;
const char* const kSettingsKey = "mcp.servers";

// The key follows the server's name, so a rename has to write the values under the new key and
// remove the old one.
std::string vault_key(const std::string& name)
{
    return "mcp:" + name;
}

ApiError config_error(std::string message)
{
    return ApiError { "mcp_config", std::move(message) };
}

std::string trimmed(std::string_view s)
{
    return std::string(trim_unicode_space(s));
}

// The unsigned char parameter is needed because std::isalnum is undefined for negative values,
// which bytes from 0x80 up would be where char is signed.
bool valid_server_name(std::string_view name)
{
    if (name.empty() || name.size() > 128 || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(),
        [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

// Control bytes, tab included, are refused, so a value cannot hold a line break that would end the
// header early. Bytes from 0x80 up pass, which lets UTF-8 text through.
bool valid_header_value(const std::string& v)
{
    if (v.size() > kShortString)
        return false;
    return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7F; });
}

std::string ascii_lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Drops the values on purpose: this is what goes into the settings row, while the values
// themselves go to the vault.
json names_of(const std::map<std::string, std::optional<std::string>>& m)
{
    json a = json::array();
    for (const auto& [k, v] : m)
        a.push_back(k);
    return a;
}

// An optional short string field: none when missing, null or blank after trimming.
Result<std::optional<std::string>> optional_short(const json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return std::optional<std::string> {};
    // The length is checked before trimming, so 16385 spaces are an error and not a blank field.
    if (!it->is_string() || !is_short_text(it->get<std::string>()))
        return fail(config_error(std::string(key) + " must be a short string"));
    auto t = trimmed(it->get<std::string>());
    if (t.empty())
        return std::optional<std::string> {};
    return std::optional<std::string>(std::move(t));
}

// A missing or null list gives none, while [] gives a list that is present and empty; allowedTools
// depends on the difference. Entries are kept as sent, without trimming.
Result<std::optional<std::vector<std::string>>> optional_list(const json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return std::optional<std::vector<std::string>> {};
    auto bad = [&] {
        return fail(
            config_error(std::string(key) + " must be a list of up to " + std::to_string(kMaxList) + " short strings"));
    };
    if (!it->is_array() || it->size() > kMaxList)
        return bad();
    std::vector<std::string> out;
    for (const auto& e : *it) {
        if (!e.is_string() || !is_short_text(e.get<std::string>()))
            return bad();
        out.push_back(e.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

using ValueMap = std::map<std::string, std::optional<std::string>>;

// Reads env or headers from a request. A string sets the value. A null keeps the value that the
// existing server has under that name, so a client can send back a form without knowing the
// secret; with no earlier value the name stays, unset. A name that is left out is dropped, and
// leaving out the whole field drops them all.
Result<ValueMap> value_map(const json& body, const char* key, const ValueMap* existing)
{
    ValueMap out;
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return out;
    if (!it->is_object() || it->size() > kMaxMap)
        return fail(config_error(std::string(key) + " must map up to " + std::to_string(kMaxMap) + " names to values"));
    // Keys iterate in sorted order, so of two names equal after trimming the last one wins.
    for (const auto& [raw, v] : it->items()) {
        std::string name = trimmed(raw);
        if (v.is_string()) {
            out[name] = v.get<std::string>();
        } else if (v.is_null()) {
            std::optional<std::string> kept;
            if (existing)
                if (auto e = existing->find(name); e != existing->end())
                    kept = e->second;
            out[name] = kept;
        } else {
            return fail(config_error(std::string(key) + " values must be strings"));
        }
    }
    return out;
}

// Joins one entry of the settings row with its vault values. It is lenient where parse_mcp_server
// is strict: a field of the wrong type keeps its default and the rest still loads, so the result
// has not been validated.
McpServer server_from_stored(const json& e, const std::optional<json>& secrets)
{
    McpServer s;
    s.name = e.is_object() && e.contains("name") && e["name"].is_string() ? e["name"].get<std::string>() : "";
    if (!e.is_object())
        return s;
    if (auto it = e.find("enabled"); it != e.end() && it->is_boolean())
        s.enabled = it->get<bool>();
    if (auto it = e.find("transport"); it != e.end() && it->is_string())
        s.transport = it->get<std::string>();
    if (auto it = e.find("command"); it != e.end() && it->is_string())
        s.command = it->get<std::string>();
    if (auto it = e.find("url"); it != e.end() && it->is_string())
        s.url = it->get<std::string>();
    if (auto it = e.find("args"); it != e.end() && it->is_array())
        for (const auto& a : *it)
            if (a.is_string())
                s.args.push_back(a.get<std::string>());
    if (auto it = e.find("allowedTools"); it != e.end() && it->is_array()) {
        // Created before the loop, so that a stored empty array comes back as an empty list and
        // not as no list at all.
        s.allowed_tools.emplace();
        for (const auto& a : *it)
            if (a.is_string())
                s.allowed_tools->push_back(a.get<std::string>());
    }
    s.timeout_seconds = uint_field(e, "timeoutSeconds");
    // The row decides which names exist and the vault only supplies values. A name without a vault
    // value is loaded as unset, and a vault value whose name is not in the row is ignored.
    auto fill = [&](const char* key, ValueMap& m) {
        auto it = e.find(key);
        if (it == e.end() || !it->is_array())
            return;
        const json* values = nullptr;
        if (secrets && secrets->is_object())
            if (auto v = secrets->find(key); v != secrets->end() && v->is_object())
                values = &*v;
        for (const auto& n : *it) {
            if (!n.is_string())
                continue;
            std::optional<std::string> value;
            if (values)
                if (auto v = values->find(n.get<std::string>()); v != values->end() && v->is_string())
                    value = v->get<std::string>();
            m[n.get<std::string>()] = value;
        }
    };
    fill("env", s.env);
    fill("headers", s.headers);
    return s;
}

} // namespace

// A NUL byte is refused because arguments and environment entries reach a child as C strings,
// which would end at that byte.
bool is_short_text(const std::string& s)
{
    return s.size() <= kShortString && s.find('\0') == std::string::npos;
}

// The allowed characters leave out '=', which separates name from value in a process environment.
bool is_env_name(std::string_view name)
{
    if (name.empty() || name.size() > 128 || std::isdigit(static_cast<unsigned char>(name.front())))
        return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// Tells a client which names have a value without showing it: {"TOKEN": "x"} becomes {"name":
// "TOKEN", "set": true}.
json write_env_presence(const std::map<std::string, std::optional<std::string>>& m)
{
    json a = json::array();
    for (const auto& [k, v] : m)
        a.push_back(json { { "name", k }, { "set", v.has_value() } });
    return a;
}

// The four refused names steer the connection and the framing of the message, which belong to the
// HTTP client. Names are compared in lower case, so "Host" is refused too.
bool valid_mcp_header_name(std::string_view name)
{
    if (name.empty() || name.size() > 128)
        return false;
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; }))
        return false;
    auto l = ascii_lower(std::string(name));
    return l != "host" && l != "connection" && l != "content-length" && l != "transfer-encoding";
}

// Gives the address to send requests to, or none when the text is not acceptable. An https address
// comes back exactly as written; http is accepted only for this machine and is put together again
// from the parts that were checked.
std::optional<std::string> mcp_request_url(std::string_view text)
{
    // No white space anywhere (Unicode white space included).
    if (text.empty() || trim_unicode_space(text).size() != text.size() || split_unicode_words(text).size() != 1)
        return std::nullopt;
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed)
        return std::nullopt;
    const auto& u = *parsed;
    if (u.has_userinfo() || u.has_query() || u.has_fragment())
        return std::nullopt;
    auto scheme = ascii_lower(std::string(u.scheme()));
    std::string host = ascii_lower(std::string(u.encoded_host()));
    if (host.empty())
        return std::nullopt;
    if (scheme == "https")
        return std::string(text);
    if (scheme != "http")
        return std::nullopt;
    // The host is cut out of the text itself: the URL library reads a name that begins like an
    // IPv4 address ("127.0.0.1.example") as that address followed by a path.
    std::string_view rest = text.substr(text.find("://") + 3);
    // A backslash ends the authority as well, since browsers treat it like a slash in http
    // addresses.
    const std::size_t end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Looked for again in the raw text, because the checks below use this cut and not the
    // library's reading of the host.
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view name_text = authority;
    std::string_view port;
    // An IPv6 host contains colons itself, so the port is looked for only after the closing
    // bracket: "[::1]:8080" splits into "[::1]" and ":8080". Other hosts are split at the last
    // colon.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        name_text = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        name_text = authority.substr(0, colon);
        // The port keeps its colon, so it can be appended as it is and stays empty when none was
        // given.
        port = authority.substr(colon);
    }
    // Also catches text straight after the bracket: "[::1]x" leaves "x" as the port, which does
    // not begin with a colon.
    if (!port.empty() && (port.front() != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return std::nullopt;
    std::string serialized;
    if (!name_text.empty() && name_text.front() == '[') {
        // The parsed addresses are compared, so the long form "[0:0:0:0:0:0:0:1]" counts as
        // loopback too and is then kept as written.
        if (u.host_type() != boost::urls::host_type::ipv6
            || u.host_ipv6_address() != boost::urls::ipv6_address::loopback())
            return std::nullopt;
        serialized = std::string(name_text);
    } else {
        // A name is read as a browser reads it: percent escapes decoded, and one that ends in a
        // number is an IPv4 address in any of its forms ("127.1", "0x7f.0.0.1"). The request then
        // goes to the address as read, so what was accepted is what is reached.
        std::string name = ascii_lower(percent_decode(name_text));
        if (host_ends_in_number(name)) {
            if (parse_ipv4_host(name) != std::optional<std::string>("127.0.0.1"))
                return std::nullopt;
            serialized = "127.0.0.1";
        } else if (name == "localhost") {
            serialized = name;
        } else {
            return std::nullopt;
        }
    }
    return "http://" + serialized + std::string(port) + std::string(tail);
}

bool usable_mcp_url(std::string_view text)
{
    return mcp_request_url(text).has_value();
}

// Each transport refuses the other's field as well as requiring its own, so a server that passes
// has either a command or an address, not both.
Result<void> validate_mcp_transport(const McpServer& s)
{
    if (s.transport == "stdio") {
        if (!s.command || s.url)
            return fail(config_error("A stdio MCP server needs a command and no address"));
        return {};
    }
    if (s.transport == "http") {
        if (!s.url || !usable_mcp_url(*s.url) || s.command)
            return fail(config_error("An HTTP MCP server needs an https address (or http on this Mac) without "
                                     "credentials, query or fragment, and no command"));
        return {};
    }
    return fail(config_error("MCP servers use stdio or HTTP"));
}

// Builds the server from the request alone. The existing one serves only to fill in variable and
// header values sent as null, so any other field left out of an edit returns to its default.
Result<McpServer> parse_mcp_server(const json& body, const McpServer* existing)
{
    static const std::vector<std::string> known { "name", "enabled", "transport", "command", "args", "url",
        "allowedTools", "timeoutSeconds", "env", "headers" };
    if (!body.is_object())
        return fail(config_error("Expected a server object"));
    // Unknown fields are errors, so a misspelt name is reported and not silently lost.
    for (const auto& [k, v] : body.items())
        if (std::find(known.begin(), known.end(), k) == known.end())
            return fail(config_error("Unsupported MCP configuration field " + k));
    McpServer s;
    auto name = body.find("name");
    // A missing name or one that is not a string becomes empty here and is then refused by the
    // name check.
    std::string n = name != body.end() && name->is_string() ? trimmed(name->get<std::string>()) : "";
    if (!valid_server_name(n))
        return fail(
            config_error("A server name uses up to 128 letters, digits, . _ : or -, and does not start with a dot"));
    s.name = n;
    if (auto it = body.find("enabled"); it != body.end() && !it->is_null()) {
        if (!it->is_boolean())
            return fail(config_error("enabled must be true or false"));
        s.enabled = it->get<bool>();
    }
    TRY_ASSIGN(s.command, optional_short(body, "command"));
    TRY_ASSIGN(s.url, optional_short(body, "url"));
    TRY_ASSIGN(auto transport, optional_short(body, "transport"));
    // Without a transport, an address means http and anything else means stdio. If both a command
    // and an address are sent, this picks http, which validation then refuses for an enabled
    // server.
    s.transport = transport ? *transport : (s.url ? "http" : "stdio");
    if (auto it = body.find("timeoutSeconds"); it != body.end() && !it->is_null()) {
        auto t = uint_value(&*it);
        // Both ends are allowed: 1 and 300 pass, 0 and 301 do not.
        if (!t || *t < 1 || *t > 300)
            return fail(config_error("The timeout must be 1–300 seconds"));
        s.timeout_seconds = t;
    }
    TRY_ASSIGN(auto args, optional_list(body, "args"));
    if (args)
        s.args = std::move(*args);
    TRY_ASSIGN(auto allowed, optional_list(body, "allowedTools"));
    // Blank entries are dropped, but the list itself remains: [" "] gives an empty list, which is
    // not the same as leaving allowedTools out.
    if (allowed) {
        s.allowed_tools.emplace();
        for (const auto& a : *allowed)
            if (auto t = trimmed(a); !t.empty())
                s.allowed_tools->push_back(std::move(t));
    }
    TRY_ASSIGN(s.env, value_map(body, "env", existing ? &existing->env : nullptr));
    TRY_ASSIGN(s.headers, value_map(body, "headers", existing ? &existing->headers : nullptr));
    // Checked on the finished map, where names are already trimmed and kept values filled in, so
    // values carried over from the existing server are tested as well.
    for (const auto& [k, v] : s.env)
        if (!is_env_name(k) || (v && !is_short_text(*v)))
            return fail(config_error("Invalid environment variable " + k));
    for (const auto& [k, v] : s.headers)
        if (!valid_mcp_header_name(k) || (v && !valid_header_value(*v)))
            return fail(config_error("Invalid header " + k));
    // A disabled server may be saved incomplete, for example without a command; the transport
    // rules apply once it is enabled.
    if (s.enabled)
        TRY(validate_mcp_transport(s));
    return s;
}

// The form kept in the settings row. Variables and headers appear by name only, and null marks an
// optional field that is not set, which keeps "no allowed list" apart from an empty one.
json mcp_server_stored_json(const McpServer& s)
{
    json allowed = nullptr;
    if (s.allowed_tools)
        allowed = *s.allowed_tools;
    return json {
        { "name", s.name },
        { "enabled", s.enabled },
        { "transport", s.transport },
        { "command", s.command ? json(*s.command) : json(nullptr) },
        { "args", s.args },
        { "url", s.url ? json(*s.url) : json(nullptr) },
        { "allowedTools", allowed },
        { "timeoutSeconds", s.timeout_seconds ? json(*s.timeout_seconds) : json(nullptr) },
        { "env", names_of(s.env) },
        { "headers", names_of(s.headers) },
    };
}

// The part kept in the vault, holding only names that have a value. None means there is nothing to
// keep, and store_mcp_server then removes the vault entry.
std::optional<json> mcp_server_secrets_json(const McpServer& s)
{
    json env = json::object(), headers = json::object();
    bool any = false;
    for (const auto& [k, v] : s.env)
        if (v) {
            env[k] = *v;
            any = true;
        }
    for (const auto& [k, v] : s.headers)
        if (v) {
            headers[k] = *v;
            any = true;
        }
    if (!any)
        return std::nullopt;
    return json { { "env", env }, { "headers", headers } };
}

// The form shown to clients: it starts from the stored form, gives 60 seconds where no timeout is
// set, and replaces the bare names with whether each has a value.
json mcp_server_listing_json(const McpServer& s)
{
    json j = mcp_server_stored_json(s);
    j["timeoutSeconds"] = s.timeout_seconds ? *s.timeout_seconds : 60;
    j["env"] = write_env_presence(s.env);
    j["headers"] = write_env_presence(s.headers);
    return j;
}

// Two servers with equal settings and equal values give the same text, and a change in either
// changes it. The text contains the secret values as they are, so it must not be logged or shown.
std::string mcp_server_fingerprint(const McpServer& s)
{
    auto secrets = mcp_server_secrets_json(s);
    return dump_json(json::array({ mcp_server_stored_json(s), secrets ? *secrets : json(nullptr) }));
}

// Collects the values to be masked in what a server sends back. The source is passed along because
// configured variables were entered for this server, while inherited ones merely come with the
// environment.
std::vector<std::string> mcp_secret_values(const McpServer& s, const ChildEnvironment& login)
{
    std::vector<std::string> values;
    for (const auto& [k, v] : s.env)
        if (v)
            add_variable_secrets(values, k, *v, SecretSource::Configured);
    for (const auto& [k, v] : s.headers)
        if (v)
            add_header_secrets(values, k, *v);
    // A stdio server starts from the owner's login environment, less what its own variables set.
    if (s.transport != "http")
        for (const auto& [k, v] : login) {
            // Mirrors stdio_server_environment: an inherited value is replaced only when the
            // server's own variable has a value. One that is named but unset still passes the
            // inherited value to the child, so that value has to be masked too.
            auto own = s.env.find(k);
            if (own == s.env.end() || !own->second)
                add_variable_secrets(values, k, v, SecretSource::Inherited);
        }
    return secret_forms(values);
}

namespace {

// Reads from the stores without the cache. A missing row, or one that is not a list, counts as no
// servers and not as an error.
Result<std::vector<McpServer>> read_mcp_servers(Hub& hub)
{
    TRY_ASSIGN(auto row, get_setting(hub, kSettingsKey));
    std::vector<McpServer> out;
    if (!row || !row->is_array())
        return out;
    for (const auto& e : *row) {
        std::string name
            = e.is_object() && e.contains("name") && e["name"].is_string() ? e["name"].get<std::string>() : "";
        std::optional<json> secrets;
        // Without a vault entry that can be read and parsed, the server still loads, with its
        // variables and headers unset.
        if (auto text = get_vault_value(hub.vault, vault_key(name)))
            if (auto parsed = parse_json(*text))
                secrets = std::move(*parsed);
        out.push_back(server_from_stored(e, secrets));
    }
    return out;
}

// Null when the hub has no MCP part; snapshots are then read afresh each time.
McpServersCache* servers_cache(Hub& hub)
{
    return hub.mcp ? &hub.mcp->servers : nullptr;
}

// After every write of the row, failed or not: the next read goes to the database.
void servers_written(Hub& hub)
{
    if (auto* cache = servers_cache(hub)) {
        std::lock_guard lock(cache->m);
        // Clearing the list alone would not be enough: a read already under way could put its old
        // list back afterwards. The changed count tells that read not to keep it.
        ++cache->writes;
        cache->servers.reset();
    }
}

} // namespace

// Returns a shared list that nobody may change. Callers can hold on to it without the lock, and a
// later write replaces the cached pointer but not the list they have.
Result<McpServerList> mcp_servers_snapshot(Hub& hub)
{
    auto* cache = servers_cache(hub);
    if (!cache) {
        TRY_ASSIGN(auto list, read_mcp_servers(hub));
        return std::make_shared<const std::vector<McpServer>>(std::move(list));
    }
    // The generations are taken before the read: a write that lands while it runs leaves them
    // changed, and the read is then used once but not kept.
    const std::uint64_t vault = vault_generation(hub.vault);
    std::uint64_t writes;
    {
        std::lock_guard lock(cache->m);
        // Both marks must match, since a vault change alone can alter the values inside an
        // otherwise unchanged row.
        if (cache->servers && cache->loaded_writes == cache->writes && cache->loaded_vault == vault)
            return cache->servers;
        writes = cache->writes;
    }
    TRY_ASSIGN(auto list, read_mcp_servers(hub));
    auto shared = std::make_shared<const std::vector<McpServer>>(std::move(list));
    // Read before the cache's lock: it waits while a key is being saved, and every other snapshot
    // would wait behind it unmarked.
    const bool vault_unchanged = vault_generation(hub.vault) == vault;
    std::lock_guard lock(cache->m);
    // If the count was 4 before the read and a write made it 5 meanwhile, the list is returned to
    // this caller but not cached, and the next call reads again.
    if (cache->writes == writes && vault_unchanged) {
        cache->servers = shared;
        cache->loaded_writes = writes;
        cache->loaded_vault = vault;
    }
    return shared;
}

// Hands out a copy that the caller may edit, as store_mcp_server and delete_mcp_server do; the
// shared snapshot stays as it was.
Result<std::vector<McpServer>> load_mcp_servers(Hub& hub)
{
    TRY_ASSIGN(auto list, mcp_servers_snapshot(hub));
    return *list;
}

Result<bool> any_mcp_server_enabled(Hub& hub)
{
    TRY_ASSIGN(auto list, mcp_servers_snapshot(hub));
    for (const auto& s : *list)
        if (s.enabled)
            return true;
    return false;
}

Result<McpServer> find_mcp_server(Hub& hub, const std::string& name)
{
    TRY_ASSIGN(auto list, mcp_servers_snapshot(hub));
    for (const auto& s : *list)
        if (s.name == name)
            return s;
    return fail("not_found", "No MCP server is named " + name);
}

// Replaces the whole row, so the list passed in must be complete: a server missing from it is
// gone. The limits are checked before anything is written.
Result<void> write_mcp_servers(Hub& hub, const std::vector<McpServer>& list)
{
    std::size_t total = 0;
    // The fingerprint includes the secret values, so they count towards the size limit although
    // they are not written to the row.
    for (const auto& s : list)
        total += mcp_server_fingerprint(s).size();
    if (list.size() > kMaxServers || total > kMaxConfigBytes)
        return fail(config_error(
            "MCP configuration must contain up to " + std::to_string(kMaxServers) + " servers and fit within 256 KiB"));
    json a = json::array();
    for (const auto& s : list)
        a.push_back(mcp_server_stored_json(s));
    // The result is held and not returned at once, so that the cache is dropped after a failed
    // write as well.
    auto written = put_setting(hub, kSettingsKey, a);
    servers_written(hub);
    return written;
}

// Adds a server, or replaces the one called previous_name, which may be a rename. A replaced
// server keeps its place in the list.
Result<McpServer> store_mcp_server(Hub& hub, const json& body, const std::optional<std::string>& previous_name)
{
    TRY_ASSIGN(auto list, load_mcp_servers(hub));
    std::optional<std::size_t> at;
    if (previous_name) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].name == *previous_name) {
                at = i;
                break;
            }
        if (!at)
            return fail("not_found", "No MCP server is named " + *previous_name);
    }
    // The old server is passed in even for a rename, so values sent as null carry over to the new
    // name.
    TRY_ASSIGN(auto server, parse_mcp_server(body, at ? &list[*at] : nullptr));
    // The server's own position is skipped, otherwise saving it under an unchanged name would
    // count as a duplicate.
    for (std::size_t i = 0; i < list.size(); ++i)
        if ((!at || i != *at) && list[i].name == server.name)
            return fail(config_error("An MCP server named " + server.name + " already exists"));
    if (at)
        list[*at] = server;
    else
        list.push_back(server);
    // The row goes first, so a list that is refused for its size returns here with the vault
    // untouched.
    TRY(write_mcp_servers(hub, list));
    if (auto secrets = mcp_server_secrets_json(server))
        TRY(set_vault_value(hub.vault, vault_key(server.name), dump_json(*secrets)));
    else
        TRY(remove_vault_value(hub.vault, vault_key(server.name)));
    // Runs last, when the values are already under the new key: renaming "a" to "b" writes "mcp:b"
    // and then removes "mcp:a". An entry left behind would lend its values to a later server named
    // "a" with the same variable names.
    if (previous_name && *previous_name != server.name)
        TRY(remove_vault_value(hub.vault, vault_key(*previous_name)));
    return server;
}

Result<void> delete_mcp_server(Hub& hub, const std::string& name)
{
    TRY_ASSIGN(auto list, load_mcp_servers(hub));
    auto before = list.size();
    std::erase_if(list, [&](const McpServer& s) { return s.name == name; });
    // An unchanged size means that no server had the name; it is reported before anything is
    // written.
    if (list.size() == before)
        return fail("not_found", "No MCP server is named " + name);
    // As when storing, the row is written first: if that fails, the server is still listed and its
    // vault values are still there.
    TRY(write_mcp_servers(hub, list));
    return remove_vault_value(hub.vault, vault_key(name));
}

} // namespace vindo::mcp
