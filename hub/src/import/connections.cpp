/*
 * Builds the list of provider connections behind the companion's chats and checks endpoint
 * addresses against the hashes those chats carry. read_companion_endpoints maps the SHA-256 of
 * each usable logged address to the address itself, and gather_companion_connections groups chats
 * by connection and looks up each group's hash in that map. A connection whose hash is not found
 * there has no address; check_import_address can then test a typed one, which
 * normalize_endpoint_address first brings into one fixed form. Hashes cover the full address,
 * while the addresses given out have a trailing "/responses" removed.
 */
#include "import/connections.hpp"

#include "util/fields.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "import/outside_db.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::import {

namespace {

// Gives nothing for an empty list. For 8000, 8000, 32000, 32000 both counts are 2, and ">=" lets
// the later key, 32000, replace 8000.
std::optional<std::int64_t> most_frequent(const std::vector<std::int64_t>& values)
{
    std::map<std::int64_t, std::uint64_t> counts;
    for (auto v : values)
        ++counts[v];
    std::optional<std::int64_t> best;
    std::uint64_t best_count = 0;
    for (const auto& [value, count] : counts)
        if (count >= best_count) { // ascending keys: a tie goes to the larger value
            best = value;
            best_count = count;
        }
    return best;
}

// Percent-encodes the path, since a bare "?", "#" or "%" would change how SQLite splits or decodes
// the URI. "/a b?" becomes "file:/a%20b%3F?mode=ro&immutable=1".
std::string sqlite_uri(const std::string& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file:";
    // The byte must be unsigned: a negative char, as in UTF-8 text, would index outside the hex
    // table.
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // With immutable=1 SQLite takes no locks on the file and does not look for changes to it.
    return out + "?mode=ro&immutable=1";
}

bool has_space(std::string_view text)
{
    // The word count finds inner space ("a b"); the comparison finds space at the ends (" a"),
    // which still counts as one word.
    return split_unicode_words(text).size() != 1 || trim_unicode_space(text) != text;
}

} // namespace

EndpointMap read_companion_endpoints(const std::string& root, const ReadBounds& bounds)
{
    EndpointMap map;
    std::string path = root + "/Requests-v1/requests.sqlite";
    struct stat st { };
    // A missing log is an ordinary case and gives an empty map, not an error.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return map;
    OutsideDb db(bounds);
    if (!db.open(sqlite_uri(path), true) || !db.require_table("attempts", { "metadata" }))
        return map;
    EndpointMap found;
    // json_valid keeps malformed metadata away from json_extract, which would otherwise fail the
    // whole query. At most 1000 distinct values are read.
    auto read = db.each(
        "SELECT DISTINCT json_extract(CAST(metadata AS TEXT), '$.url') FROM attempts WHERE "
        "json_valid(CAST(metadata AS TEXT)) LIMIT 1000",
        [&](sqlite3_stmt* stmt) {
            int type = sqlite3_column_type(stmt, 0);
            // NULL means the metadata has no url: the row is skipped and reading goes on, whereas
            // any other type that is not text gives up.
            if (type == SQLITE_NULL)
                return true;
            if (type != SQLITE_TEXT)
                return false;
            std::string url(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
            // The key is the hash of the address exactly as logged, without normalizing, so it can
            // be found by a binding's endpoint hash.
            if (url.size() <= 2048 && (url.starts_with("https://") || url.starts_with("http://")))
                found[sha256_hex(url)] = url;
            return true;
        },
        "an address is not text");
    // The map is handed over only after a complete reading, so a failure midway yields no
    // addresses instead of some of them.
    if (read)
        map = std::move(found);
    return map;
}

std::vector<CompanionConnection> gather_companion_connections(
    const std::vector<SessionWithBinding>& items, const EndpointMap& endpoints)
{
    // Each item's session pointer must be set, as it is dereferenced unchecked. Chats without a
    // profile id belong to no connection and are left out.
    std::map<std::string, CompanionConnection> groups;
    std::map<std::string, std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> limits;
    for (const auto& item : items) {
        const auto& s = *item.session;
        if (s.profile_id.empty())
            continue;
        auto& g = groups[s.profile_id];
        g.id = s.profile_id;
        ++g.chats;
        if (item.binding && item.binding->is_object()) {
            const auto& b = *item.binding;
            // The first chat with a usable model or hash decides it for the group; the two may
            // come from different chats.
            if (!g.model && b.contains("model") && b["model"].is_string())
                g.model = b["model"].get<std::string>();
            if (!g.endpoint_sha256 && b.contains("endpointSHA256") && b["endpointSHA256"].is_string()
                && b["endpointSHA256"].get<std::string>().size() == 64)
                g.endpoint_sha256 = b["endpointSHA256"].get<std::string>();
        }
        // Runs for each grouped chat, so every group has an entry here even when no chat states a
        // limit; its lists are then empty and the limits stay unset.
        auto& [windows, outputs] = limits[s.profile_id];
        if (s.context_window)
            windows.push_back(*s.context_window);
        if (s.max_output_tokens)
            outputs.push_back(*s.max_output_tokens);
    }
    std::vector<CompanionConnection> out;
    for (auto& [id, g] : groups) {
        g.context_window = most_frequent(limits[id].first);
        g.max_output_tokens = most_frequent(limits[id].second);
        if (g.endpoint_sha256)
            if (auto it = endpoints.find(*g.endpoint_sha256); it != endpoints.end()) {
                std::string address = it->second;
                if (address.ends_with("/responses"))
                    address.resize(address.size() - 10);
                g.address = address;
            }
        out.push_back(std::move(g));
    }
    // Connections with the most chats come first; equal counts are ordered by id, so the result
    // does not vary between calls.
    std::stable_sort(out.begin(), out.end(),
        [](const auto& a, const auto& b) { return a.chats != b.chats ? a.chats > b.chats : a.id < b.id; });
    return out;
}

std::optional<std::string> normalize_endpoint_address(std::string_view text)
{
    text = trim_unicode_space(text);
    // A query or fragment is refused because the path is extended at its end below.
    if (text.empty() || has_space(text) || text.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;
    auto sep = text.find("://");
    if (sep == std::string_view::npos)
        return std::nullopt;
    auto scheme = text.substr(0, sep);
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    auto rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    // An "@" would put user information into the address, so it is refused along with an empty
    // host.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    if (path.ends_with("/responses"))
        path.resize(path.size() - 10);
    if (!path.ends_with("/v1"))
        path += "/v1";
    return std::string(scheme) + "://" + std::string(authority) + path + "/responses";
}

bool endpoint_hash_matches(std::string_view address, std::string_view hash)
{
    auto normalized = normalize_endpoint_address(address);
    return normalized && sha256_hex(*normalized) == hash;
}

json companion_connection_json(const CompanionConnection& c, const std::optional<std::string>& imported_as)
{
    // Unset values are written as null, so every key is present in the object.
    auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
    return json { { "id", c.id }, { "model", opt(c.model) }, { "address", opt(c.address) },
        { "verifiable", c.endpoint_sha256.has_value() }, { "chats", c.chats },
        { "contextWindow", opt(c.context_window) }, { "maxOutputTokens", opt(c.max_output_tokens) },
        { "importedAs", opt(imported_as) }, { "endpointSHA256", opt(c.endpoint_sha256) } };
}

Result<json> check_import_address(const json& request)
{
    auto field = [&](const char* key) { return required_string_field(request, key); };
    TRY_ASSIGN(auto address, field("address"));
    TRY_ASSIGN(auto hash, field("endpointSHA256"));
    if (address.size() > 2048 || hash.size() != 64)
        return fail("invalid", "Invalid address or hash");
    // An address that cannot be normalized is an answer, not an error: valid and matches are false
    // and address is null. Only missing or wrongly sized fields fail.
    auto normalized = normalize_endpoint_address(address);
    json shown = nullptr;
    if (normalized)
        shown = normalized->substr(0, normalized->size() - 10);
    return json { { "valid", normalized.has_value() }, { "matches", endpoint_hash_matches(address, hash) },
        { "address", shown } };
}

} // namespace vindo::import
