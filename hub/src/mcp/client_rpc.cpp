// The JSON-RPC layer both transports share.
#include "mcp/client.hpp"
#include "util/util.hpp"

namespace vindo::mcp {

namespace {

const char* const kBackpressure
    = "MCP outbound queue exceeded its byte/frame limit; invocation outcome may be unknown. No replay attempted.";
const char* const kTimeout = "MCP request timed out; invocation outcome may be unknown. No replay attempted.";
const char* const kClosed = "MCP server disconnected; an in-flight invocation may have completed remotely";

ApiError unavailable()
{
    return ApiError { "mcp_unavailable", "MCP connection unavailable" };
}

} // namespace

// The first value stays and a later one is dropped while it is there. The waiter is woken after
// the lock is released, so it does not run into a held mutex in take.
void ReplySlot::put(Result<json> v)
{
    {
        std::lock_guard lock(m);
        if (value)
            return;
        value = std::move(v);
    }
    ready.notify_one();
}

std::optional<Result<json>> ReplySlot::take()
{
    std::lock_guard lock(m);
    // Moving from an optional leaves it engaged, so the reset is what really empties the slot.
    auto v = std::move(value);
    value.reset();
    return v;
}

McpChildHandle::~McpChildHandle()
{
    // A handle that nobody holds any more stops its process.
    if (stop)
        stop->raise();
}

// The flag is set under the mutex that wait_exited_until holds while it tests it, so a waiter
// cannot miss the wake-up.
void McpChildHandle::mark_exited()
{
    {
        std::lock_guard lock(exit_m);
        exited = true;
    }
    exit_cv.notify_all();
}

// Returns whether the process had exited by the deadline; at once if it already has.
bool McpChildHandle::wait_exited_until(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(exit_m);
    return exit_cv.wait_until(lock, deadline, [&] { return exited; });
}

// Takes the stop signal out of the handle under the lock, so of several callers only one raises
// it. It is raised outside the lock, and later calls and the destructor find nothing left to
// raise.
void close_mcp_connection(McpChildHandle& handle)
{
    StopSignalPtr s;
    {
        std::lock_guard lock(handle.m);
        s = std::move(handle.stop);
        handle.stop.reset();
    }
    if (s)
        s->raise();
}

// Stops the child even if someone else still holds its handle, in which case the handle's own
// destructor would not run yet.
McpConnection::~McpConnection()
{
    if (auto* link = std::get_if<McpStdioLink>(&transport); link && link->child)
        close_mcp_connection(*link->child);
}

// Queues one line for the server's input. The bytes are counted before the send, so each path that
// does not queue the frame has to take its size off again; a missed one would shrink the room for
// good.
Result<void> queue_mcp_frame(McpStdioState& state, FrameQueue& queue, const json& message)
{
    std::string frame;
    // dump throws on a string that is not valid UTF-8; that becomes an error for this message
    // alone.
    try {
        frame = message.dump();
    } catch (const std::exception& e) {
        return fail(json_error(e.what()));
    }
    // The newline ends the frame. dump without an indent writes none itself, as those inside
    // strings are escaped.
    frame.push_back('\n');
    auto size = frame.size();
    // Adding first and testing the total after lets concurrent senders each see the others' bytes,
    // where a test before adding could let both through.
    auto total = state.queued_bytes.fetch_add(size) + size;
    if (total > kMaxQueuedBytes) {
        state.queued_bytes.fetch_sub(size);
        return fail("mcp_backpressure", kBackpressure);
    }
    if (queue.is_closed()) {
        state.queued_bytes.fetch_sub(size);
        return fail(unavailable());
    }
    if (!queue.try_send(std::move(frame))) {
        state.queued_bytes.fetch_sub(size);
        // The queue may have closed since the test above, so a failed send asks again to tell a
        // closed queue from a full one.
        if (queue.is_closed())
            return fail(unavailable());
        return fail("mcp_backpressure", kBackpressure);
    }
    return {};
}

// Refuses once the connection has failed. An overfull queue ends the connection for all requests,
// not just this one, while a message that cannot be serialized does not.
Result<void> send_stdio_frame(const McpStdioLink& link, const json& message)
{
    {
        // Released before the frame is queued, because fail_mcp_connection below takes the same
        // lock.
        std::lock_guard lock(link.state->m);
        if (link.state->close_error)
            return fail(unavailable());
    }
    auto r = queue_mcp_frame(*link.state, *link.queue, message);
    if (!r && r.error().code == "mcp_backpressure")
        fail_mcp_connection(*link.state, r.error());
    return r;
}

// Hands a reply to the request waiting for it. Removing the entry under the lock settles who owns
// the outcome; an id no longer there, such as that of a timed-out request, is ignored.
void complete_mcp_request(McpStdioState& state, std::uint64_t id, Result<json> result)
{
    std::shared_ptr<ReplySlot> slot;
    {
        std::lock_guard lock(state.m);
        auto it = state.pending.find(id);
        if (it == state.pending.end())
            return;
        slot = std::move(it->second);
        state.pending.erase(it);
    }
    slot->put(std::move(result));
}

// Records the first error, answers every waiting request with it and stops the child. Later calls
// change nothing, so the first cause is the one reported.
void fail_mcp_connection(McpStdioState& state, const ApiError& error)
{
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> taken;
    {
        std::lock_guard lock(state.m);
        if (state.close_error)
            return;
        state.close_error = error;
        // Done in the same locked step as setting close_error: stdio_request tests that error
        // before adding a slot, so none can slip in afterwards and wait unanswered.
        taken.swap(state.pending);
    }
    for (auto& [id, slot] : taken)
        slot->put(fail(error));
    if (auto child = state.child.lock())
        close_mcp_connection(*child);
}

// Gives the recorded cause, or the general "mcp_closed" when none was recorded.
ApiError mcp_close_error(McpStdioState& state)
{
    std::lock_guard lock(state.m);
    if (state.close_error)
        return *state.close_error;
    return ApiError { "mcp_closed", kClosed };
}

// Acts on one line from the server. Blank and stray lines are skipped, requests are answered
// through the queue, and responses go to their slots. An error is returned for the caller to deal
// with; nothing here closes the connection.
Result<void> handle_mcp_frame(McpStdioState& state, FrameQueue& queue, std::string_view line, FloodWindow& window)
{
    TRY_ASSIGN(auto message, read_rpc_message(line, state.secret_values));
    switch (message.kind) {
    case RpcMessage::Kind::Blank:
    case RpcMessage::Kind::Stray:
        return {};
    case RpcMessage::Kind::Request: {
        auto now = std::chrono::steady_clock::now();
        // The window starts again with the first request that comes a second or more after its
        // start, and that request counts as 1. Only requests are counted, not responses or
        // notifications.
        if (now - window.start >= std::chrono::seconds(1)) {
            window.start = now;
            window.count = 1;
        } else if (++window.count > kMaxServerRequestsPerSecond) {
            return fail("mcp_server_flood",
                "MCP server exceeded 64 client-directed requests per second; invocation outcome may be unknown. No "
                "replay attempted.");
        }
        return queue_mcp_frame(state, queue, answer_server_request(message));
    }
    case RpcMessage::Kind::Notification:
        if (message.method == "notifications/tools/list_changed")
            state.tools_changed.fetch_add(1);
        return {};
    case RpcMessage::Kind::Response:
        complete_mcp_request(state, message.response_to, std::move(*message.outcome));
        return {};
    }
    return {};
}

namespace {

void touch(McpConnection& c)
{
    std::lock_guard lock(c.used_m);
    c.last_used = std::chrono::steady_clock::now();
}

// Takes the slot by value, so it lives as long as this wait does.
awaitable<bool> slot_ready(std::shared_ptr<ReplySlot> slot)
{
    co_return co_await slot->ready.wait();
}

// Enters a slot under a new id, sends the frame and waits for the slot, the stop signal or the
// timeout. The coroutine holds c by value, which keeps the link and state references below valid
// across its waits.
awaitable<Result<json>> stdio_request(McpConnectionPtr c, std::string method, json params, StopSignalPtr stop)
{
    auto& link = std::get<McpStdioLink>(c->transport);
    auto& state = *link.state;
    std::uint64_t id = state.next_id.fetch_add(1) + 1;
    auto slot = std::make_shared<ReplySlot>();
    {
        std::lock_guard lock(state.m);
        // Both tests share one lock with the insert, so the number of pending requests cannot pass
        // the limit.
        if (state.close_error || state.pending.size() >= kMaxPending)
            co_return fail(unavailable());
        // The slot has to be there before the frame is sent, or a quick reply would find no entry
        // and be dropped.
        state.pending[id] = slot;
    }
    json message { { "id", id }, { "jsonrpc", "2.0" }, { "method", method }, { "params", std::move(params) } };
    if (auto sent = send_stdio_frame(link, message); !sent) {
        std::lock_guard lock(state.m);
        // Frees the place in the table. If the failed send closed the connection, the entry is
        // already gone and this does nothing.
        state.pending.erase(id);
        co_return fail(sent.error());
    }
    auto timeout = c->timeout;
    auto raced = co_await race(slot_ready(slot), wait_for_stop(stop), sleep_for(timeout));
    if (raced.index() == 0) {
        if (auto v = slot->take())
            co_return std::move(*v);
        // The slot was woken without a value, so the connection's own error is reported.
        co_return fail(mcp_close_error(state));
    }
    ApiError err = raced.index() == 1 ? ApiError { "stopped", "Stopped" } : ApiError { "mcp_timeout", kTimeout };
    bool was_pending = false;
    {
        std::lock_guard lock(state.m);
        // Whoever erases the entry decides the outcome. True here means no reply has claimed it,
        // and one that comes later will be ignored.
        was_pending = state.pending.erase(id) > 0;
    }
    if (was_pending) {
        json cancel { { "jsonrpc", "2.0" }, { "method", "notifications/cancelled" },
            { "params", { { "reason", "Client cancelled or deadline exceeded" }, { "requestId", id } } } };
        (void)send_stdio_frame(link, cancel);
        co_return fail(err);
    }
    // The entry was claimed just as the wait ended, so a value already in the slot is preferred.
    // If it has not been put there yet, the stop or timeout error stands.
    if (auto v = slot->take())
        co_return std::move(*v);
    co_return fail(err);
}

} // namespace

// Sends a request over whichever transport the connection has.
awaitable<Result<json>> request_with_timeout(McpConnectionPtr c, std::string method, json params, StopSignalPtr stop)
{
    if (!stop)
        stop = new_stop_signal();
    // Marked as used before and after, so idle time is counted from the end of a long request, not
    // its start.
    touch(*c);
    Result<json> r = json {};
    if (auto* http = std::get_if<std::shared_ptr<McpHttpSession>>(&c->transport))
        r = co_await post_mcp_message(*http, std::move(method), std::move(params), true, c->timeout, stop);
    else
        r = co_await stdio_request(c, std::move(method), std::move(params), stop);
    touch(*c);
    co_return r;
}

SteadyDuration mcp_idle_time(McpConnection& c)
{
    std::lock_guard lock(c.used_m);
    auto now = std::chrono::steady_clock::now();
    // Another thread may touch the connection around this reading, so a last use that is not in
    // the past gives zero, not a negative time.
    return now > c.last_used ? now - c.last_used : SteadyDuration::zero();
}

// Goes by recorded state and sends nothing: an HTTP session lives until a response shows it
// expired, a stdio link until an error closes it.
bool mcp_connection_alive(McpConnection& c)
{
    if (auto* http = std::get_if<std::shared_ptr<McpHttpSession>>(&c.transport)) {
        std::lock_guard lock((*http)->m);
        return !(*http)->expired;
    }
    auto& state = *std::get<McpStdioLink>(c.transport).state;
    std::lock_guard lock(state.m);
    return !state.close_error;
}

// Only stdio requests are entered in a pending table, so an HTTP connection reports false.
bool mcp_in_flight(McpConnection& c)
{
    if (std::holds_alternative<std::shared_ptr<McpHttpSession>>(c.transport))
        return false;
    auto& state = *std::get<McpStdioLink>(c.transport).state;
    std::lock_guard lock(state.m);
    return !state.pending.empty();
}

// Counts the server's notices that its tools changed. Only equality with an earlier reading
// matters, as in list_server_tools.
std::uint64_t mcp_tools_generation(McpConnection& c)
{
    if (auto* http = std::get_if<std::shared_ptr<McpHttpSession>>(&c.transport))
        return (*http)->tools_changed.load();
    return std::get<McpStdioLink>(c.transport).state->tools_changed.load();
}

} // namespace vindo::mcp
