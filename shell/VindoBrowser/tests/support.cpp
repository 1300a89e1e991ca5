/*
 * Starts the application under a virtual X display and its own session bus, and gives tests the
 * means to drive it and watch it. Commands go down a pipe as JSON lines; a reader thread collects
 * the JSON objects the application prints into a list guarded by a mutex, and waiting calls scan
 * that list by index. Keyboard and mouse input goes through short xdotool runs that use the
 * display settings found in the application's own environment. Two small loopback servers supply
 * pages: one answers from a table of routes, the other takes requests and leaves them unanswered.
 */
#include "support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace vindo::browser::test {

namespace fs = std::filesystem;

std::optional<std::string> display_unavailable()
{
    // The outer optional tells whether the check has run, the inner one holds the reason. A set
    // outer with an empty inner means a display is available, so the slow trial runs once per
    // process.
    static std::optional<std::optional<std::string>> cached;
    if (cached)
        return *cached;
    if (std::system("command -v xvfb-run >/dev/null 2>&1 && command -v dbus-run-session >/dev/null 2>&1") != 0)
        cached = std::optional<std::string>("xvfb-run or dbus-run-session is not installed");
    else if (std::system("xvfb-run -a true >/dev/null 2>&1") != 0)
        cached = std::optional<std::string>("no virtual display could be started (xvfb-run failed)");
    else
        cached = std::optional<std::string>();
    return *cached;
}

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so it needs a writable string rather than a
    // constant.
    std::string pattern = (fs::temp_directory_path() / "vindo-browser-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir()
{
    // With an error code, a removal that fails does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

App::App(std::map<std::string, std::string> environment, std::vector<std::string> wrapper)
{
    // An application that ended early must fail the test, not end it with a write to its input.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Close-on-exec keeps the test's pipe ends out of the children. A child holding the write end
    // of its own input would never see it end when close_input runs. The copies made by dup2 onto
    // 0 and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return;
    // The process id separates tests running side by side, and the random number separates several
    // applications within one test process.
    log_ = fs::temp_directory_path()
        / ("vindo-browser-log-" + std::to_string(::getpid()) + "-" + std::to_string(::rand()));
    std::vector<std::string> env_text;
    // These three are taken from the test's environment unless the caller gave its own value,
    // since emplace leaves an existing key alone. Nothing else is inherited.
    for (const char* keep : { "PATH", "LANG", "TMPDIR" })
        if (const char* value = ::getenv(keep))
            environment.emplace(keep, value);
    for (auto& [key, value] : environment)
        env_text.push_back(key + "=" + value);
    // The pointers refer into the strings of env_text, so that vector must be complete first: a
    // later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& text : env_text)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    // Tests run side by side: each starts its search for a free display at its own number. The
    // display keeps what was put on it before the application came (no reset while no client
    // is connected).
    std::string display = std::to_string(100 + (::getpid() % 400) * 2);
    // The starting number is even and lies between 100 and 898: process 1234 gives 1234 % 400 =
    // 34, so 100 + 68 = 168. From there -a moves on to a free display. The whole text after -s is
    // one argument, passed on to the X server.
    std::vector<std::string> args = { "xvfb-run", "-a", "-n", display, "-s",
        "-screen 0 1920x1200x24 -nolisten tcp -noreset", "dbus-run-session", "--" };
    // The wrapper stands after the session bus and before the application, so it runs inside the
    // session and receives the application's path as its last argument.
    args.insert(args.end(), wrapper.begin(), wrapper.end());
    args.push_back(VINDO_BROWSER_EXE);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Errors go to a file rather than a pipe, so unread messages cannot fill a buffer and block
    // the application; log() reads them back.
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child the leader of a new process group whose id is its own pid. The
    // destructor can then signal the group with a negative pid, without reaching the test itself.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, "xvfb-run", &actions, &attributes, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed just above. If the test kept its copy of out[1], the reader
    // would never see the end of the output.
    input_ = in[1];
    output_ = out[0];
    reader_ = std::thread([this] {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buffer.append(chunk, std::size_t(n));
            // One read may bring several lines or part of one. After {"a":1}, a newline and {"b",
            // the first object is taken and {"b" stays in the buffer until its newline comes.
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                // Parsing without exceptions yields a discarded value for text that is not JSON,
                // so other output on the same stream is skipped.
                json line = json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                if (line.is_discarded() || !line.is_object())
                    continue;
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(line));
                changed_.notify_all();
            }
        }
        // The end is marked under the lock so that a waiter cannot miss it between checking the
        // flag and going to sleep.
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    });
}

// Ends the application by degrees: closed input and 20 seconds to leave, then SIGTERM and 5 more,
// then SIGKILL. The reader is joined before output_ is closed because it still reads from that
// descriptor.
App::~App()
{
    close_input();
    if (pid_ > 0 && !status_) {
        if (!wait_exit(20s)) {
            ::kill(-pid_, SIGTERM);
            if (!wait_exit(5s)) {
                ::kill(-pid_, SIGKILL);
                wait_exit(5s);
            }
        }
    }
    if (reader_.joinable())
        reader_.join();
    if (output_ >= 0)
        ::close(output_);
    std::error_code ec;
    fs::remove(log_, ec);
}

// A failed write is ignored. SIGPIPE is off since the constructor, so an application that has gone
// shows up as a missing reply in command() instead.
void App::send(const json& command)
{
    std::string text = command.dump() + "\n";
    if (input_ >= 0 && ::write(input_, text.data(), text.size()) < 0) { }
}

void App::close_input()
{
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

// Looks through the lines from index from onwards, those already received included, and returns a
// copy of the first one accepted, with its index in at when given. The result is empty once the
// output ends or the limit passes without a match. accept runs with mutex_ held, so the reader
// cannot add lines meanwhile.
std::optional<json> App::wait_for(
    const std::function<bool(const json&)>& accept, std::chrono::milliseconds limit, std::size_t from, std::size_t* at)
{
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t seen = from;
    for (;;) {
        for (; seen < lines_.size(); ++seen) {
            if (accept(lines_[seen])) {
                if (at)
                    *at = seen;
                return lines_[seen];
            }
        }
        // Checked after the scan, so lines that arrived just before the output ended still count.
        if (ended_)
            return std::nullopt;
        // A timeout with unseen lines does not give up yet: the loop scans them once more first.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen >= lines_.size())
            return std::nullopt;
    }
}

std::optional<json> App::wait_event(const std::string& event, std::chrono::milliseconds limit)
{
    return wait_for([&](const json& line) { return line.value("event", "") == event; }, limit);
}

// Tags its own copy of the command with a fresh id, replacing one the caller may have set, and
// waits for the reply carrying that id. Replies to other commands are passed over.
std::optional<json> App::command(json command, std::chrono::milliseconds limit)
{
    int id = next_id_++;
    command["id"] = id;
    send(command);
    return wait_for([&](const json& line) { return line.value("event", "") == "reply" && line["id"] == id; }, limit);
}

// Polls every 50 ms, at least once even with a zero limit. A process can be reaped just once, so
// the result is kept in status_ for later calls. The process watched is xvfb-run, the one the
// constructor spawned.
std::optional<int> App::wait_exit(std::chrono::milliseconds limit)
{
    if (status_)
        return status_;
    if (pid_ <= 0)
        return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Death by a signal is reported the way shells do: SIGKILL, number 9, becomes 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

std::vector<json> App::lines() const
{
    // Returns a copy, as the reader may append at any moment. Its size can serve as the from of a
    // later wait_for, to leave out what came before.
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string App::log() const
{
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    // Keeps the end, where the latest messages are: of 10000 bytes the first 4000 are dropped.
    return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
}

// Reads the environment the process was started with, whose entries are separated by null bytes.
// Each is split at its first equals sign, so A=b=c gives A the value b=c. A process that cannot be
// read gives an empty map.
std::map<std::string, std::string> environment_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::map<std::string, std::string> out;
    for (std::string entry; std::getline(in, entry, '\0');)
        if (auto equals = entry.find('='); equals != std::string::npos)
            out[entry.substr(0, equals)] = entry.substr(equals + 1);
    return out;
}

// Runs a program with exactly the given environment and collects its standard output; its errors
// go where the test's own go. An empty argv, a failed pipe or a failed spawn returns the result
// untouched. The output is not read until started returns, so a long callback can leave a
// talkative program blocked on a full pipe.
Finished run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
    std::chrono::milliseconds limit, const std::function<void(pid_t)>& started)
{
    Finished done;
    int out[2];
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0)
        return done;
    std::vector<std::string> env_text;
    for (const auto& [key, value] : environment)
        env_text.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    for (auto& text : env_text)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return done;
    }
    if (started)
        started(pid);
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    for (;;) {
        // The 50 ms poll lets the deadline be checked while the program is silent. The loop ends
        // at end of file, when the last holder of the write end has closed it.
        pollfd readable { out[0], POLLIN, 0 };
        if (::poll(&readable, 1, 50) > 0) {
            char chunk[4096];
            ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n > 0) {
                done.output.append(chunk, std::size_t(n));
                continue;
            }
            if (n == 0)
                break;
        }
        // After the kill the loop goes on reading, so output written before it is kept. The flag
        // stops the signal from being sent again.
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    done.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return done;
}

std::optional<Keyboard> Keyboard::of(pid_t application)
{
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
        return std::nullopt;
    Keyboard keyboard;
    keyboard.pid_ = application;
    // xvfb-run picks the display and its authority file at run time, so both are taken from the
    // application's environment, not the test's.
    auto environment = environment_of(application);
    for (const char* key : { "DISPLAY", "XAUTHORITY", "PATH" })
        if (auto it = environment.find(key); it != environment.end())
            keyboard.environment_[key] = it->second;
    if (!keyboard.environment_.count("DISPLAY"))
        return std::nullopt;
    // The window appears a moment after the process.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto found = run_program(
            { "xdotool", "search", "--onlyvisible", "--pid", std::to_string(application) }, keyboard.environment_, 30s);
        // A search by pid can come back empty, so the window's class name is tried next. Of
        // several matches the first line becomes the main window.
        if (found.output.empty())
            found = run_program(
                { "xdotool", "search", "--onlyvisible", "--classname", "vindo-browser" }, keyboard.environment_, 30s);
        std::istringstream lines(found.output);
        if (std::getline(lines, keyboard.window_) && !keyboard.window_.empty())
            return keyboard;
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

bool Keyboard::press(const std::string& keys) const
{
    return run_program({ "xdotool", "windowfocus", window_, "key", keys }, environment_, 30s).status == 0;
}

// Lists the visible windows of the application's pid apart from the main one, such as dialogs and
// popups. press_in_dialog and click take the last of them.
std::vector<std::string> Keyboard::others() const
{
    auto found
        = run_program({ "xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid_) }, environment_, 30s);
    std::vector<std::string> out;
    std::istringstream lines(found.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != window_)
            out.push_back(line);
    return out;
}

bool Keyboard::press_in_dialog(const std::string& keys) const
{
    auto dialogs = others();
    if (dialogs.empty())
        return false;
    return run_program({ "xdotool", "windowfocus", dialogs.back(), "key", keys }, environment_, 30s).status == 0;
}

// Types into whatever has the focus and does not set it, unlike press.
bool Keyboard::type(const std::string& text, std::chrono::milliseconds delay) const
{
    return run_program({ "xdotool", "type", "--delay", std::to_string(delay.count()), text }, environment_, 60s).status
        == 0;
}

std::string Keyboard::wm_state() const
{
    return run_program({ "xprop", "-id", window_, "_NET_WM_STATE" }, environment_, 30s).output;
}

// The coordinates count from the corner of the chosen window, and the pointer rests 0.3 seconds
// before the click. Asking for a popup when none is shown returns false without clicking.
bool Keyboard::click(int x, int y, bool popup) const
{
    std::string window = window_;
    if (popup) {
        auto shown = others();
        if (shown.empty())
            return false;
        window = shown.back();
    }
    return run_program({ "xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "sleep",
                           "0.3", "click", "1" },
               environment_, 30s)
               .status
        == 0;
}

// Parses lines such as WIDTH=1280, where the number starts after 6 characters. Both values stay 0
// if the window cannot be queried.
std::pair<int, int> Keyboard::size() const
{
    auto shown = run_program({ "xdotool", "getwindowgeometry", "--shell", window_ }, environment_, 30s);
    int width = 0, height = 0;
    std::istringstream lines(shown.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("WIDTH=", 0) == 0)
            width = std::atoi(line.c_str() + 6);
        if (line.rfind("HEIGHT=", 0) == 0)
            height = std::atoi(line.c_str() + 7);
    }
    return { width, height };
}

HttpServer::HttpServer(std::map<std::string, Route> routes)
    : routes_(std::move(routes))
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the system picks a free one, which getsockname reads back for
    // url(). Servers in parallel tests therefore do not collide.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stop_)
                    return;
            }
            // Waits at most 100 ms at a time, so stop_ is noticed soon after the destructor sets
            // it.
            pollfd waiting { listener_, POLLIN, 0 };
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            char chunk[4096];
            // A request may arrive in pieces; reading goes on until the blank line after the
            // headers, the client's close or 2 seconds of silence.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd readable { client, POLLIN, 0 };
                if (::poll(&readable, 1, 2000) <= 0)
                    break;
                ssize_t n = ::read(client, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                request.append(chunk, std::size_t(n));
            }
            std::string path;
            // In GET /page.html HTTP/1.1 the spaces are at 3 and 14, so 14 - 3 - 1 = 10 characters
            // are taken from 4: /page.html. A query string stays part of the path and must be in
            // the route's key.
            if (auto space = request.find(' '); space != std::string::npos)
                path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
            std::string response;
            std::lock_guard lock(mutex_);
            // Counted before the lookup, so requests answered with 404 show up in hits() too.
            hits_[path]++;
            auto route = routes_.find(path);
            if (route == routes_.end()) {
                response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            } else {
                // The route's headers are pasted in as they are, so each must end with its own
                // line break.
                response = "HTTP/1.1 200 OK\r\nContent-Type: " + route->second.type + "\r\nContent-Length: "
                    + std::to_string(route->second.body.size()) + "\r\n" + route->second.headers
                    + "Cache-Control: no-store\r\nConnection: close\r\n\r\n" + route->second.body;
            }
            // send may take just part of the response, hence the loop. MSG_NOSIGNAL turns a
            // departed client into an error instead of a signal.
            for (std::size_t sent = 0; sent < response.size();) {
                ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += std::size_t(n);
            }
            ::close(client);
        }
    });
}

// The thread is joined before the listener is closed, because it polls that descriptor until it
// sees stop_.
HttpServer::~HttpServer()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    thread_.join();
    ::close(listener_);
}

std::string HttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpServer::hits(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

// Accepts connections and reads from them but sends nothing back, so a page requested here keeps
// loading until the client gives up or the server is destroyed. Requests for /slow.html are
// counted.
StallingServer::StallingServer()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        std::vector<int> clients;
        while (!stop_) {
            // Rebuilt each round because clients come and go. Entry 0 is the listener; a client
            // accepted in this round is polled from the next one.
            std::vector<pollfd> waiting { { listener_, POLLIN, 0 } };
            for (int client : clients)
                waiting.push_back({ client, POLLIN, 0 });
            if (::poll(waiting.data(), waiting.size(), 100) <= 0)
                continue;
            if (waiting[0].revents & POLLIN)
                if (int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); client >= 0)
                    clients.push_back(client);
            for (std::size_t i = 1; i < waiting.size(); ++i) {
                if (!(waiting[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buffer[4096];
                ssize_t got = ::read(waiting[i].fd, buffer, sizeof buffer);
                if (got > 0 && std::string(buffer, std::size_t(got)).find("GET /slow.html") != std::string::npos)
                    ++requests_;
                // Zero means the client closed the connection. It is erased from clients, not from
                // waiting, so the loop's indexes stay valid.
                if (got <= 0) {
                    ::close(waiting[i].fd);
                    std::erase(clients, waiting[i].fd);
                }
            }
        }
        for (int client : clients)
            ::close(client);
    });
}
StallingServer::~StallingServer()
{
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

} // namespace vindo::browser::test
