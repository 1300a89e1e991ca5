/*
 * Runs an agent as a child process and talks JSON-RPC with it over its pipes. Starting one spawns
 * the child, then a reader task that turns its output into queue entries and a watcher that polls
 * for its exit, and last sends "initialize". A request writes one line and then drains the queue
 * until its own id is answered. Every way of ending leads to kill_agent, which takes the process
 * lock and empties the group id, so the group is signalled once.
 */
#include "acp/client.hpp"

#include <csignal>

#include <sys/stat.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "mcp/client.hpp"
#include "util/log.hpp"

namespace asio = boost::asio;

namespace vindo::acp {

struct AgentInput {
    explicit AgentInput(const Executor& ex, int fd)
        : stream(ex, fd)
    {
    }
    // One permit, so a message's line is written whole before another sender's line begins.
    Permits writer { 1 };
    asio::posix::stream_descriptor stream;
};

namespace {

const char* const kExited = "The ACP agent exited";
const char* const kStoppedText = "The ACP turn stopped";

ApiError closed_error()
{
    return ApiError { "acp_closed", kExited };
}

bool is_directory(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ChildEnvironment agent_environment(const AcpAgent& agent, const ChildEnvironment& base)
{
    std::map<std::string, std::string> env(base.begin(), base.end());
    // A name without a value leaves the base variable in place: with PATH=/usr/bin in the base and
    // PATH unset on the agent, the agent still sees /usr/bin. sensitive_env_values follows the
    // same rule.
    for (const auto& [k, v] : agent.env)
        if (v)
            env[k] = *v;
    return ChildEnvironment(env.begin(), env.end());
}

json initialize_params()
{
    return json { { "protocolVersion", 1 },
        { "clientCapabilities",
            { { "fs", { { "readTextFile", false }, { "writeTextFile", false } } }, { "terminal", false } } },
        { "clientInfo", { { "name", "vindo-browser" }, { "version", "0.1.0" } } } };
}

// Reads lines until the output ends or breaks or carries something unusable; that error ends the
// agent and is queued last.
awaitable<void> agent_reader_task(std::shared_ptr<asio::posix::stream_descriptor> out, std::weak_ptr<AgentProcess> weak,
    std::shared_ptr<InboundQueue> queue)
{
    std::vector<char> buf(8192);
    AgentLineReader lines;
    ApiError error;
    for (;;) {
        auto [ec, n] = co_await out->async_read_some(asio::buffer(buf), use_tuple);
        if (ec == asio::error::interrupted)
            continue;
        if (ec && ec != asio::error::eof) {
            error = ApiError { "acp_closed", "The ACP agent's output closed" };
            break;
        }
        if (ec == asio::error::eof || n == 0) {
            // The output may end without a newline. A last line still held by the line reader is
            // queued as a message before the closing error.
            auto last = finish_agent_lines(lines);
            if (!last) {
                error = last.error();
                break;
            }
            if (*last && !co_await queue->send(std::move(**last)))
                co_return;
            error = closed_error();
            break;
        }
        std::string_view chunk(buf.data(), n);
        bool failed = false;
        // One read of up to 8192 bytes can complete several lines or none, so the line reader is
        // asked again until it has no whole message. A part of a line stays in it for the next
        // read.
        for (;;) {
            auto next = next_agent_message(lines, chunk);
            if (!next) {
                error = next.error();
                failed = true;
                break;
            }
            if (!*next)
                break;
            if (!co_await queue->send(std::move(**next)))
                co_return;
        }
        if (failed)
            break;
    }
    // The agent is killed before the error is queued, because that send is awaited and may need
    // room in a queue of 64 entries that nobody is draining.
    if (auto p = weak.lock())
        kill_agent(*p);
    (void)co_await queue->send(Result<json>(tl::unexpect, error));
    // After the error entry a further receive finds the queue ended, which check_agent_message
    // reports as an exited agent.
    queue->close();
}

// Notices an exit that the reader can miss: a descendant holding the output pipe open keeps it
// from reaching its end. The strong pointer lives only for one check, so the polling does not keep
// the process object alive.
awaitable<void> watch_agent_exit(std::weak_ptr<AgentProcess> weak)
{
    for (;;) {
        if (!co_await sleep_for(kExitPoll))
            co_return;
        auto p = weak.lock();
        if (!p)
            co_return;
        if (!agent_process_alive(*p)) {
            // The check has already dealt with the group and the child, but the knowledge grant is
            // released only here.
            kill_agent(*p);
            co_return;
        }
    }
}

} // namespace

AgentProcess::~AgentProcess()
{
    kill_agent(*this);
}

AcpConnection::~AcpConnection()
{
    // The tasks stop first, then the queue closes for whoever still waits on it. The kill is
    // explicit because another holder of the process pointer could delay the process's own
    // destructor.
    reader.cancel();
    watcher.cancel();
    if (inbound)
        inbound->close();
    if (process)
        kill_agent(*process);
}

void release_agent_grant(AgentProcess& process)
{
    // Declared outside the block so that the grant's destructor runs after grant_m is released.
    std::shared_ptr<KnowledgeGrant> dropped;
    {
        std::lock_guard lock(process.grant_m);
        dropped = std::move(process.grant);
    }
}

void kill_agent(AgentProcess& process)
{
    // Held to the end, so the exit watcher or a second caller cannot reap the child between the
    // signals and the wait here.
    std::lock_guard lock(process.process_m);
    release_agent_grant(process);
    std::optional<pid_t> group;
    {
        std::lock_guard g(process.group_m);
        // Leaves none behind: a second call skips the group signal, and install_knowledge_grant
        // sees that the group is gone.
        group = std::exchange(process.process_group, std::nullopt);
    }
    // The child's handle refuses a group id of 1 or below, the hub's own group, and a leader that
    // is already reaped (its id may belong to another process by now).
    if (group)
        process.child.signal_group(SIGKILL);
    // A failed wait counts as still running, so the child is killed and reaped in that case too.
    auto done = process.child.try_wait();
    if (!done || !*done) {
        process.child.signal_child(SIGKILL);
        // SIGKILL cannot be refused: reaped at once, or by a thread of its own, so no zombie stays.
        process.child.reap_killed(std::chrono::seconds(2));
    }
}

bool agent_process_alive(AgentProcess& process)
{
    std::lock_guard lock(process.process_m);
    if (process.child.reaped())
        return false;
    // Looks for the exit without reaping, which keeps the process id reserved for the group signal
    // below. A failed look is treated as an exit.
    auto exited = process.child.has_exited();
    if (exited && !*exited)
        return true;
    // Whatever the agent left in its group goes before the leader is reaped, while its id is
    // still reserved.
    std::optional<pid_t> group;
    {
        std::lock_guard g(process.group_m);
        group = std::exchange(process.process_group, std::nullopt);
    }
    if (group)
        process.child.signal_group(SIGKILL);
    (void)process.child.try_wait();
    return false;
}

Result<void> install_knowledge_grant(AcpConnection& connection, std::shared_ptr<KnowledgeGrant> grant)
{
    auto& p = *connection.process;
    // The process lock covers both the liveness check and the storing of the grant. Otherwise
    // kill_agent could run between them and release the old grant, and the new one would stay with
    // a dead agent.
    std::lock_guard lock(p.process_m);
    auto done = p.child.try_wait();
    if (!done)
        return fail(io_error_text(done.error().message));
    bool group_alive;
    {
        std::lock_guard g(p.group_m);
        group_alive = p.process_group.has_value();
    }
    if (*done || !group_alive)
        return fail(closed_error());
    // The replaced grant ends after grant_m is released but while process_m is still held, since
    // locals are destroyed in reverse order. A grant that is refused ends with the parameter.
    std::shared_ptr<KnowledgeGrant> replaced;
    {
        std::lock_guard g(p.grant_m);
        replaced = std::exchange(p.grant, std::move(grant));
    }
    return {};
}

bool agent_holds_knowledge_grant(AcpConnection& connection)
{
    std::lock_guard g(connection.process->grant_m);
    return connection.process->grant != nullptr;
}

void register_agent_connection(AgentRegistry& registry, const AgentProcessPtr& process, const std::string& agent_id)
{
    std::lock_guard lock(registry.m);
    // Ended processes are swept out at each registration, so the list does not grow with every
    // start. One agent id may have several entries, one for each running process.
    std::erase_if(registry.list, [](const auto& e) { return e.second.expired(); });
    registry.list.emplace_back(agent_id, process);
}

Result<ChildCommand> agent_command(
    const AcpAgent& agent, const ChildEnvironment& base, const std::string& working_folder, const Sandbox& sandbox)
{
    auto env = agent_environment(agent, base);
    ChildCommand command;
    // Found along the PATH the agent will see; an unknown program is left for the start to refuse.
    auto program = mcp::resolve_stdio_program(agent.command, working_folder, env);
    command.program = program ? *program : agent.command;
    command.args = agent.args;
    command.cwd = working_folder;
    set_child_environment(command, env);
    command.in = command.out = Stdio::Pipe;
    command.err = Stdio::Null;
    command.new_process_group = true;
    if (!agent.sandbox)
        return command;
    TRY_ASSIGN(auto wrapped, sandboxed_command(sandbox, std::move(command)));
    // The wrapped command is the one that gets spawned, so the pipes and the new process group are
    // set on it again.
    wrapped.in = wrapped.out = Stdio::Pipe;
    wrapped.err = Stdio::Null;
    wrapped.new_process_group = true;
    return wrapped;
}

awaitable<Result<AcpConnectionPtr>> start_agent_process(AcpAgent agent, ChildEnvironment base,
    std::string working_folder, StopSignalPtr stop, std::shared_ptr<AgentRegistry> registry, Sandbox sandbox)
{
    const ApiError spawn_error { "acp_spawn", "Could not start the ACP agent; check its command and project folder" };
    CO_TRY_ASSIGN(auto command, agent_command(agent, base, working_folder, sandbox));
    // The sandbox launcher would start and only then fail to find the program or the folder.
    auto env = agent_environment(agent, base);
    if (!is_directory(working_folder) || !mcp::resolve_stdio_program(agent.command, working_folder, env))
        co_return fail(spawn_error);
    auto spawned = spawn_process(command);
    if (!spawned)
        co_return fail(spawn_error);
    auto ex = co_await asio::this_coro::executor;
    auto process = std::make_shared<AgentProcess>();
    // The child was started as the leader of a new group, so its process id is also the group id.
    process->process_group = spawned->pid();
    // Both pipe ends are taken before the child handle is moved away. The two stream descriptors
    // then own them.
    int in_fd = spawned->take_stdin();
    int out_fd = spawned->take_stdout();
    process->child = std::move(*spawned);

    auto connection = std::make_shared<AcpConnection>();
    connection->process = process;
    connection->input = std::make_shared<AgentInput>(ex, in_fd);
    connection->inbound = std::make_shared<InboundQueue>(kInboundCapacity);
    auto out = std::make_shared<asio::posix::stream_descriptor>(ex, out_fd);
    // The tasks get a weak pointer, so dropping the connection can end the process while they are
    // still winding down.
    std::weak_ptr<AgentProcess> weak = process;
    connection->watcher = spawn(ex, watch_agent_exit(weak), "acp exit watcher");
    connection->reader = spawn(ex, agent_reader_task(out, weak, connection->inbound), "acp reader");
    connection->secrets = std::make_shared<const std::vector<std::string>>(sensitive_env_values(agent, base));
    // Registered before the handshake, so a shutdown can also find an agent that never answers
    // "initialize".
    if (registry)
        register_agent_connection(*registry, process, agent.id);

    // On an error, a stop or a timeout the local connection is dropped, and its destructor ends
    // the agent. The version refusal below relies on the same.
    CO_TRY_ASSIGN(auto result, co_await request_agent(connection, "initialize", initialize_params(), stop));
    const json* version
        = result.is_object() && result.contains("protocolVersion") ? &result["protocolVersion"] : nullptr;
    // Only the integer 1 passes. A missing version, the string "1" and 1.0 are all refused.
    if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1)
        co_return fail("acp_version", "The agent does not support ACP protocol version 1");
    connection->initialize_result = std::move(result);
    co_return connection;
}

awaitable<Result<void>> send_to_agent(AgentInputPtr input, json message)
{
    std::string line = dump_json(message);
    line.push_back('\n');
    if (!co_await input->writer.acquire())
        co_return fail("stopped", kStoppedText);
    struct Release {
        Permits& p;
        ~Release() { p.release(); }
    } release { input->writer };
    // The line is passed by value, so the coroutine frame owns the bytes for as long as the write
    // uses them.
    auto write = [](AgentInputPtr in, std::string data) -> awaitable<boost::system::error_code> {
        auto [ec, n] = co_await asio::async_write(in->stream, asio::buffer(data), use_tuple);
        (void)n;
        co_return ec;
    };
    // The outer result is empty when two seconds pass without the write finishing, as with an
    // agent that has stopped reading and a full pipe. Otherwise it holds the write's error code,
    // which tests false on success.
    auto wrote = co_await with_timeout(write(input, std::move(line)), kWriteLimit);
    if (!wrote)
        co_return fail("acp_timeout", "The ACP agent is not reading requests");
    if (*wrote)
        co_return fail(io_error(wrote->value()));
    co_return Result<void> {};
}

awaitable<Result<std::uint64_t>> send_agent_request(AcpConnectionPtr connection, std::string method, json params)
{
    // Incremented before use, so the first request on a connection has id 1. The caller needs the
    // returned id to recognise the answer.
    std::uint64_t id = ++connection->next_request_id;
    json request { { "id", id }, { "jsonrpc", "2.0" }, { "method", std::move(method) },
        { "params", std::move(params) } };
    CO_TRY(co_await send_to_agent(connection->input, std::move(request)));
    co_return id;
}

Result<json> check_agent_message(std::optional<Result<json>> entry)
{
    if (!entry)
        return fail(closed_error());
    if (!*entry)
        return fail(entry->error());
    json& m = **entry;
    if (!m.is_object() || !m.contains("jsonrpc") || m["jsonrpc"] != "2.0")
        return fail("acp_protocol", "Expected an ACP JSON-RPC 2.0 message");
    return std::move(m);
}

awaitable<Result<json>> read_agent_message(AcpConnectionPtr connection)
{
    auto entry = co_await connection->inbound->receive();
    co_return check_agent_message(std::move(entry));
}

awaitable<Result<void>> refuse_agent_request(AcpConnectionPtr connection, json message)
{
    // Only a message with both a method and an id expects a reply. Notifications and stray answers
    // are passed over as a success.
    if (!message.contains("method") || !message.contains("id"))
        co_return Result<void> {};
    // -32601 is JSON-RPC's "method not found". Answering keeps the agent from waiting for a
    // capability this client does not have.
    json refusal { { "error", { { "code", -32601 }, { "message", "This client capability is not supported" } } },
        { "id", message["id"] }, { "jsonrpc", "2.0" } };
    co_return co_await send_to_agent(connection->input, std::move(refusal));
}

awaitable<Result<json>> request_agent(AcpConnectionPtr connection, std::string method, json params, StopSignalPtr stop)
{
    CO_TRY_ASSIGN(auto id, co_await send_agent_request(connection, std::move(method), std::move(params)));
    // Takes messages off the shared queue until the wanted id is answered. Notifications and
    // answers to other ids are lost on the way, so nothing else may be reading this connection
    // meanwhile.
    auto answer = [](AcpConnectionPtr c, std::uint64_t want) -> awaitable<Result<json>> {
        for (;;) {
            CO_TRY_ASSIGN(auto message, co_await read_agent_message(c));
            if (auto r = agent_response_result(message, want))
                co_return std::move(*r);
            CO_TRY(co_await refuse_agent_request(c, std::move(message)));
        }
    };
    // Without a caller's signal a fresh one stands in that nobody else holds, so the race keeps
    // its three arms.
    if (!stop)
        stop = new_stop_signal();
    // The index tells which arm ended first: 0 the answer, 1 the stop, 2 the 30 second limit. The
    // answer arm itself may carry an error, such as a closed agent.
    auto raced = co_await race(answer(connection, id), wait_for_stop(stop), sleep_for(kAnswerLimit));
    if (raced.index() == 1)
        co_return fail("stopped", kStoppedText);
    if (raced.index() == 2)
        co_return fail("acp_timeout", "The ACP agent did not answer within 30 seconds");
    co_return std::move(std::get<0>(raced));
}

} // namespace vindo::acp
