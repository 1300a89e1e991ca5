/*
 * Supplies what is known about models: limits, reasoning efforts, names and flags. Text from the
 * built-in literal or a file goes through parse_catalog, which checks and sorts it. Loads are kept
 * per connection in a cache under one mutex, put there by store_catalog and read by cached_catalog
 * and catalog_model_for; loading itself is left to the caller. A connection with a catalog of its
 * own is answered from that cache alone, any other from the bundled list.
 */
#include "engine/catalog.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "store/connections.hpp"
#include "util/log.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::engine {

namespace {

// This text passes through parse_catalog like any other catalog, so its rules hold here too:
// unique ids, limits in range, efforts from the known list. A mistake ends the process when the
// list is first used.
constexpr const char* kBundledCatalogText = R"CATALOG(
{
  "version": 1,
  "models": [
    {
      "id": "deepseek-v4.1-flash",
      "name": "DeepSeek V4.1 Flash",
      "description": "DeepSeek V4.1 Flash. Preserves your LiteLLM alias; the official DeepSeek API calls this model deepseek-flash. Output uses the published 384K ceiling; reduce it for a smaller context reserve.",
      "contextWindow": 1048576,
      "maxOutputTokens": 393216,
      "reasoning": [
        "off",
        "low",
        "high",
        "max"
      ],
      "deprecated": false,
      "order": 10
    },
    {
      "id": "glm-5.3-flash",
      "name": "GLM 5.3 Flash",
      "description": "GLM 5.3 Flash with low/high/max reasoning. Uses a 1M context and 128K output cap from the referenced serving catalog; confirm your LiteLLM deployment supports these limits.",
      "contextWindow": 1048576,
      "maxOutputTokens": 131072,
      "reasoning": [
        "low",
        "high",
        "max"
      ],
      "deprecated": false,
      "order": 20
    },
    {
      "id": "glm-5.3",
      "name": "GLM 5.3",
      "description": "GLM 5.3 with low/high/max reasoning. Uses a 1M context and 128K output cap from the referenced serving catalog; confirm your LiteLLM deployment supports these limits.",
      "contextWindow": 1048576,
      "maxOutputTokens": 131072,
      "reasoning": [
        "low",
        "high",
        "max"
      ],
      "deprecated": false,
      "order": 30
    },
    {
      "id": "kimi-k3",
      "name": "Kimi K3",
      "description": "Kimi K3 with always-on thinking. The 131072 output cap is its documented API default, not its larger provider ceiling; this avoids reserving the whole context in Vindo Agent.",
      "contextWindow": 1048576,
      "maxOutputTokens": 131072,
      "reasoning": [
        "low",
        "high",
        "max"
      ],
      "deprecated": false,
      "order": 40
    },
    {
      "id": "gemini-3.8-flash",
      "name": "Gemini 3.8 Flash",
      "description": "Gemini 3.8 Flash. Uses Google's 1048576 input limit conservatively as the app context capacity, with a 65536 output cap. Minimal and off are not offered.",
      "contextWindow": 1048576,
      "maxOutputTokens": 65536,
      "reasoning": [
        "low",
        "medium",
        "high"
      ],
      "deprecated": false,
      "order": 50
    },
    {
      "id": "auto-router",
      "name": "Auto Router — GPT-5.6 Sol + DeepSeek V4.1 Flash",
      "description": "Your LiteLLM router alias. Context and output use the lower limits of GPT-5.6 Sol and DeepSeek V4.1 Flash; effort choices are their common native labels. This entry does not configure the router.",
      "contextWindow": 1048576,
      "maxOutputTokens": 128000,
      "reasoning": [
        "off",
        "low",
        "high",
        "max"
      ],
      "deprecated": false,
      "order": 60
    }
  ]
})CATALOG";

// Values outside these two lists are dropped from a catalog without an error, so a new effort must
// be added here before it can be offered.
const char* const kEfforts[] = { "off", "low", "max", "high", "xhigh", "medium", "minimal" };
const char* const kInputs[] = { "text", "image" };

std::optional<std::int64_t> integer_value(const json& v)
{
    // The unsigned test must come first, because is_number_integer is true for unsigned numbers as
    // well. A value above the signed maximum is refused instead of wrapping to a negative one. A
    // number written as 5.0 is a float and yields nothing.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    return std::nullopt;
}

// Keeps the order of the input and drops unknown values, repeats and elements that are not
// strings: "high", "turbo", 3, "high", "low" becomes "high", "low".
std::vector<std::string> keep_known(const json& list, const char* const* known, std::size_t known_count)
{
    std::vector<std::string> out;
    for (const json& v : list) {
        if (!v.is_string())
            continue;
        const auto& s = v.get_ref<const std::string&>();
        if (std::find(known, known + known_count, s) == known + known_count)
            continue;
        if (std::find(out.begin(), out.end(), s) == out.end())
            out.push_back(s);
    }
    return out;
}

// The first of the keys present and not null decides; it must be a whole number in range.
Result<std::optional<std::int64_t>> bounded_field(
    const json& m, const std::string& id, std::initializer_list<const char*> keys, std::int64_t min, std::int64_t max)
{
    // A null passes the choice on to the next spelling, a wrong value does not: contextWindow null
    // with context 8000 gives 8000, but contextWindow "8k" with context 8000 is refused.
    for (const char* key : keys) {
        const json* v = find_field(m, key);
        if (!v || v->is_null())
            continue;
        auto n = integer_value(*v);
        if (!n || *n < min || *n > max)
            return fail("invalid",
                id + ": " + key + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
        return std::optional<std::int64_t>(*n);
    }
    // Absence is a success without a value, so the caller can tell an unknown limit from a bad
    // one.
    return std::optional<std::int64_t>();
}

// Id, reasoning, input and the two limits are strict, and an error in them refuses the model.
// Name, description, the flags and the order are lenient and fall back quietly. `position` counts
// from 1 and names the model in errors raised before its id is known. `seen` is shared by all
// models of one catalog.
Result<CatalogModel> parse_model(const json& m, std::size_t position, std::vector<std::string>& seen)
{
    const std::string id_error = "Model " + std::to_string(position) + " needs an id of up to 200 bytes";
    if (!m.is_object())
        return fail("invalid", id_error);
    const json* idv = find_field(m, "id");
    if (!idv || !idv->is_string())
        return fail("invalid", id_error);
    CatalogModel model;
    model.id = std::string(trim_unicode_space(idv->get_ref<const std::string&>()));
    // Length is measured in bytes and after trimming. Since the trimmed id is also what goes into
    // `seen`, "a" and " a " count as the same model.
    if (model.id.empty() || model.id.size() > 200 || has_control_character(model.id))
        return fail("invalid", id_error);
    if (std::find(seen.begin(), seen.end(), model.id) != seen.end())
        return fail("invalid", "The catalog lists " + model.id + " twice");
    seen.push_back(model.id);

    // Accepts a plain list or an object with "efforts". Absent or null leaves the field unset,
    // while a list of nothing but unknown efforts leaves it set and empty; the two look different
    // in the reply.
    if (const json* r = find_field(m, "reasoning"); r && !r->is_null()) {
        const json* list = r;
        if (r->is_object())
            list = find_field(*r, "efforts");
        if (!list || !list->is_array())
            return fail("invalid", model.id + ": reasoning must list efforts");
        model.reasoning = keep_known(*list, kEfforts, std::size(kEfforts));
    }
    if (const json* in = find_field(m, "input"); in && !in->is_null()) {
        // Stricter than reasoning: one element that is not a string refuses the model, where
        // keep_known alone would skip it.
        if (!in->is_array() || !std::all_of(in->begin(), in->end(), [](const json& v) { return v.is_string(); }))
            return fail("invalid", model.id + ": input must list strings");
        model.input = keep_known(*in, kInputs, std::size(kInputs));
    }
    // A window from 2 to 999 is accepted here, but context_budget uses its default in place of one
    // below 1000.
    TRY_ASSIGN(model.context_window,
        bounded_field(m, model.id, { "contextWindow", "context_window", "context" }, 2, 10'000'000));
    TRY_ASSIGN(model.max_output_tokens,
        bounded_field(m, model.id, { "maxOutputTokens", "max_output_tokens", "maxOutput" }, 1, 1'000'000));

    // The id stands in first, so a missing, blank or non-text name still leaves something to show.
    model.name = model.id;
    if (const json* n = find_field(m, "name");
        n && n->is_string() && !trim_unicode_space(n->get_ref<const std::string&>()).empty())
        model.name = utf8_first_chars(n->get_ref<const std::string&>(), 2048);
    if (const json* d = find_field(m, "description"); d && d->is_string())
        model.description = utf8_first_chars(d->get_ref<const std::string&>(), 2048);
    // Only a JSON true sets the flag; the text "true" or the number 1 leaves it false.
    if (const json* v = find_field(m, "deprecated"))
        model.deprecated = v->is_boolean() && v->get<bool>();
    if (const json* v = find_field(m, "mini"))
        model.mini = v->is_boolean() && v->get<bool>();
    // An order that is not a whole number stays unset, which sorts the model behind the numbered
    // ones.
    if (const json* o = find_field(m, "order"))
        model.order = integer_value(*o);
    return model;
}

bool is_loopback_host(const boost::urls::url_view& u)
{
    switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
        return u.host_ipv4_address() == boost::urls::ipv4_address::loopback();
    case boost::urls::host_type::ipv6:
        return u.host_ipv6_address() == boost::urls::ipv6_address::loopback();
    case boost::urls::host_type::name:
        return u.encoded_host() == "localhost";
    default:
        return false;
    }
}

// Monotonic time of the cache, with an offset that tests move forward.
std::int64_t cache_now_ms();

// The source is stored beside the result so that a connection pointed at another catalog doesn't
// get the models of the former one.
struct CacheEntry {
    std::string source;
    std::int64_t loaded_at_ms = 0;
    CatalogLoad load;
};

// The mutex guards the map, and its entries are only touched while it is held. The offset is
// atomic because the clock is also read and advanced without the lock.
std::mutex g_cache_mutex;
std::map<std::string, CacheEntry> g_cache;
std::atomic<std::int64_t> g_clock_offset_ms { 0 };

std::int64_t cache_now_ms()
{
    // A steady clock keeps entries from aging or reviving when the system time is changed.
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + g_clock_offset_ms.load();
}

} // namespace

// One bad model refuses the whole catalog, so a caller gets either a complete sorted list or an
// error, never a part.
Result<std::vector<CatalogModel>> parse_catalog(std::string_view text)
{
    // Checked before parsing, so an oversized text costs no parse.
    if (text.size() > kCatalogMaxBytes)
        return fail("invalid", "The catalog is larger than 2 MiB");
    auto parsed = parse_json(text);
    if (!parsed)
        return fail("invalid",
            "The catalog is not JSON: " + parsed.error().message.substr(parsed.error().message.find(": ") + 2));
    json doc = std::move(*parsed);
    const json* models = nullptr;
    if (doc.is_object()) {
        if (const json* v = find_field(doc, "version"); v && !v->is_null()) {
            // The comparison is with an optional: a version that is no whole number, such as the
            // text "1", yields nothing and is refused too. A missing or null version passes.
            if (integer_value(*v) != 1)
                return fail("invalid", "Only catalog version 1 is supported");
        }
        models = find_field(doc, "models");
        if (!models || !models->is_array())
            return fail("invalid", "The catalog has no models list");
    } else if (doc.is_array()) {
        models = &doc;
    } else {
        return fail("invalid", "A catalog is an object with models, or a list of models");
    }
    // Each id is searched linearly among the earlier ones, so this cap also bounds that work to
    // about 2.1 million comparisons (2048 times 2047, halved).
    if (models->size() > 2048)
        return fail("invalid", "The catalog lists more than 2048 models");
    std::vector<CatalogModel> out;
    std::vector<std::string> seen;
    std::size_t position = 0;
    for (const json& m : *models) {
        ++position;
        TRY_ASSIGN(auto model, parse_model(m, position, seen));
        out.push_back(std::move(model));
    }
    // Numbered models come first in ascending order, the others after them. The sort is stable, so
    // equal or missing orders keep their place in the text: 20, none, 10 becomes 10, 20, none.
    std::stable_sort(out.begin(), out.end(), [](const CatalogModel& a, const CatalogModel& b) {
        if (a.order && b.order)
            return *a.order < *b.order;
        return a.order.has_value() && !b.order.has_value();
    });
    return out;
}

Result<std::string> check_catalog_url(std::string_view text)
{
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
        return fail("invalid", "The catalog address is not a URL");
    const auto& u = *parsed;
    const bool https = u.scheme_id() == boost::urls::scheme::https;
    // Plain http is accepted for the loopback host alone; any other host needs https.
    const bool local_http = u.scheme_id() == boost::urls::scheme::http && is_loopback_host(u);
    if (!https && !local_http)
        return fail("invalid", "A catalog address must be https, or http on this Mac (127.0.0.1)");
    if (u.has_userinfo() || u.has_fragment())
        return fail("invalid", "A catalog address cannot carry credentials or a fragment");
    return std::string(text);
}

Result<CatalogSource> parse_catalog_source(std::string_view text, const std::optional<std::string>& home)
{
    if (text.starts_with("file://"))
        return CatalogSource { CatalogSource::Kind::File, std::string(text.substr(7)) };
    if (text.starts_with("/"))
        return CatalogSource { CatalogSource::Kind::File, std::string(text) };
    if (text.starts_with("~/")) {
        if (!home)
            return fail("invalid", "No home folder to expand ~ in");
        std::string base = *home;
        // Trailing slashes are stripped so the join has just one: home "/Users/a/" and "~/c.json"
        // give "/Users/a/c.json". A home of "/" keeps its only character.
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        return CatalogSource { CatalogSource::Kind::File, base + "/" + std::string(text.substr(2)) };
    }
    if (text.find("://") != std::string_view::npos) {
        TRY_ASSIGN(auto url, check_catalog_url(text));
        return CatalogSource { CatalogSource::Kind::Url, std::move(url) };
    }
    return fail("invalid", "A catalog is an https address, or an absolute path to a JSON file");
}

// Nothing is returned for options that are no object and for a catalog that is missing, not text
// or blank. Callers take that as having no catalog of its own, so the bundled list applies.
std::optional<std::string> catalog_option_source(const json& options)
{
    const json* v = options.is_object() ? find_field(options, "catalog") : nullptr;
    if (!v || !v->is_string())
        return std::nullopt;
    std::string trimmed = std::string(trim_unicode_space(v->get_ref<const std::string&>()));
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

// Refuses what catalog_option_source would pass over: a value that is not text is an error here,
// while null, absent and blank are fine. Whether the file exists or the address answers is not
// tested.
Result<void> check_catalog_option(const json& options)
{
    const json* v = options.is_object() ? find_field(options, "catalog") : nullptr;
    if (!v || v->is_null())
        return {};
    if (!v->is_string())
        return fail("invalid", "The catalog must be text");
    auto source = catalog_option_source(options);
    if (!source)
        return {};
    // Any home will do: a file is not opened here.
    TRY(parse_catalog_source(*source, std::string("/")));
    return {};
}

// Whatever goes wrong, the error code is "invalid", with the path or the size limit in the
// message.
Result<std::string> read_catalog_file(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return fail("invalid", "Could not read " + path + ": " + std::strerror(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kCatalogMaxBytes)
        return fail("invalid", "The catalog is larger than 2 MiB");
    auto text = read_bounded_file(path, kCatalogMaxBytes);
    if (!text) {
        // The code "invalid" covers both a file over the limit and one that is not regular, so the
        // two are told apart by the word "exceeds" in the message. A change of that wording in
        // read_bounded_file would make an oversized file report as not regular.
        if (text.error().code != "invalid")
            return fail("invalid", "Could not read " + path + ": " + text.error().message);
        // The size check above and the bounded read disagree when the file grew meanwhile.
        if (text.error().message.find("exceeds") != std::string::npos)
            return fail("invalid", "The catalog is larger than 2 MiB");
        return fail("invalid", "Could not read " + path + ": not a regular file");
    }
    if (!is_utf8(*text))
        return fail("invalid", "Could not read " + path + ": the file is not UTF-8 text");
    return std::move(*text);
}

const std::string& bundled_catalog_text()
{
    static const std::string text = std::string(kBundledCatalogText).substr(1); // drop the literal's first line end
    return text;
}

const std::vector<CatalogModel>& bundled_catalog()
{
    // Parsed once, on the first call; later calls share the list by reference. A failure can't be
    // repaired at run time because the text is part of the program, so it is logged and the
    // process aborts.
    static const std::vector<CatalogModel> models = [] {
        auto parsed = parse_catalog(bundled_catalog_text());
        if (!parsed) {
            log_line("catalog", "the bundled catalog parses: " + parsed.error().message);
            std::abort();
        }
        return std::move(*parsed);
    }();
    return models;
}

// All keys are written each time, with null for what is unknown, so a reader need not test for
// their presence. The order number is left out; the position in the list already expresses it.
json catalog_model_json(const CatalogModel& m)
{
    auto opt_list = [](const std::optional<std::vector<std::string>>& l) { return l ? json(*l) : json(nullptr); };
    auto opt_int = [](const std::optional<std::int64_t>& n) { return n ? json(*n) : json(nullptr); };
    return json { { "contextWindow", opt_int(m.context_window) }, { "deprecated", m.deprecated },
        { "description", m.description }, { "id", m.id }, { "input", opt_list(m.input) },
        { "maxOutputTokens", opt_int(m.max_output_tokens) }, { "mini", m.mini }, { "name", m.name },
        { "reasoning", opt_list(m.reasoning) } };
}

json bundled_catalog_reply()
{
    json models = json::array();
    for (const auto& m : bundled_catalog())
        models.push_back(catalog_model_json(m));
    return json { { "models", std::move(models) }, { "source", "bundled" } };
}

bool same_origin(std::string_view a, std::string_view b)
{
    auto ua = boost::urls::parse_uri(a);
    auto ub = boost::urls::parse_uri(b);
    if (!ua || !ub)
        return false;
    auto port_of = [](const boost::urls::url_view& u) -> std::uint32_t {
        if (u.has_port())
            return u.port_number();
        if (u.scheme_id() == boost::urls::scheme::https)
            return 443;
        if (u.scheme_id() == boost::urls::scheme::http)
            return 80;
        // Other schemes without a port share the value 0, so they can still equal each other.
        return 0;
    };
    auto lower = [](std::string s) {
        for (auto& c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    return lower(std::string(ua->scheme())) == lower(std::string(ub->scheme()))
        && lower(std::string(ua->encoded_host())) == lower(std::string(ub->encoded_host()))
        && port_of(*ua) == port_of(*ub);
}

std::optional<CatalogLoad> cached_catalog(const std::string& connection_id, const std::string& source)
{
    std::lock_guard lock(g_cache_mutex);
    auto it = g_cache.find(connection_id);
    if (it == g_cache.end() || it->second.source != source)
        return std::nullopt;
    const std::int64_t age = cache_now_ms() - it->second.loaded_at_ms;
    // A loaded list is good for five minutes, a failure for only thirty seconds, so a source that
    // recovers is soon tried again while repeated calls don't hammer it. An entry exactly that old
    // still counts as fresh.
    const std::int64_t fresh_for = it->second.load.models ? 300'000 : 30'000;
    if (age > fresh_for)
        return std::nullopt;
    return it->second.load;
}

void store_catalog(const std::string& connection_id, const std::string& source, CatalogLoad load)
{
    std::lock_guard lock(g_cache_mutex);
    // One entry per connection: a new load replaces the old one even if its source differs. A
    // failed load is stored as well, and takes the place of an earlier good list.
    g_cache[connection_id] = CacheEntry { source, cache_now_ms(), std::move(load) };
}

void reset_catalog_cache()
{
    std::lock_guard lock(g_cache_mutex);
    g_cache.clear();
    // The offset goes back to zero too, so time moved forward by one test doesn't age the entries
    // of the next.
    g_clock_offset_ms = 0;
}

void advance_catalog_clock_for_tests(std::int64_t ms)
{
    g_clock_offset_ms += ms;
}

// A failed load gives an empty model list and its error; a good one gives a null error. Both
// shapes have the same three keys.
json catalog_reply(const CatalogLoad& load, const std::string& source)
{
    json models = json::array();
    if (load.models)
        for (const auto& m : *load.models)
            models.push_back(catalog_model_json(m));
    return json { { "error", load.models ? json(nullptr) : json(load.error) }, { "models", std::move(models) },
        { "source", source } };
}

std::optional<CatalogModel> catalog_model_for(
    const std::string& connection_id, const json& connection_options, std::string_view model)
{
    if (auto source = catalog_option_source(connection_options)) {
        // The entry's age is not looked at, so a list past its five minutes still serves until
        // another load replaces it. Nothing is fetched here: before the first good load, or after
        // a failed one, the model counts as unknown. The bundled list is no fallback, because its
        // limits may not fit the connection's own catalog.
        std::lock_guard lock(g_cache_mutex);
        auto it = g_cache.find(connection_id);
        if (it == g_cache.end() || it->second.source != *source || !it->second.load.models)
            return std::nullopt;
        for (const auto& m : *it->second.load.models)
            if (m.id == model)
                return m;
        return std::nullopt;
    }
    for (const auto& m : bundled_catalog())
        if (m.id == model)
            return m;
    return std::nullopt;
}

std::optional<CatalogModel> catalog_model_for(const Connection& connection, std::string_view model)
{
    return catalog_model_for(connection.id, connection.options, model);
}

} // namespace vindo::engine
