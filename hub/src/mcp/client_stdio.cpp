// The stdio transport: the server as a sandboxed child in a process group of its own, with a
// writer, a reader, a keeper of standard error and a supervisor.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "mcp/client.hpp"
#include "process/process_async.hpp"

#include <boost/asio/this_coro.hpp>

namespace vindo::mcp {

namespace {

// Used by both the writer and the reader, as either can be the first to meet a closed pipe. The
// wording matters to callers: the server may have acted on a request before it went away, so this
// error does not prove that nothing was done.
const char* const kStdioClosed = "MCP server disconnected; an in-flight invocation may have completed remotely";

// Looks at the mode bits, not at this user's rights: one execute bit for owner, group or others is
// enough for the PATH search to choose the file. Whether this process may run it is left to
// unrunnable_program.
bool executable_file(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Why the program could not be run, as starting it would say; none when it may be run.
std::optional<std::string> unrunnable_program(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return std::string(std::strerror(errno));
    // The regular-file test is needed beside access(), because a directory with search permission
    // passes X_OK and still cannot be executed.
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return std::string(std::strerror(EACCES));
    return std::nullopt;
}

// Adds a bit and keeps those already there, since the supervisor and the stderr task each report
// their own end through the same watch, in no fixed order.
void add_exit_bit(Watch<int>& w, int bit)
{
    w.set(w.get() | bit);
}

// Counts a running task of a connection until it ends, however it ends.
struct TaskCount {
    // May be null, when the connection is not tracked; both the constructor and the destructor
    // then leave the count alone.
    std::shared_ptr<McpChildren> children;
    explicit TaskCount(std::shared_ptr<McpChildren> c)
        : children(std::move(c))
    {
        if (children)
            children->tasks.fetch_add(1);
    }
    ~TaskCount()
    {
        if (children)
            children->tasks.fetch_sub(1);
    }
};

// Waits for the stop or the exit; on a stop, SIGTERM, one second, SIGKILL. Then SIGKILL to the
// group once more for what the server left behind. The final signal goes out while the leader is
// still unreaped, so the group id cannot have passed to anyone else; only then is it reaped.
awaitable<void> supervise_stdio_child(std::shared_ptr<AsyncChild> child, StopSignalPtr stop,
    std::shared_ptr<TaskCount> count, std::weak_ptr<McpChildHandle> handle, std::shared_ptr<Watch<int>> exit_watch,
    std::shared_ptr<FrameQueue> queue)
{
    (void)count;
    // Covers the ways out that skip the end of the function, such as an exception or the
    // destruction of a suspended coroutine: the group is killed unless the child was already
    // reaped.
    struct KillOnUnwind {
        std::shared_ptr<AsyncChild> child;
        bool done = false;
        ~KillOnUnwind()
        {
            if (!done)
                child->signal_group(SIGKILL);
        }
    } guard { child };
    // The child is passed as a parameter and not captured, so the coroutine's own frame holds a
    // reference for as long as it waits.
    auto exited = [](std::shared_ptr<AsyncChild> c) -> awaitable<void> { (void)co_await c->wait_exited(); };
    // Index 0 means the server exited by itself and skips the SIGTERM step; index 1 means a stop
    // was asked for.
    auto r = co_await race(exited(child), wait_for_stop(stop));
    if (r.index() == 1) {
        child->signal_group(SIGTERM);
        auto in_time = co_await with_timeout(exited(child), std::chrono::seconds(1));
        if (!in_time) {
            child->signal_group(SIGKILL);
            (void)co_await child->wait_exited();
        }
    }
    child->signal_group(SIGKILL);
    (void)co_await child->wait();
    // Once the leader is reaped its id can be reused, so the guard must not signal the group from
    // here on.
    guard.done = true;
    // Lets a writer that is idle in receive() come to its end, as the process will take no more
    // frames.
    queue->close();
    add_exit_bit(*exit_watch, kProcessExited);
    if (auto h = handle.lock())
        h->mark_exited();
}

// Sends queued frames to the server one at a time, in the order received. The loop ends when the
// queue gives no more frames or a write fails, and both ways lead to closing stdin, which the
// server sees as end of input.
awaitable<void> mcp_writer_task(std::shared_ptr<AsyncChild> child, std::shared_ptr<FrameQueue> queue,
    std::shared_ptr<McpStdioState> state, std::shared_ptr<TaskCount> count)
{
    (void)count;
    for (;;) {
        auto frame = co_await queue->receive();
        if (!frame)
            break;
        // Taken before the frame is moved into the write, because its size cannot be relied on
        // afterwards.
        auto size = frame->size();
        auto wrote = co_await child->write_stdin(std::move(*frame));
        // Given back whether or not the write worked: the frame has left the queue in both cases,
        // and bytes left in the count would never be subtracted later.
        state->queued_bytes.fetch_sub(size);
        if (!wrote) {
            fail_mcp_connection(*state, ApiError { "mcp_closed", kStdioClosed });
            break;
        }
    }
    child->close_stdin();
}

// Turns the server's output into lines and hands each to handle_mcp_frame. Each way out of the
// loop, a read error, end of output or a rejected line, first fails the connection, so the reader
// does not end silently.
awaitable<void> mcp_reader_task(std::shared_ptr<AsyncChild> child, std::shared_ptr<FrameQueue> queue,
    std::shared_ptr<McpStdioState> state, std::shared_ptr<TaskCount> count)
{
    (void)count;
    FloodWindow window { std::chrono::steady_clock::now(), 0 };
    std::vector<char> buf(64 * 1024);
    // Kept outside the loop because a read can stop in the middle of a line, and the rest arrives
    // with a later one.
    RpcLineReader lines;
    const std::function<Result<void>(std::string_view)> on_line
        = [&](std::string_view line) { return handle_mcp_frame(*state, *queue, line, window); };
    for (;;) {
        auto n = co_await child->read_stdout(buf.data(), buf.size());
        if (!n) {
            fail_mcp_connection(
                *state, ApiError { "mcp_read", "MCP output interrupted; invocation outcome may be unknown" });
            co_return;
        }
        if (*n == 0) {
            fail_mcp_connection(*state, ApiError { "mcp_closed", kStdioClosed });
            co_return;
        }
        if (auto fed = feed_rpc_lines(lines, std::string_view(buf.data(), *n), on_line); !fed) {
            fail_mcp_connection(*state, fed.error());
            co_return;
        }
    }
}

// Keeps only the latest error output, and goes on reading to the end so that a server that logs a
// lot does not block on a full pipe.
awaitable<void> stderr_tail_task(std::shared_ptr<AsyncChild> child, std::shared_ptr<StderrTail> tail,
    std::shared_ptr<Watch<int>> exit_watch, std::shared_ptr<TaskCount> count)
{
    (void)count;
    char buf[kStderrTail];
    for (;;) {
        auto n = co_await child->read_stderr(buf, sizeof buf);
        if (!n || *n == 0)
            break;
        std::lock_guard lock(tail->m);
        tail->bytes.append(buf, *n);
        // The oldest bytes go first. The extra room is the length of the longest secret value:
        // with one of 40 bytes, kStderrTail + 40 bytes are kept, so a secret ending within the
        // last kStderrTail bytes is still whole.
        if (tail->bytes.size() > kStderrTail + tail->extra)
            tail->bytes.erase(0, tail->bytes.size() - kStderrTail - tail->extra);
    }
    // Set only after the last append, so whoever sees this bit can take the tail as complete.
    add_exit_bit(*exit_watch, kStderrEnded);
}

} // namespace

// The server's own variables replace inherited ones of the same name. A variable that is named but
// has no value changes nothing, so an inherited value stays in force.
ChildEnvironment stdio_server_environment(const McpServer& server, const ChildEnvironment& base)
{
    std::map<std::string, std::string> env(base.begin(), base.end());
    for (const auto& [k, v] : server.env)
        if (v)
            env[k] = *v;
    return ChildEnvironment(env.begin(), env.end());
}

// A command with a slash is a path, taken from the folder when relative: "bin/tool" in "/work"
// gives "/work/bin/tool", without a check that it exists. A bare name is searched on the PATH of
// the given environment, which the server's own settings may have replaced.
Result<std::string> resolve_stdio_program(
    const std::string& command, const std::string& folder, const ChildEnvironment& env)
{
    if (command.find('/') != std::string::npos) {
        if (!command.empty() && command.front() == '/')
            return command;
        std::string base = folder;
        if (!base.empty() && base.back() != '/')
            base.push_back('/');
        return base + command;
    }
    std::string path = env_value(env, "PATH").value_or("/usr/bin:/bin");
    std::size_t start = 0;
    // The bound includes path.size() and the last step goes one past it. For "/a:/b" start takes
    // the values 0 and 3, then 6, which is over the size of 5 and ends the search. Empty entries
    // are skipped and do not stand for the current directory.
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + (dir.back() == '/' ? "" : "/") + command;
            if (executable_file(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return fail("missing_executable", "Required executable " + command + " is not on the tools PATH");
}

awaitable<Result<McpStdioLink>> spawn_stdio_server(McpServer server, std::string folder, ChildEnvironment base_env,
    std::shared_ptr<McpChildren> children, Sandbox sandbox)
{
    auto env = stdio_server_environment(server, base_env);
    std::string command_text = server.command.value_or("");
    CO_TRY_ASSIGN(auto program, resolve_stdio_program(command_text, folder, env));
    // The sandbox launcher starts first and runs the program inside; a program it cannot run would
    // only show as a server that stopped before it was ready. A named one is looked at here.
    if (auto unusable = unrunnable_program(program))
        co_return fail("mcp_unavailable", "Could not start " + command_text + ": " + *unusable);
    ChildCommand command;
    command.program = program;
    command.args = server.args;
    command.cwd = folder;
    set_child_environment(command, env);
    command.in = command.out = command.err = Stdio::Pipe;
    command.new_process_group = true;
    CO_TRY_ASSIGN(auto wrapped, sandboxed_command(sandbox, std::move(command)));
    // The wrapped command is the one that gets started, so the pipes and the process group have to
    // be set on it as well as on the inner command.
    wrapped.in = wrapped.out = wrapped.err = Stdio::Pipe;
    wrapped.new_process_group = true;
    auto ex = co_await boost::asio::this_coro::executor;
    auto started = AsyncChild::start(ex, wrapped);
    if (!started)
        co_return fail("mcp_unavailable", "Could not start " + command_text + ": " + started.error().message);
    std::shared_ptr<AsyncChild> child = std::move(*started);

    McpStdioLink link;
    link.state = std::make_shared<McpStdioState>();
    link.queue = std::make_shared<FrameQueue>(kMaxQueuedFrames);
    link.state->secret_values = mcp_secret_values(server, base_env);
    link.stderr_tail = std::make_shared<StderrTail>();
    // Has to be settled before the stderr task starts, since that task trims the tail by this
    // figure.
    for (const auto& v : link.state->secret_values)
        link.stderr_tail->extra = std::max(link.stderr_tail->extra, v.size());
    link.exit_watch = std::make_shared<Watch<int>>(0);
    link.child = std::make_shared<McpChildHandle>();
    auto stop = new_stop_signal();
    link.child->stop = stop;
    link.child->exit_watch = link.exit_watch;
    link.state->child = link.child;
    // The handle is listed before any task runs. The list holds weak references, so it keeps no
    // connection alive, and each new start clears out those that have gone.
    if (children) {
        std::lock_guard lock(children->m);
        std::erase_if(children->list, [](const std::weak_ptr<McpChildHandle>& w) { return w.expired(); });
        children->list.push_back(link.child);
    }
    // The count goes up here, before the task is spawned, and comes down when the last reference
    // to it is released, which the task holds as a parameter.
    auto counted = [&] { return std::make_shared<TaskCount>(children); };
    spawn(ex, supervise_stdio_child(child, stop, counted(), link.child, link.exit_watch, link.queue), "mcp supervisor");
    spawn(ex, mcp_writer_task(child, link.queue, link.state, counted()), "mcp writer");
    spawn(ex, mcp_reader_task(child, link.queue, link.state, counted()), "mcp reader");
    spawn(ex, stderr_tail_task(child, link.stderr_tail, link.exit_watch, counted()), "mcp stderr");
    co_return link;
}

} // namespace vindo::mcp
