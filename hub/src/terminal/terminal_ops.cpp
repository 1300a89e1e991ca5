/*
 * Serves the client's terminal requests, from the registered coroutine down to the pty. The
 * coroutine checks the tab id, subscribes the connection where needed, waits for the login
 * environment and then runs handle_terminal_request on the blocking pool, which picks the
 * operation by name. The registry's mutex guards the open and starting tabs and is released before
 * slow work such as starting or joining a shell. Each session has its own locks: master_mutex for
 * the descriptor and state_mutex for the size and exit state, taken in that order when both are
 * held.
 */
#include "terminal/terminal_ops.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "api/dispatcher.hpp"
#include "api/operation_table.hpp"
#include "process/login_env.hpp"
#include "server/client_connection.hpp"
#include "store/hub.hpp"
#include "terminal/spawn.hpp"
#include "util/async.hpp"

namespace vindo::terminal {

namespace {

using Clock = std::chrono::steady_clock;

// A longer path is refused as invalid, whereas a well-formed path to a missing folder only falls
// back to another folder.
constexpr std::size_t kMaxCwdBytes = 32768;

ApiError exited_error()
{
    return ApiError { "exited", "This shell has exited" };
}

bool is_folder(const std::string& path)
{
    // With an error code the test does not throw on a file system error: a missing or unreachable
    // path simply counts as no folder.
    std::error_code ec;
    return std::filesystem::is_directory(path, ec); // follows symbolic links
}

// value() throws when the field exists with another type, so this relies on
// handle_terminal_request having checked that tabId is a string.
std::string tab_of(const json& request)
{
    return request.value("tabId", std::string());
}

// Opens in three steps: reserve the tab id under the registry lock, start the shell without it,
// then lock again to publish the session or give the id back.
Result<json> open_terminal(TerminalRegistry& registry, const json& request, const ChildEnvironment& env,
    const std::shared_ptr<EventBus>& events)
{
    const std::string tab_id = tab_of(request);
    TRY_ASSIGN(std::uint16_t cols, terminal_size_arg(request, "cols"));
    TRY_ASSIGN(std::uint16_t rows, terminal_size_arg(request, "rows"));

    std::optional<std::string> cwd;
    if (auto it = request.find("cwd"); it != request.end() && !it->is_null()) {
        if (!it->is_string())
            return fail("invalid", "Invalid terminal cwd");
        const auto& text = it->get_ref<const std::string&>();
        // A zero byte would cut the path short once it is passed to chdir as a C string.
        if (text.size() > kMaxCwdBytes || text.find('\0') != std::string::npos)
            return fail("invalid", "Invalid terminal cwd");
        cwd = text;
    }
    // The last usable choice wins: "/" first, then HOME, then cwd. A relative cwd such as
    // "projects" therefore leaves the shell in HOME.
    std::string folder = "/";
    if (auto home = env_value(env, "HOME"); home && !home->empty() && is_folder(*home))
        folder = *home;
    // A folder that is gone or was never absolute is not worth refusing the terminal for.
    if (cwd && !cwd->empty() && (*cwd)[0] == '/' && is_folder(*cwd))
        folder = *cwd;

    {
        // Checks and reservation share one lock, so two simultaneous opens of the same tab cannot
        // both pass.
        std::lock_guard lock(registry.mutex);
        if (registry.closing.load())
            return fail("closed", "Terminal service is shutting down");
        if (registry.sessions.count(tab_id) || registry.starting.count(tab_id))
            return fail("exists", "This terminal is already open");
        // Shells still starting count too, or a burst of opens could exceed the limit before the
        // first one is registered.
        if (registry.sessions.size() + registry.starting.size() >= kMaxTerminals)
            return fail("limit", "At most 64 terminals can be open");
        registry.starting.insert(tab_id);
    }
    // The start forks the hub and waits for the shell's exec: every other terminal's operations
    // go on meanwhile.
    auto spawned = spawn_terminal(tab_id, folder, cols, rows, env, events);
    std::unique_lock lock(registry.mutex);
    // Released before the result is examined, so a failed start leaves the tab id free for another
    // try.
    registry.starting.erase(tab_id);
    if (!spawned)
        return fail(spawned.error());
    std::shared_ptr<TerminalSession> session = std::move(*spawned);
    if (registry.closing.load()) {
        // The hub began to stop while this shell started: it goes with the others.
        lock.unlock();
        // This session was never registered, so it has to be ended here; the lock is dropped first
        // because joining can block.
        join_terminal_threads(*session);
        return fail("closed", "Terminal service is shutting down");
    }
    // Taken before the next line moves the session pointer away.
    json snapshot = terminal_snapshot(*session, tab_id);
    registry.sessions.emplace(tab_id, std::move(session));
    return snapshot;
}

Result<json> attach_terminal(TerminalRegistry& registry, const json& request)
{
    const std::string tab_id = tab_of(request);
    TRY_ASSIGN(std::shared_ptr<TerminalSession> session, find_terminal(registry, tab_id));
    return terminal_snapshot(*session, tab_id);
}

Result<json> resize_terminal(TerminalRegistry& registry, const json& request)
{
    TRY_ASSIGN(std::uint16_t cols, terminal_size_arg(request, "cols"));
    TRY_ASSIGN(std::uint16_t rows, terminal_size_arg(request, "rows"));
    TRY_ASSIGN(std::shared_ptr<TerminalSession> session, find_terminal(registry, tab_of(request)));
    // Held from the check through the ioctl, so that code taking this lock to close the descriptor
    // cannot do so in between.
    std::lock_guard master(session->master_mutex);
    if (session->master < 0)
        return fail(exited_error());
    winsize size {};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(session->master, TIOCSWINSZ, &size) != 0)
        return fail(io_error(errno));
    // The new size is recorded only after the pty accepted it, so a failed resize keeps the old
    // one.
    std::lock_guard state(session->state_mutex);
    session->state.cols = cols;
    session->state.rows = rows;
    return json(nullptr);
}

// Holds master_mutex for the whole write, so the bytes of two requests do not mix; a resize of the
// same terminal waits meanwhile. On an error, part of the input may already have reached the pty.
Result<void> write_input(TerminalSession& session, std::string_view data)
{
    std::lock_guard master(session.master_mutex);
    if (session.master < 0)
        return fail(exited_error());
    // Fixed once and not extended by progress, but tested only when the pty is full. If it fills
    // again 2.1 seconds in, the write fails as busy even if bytes went through at 1.9.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    // Created at the first full pty and kept until return, so the pool can run a spare thread
    // during the wait; input that fits at once skips this.
    std::optional<BlockingWait> waiting;
    while (!data.empty()) {
        ssize_t n = ::write(session.master, data.data(), data.size());
        if (n > 0) {
            // Short writes are normal: if 4096 of 10000 bytes are taken, the loop goes on with the
            // other 5904.
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return fail("io", "Terminal input closed");
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (Clock::now() >= deadline || session.closing.load(std::memory_order_acquire))
                return fail("busy", "Terminal input is full");
            // The program reads at its own pace, or not at all until the deadline.
            if (!waiting)
                waiting.emplace();
            // The result is not needed, as the next write shows whether there is room. The 10 ms
            // limit bounds how late closing or the deadline is noticed.
            pollfd p { session.master, POLLOUT, 0 };
            ::poll(&p, 1, 10);
            continue;
        }
        return fail(io_error(errno));
    }
    return {};
}

Result<json> input_terminal(TerminalRegistry& registry, const json& request)
{
    auto it = request.find("data");
    if (it == request.end() || !(it->is_string() || it->is_array()))
        return fail("invalid", "Terminal data must be text or an array of bytes");
    std::string bytes;
    if (it->is_array()) {
        // Counted before conversion, so an oversized array is refused without building its bytes.
        // Text is measured below in UTF-8 bytes, where "é" counts as two.
        if (it->size() > kMaxInputBytes)
            return fail("invalid", "Terminal input exceeds 1 MB");
        TRY_ASSIGN(bytes, terminal_bytes_arg(*it));
    } else {
        bytes = it->get<std::string>();
    }
    if (bytes.size() > kMaxInputBytes)
        return fail("invalid", "Terminal input exceeds 1 MB");

    TRY_ASSIGN(std::shared_ptr<TerminalSession> session, find_terminal(registry, tab_of(request)));
    {
        // Released before write_input takes master_mutex: holding it would reverse the lock order
        // of resize_terminal and could deadlock.
        std::lock_guard state(session->state_mutex);
        if (session->state.exited)
            return fail(exited_error());
    }
    if (session->closing.load(std::memory_order_acquire))
        return fail(exited_error());
    TRY(write_input(*session, bytes));
    return json(nullptr);
}

Result<json> close_terminal(TerminalRegistry& registry, const json& request)
{
    const std::string tab_id = tab_of(request);
    TRY_ASSIGN(std::shared_ptr<TerminalSession> session, find_terminal(registry, tab_id));
    // Joined before the entry is removed and without the registry lock, so other terminals keep
    // working and this id stays taken until the shell is gone.
    join_terminal_threads(*session);
    std::lock_guard lock(registry.mutex);
    // During the join another close may have removed the entry and a new open reused the id;
    // comparing sessions keeps that new terminal registered.
    if (auto it = registry.sessions.find(tab_id); it != registry.sessions.end() && it->second == session)
        registry.sessions.erase(it);
    return json(nullptr);
}

} // namespace

Result<std::uint16_t> terminal_size_arg(const json& request, const std::string& name)
{
    // Fractions (80.0 included), negatives and text fail.
    auto it = request.find(name);
    if (it != request.end() && it->is_number_integer()) {
        // Each number is compared in the type it is stored in: 80 is tested as unsigned, -5 as
        // signed, and both bounds are inclusive.
        bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() >= 2 && it->get<std::uint64_t>() <= 1000
                                                 : it->get<std::int64_t>() >= 2 && it->get<std::int64_t>() <= 1000;
        if (in_range)
            return static_cast<std::uint16_t>(it->get<std::int64_t>());
    }
    return fail("invalid", name + " must be an integer from 2 to 1000");
}

Result<std::string> terminal_bytes_arg(const json& array)
{
    std::string bytes;
    bytes.reserve(array.size());
    for (const auto& e : array) {
        bool ok = false;
        if (e.is_number_unsigned())
            ok = e.get<std::uint64_t>() < 256;
        else if (e.is_number_integer())
            ok = e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() < 256;
        if (!ok)
            return fail("invalid", "Terminal bytes must be integers from 0 to 255");
        // Keeps the bit pattern where char is signed: 200 becomes the byte 0xC8. One bad element
        // refuses the whole array.
        bytes.push_back(static_cast<char>(e.get<std::int64_t>()));
    }
    return bytes;
}

Result<json> handle_terminal_request(TerminalRegistry& registry, const std::string& op, const json& request,
    const ChildEnvironment& child_env, const std::shared_ptr<EventBus>& events)
{
    if (!request.is_object())
        return fail("invalid", "Missing tabId");
    auto tab = request.find("tabId");
    if (tab == request.end() || !tab->is_string() || tab->get_ref<const std::string&>().empty())
        return fail("invalid", "Missing tabId");
    if (!valid_tab_id(tab->get_ref<const std::string&>()))
        return fail("invalid", "Invalid terminal tabId");
    if (op == "terminal.open")
        return open_terminal(registry, request, child_env, events);
    if (op == "terminal.attach")
        return attach_terminal(registry, request);
    if (op == "terminal.resize")
        return resize_terminal(registry, request);
    if (op == "terminal.input")
        return input_terminal(registry, request);
    if (op == "terminal.close")
        return close_terminal(registry, request);
    return fail("unknown_op", "Unknown operation " + op);
}

void register_terminal_operations()
{
    for (const char* name :
        { "terminal.open", "terminal.input", "terminal.close", "terminal.attach", "terminal.resize" })
        server::register_operation(name, [](server::OperationCall call) -> boost::asio::awaitable<Result<json>> {
            auto tab = server::required_string_field(call.request, "tabId");
            if (!tab)
                co_return fail(tab.error());
            if (!valid_tab_id(*tab))
                co_return fail("invalid", "Invalid terminal tabId");
            // Subscribed before the work starts, so output the new shell publishes before the
            // reply is not missed. The lock ends with this block and is not held across a
            // co_await.
            if (call.op == "terminal.open" || call.op == "terminal.attach") {
                std::lock_guard lock(call.connection->mutex);
                if (call.connection->topics.insert("terminal").second)
                    server::note_topics_changed(*call.connection);
            }
            // A shell starts with the login environment: its capture is awaited here, where it holds
            // no thread of the pool.
            co_await login_environment_ready(call.hub->child_env);
            std::function<Result<json>()> work = [hub = call.hub, op = call.op, request = std::move(call.request)] {
                return handle_terminal_request(*hub->terminals, op, request, hub->child_env, hub->bus);
            };
            auto running = run_blocking(std::move(work));
            auto outcome = co_await std::move(running);
            // An empty outcome means the work itself did not finish; an operation's own error
            // arrives inside the Result.
            if (!outcome)
                co_return fail("internal", "Terminal worker failed");
            co_return std::move(*outcome);
        });
}

} // namespace vindo::terminal
