// Opening a connection (transport, "initialize", "notifications/initialized") and tool discovery.
#include <set>

#include "mcp/client.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::mcp {

namespace {

// Returns the input unchanged when it is valid UTF-8. Otherwise it copies whole valid sequences
// and puts one U+FFFD in place of each byte that starts none. With the bytes 41 E2 82 42, 41 is
// copied, E2 asks for three bytes but E2 82 42 is no valid sequence, 82 is no lead byte, and 42 is
// copied, which gives "A", two replacement characters and "B".
std::string valid_utf8(const std::string& bytes)
{
    if (is_utf8(bytes))
        return bytes;
    // Replace invalid sequences byte by byte.
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one, such as a continuation byte.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The bounds check keeps a sequence cut short at the end from being taken as whole, and
        // is_utf8 then rejects bad continuation bytes.
        if (len && i + len <= bytes.size() && is_utf8(std::string_view(bytes).substr(i, len))) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\uFFFD";
            ++i;
        }
    }
    return out;
}

std::string rtrim(std::string s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

// Keeps the error's code and rewrites or extends its message for the person who set the server up.
// connect_mcp_server passes its errors through here once a transport exists, so for a stdio server
// the text can include what the process printed.
awaitable<ApiError> explain_handshake_failure(McpConnectionPtr c, ApiError error)
{
    // The usual text for this code speaks of an in-flight invocation, which makes no sense before
    // the handshake is done.
    if (error.code == "mcp_closed")
        error.message = "The MCP server stopped before it was ready.";
    // A stop that was asked for is no server failure, so it neither waits for output nor quotes
    // any.
    if (auto* link = std::get_if<McpStdioLink>(&c->transport); link && error.code != "stopped") {
        auto watch = link->exit_watch;
        // Waits for the kStderrEnded bit. Each round takes the value with its generation and waits
        // for a change from that generation; a false result from changed ends the wait as well.
        auto ended = [](std::shared_ptr<Watch<int>> w) -> awaitable<void> {
            for (;;) {
                auto [v, gen] = w->snapshot();
                if (v & kStderrEnded)
                    co_return;
                if (!co_await w->changed(gen))
                    co_return;
            }
        };
        (void)co_await with_timeout(ended(watch), std::chrono::milliseconds(300));
        std::string tail;
        {
            // The wait above is capped at 300 ms, so the process may still be writing; the tail is
            // copied under its lock and used as far as it got.
            std::lock_guard lock(link->stderr_tail->m);
            tail = link->stderr_tail->bytes;
        }
        // Masked before the shown tail is cut from what was kept.
        const std::size_t from = tail.size() > kStderrTail ? tail.size() - kStderrTail : 0;
        // The cut falls on a byte, not a character, and a process may print any bytes, so the text
        // is made valid UTF-8 before it joins the message.
        tail = valid_utf8(mask_secret_values_within(tail, c->secret_values, from, tail.size()));
        if (!is_blank(tail))
            error.message += "\nThe server printed:\n" + rtrim(tail);
    }
    co_return error;
}

} // namespace

SteadyDuration mcp_request_timeout(const McpServer& server)
{
    // Unset gives 60 seconds, 0 becomes 1 and 900 becomes 300.
    std::uint64_t s = server.timeout_seconds.value_or(60);
    s = std::clamp<std::uint64_t>(s, 1, 300);
    return std::chrono::seconds(s);
}

// Opens the transport, sends "initialize", checks the answer and then announces
// "notifications/initialized". The connection is returned only when all of these succeed; on a
// failure the last reference goes with this coroutine, and ~McpConnection closes a stdio child.
awaitable<Result<McpConnectionPtr>> connect_mcp_server(
    McpServer server, std::string folder, StopSignalPtr stop, McpEnvironment env)
{
    if (!stop)
        stop = new_stop_signal();
    // Runs before anything is spawned or opened, so a bad configuration leaves nothing to clean
    // up.
    CO_TRY(validate_mcp_transport(server));
    auto c = std::make_shared<McpConnection>();
    c->fingerprint = mcp_server_fingerprint(server);
    c->secret_values = mcp_secret_values(server, env.child_env);
    c->timeout = mcp_request_timeout(server);
    // Any value other than "http" takes the stdio branch below.
    if (server.transport == "http") {
        if (!env.http_client)
            co_return fail("internal", "No HTTP client for MCP");
        CO_TRY_ASSIGN(auto client, env.http_client());
        CO_TRY_ASSIGN(auto session, open_http_session(server, client));
        c->transport = session;
    } else {
        auto link = co_await spawn_stdio_server(server, folder, env.child_env, env.children, env.sandbox);
        if (!link)
            co_return fail(link.error());
        c->transport = std::move(*link);
    }
    {
        // Idle time is counted from here, before the first request is made.
        std::lock_guard lock(c->used_m);
        c->last_used = std::chrono::steady_clock::now();
    }
    json params { { "capabilities", json::object() },
        { "clientInfo", { { "name", "vindo-hub" }, { "version", "0.1.0" } } }, { "protocolVersion", kProtocolLatest } };
    auto init = co_await request_with_timeout(c, "initialize", std::move(params), stop);
    if (!init) {
        ApiError first = init.error();
        ApiError shown = co_await explain_handshake_failure(c, std::move(first));
        co_return fail(std::move(shown));
    }
    const json& r = *init;
    // The order of the tests matters: operator[] on a const json object must not be given a
    // missing key, so contains comes first. Either of the two known protocol versions is accepted.
    bool ok = r.is_object() && r.contains("protocolVersion") && r["protocolVersion"].is_string()
        && (r["protocolVersion"] == kProtocolLatest || r["protocolVersion"] == kProtocolPrevious);
    if (ok) {
        // An empty "tools" object is enough; a missing one, or one of another type, refuses the
        // server.
        const json* caps = find_field(r, "capabilities");
        const json* tools = caps && caps->is_object() ? find_field(*caps, "tools") : nullptr;
        ok = tools && tools->is_object();
    }
    if (!ok) {
        ApiError refused { "mcp_version", "Server must support MCP 2025-11-25 or 2025-06-18 and tools capability" };
        ApiError shown = co_await explain_handshake_failure(c, std::move(refused));
        co_return fail(std::move(shown));
    }
    json notice { { "jsonrpc", "2.0" }, { "method", "notifications/initialized" }, { "params", json::object() } };
    Result<json> sent = json::object();
    if (auto* http = std::get_if<std::shared_ptr<McpHttpSession>>(&c->transport)) {
        {
            // The version has to be stored before the notification is posted, because
            // build_mcp_request sends it as a header on every message but "initialize".
            std::lock_guard lock((*http)->m);
            (*http)->protocol_version = r["protocolVersion"].get<std::string>();
        }
        // The false says that no answer is expected, so the message carries no id and an empty 202
        // or 204 counts as success.
        sent = co_await post_mcp_message(*http, "notifications/initialized", json::object(), false, c->timeout, stop);
    } else {
        auto s = send_stdio_frame(std::get<McpStdioLink>(c->transport), notice);
        if (!s)
            sent = fail(s.error());
    }
    if (!sent) {
        ApiError first = sent.error();
        ApiError shown = co_await explain_handshake_failure(c, std::move(first));
        co_return fail(std::move(shown));
    }
    co_return c;
}

// Follows "nextCursor" from page to page and caches the full list together with the generation it
// was read under. An error on any page drops the whole attempt and leaves the cache as it was.
awaitable<Result<std::vector<json>>> list_server_tools(McpConnectionPtr c, StopSignalPtr stop)
{
    // Read before the first page is asked for. If the generation is 3 here and a change notice
    // raises it to 4 during paging, the list is stored under 3, and the next call sees 4 and
    // fetches again.
    std::uint64_t generation = mcp_tools_generation(*c);
    {
        std::lock_guard lock(c->cache_m);
        if (c->catalog && c->catalog->first == generation)
            co_return c->catalog->second;
    }
    std::vector<json> catalog;
    // Both sets live across pages, so a tool name or cursor repeated on a later page is caught
    // too.
    std::set<std::string> names, cursors;
    std::optional<std::string> cursor;
    for (;;) {
        json params = json::object();
        if (cursor)
            params["cursor"] = *cursor;
        auto page = co_await request_with_timeout(c, "tools/list", std::move(params), stop);
        if (!page)
            co_return fail(page.error());
        const json* tools = page->is_object() ? find_field(*page, "tools") : nullptr;
        if (tools && tools->is_array()) {
            // Checked before anything is copied: at most 1000 tools on a page and 2000 in all.
            if (tools->size() > 1000 || catalog.size() + tools->size() > 2000)
                co_return fail("mcp_limit", "MCP catalog exceeds supported limit");
            for (const auto& t : *tools) {
                const json* name = t.is_object() ? find_field(t, "name") : nullptr;
                if (!name || !name->is_string() || name->get<std::string>().empty()
                    || name->get<std::string>().size() > 256)
                    co_return fail("invalid_params", "Invalid MCP tool");
                const json* schema = find_field(t, "inputSchema");
                // The insert also serves as the duplicate test, since its second value is false
                // when the name was already there.
                if (!schema || !schema->is_object() || !names.insert(name->get<std::string>()).second)
                    co_return fail("mcp_schema", "Missing schema or duplicate MCP tool name");
                catalog.push_back(t);
            }
        }
        const json* next = page->is_object() ? find_field(*page, "nextCursor") : nullptr;
        // A missing or non-string cursor ends the list.
        if (!next || !next->is_string())
            break;
        std::string nc = next->get<std::string>();
        // Stops a server that pages in circles or without end. The first page needs no cursor, so
        // up to 101 pages are read: that one and 100 reached by distinct cursors.
        if (cursors.size() >= 100 || cursors.count(nc))
            co_return fail("mcp_cursor", "MCP cursor repeated or exceeded the page limit");
        cursors.insert(nc);
        cursor = nc;
    }
    {
        // The lock was not held during the requests, so two callers may both fetch, and the later
        // one to finish sets the cache.
        std::lock_guard lock(c->cache_m);
        c->catalog = std::make_pair(generation, catalog);
    }
    co_return catalog;
}

} // namespace vindo::mcp
