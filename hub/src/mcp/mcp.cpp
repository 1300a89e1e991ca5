/*
 * Finds, opens, shares and closes the connections that MCP tool calls use. A call goes through
 * live_mcp_connection, which takes the slot for its server and folder, locks it, and reuses or
 * replaces the connection inside; the catalog functions build on that and apply the entry's tool
 * list. Two locks matter: map_m covers the slot table and is not held across a wait, while a
 * slot's own lock may be held through a whole connect. Code that holds map_m therefore just tries
 * a slot's lock and passes over a busy one. A background loop removes idle slots, and shutdown
 * sets the closed flag before it touches anything else.
 */
#include "mcp/mcp.hpp"

#include <boost/asio/this_coro.hpp>

#include "store/hub.hpp"

namespace vindo::mcp {

namespace {

// Releases a slot's lock when the holder leaves, whatever the path.
struct SlotGuard {
    // Build this after the send or try_send has succeeded: the destructor takes one value out of
    // the channel, which would otherwise free another holder's lock.
    std::shared_ptr<McpConnectionSlot> slot;
    ~SlotGuard()
    {
        if (slot)
            (void)slot->lock.try_receive();
    }
};

// Holds the hub weakly while it sleeps, so the loop doesn't keep a closed hub alive; the strong
// pointer lasts for one pass. The interval is copied at the start, so a later change of reap_every
// has no effect on a running loop.
awaitable<void> reaper_loop(std::weak_ptr<Hub> weak, SteadyDuration every)
{
    for (;;) {
        if (!co_await sleep_for(every))
            co_return;
        auto hub = weak.lock();
        if (!hub || !hub->mcp)
            co_return;
        reap_idle_mcp_connections_once(*hub->mcp);
    }
}

} // namespace

std::shared_ptr<McpManager> new_mcp_manager()
{
    return std::make_shared<McpManager>();
}

Result<net::HttpClientPtr> mcp_http_client(McpManager& m, const Executor& ex)
{
    // Held while the client is built, so two first callers can't each make one. A failed build
    // leaves the pointer null and the next caller tries again.
    std::lock_guard lock(m.client_m);
    if (!m.http_client) {
        auto made = make_mcp_http_client(ex);
        if (!made)
            return fail(made.error());
        m.http_client = std::move(*made);
    }
    return m.http_client;
}

McpEnvironment mcp_environment(Hub& hub, const Executor& ex)
{
    McpEnvironment env;
    env.child_env = hub.child_env;
    env.sandbox = hub.sandbox;
    env.children = hub.mcp->children;
    // Weak, so a callback kept by a connection doesn't keep the manager alive; called after the
    // manager is gone, it fails with mcp_closed.
    std::weak_ptr<McpManager> weak = hub.mcp;
    env.http_client = [weak, ex]() -> Result<net::HttpClientPtr> {
        auto m = weak.lock();
        if (!m)
            return fail("mcp_closed", "MCP manager is closed");
        return mcp_http_client(*m, ex);
    };
    return env;
}

std::shared_ptr<McpConnectionSlot> mcp_connection_slot(
    McpManager& m, const std::string& name, const std::string& folder)
{
    std::lock_guard lock(m.map_m);
    // Indexing inserts a null pointer for a new key, filled in before map_m is released, so
    // concurrent callers get the same slot.
    auto& slot = m.slots[{ name, folder }];
    if (!slot)
        slot = std::make_shared<McpConnectionSlot>();
    return slot;
}

awaitable<Result<McpConnectionPtr>> live_mcp_connection(McpCallContext& ctx)
{
    auto& m = *ctx.hub->mcp;
    if (m.closed.load())
        co_return fail("mcp_closed", "MCP manager is closed");
    auto ex = co_await boost::asio::this_coro::executor;
    start_mcp_reaper(ctx.hub, ex);
    auto fingerprint = mcp_server_fingerprint(ctx.server);
    auto slot = mcp_connection_slot(m, ctx.server.name, ctx.folder);
    // Waits while another call holds the slot, so calls arriving during a connect share its result
    // instead of starting a second server.
    if (!co_await slot->lock.send(0))
        co_return fail("stopped", "Stopped");
    SlotGuard guard { slot };
    if (slot->connection) {
        // A changed entry replaces the connection without using up a restart, as does an empty
        // slot. A dead connection costs one: with restarts at 1, the first death reconnects and
        // leaves 0, and a second death in the same call fails below.
        if (slot->connection->fingerprint != fingerprint) {
            slot->connection.reset();
        } else if (mcp_connection_alive(*slot->connection)) {
            co_return slot->connection;
        } else if (ctx.restarts > 0) {
            --ctx.restarts;
            slot->connection.reset();
        } else {
            co_return fail("mcp_closed", "MCP server " + ctx.server.name + " stopped again after a restart");
        }
    }
    auto env = mcp_environment(*ctx.hub, ex);
    auto c = co_await connect_mcp_server(ctx.server, ctx.folder, ctx.stop, std::move(env));
    if (!c)
        co_return fail(c.error());
    // Stored after success alone: a failed connect leaves the slot empty, so the next call
    // connects afresh.
    slot->connection = *c;
    co_return *c;
}

namespace {

bool allowed_tool(const McpServer& server, const std::string& name)
{
    // No list allows every tool, but an empty list allows none.
    if (!server.allowed_tools)
        return true;
    for (const auto& a : *server.allowed_tools)
        if (a == name)
            return true;
    return false;
}

// The server's catalog on a live connection, restarting a server that died while it was listed
// when the call may still restart it.
awaitable<Result<std::vector<json>>> listed_catalog(McpCallContext& ctx)
{
    for (;;) {
        auto c = co_await live_mcp_connection(ctx);
        if (!c)
            co_return fail(c.error());
        auto tools = co_await list_server_tools(*c, ctx.stop);
        if (!tools) {
            // The restart is counted by live_mcp_connection when the next pass finds the dead
            // connection, not here. A stopped call is never retried.
            if (tools.error().code != "stopped" && !mcp_connection_alive(**c) && ctx.restarts > 0)
                continue;
            co_return fail(tools.error());
        }
        co_return std::move(*tools);
    }
}

} // namespace

awaitable<Result<std::vector<json>>> refresh_mcp_catalog(McpCallContext& ctx)
{
    auto tools = co_await listed_catalog(ctx);
    if (!tools)
        co_return fail(tools.error());
    if (!ctx.server.allowed_tools)
        co_return std::move(*tools);
    std::vector<json> kept;
    for (auto& t : *tools)
        if (allowed_tool(ctx.server, t["name"].get_ref<const std::string&>()))
            kept.push_back(std::move(t));
    co_return kept;
}

awaitable<Result<bool>> mcp_catalog_offers(McpCallContext& ctx, const std::string& tool)
{
    auto offers = [&](const std::vector<json>& catalog) {
        for (const auto& t : catalog)
            if (t["name"] == tool)
                return allowed_tool(ctx.server, tool);
        return false;
    };
    {
        auto c = co_await live_mcp_connection(ctx);
        if (!c)
            co_return fail(c.error());
        // The catalog as list_server_tools would serve it from the cache, looked at in place.
        const std::uint64_t generation = mcp_tools_generation(**c);
        // A plain mutex, so nothing may be awaited under it; the block ends before the slower
        // listing below.
        std::lock_guard lock((*c)->cache_m);
        if ((*c)->catalog && (*c)->catalog->first == generation)
            co_return offers((*c)->catalog->second);
    }
    auto tools = co_await listed_catalog(ctx);
    if (!tools)
        co_return fail(tools.error());
    co_return offers(*tools);
}

void drop_mcp_connections(McpManager& m, const std::string& name)
{
    // Declared outside the locked block so that connections released here are destroyed after
    // map_m is free. A call still holding a slot keeps it alive through its own pointer.
    std::vector<std::shared_ptr<McpConnectionSlot>> dropped;
    {
        std::lock_guard lock(m.map_m);
        for (auto it = m.slots.begin(); it != m.slots.end();) {
            if (it->first.first == name) {
                dropped.push_back(std::move(it->second));
                it = m.slots.erase(it);
            } else {
                ++it;
            }
        }
    }
}

bool mcp_connected(McpManager& m, const std::string& name, const std::string& folder)
{
    std::shared_ptr<McpConnectionSlot> slot;
    {
        std::lock_guard lock(m.map_m);
        auto it = m.slots.find({ name, folder });
        if (it == m.slots.end())
            return false;
        slot = it->second;
    }
    if (!slot->lock.try_send(0))
        return false;
    SlotGuard guard { slot };
    return slot->connection && mcp_connection_alive(*slot->connection);
}

std::size_t mcp_live_count(McpManager& m)
{
    std::size_t n = 0;
    std::lock_guard lock(m.map_m);
    // With one live, one dead and one busy slot the count is 1.
    for (auto& [key, slot] : m.slots) {
        if (!slot->lock.try_send(0))
            continue;
        SlotGuard guard { slot };
        if (slot->connection && mcp_connection_alive(*slot->connection))
            ++n;
    }
    return n;
}

std::size_t mcp_live_count(McpManager& m, const std::string& name)
{
    std::size_t n = 0;
    std::lock_guard lock(m.map_m);
    for (auto& [key, slot] : m.slots) {
        if (key.first != name || !slot->lock.try_send(0))
            continue;
        SlotGuard guard { slot };
        if (slot->connection && mcp_connection_alive(*slot->connection))
            ++n;
    }
    return n;
}

void start_mcp_reaper(const std::shared_ptr<Hub>& hub, const Executor& ex)
{
    // The exchange returns the earlier value, so the first caller alone starts the loop, though
    // live_mcp_connection calls this each time.
    if (hub->mcp->reaper_started.exchange(true))
        return;
    spawn(ex, reaper_loop(hub, hub->mcp->reap_every), "mcp reaper");
}

void reap_idle_mcp_connections_once(McpManager& m)
{
    std::vector<McpConnectionPtr> closing; // closed after the map lock is released
    std::lock_guard lock(m.map_m);
    for (auto it = m.slots.begin(); it != m.slots.end();) {
        // This copy keeps the slot alive past the erase below, since the guard still has to unlock
        // it.
        auto slot = it->second;
        if (!slot->lock.try_send(0)) {
            ++it;
            continue;
        }
        SlotGuard guard { slot };
        auto& c = slot->connection;
        // With a limit of 30 minutes, a connection idle for exactly 30 goes, while one with a
        // request in flight stays however long it has run. Slots left empty by a failed connect go
        // too.
        bool remove = !c || !mcp_connection_alive(*c) || (!mcp_in_flight(*c) && mcp_idle_time(*c) >= m.idle_limit);
        if (remove) {
            closing.push_back(std::move(c));
            it = m.slots.erase(it);
        } else {
            ++it;
        }
    }
}

void close_mcp_manager(McpManager& m)
{
    // Set first, so calls that check it from now on are refused before they can add a slot.
    m.closed.store(true);
    std::vector<std::shared_ptr<McpChildHandle>> handles;
    {
        std::lock_guard lock(m.children->m);
        for (auto& w : m.children->list)
            if (auto h = w.lock())
                handles.push_back(std::move(h));
    }
    std::map<std::pair<std::string, std::string>, std::shared_ptr<McpConnectionSlot>> slots;
    {
        std::lock_guard lock(m.map_m);
        slots.swap(m.slots);
    }
    // All are told to close before any is waited for, so they shut down side by side within the
    // one deadline.
    for (auto& h : handles)
        close_mcp_connection(*h);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The deadline is shared, so once one wait runs out there is no time left for the rest.
    for (auto& h : handles)
        if (!h->wait_exited_until(deadline))
            break;
}

} // namespace vindo::mcp
