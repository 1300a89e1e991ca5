/*
 * Keeps the model connections in SQLite and decides which ones may be stored. A save trims the
 * request's fields, runs the address, price and header checks, and only then updates or inserts a
 * row, which it reads back for the caller. The checks are plain functions that touch no database
 * and can be called on their own. Whether a connection has a key is not part of its row; the
 * caller supplies that when the connection is turned into JSON.
 */
#include "store/connections.hpp"

#include <cmath>

#include "store/hub.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo {

namespace {

// connection_from_sql reads these by position, so the order here and the numbers there must change
// together.
constexpr const char* kColumns = "id, name, api, base_url, model, options, created_at, updated_at";

Connection connection_from_sql(const Statement& s)
{
    Connection c;
    c.id = s.text(0);
    c.name = s.text(1);
    c.api = s.text(2);
    c.base_url = s.text(3);
    c.model = s.text(4);
    // Options that do not parse read as {}, so the connection can still be listed and edited.
    auto options = parse_json(s.text(5));
    c.options = options ? std::move(*options) : json::object();
    c.created_at = s.int64(6);
    c.updated_at = s.int64(7);
    return c;
}

// A request that is not an object, a missing key and a value that is not a string all come back as
// empty text, which leaves save_connection one case to test for.
std::string trimmed_text(const json& request, const char* key)
{
    if (!request.is_object())
        return {};
    auto it = request.find(key);
    if (it == request.end() || !it->is_string())
        return {};
    return std::string(trim_unicode_space(it->get<std::string>()));
}

bool is_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// RFC 9110 token characters.
bool is_token(std::string_view s)
{
    if (s.empty())
        return false;
    // Bytes of 0x80 and above match none of the ranges, so a name with non-ASCII letters is
    // refused.
    for (unsigned char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
            || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// Accepts https to any host, but plain http only to this machine's loopback names, so requests do
// not cross a network unencrypted. The comparison is case-sensitive and expects an address already
// trimmed.
bool is_allowed_base_url(const std::string& url)
{
    if (url.starts_with("https://"))
        return true;
    if (!url.starts_with("http://"))
        return false;
    std::string_view rest = std::string_view(url).substr(7);
    for (std::string_view host : { "localhost", "127.0.0.1", "[::1]" }) {
        if (!rest.starts_with(host))
            continue;
        // A matching prefix is not enough; the host must end here. "localhost/v1" passes, while
        // "localhost.example.com" leaves ".example.com" and falls through to false.
        std::string_view after = rest.substr(host.size());
        if (after.empty() || after.front() == '/')
            return true;
        if (after.front() == ':') {
            // A port, optionally followed by a path.
            std::string_view port = after.substr(1);
            auto slash = port.find('/');
            return is_digits(port.substr(0, slash));
        }
    }
    return false;
}

Result<void> check_header_option(const json& options)
{
    auto it = options.find("headers");
    if (it == options.end() || !it->is_object())
        return {};
    for (auto h = it->begin(); h != it->end(); ++h) {
        // The refused name is quoted as JSON because it may hold anything; the message below can
        // use the name as it is, since it has passed is_token by then.
        if (!is_token(h.key()))
            return fail("invalid", "The header name " + dump_json(json(h.key())) + " is not valid");
        if (h.value().is_string()) {
            const auto& value = h.value().get_ref<const std::string&>();
            // The length 3 is needed: without it the string would end at the NUL and only CR and
            // LF would be looked for. A line break in a value would end the header and let the
            // rest be taken for another one.
            if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                return fail("invalid", "The value of the header " + h.key() + " must not contain line breaks or NUL");
        }
    }
    return {};
}

// A non-empty string id updates that connection; without one, a new connection is made. An update
// replaces name, api, address, model and options together, so the request must carry them all, not
// just the changed ones.
Result<Connection> save_connection(Hub& hub, const json& request)
{
    Connection c;
    c.name = trimmed_text(request, "name");
    c.model = trimmed_text(request, "model");
    c.base_url = trimmed_text(request, "baseUrl");
    while (!c.base_url.empty() && c.base_url.back() == '/')
        c.base_url.pop_back();
    c.api = trimmed_text(request, "api");
    if (c.api.empty())
        c.api = "responses";
    if (c.name.empty() || c.model.empty())
        return fail("invalid", "A connection needs a name and a model");
    if (c.api != "responses")
        return fail("invalid", "Only the Responses API is supported so far");
    if (!is_allowed_base_url(c.base_url))
        return fail("invalid", "The address must start with https:// (or http:// on this Mac)");
    if (request.is_object()) {
        if (auto it = request.find("options"); it != request.end()) {
            if (!it->is_object())
                return fail("invalid", "Options must be an object");
            c.options = *it;
        }
    }
    // Both checks come before any write, so a refused request leaves the stored connection as it
    // was.
    TRY(parse_price_option(c.options));
    TRY(check_header_option(c.options));

    std::string id;
    if (request.is_object()) {
        if (auto it = request.find("id"); it != request.end() && it->is_string())
            id = it->get<std::string>();
    }
    const std::int64_t t = now_ms();
    const std::string options_text = dump_json(c.options);
    if (!id.empty()) {
        TRY_ASSIGN(bool changed, with_writer(*hub.db, [&](DbConn& conn) -> Result<bool> {
            TRY_ASSIGN(Statement stmt,
                conn.cached("UPDATE connections SET name=?2, api=?3, base_url=?4, model=?5, options=?6, updated_at=?7 "
                            "WHERE id=?1"));
            stmt.bind(1, id).bind(2, c.name).bind(3, c.api).bind(4, c.base_url).bind(5, c.model).bind(6, options_text);
            stmt.bind(7, t);
            TRY(stmt.run());
            // SQLite counts the rows matched even when the new values equal the old, so saving
            // without a change is still a success and 0 means the id is gone. Such an id is
            // reported, not inserted again.
            return conn.changes() > 0;
        }));
        if (!changed)
            return fail("not_found", "That connection no longer exists");
    } else {
        id = new_id();
        TRY(with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
            // ?7 fills both times, so a new connection starts with created_at equal to updated_at.
            TRY_ASSIGN(Statement stmt,
                conn.cached("INSERT INTO connections(id, name, api, base_url, model, options, created_at, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)"));
            stmt.bind(1, id).bind(2, c.name).bind(3, c.api).bind(4, c.base_url).bind(5, c.model).bind(6, options_text);
            stmt.bind(7, t);
            return stmt.run();
        }));
    }
    return get_connection(hub, id);
}

Result<Connection> get_connection(Hub& hub, const std::string& id)
{
    auto r = with_reader(*hub.db, [&](DbConn& conn) -> Result<Connection> {
        TRY_ASSIGN(Statement stmt, conn.cached(std::string("SELECT ") + kColumns + " FROM connections WHERE id=?1"));
        stmt.bind(1, id);
        TRY(stmt.step_row());
        return connection_from_sql(stmt);
    });
    // A storage error is reported as not_found too, so callers cannot tell it from a missing row.
    if (!r)
        return fail("not_found", "That connection no longer exists");
    return r;
}

Result<std::vector<Connection>> list_connections(Hub& hub)
{
    return with_reader(*hub.db, [&](DbConn& conn) -> Result<std::vector<Connection>> {
        // NOCASE folds ASCII letters only: "alpha" comes before "Beta", but a name that starts
        // with an accented letter sorts after both.
        TRY_ASSIGN(Statement stmt,
            conn.cached(std::string("SELECT ") + kColumns + " FROM connections ORDER BY name COLLATE NOCASE"));
        std::vector<Connection> out;
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                return out;
            out.push_back(connection_from_sql(stmt));
        }
    });
}

// The count of deleted rows is not checked, so an id that has no row is not reported as not_found.
Result<void> delete_connection(Hub& hub, const std::string& id)
{
    return with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt, conn.cached("DELETE FROM connections WHERE id=?1"));
        stmt.bind(1, id);
        return stmt.run();
    });
}

json connection_to_json(const Connection& c, bool has_key)
{
    return json {
        { "id", c.id },
        { "name", c.name },
        { "api", c.api },
        { "baseUrl", c.base_url },
        { "model", c.model },
        { "options", c.options },
        { "createdAt", c.created_at },
        { "updatedAt", c.updated_at },
        { "hasKey", has_key },
    };
}

// Checks the prices without returning them. Missing or null prices are fine, since a connection
// need not have any.
Result<void> parse_price_option(const json& options)
{
    if (!options.is_object())
        return {};
    const json* prices = find_field(options, "prices");
    if (!prices || prices->is_null())
        return {};
    if (!prices->is_object())
        return fail("invalid", "Prices must map model names to prices");
    // nlohmann keeps keys sorted, so the first failure in key order is the one reported.
    for (const auto& [name, entry] : prices->items()) {
        if (trim_ascii_space(name).empty() || name.size() > 200)
            return fail("invalid", "A price needs a model name of at most 200 characters");
        if (!entry.is_object())
            return fail("invalid", "The price of " + name + " must be an object");
        for (const auto& [key, value] : entry.items()) {
            if (key != "input" && key != "cachedInput" && key != "output")
                return fail(
                    "invalid", "Unknown price field " + key + " for " + name + ": use input, cachedInput and output");
            // The number test must come first, because get<double>() throws on a string or an
            // object. Both 0 and 100000 are accepted.
            if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0
                || value.get<double>() > 100000)
                return fail(
                    "invalid", "The " + key + " price of " + name + " must be a number of dollars per million tokens");
        }
        // cachedInput may be left out: {"input": 2, "output": 8} passes, while {"input": 2} is
        // refused.
        if (!entry.contains("input") || !entry.contains("output"))
            return fail("invalid", "The price of " + name + " needs input and output");
    }
    return {};
}

} // namespace vindo
