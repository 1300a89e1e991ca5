#include "server/sessions.hpp"

#include "store/hub.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "util/util.hpp"

namespace vindo::server {

SessionStore::SessionStore()
    : generation(std::make_shared<WaitQueue>())
{
}
SessionStore::~SessionStore() = default;

SessionClock system_session_clock()
{
    return SessionClock { [] { return std::chrono::steady_clock::now(); }, [] { return now_ms(); } };
}

namespace {

std::string token_key(std::string_view token)
{
    return sha256_hex(token);
}

std::string fresh_secret()
{
    return to_hex(random_bytes(32));
}

bool code_expired(const SessionStore& store, std::chrono::steady_clock::time_point made)
{
    auto age = std::chrono::duration_cast<std::chrono::seconds>(store.clock.monotonic() - made).count();
    return age >= kLoginCodeLifetimeSeconds;
}

std::string csp_for(std::uint16_t port)
{
    auto p = std::to_string(port);
    return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; "
           "connect-src 'self' ws://127.0.0.1:"
        + p + " ws://localhost:" + p
        + "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

} // namespace

void init_session_store(SessionStore& store, SessionRows rows, SessionClock clock)
{
    store.rows = std::move(rows);
    store.clock = std::move(clock);
    std::int64_t cutoff = store.clock.wall_ms() - kSessionLifetimeMs;
    if (store.rows.purge)
        store.rows.purge(cutoff);
    if (store.rows.select_live)
        store.stored = store.rows.select_live(cutoff);
}

namespace {

// The hub's home and every protected path, and the hub's own files by name, so that a link of any
// kind to one of them is known by its device and inode when it is served.
std::vector<std::string> static_denied_folders(const Hub& hub)
{
    std::vector<std::string> out = hub.sandbox.protected_paths;
    if (!hub.home.empty() && hub.home[0] == '/')
        out.push_back(hub.home);
    if (char* real = ::realpath(hub.home.c_str(), nullptr)) {
        const std::string home = real;
        std::free(real);
        out.push_back(home);
        for (const char* own :
            { "vault.json", "vault.json.tmp", "hub.db", "hub.db-wal", "hub.db-shm", "hub.db-journal", "service.lock" })
            out.push_back(home == "/" ? "/" + std::string(own) : home + "/" + own);
    }
    return out;
}

} // namespace

std::shared_ptr<ServerState> build_server_state_with(
    std::shared_ptr<Hub> hub, std::string web, std::uint16_t port, SessionRows rows, SessionClock clock)
{
    auto state = std::make_shared<ServerState>();
    auto p = std::to_string(port);
    state->hosts[0] = "127.0.0.1:" + p;
    state->hosts[1] = "localhost:" + p;
    state->origins[0] = "http://" + state->hosts[0];
    state->origins[1] = "http://" + state->hosts[1];
    state->csp = csp_for(port);
    init_session_store(state->session_store, std::move(rows), std::move(clock));
    state->trace_scripts = std::getenv("VINDO_HUB_TRACE_SCRIPTS") != nullptr;
    if (hub)
        record_base_address(*hub, "http://127.0.0.1:" + p);
    state->web = std::move(web);
    if (hub) {
        state->static_denied = static_denied_folders(*hub);
        std::lock_guard lock(hub->vault.mutex);
        state->replaced_vault_files = hub->vault.vault.replaced;
    }
    state->hub = std::move(hub);
    state->port = port;
    return state;
}

std::string new_login_code(SessionStore& store)
{
    auto code = fresh_secret();
    std::lock_guard lock(store.codes_mutex);
    std::erase_if(store.codes, [&](const auto& entry) { return code_expired(store, entry.second); });
    store.codes.emplace(code, store.clock.monotonic());
    return code;
}

Result<std::optional<std::string>> create_session(SessionStore& store, const std::string& code)
{
    using Token = std::optional<std::string>;
    std::chrono::steady_clock::time_point made;
    {
        std::lock_guard lock(store.codes_mutex);
        auto it = store.codes.find(code);
        if (it == store.codes.end())
            return Token {};
        made = it->second;
        store.codes.erase(it);
    }
    if (code_expired(store, made))
        return Token {};
    auto token = fresh_secret();
    std::int64_t now = store.clock.wall_ms();
    // Out of the map while the session is made, so that no other sign-in uses the code meanwhile;
    // back in, with the age it had, when no session was stored: only a stored session spends it.
    const auto give_back = [&] {
        std::lock_guard lock(store.codes_mutex);
        store.codes.emplace(code, made);
    };
    if (!store.rows.insert) {
        give_back();
        return fail(storage_error("no database"));
    }
    // The insert may wait for the writer; checks of other sessions go on meanwhile. A sign-out
    // everywhere that begins before the token is cached deletes the row or follows the insert:
    // such a sign-in fails rather than leave a session the table no longer holds.
    std::lock_guard rows(store.rows_mutex);
    std::uint64_t sign_outs = 0;
    {
        std::lock_guard lock(store.cache_mutex);
        sign_outs = store.sign_outs;
    }
    if (!store.rows.insert(token_key(token), now)) {
        give_back();
        return fail(storage_error("the session could not be stored"));
    }
    std::lock_guard lock(store.cache_mutex);
    if (store.sign_outs != sign_outs)
        return Token {};
    store.cache[token] = now;
    return Token { std::move(token) };
}

namespace {

// Whether seen_at now holds `now`; a writer busy elsewhere leaves it for a later check.
bool touch_seen(SessionStore& store, const std::string& key, std::int64_t now)
{
    return store.rows.touch && store.rows.touch(key, now);
}

} // namespace

bool check_session(SessionStore& store, std::string_view token)
{
    if (token.size() != 64)
        return false;
    std::lock_guard lock(store.cache_mutex);
    std::int64_t now = store.clock.wall_ms();
    std::int64_t cutoff = now - kSessionLifetimeMs;
    std::string owned(token);
    if (auto it = store.cache.find(owned); it != store.cache.end()) {
        // A long-running process must not keep a session alive past its 30 days unseen: the cached
        // last-seen obeys the same limit as the stored one.
        if (it->second < cutoff) {
            store.cache.erase(it);
            return false;
        }
        if (now - it->second > kSeenRefreshMs && touch_seen(store, token_key(token), now))
            it->second = now;
        return true;
    }
    if (store.signed_out)
        return false;
    auto key = token_key(token);
    std::optional<std::int64_t> seen;
    if (store.stored) {
        if (auto row = store.stored->find(key); row != store.stored->end() && row->second >= cutoff)
            seen = row->second;
    } else if (store.rows.select_seen_at) {
        seen = store.rows.select_seen_at(key, cutoff);
    }
    if (!seen)
        return false;
    // The cache keeps what the table holds, so a refresh the writer could not take now is tried
    // again by a later check.
    store.cache[owned] = touch_seen(store, key, now) ? now : *seen;
    return true;
}

StopSignalPtr next_sign_out(SessionStore& store)
{
    std::lock_guard lock(store.sign_out_mutex);
    return store.sign_out;
}

std::uint64_t session_generation(SessionStore& store)
{
    return store.generation->epoch();
}

awaitable<void> wait_signed_out(std::shared_ptr<ServerState> state, std::string token)
{
    auto watch = state->session_store.generation;
    for (;;) {
        auto seen = watch->epoch();
        if (!check_session(state->session_store, token))
            co_return;
        if (!co_await watch->wait(seen))
            co_return;
    }
}

std::optional<std::string> session_cookie(std::string_view value)
{
    constexpr std::string_view name = "vindo_hub_session=";
    std::size_t pos = 0;
    while (pos <= value.size()) {
        auto end = value.find(';', pos);
        if (end == std::string_view::npos)
            end = value.size();
        auto piece = value.substr(pos, end - pos);
        auto is_space
            = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (!piece.empty() && is_space(piece.front()))
            piece.remove_prefix(1);
        while (!piece.empty() && is_space(piece.back()))
            piece.remove_suffix(1);
        if (piece.starts_with(name))
            return std::string(piece.substr(name.size()));
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> request_session(ServerState& state, const HttpRequest& request)
{
    for (const auto& [name, value] : request.headers) {
        if (!header_name_equals(name, "cookie") || !is_readable_header_value(value))
            continue;
        auto token = session_cookie(value);
        if (token && check_session(state.session_store, *token))
            return token;
    }
    return std::nullopt;
}

HttpResponse handle_login(ServerState& state, std::string_view query)
{
    std::string code;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        auto end = query.find('&', pos);
        if (end == std::string_view::npos)
            end = query.size();
        auto piece = query.substr(pos, end - pos);
        if (piece.size() >= 5 && piece.starts_with("code=")) {
            code = std::string(piece.substr(5));
            break;
        }
        pos = end + 1;
    }
    auto made = create_session(state.session_store, code);
    HttpResponse response;
    if (!made) {
        // The code is still good: the page says so, rather than send the user for a new link.
        response.status = 503;
        response.headers.emplace_back("content-type", "text/html; charset=utf-8");
        response.body = "<!doctype html><meta charset=utf-8><title>Vindo Hub</title><p>Signing in failed because "
                        "Vindo Hub's storage failed. This sign-in link can still be used: open it again in a "
                        "moment.</p>";
        return response;
    }
    const std::optional<std::string>& token = *made;
    if (!token) {
        response.status = 403;
        response.headers.emplace_back("content-type", "text/html; charset=utf-8");
        response.body = "<!doctype html><meta charset=utf-8><title>Vindo Hub</title><p>This sign-in link has expired "
                        "or was already used. Open Vindo Hub from its app to sign in again.</p>";
        return response;
    }
    response.status = 303;
    response.headers.emplace_back("location", "/");
    response.headers.emplace_back(
        "set-cookie", "vindo_hub_session=" + *token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000");
    return response;
}

Result<void> sign_out_everywhere(SessionStore& store)
{
    Result<void> outcome;
    {
        std::lock_guard lock(store.cache_mutex);
        store.cache.clear();
        if (store.stored)
            store.stored->clear();
        store.signed_out = true;
        ++store.sign_outs;
    }
    // Every check refuses the old sessions from here on. The delete may wait for the writer: not
    // under the cache lock, which every connection's thread takes for its checks.
    store.generation->notify_all();
    if (store.rows.delete_all) {
        std::lock_guard rows(store.rows_mutex);
        outcome = store.rows.delete_all();
    }
    StopSignalPtr raised;
    {
        std::lock_guard lock(store.sign_out_mutex);
        raised = std::exchange(store.sign_out, new_stop_signal());
    }
    raised->raise();
    return outcome;
}

Result<void> sign_out_everywhere(ServerState& state)
{
    return sign_out_everywhere(state.session_store);
}

} // namespace vindo::server
