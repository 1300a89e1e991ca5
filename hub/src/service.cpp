#include "service.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "engine/curl_library.hpp"
#include "engine/instructions.hpp"
#include "engine/provider.hpp"
#include "engine/registry.hpp"
#include "engine/run.hpp"
#include "engine/tools/work_tool.hpp"
#include "memory/knowledge_mcp.hpp"
#include "open_hub.hpp"
#include "process/login_env.hpp"
#include "sandbox/policy.hpp"
#include "server/http_server.hpp"
#include "server/sessions.hpp"
#include "status_lines.hpp"
#include "store/hub.hpp"
#include "util/async.hpp"
#include "util/heap_bounds.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

extern char** environ;

namespace vindo {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::optional<std::string> getenv_opt(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

} // namespace

ServiceDefaults defaults_from_process()
{
    ServiceDefaults d;
    d.vindo_hub_home = getenv_opt("VINDO_HUB_HOME");
    d.home = getenv_opt("HOME");
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        d.executable = exe.string();
    return d;
}

ServiceOptions default_options(const ServiceDefaults& env)
{
    ServiceOptions o;
    const std::string rel = "Library/Application Support/Vindo Hub";
    if (env.vindo_hub_home)
        o.home = *env.vindo_hub_home;
    else if (env.home)
        o.home = (fs::path(*env.home) / rel).string();
    else
        o.home = (fs::path(".") / rel).string();

    o.web = "web";
    if (env.executable) {
        auto candidate = fs::path(*env.executable).parent_path().parent_path() / "Resources" / "web";
        std::error_code ec;
        if (fs::is_directory(candidate, ec))
            o.web = candidate.string();
    }
    return o;
}

std::optional<std::uint16_t> parse_port(const std::string& text)
{
    std::string_view s = text;
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::variant<ServiceOptions, ParseStop> parse_service_args(const std::vector<std::string>& args, ServiceOptions o)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!is_utf8(a))
            return ParseStop { "command-line arguments must be UTF-8 text" };
        if (a == "--detached") {
            o.detached = true;
        } else if (a == "--protect" || a == "--home" || a == "--web" || a == "--port") {
            if (i + 1 >= args.size())
                return ParseStop { a + " needs a value" };
            const std::string& v = args[++i];
            if (!is_utf8(v))
                return ParseStop { "command-line arguments must be UTF-8 text" };
            if (a == "--protect") {
                o.protect.push_back(v);
            } else if (a == "--home") {
                o.home = v;
            } else if (a == "--web") {
                o.web = v;
                o.web_given = true;
            } else {
                auto port = parse_port(v);
                if (!port)
                    return ParseStop { "--port needs a number" };
                o.port = *port;
            }
        } else if (a == "-h" || a == "--help") {
            return ParseStop { kHelpText };
        } else {
            return ParseStop { "unknown argument " + a };
        }
    }
    return o;
}

std::optional<std::string> web_folder_refusal(const ServiceOptions& o)
{
    if (!o.web_given || o.web.empty() || o.home.empty())
        return std::nullopt;
    std::error_code ec;
    auto real = [&](const std::string& p) {
        auto absolute = fs::absolute(p, ec);
        auto resolved = fs::weakly_canonical(absolute, ec);
        return (ec ? absolute.lexically_normal() : resolved).lexically_normal();
    };
    const fs::path home = real(o.home);
    const fs::path web = real(o.web);
    const std::string refusal = "--web may not be the hub's home or a folder inside it: " + o.web;
    // By path, for folders that do not exist yet too.
    auto rel = web.lexically_relative(home);
    if (!rel.empty() && *rel.begin() != "..")
        return refusal;
    struct stat home_st { };
    if (::stat(home.c_str(), &home_st) != 0)
        return std::nullopt;
    for (fs::path p = web;; p = p.parent_path()) {
        struct stat st { };
        if (::stat(p.c_str(), &st) == 0 && st.st_dev == home_st.st_dev && st.st_ino == home_st.st_ino)
            return refusal;
        if (p == p.parent_path())
            break;
    }
    return std::nullopt;
}

Result<int> take_instance_lock(const std::string& home)
{
    if (!home.empty()) {
        if (auto made = create_private_directory(home); !made)
            return fail(already_running_code(), "Could not create " + home + ": " + made.error().message);
    }
    auto lock_path = (fs::path(home) / "service.lock").string();
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(already_running_code(), std::string("Could not open the lock file: ") + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return fail(already_running_code(), "Vindo Hub is already running with " + home);
    }
    return fd;
}

namespace {

// What the service's main wait receives: a command line, the end of standard input, or a
// terminating signal.
struct WaitEvent {
    enum Kind { Line, InputEnded, Signal } kind;
    std::string line;
};

class EventQueue {
public:
    void push(WaitEvent e)
    {
        {
            std::lock_guard lock(mu_);
            q_.push_back(std::move(e));
        }
        cv_.notify_one();
    }
    WaitEvent pop()
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !q_.empty(); });
        auto e = std::move(q_.front());
        q_.pop_front();
        return e;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<WaitEvent> q_;
};

// Reads standard input on its own thread: a pipe or file that never becomes readable must not
// hold up the runtime.
void start_stdin_reader(std::shared_ptr<EventQueue> events)
{
    std::thread([events] {
        LineSplitter splitter;
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), [&](std::string line) {
                events->push({ WaitEvent::Line, std::move(line) });
            });
        }
        if (auto last = splitter.finish())
            events->push({ WaitEvent::Line, std::move(*last) });
        events->push({ WaitEvent::InputEnded, {} });
    }).detach();
}

[[noreturn]] void exit_now(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

ChildEnvironment own_environment()
{
    ChildEnvironment env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

// The accept task wakes the chats that have pending work before it serves the first connection:
// a read and each chat's lock, on the blocking pool.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<server::ServerState> state)
{
    auto waking = run_blocking([engine = state->hub->engine] { return wake_pending_chats(engine); });
    if (auto woken = co_await std::move(waking); woken && !*woken)
        log_line("engine", "could not wake chats with pending work: " + woken->error().message);
    co_await server::serve_connections(std::move(acceptor), std::move(state));
}

// Chats first, for at most two seconds; then each subsystem's registered stop step, in order.
void shutdown_hub(Hub& hub)
{
    stop_all_chats(*hub.engine);
    for (int i = 0; i < 20 && has_running_chats(*hub.engine); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Not on the runtime: this thread waits for the subsystems' threads, however long they take.
    run_stop_steps(hub);
}

int run_service(const ServiceOptions& opts)
{
    auto lock = take_instance_lock(opts.home);
    if (!lock) {
        emit_json_line(json { { "code", already_running_code() }, { "error", lock.error().message } });
        exit_now(3);
    }

    // The hub, its sandbox included, is built from the hub's own environment; the login shell's
    // capture then runs beside the rest of the start-up, and every reader of the child environment
    // waits for it.
    auto opened = open_hub(opts.home, own_environment(), opts.protect, opts.web);
    if (!opened) {
        emit_json_line(json { { "error", "Could not open " + opts.home + ": " + opened.error().message } });
        exit_now(1);
    }
    std::shared_ptr<Hub> hub = std::move(*opened);
    if (auto shortfall = sandbox_kernel_shortfall())
        log_line("sandbox", "The agent sandbox is weaker here: " + *shortfall);
    if (!std::getenv("VINDO_HUB_INHERIT_ENV")) {
        // The login shell runs under the hub's own sandbox: the home and every protected path are
        // out of its reach.
        hub->child_env.begin_capture();
        std::thread([hub] { hub->child_env.finish(capture_login_environment(hub->sandbox)); }).detach();
    }

    // Every connection takes a descriptor; the soft limit's usual 1,024 would let idle clients use
    // them all.
    server::raise_descriptor_limit();

    Runtime runtime;
    attach_engine_runtime(*hub->engine, runtime.executor());
    {
        auto client = engine::new_provider_client(runtime.executor());
        if (!client) {
            emit_json_line(json {
                { "error", "Could not open " + opts.home + ": the HTTP client failed: " + client.error().message } });
            exit_now(1);
        }
        hub->engine->client = std::move(*client);
    }
    asio::ip::tcp::acceptor acceptor(runtime.executor());
    {
        boost::system::error_code ec;
        asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), opts.port);
        acceptor.open(ep.protocol(), ec);
        if (!ec && !set_close_on_exec(acceptor.native_handle()))
            ec.assign(errno, boost::system::system_category());
        if (!ec)
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(ep, ec);
        if (!ec)
            acceptor.listen(128, ec);
        if (ec) {
            emit_json_line(
                json { { "error", "Port " + std::to_string(opts.port) + " is not available: " + ec.message() } });
            exit_now(1);
        }
    }
    std::uint16_t port = opts.port;
    {
        boost::system::error_code ec;
        auto ep = acceptor.local_endpoint(ec);
        if (!ec)
            port = ep.port();
    }
    auto state = server::build_server_state(hub, opts.web, port);
    // The subsystems' background tasks run on the runtime, so they start once it exists; and after
    // the server state's own writes (the sessions kept from before), which would otherwise wait
    // behind the search indexer's first batches of a long backlog before the service could listen.
    run_start_steps(hub);

    // The signal handlers go in before the listening line, so a parent that stops the service
    // right after reading it always gets the orderly shutdown.
    auto events = std::make_shared<EventQueue>();
    asio::signal_set signals(runtime.executor());
    {
        boost::system::error_code ec;
        signals.add(SIGTERM, ec);
        if (ec) {
            std::fputs("vindo-hub: could not install the SIGTERM handler\n", stderr);
            exit_now(70);
        }
        signals.add(SIGINT, ec);
        if (ec)
            events->push({ WaitEvent::Signal, {} });
    }
    signals.async_wait([events](const boost::system::error_code& ec, int) {
        if (!ec)
            events->push({ WaitEvent::Signal, {} });
    });

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto login_link = [&] { return base + "/login?code=" + server::new_login_code(state->session_store); };
    emit_json_line(json { { "listening", base }, { "login", login_link() } });

    spawn(runtime.executor(), accept_loop(std::move(acceptor), state), "accept loop");
    runtime.start();
    // The HTTP library is opened beside the first requests rather than before the listening line,
    // and before the first turn needs it.
    std::thread([] { (void)net::load_curl_library(); }).detach();

    start_stdin_reader(events);
    bool watching_input = true;
    for (;;) {
        auto ev = events->pop();
        if (ev.kind == WaitEvent::Signal)
            break;
        if (!watching_input)
            continue;
        std::optional<Command> cmd;
        if (ev.kind == WaitEvent::Line)
            cmd = parse_command_line(std::move(ev.line));
        if (!cmd) {
            // The end of standard input, or a line that is not UTF-8, which counts as its end.
            if (opts.detached) {
                watching_input = false;
                continue;
            }
            break;
        }
        switch (cmd->kind) {
        case CommandKind::Empty:
            break;
        case CommandKind::Login:
            emit_json_line(json { { "login", login_link() } });
            break;
        case CommandKind::Signout: {
            auto r = server::sign_out_everywhere(*state);
            if (r)
                emit_json_line(json { { "signedOut", true } });
            else
                emit_json_line(json { { "error", r.error().message }, { "signedOut", false } });
            break;
        }
        case CommandKind::Unknown:
            emit_json_line(json { { "error", "unknown command " + cmd->text } });
            break;
        }
    }
    shutdown_hub(*hub);
    exit_now(0);
}

} // namespace

// What the work-tool child can do beyond the file tools themselves.
static engine::WorkToolServices work_tool_services()
{
    engine::WorkToolServices services;
    services.compose_instructions = &engine::compose_instructions;
    return services;
}

int program_entry(int argc, char** argv)
{
    bound_heaps();
    std::signal(SIGPIPE, SIG_IGN);
    close_inherited_descriptors_on_exec();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    if (!args.empty() && args[0] == "work-tool") {
        auto r = engine::run_work_tool(work_tool_services());
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            return 2;
        }
        return 0;
    }
    if (!args.empty() && args[0] == "knowledge-mcp") {
        if (args.size() != 3 || args[1] != "--endpoint") {
            std::fputs("usage: vindo-hub knowledge-mcp --endpoint http://127.0.0.1:PORT/knowledge\n", stderr);
            return 2;
        }
        auto r = memory::run_knowledge_mcp(args[2]);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            return 2;
        }
        return 0;
    }

    auto parsed = parse_service_args(args, default_options(defaults_from_process()));
    if (auto* stop = std::get_if<ParseStop>(&parsed)) {
        std::fprintf(stderr, "%s\n", stop->text.c_str());
        return 2;
    }
    if (auto refused = web_folder_refusal(std::get<ServiceOptions>(parsed))) {
        std::fprintf(stderr, "%s\n", refused->c_str());
        return 2;
    }
    return run_service(std::get<ServiceOptions>(parsed));
}

} // namespace vindo
