/*
 * Spawns the hub, learns its port and sign-in link from the first line it prints, and trades that
 * link for a session cookie over plain HTTP. An ApiClient presents the cookie when it upgrades to
 * a WebSocket, then sends numbered requests and picks their replies out of the frames that arrive.
 * The usage figures come from the kernel's records for the child's pid, so reading them asks
 * nothing of the hub.
 */
#include "support/hub_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/ws_client.hpp"

extern char** environ;

namespace vindo::bench {

namespace {

// Reads a byte at a time, so nothing past the newline is taken. If the child exits first, the pipe
// ends and the partial line goes into the error; that end shows only because the constructor
// closes its own write end beforehand.
std::string read_line(int fd)
{
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n')
            return line;
        line.push_back(c);
    }
    throw std::runtime_error("vindo-hub ended before its listening line: " + line);
}

// GET /login?code=... and the session cookie of its answer.
std::string sign_in(std::uint16_t port, const std::string& login)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    if (login.rfind(base, 0) != 0)
        throw std::runtime_error("unexpected sign-in link: " + login);
    int fd = connect_to(port);
    send_all(fd,
        "GET " + login.substr(base.size()) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
            + "\r\nConnection: close\r\n\r\n");
    std::string answer;
    char tmp[4096];
    for (;;) {
        auto n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            break;
        answer.append(tmp, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::string key = "vindo_hub_session=";
    auto at = answer.find(key);
    if (at == std::string::npos)
        throw std::runtime_error("sign-in failed: " + answer.substr(0, answer.find("\r\n")));
    at += key.size();
    auto end = answer.find_first_of(";\r", at);
    return answer.substr(at, end - at);
}

} // namespace

HubProcess::HubProcess(const std::string& exe, const std::string& home)
{
    std::filesystem::create_directories(home);
    // The web folder sits beside the home, not in it, so the destructor can remove it and leave
    // the home to the caller.
    web_ = home + "-web";
    std::filesystem::create_directories(web_);
    std::ofstream(web_ + "/index.html") << "<p>bench</p>\n";
    int out[2];
    // Both ends close on exec; the dup2 below gives the child a stdout without that flag, so it
    // keeps no other copy of the pipe.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The hub's diagnostics stay out of the figures' output unless asked for.
    if (!std::getenv("VINDO_BENCH_HUB_LOG"))
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = { exe, "--home", home, "--port", "0", "--web", web_, "--detached" };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The strings are all in place before pointers to them are taken, since a growing vector would
    // move them and leave envp dangling.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        env_text.emplace_back(*e);
    env_text.emplace_back("VINDO_HUB_INHERIT_ENV=1");
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + exe);
    }
    std::string line = read_line(out[0]);
    // The hub writes further status lines only when asked; the pipe is left to it.
    ::close(out[0]);
    auto status = nlohmann::json::parse(line);
    if (!status.contains("listening"))
        throw std::runtime_error("vindo-hub did not start: " + line);
    std::string listening = status.at("listening").get<std::string>();
    // Only the text after the last colon is converted: an address ending in ":4312" gives 4312.
    port_ = static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
    session_ = sign_in(port_, status.at("login").get<std::string>());
}

HubProcess::~HubProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(web_, ec);
}

double HubProcess::cpu_seconds() const
{
    clockid_t clock;
    timespec ts {};
    if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &ts) != 0)
        throw std::runtime_error("cannot read the hub's CPU time");
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The number follows the 6 characters of "VmRSS:"; strtol skips the blanks before it and stops at
// the unit. A missing file or line gives 0 rather than an error.
long HubProcess::resident_kib() const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Adds up both counters from the status file of each thread listed at that moment. A thread that
// has exited is no longer listed and takes its counts with it, so the total can fall between two
// readings.
long HubProcess::context_switches() const
{
    long total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return total;
}

// buffer_ keeps bytes that came in behind the response head, so a frame sent right after the
// upgrade still reaches the first next_frame.
ApiClient::ApiClient(const HubProcess& hub)
{
    fd_ = connect_to(hub.port());
    std::string head
        = websocket_upgrade(fd_, hub.port(), "Cookie: vindo_hub_session=" + hub.session() + "\r\n", buffer_);
    if (head.find(" 101 ") == std::string::npos)
        throw std::runtime_error("upgrade refused: " + head.substr(0, head.find("\r\n")));
}

ApiClient::~ApiClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::int64_t ApiClient::send(const std::string& op, const nlohmann::json& params)
{
    nlohmann::json request = params;
    request["rid"] = ++rid_;
    request["op"] = op;
    send_all(fd_, masked_text(request.dump()));
    return rid_;
}

std::string ApiClient::next_frame()
{
    return read_frame(fd_, buffer_);
}

std::string ApiClient::call_text(
    const std::string& op, const nlohmann::json& params, const std::function<void(const std::string&)>& on_frame)
{
    // Matching on text spares parsing here. The character after the number is checked because the
    // tag for rid 1 is also found in "re":12, where a 2 follows and the frame is passed over.
    // Replies to earlier send calls go to on_frame too, or are dropped without one.
    const std::string tag = "\"re\":" + std::to_string(send(op, params));
    for (;;) {
        std::string frame = next_frame();
        // A reply carries "re"; an event never does.
        auto at = frame.find(tag);
        if (at != std::string::npos
            && (frame.size() == at + tag.size() || frame[at + tag.size()] == ',' || frame[at + tag.size()] == '}'))
            return frame;
        if (on_frame)
            on_frame(frame);
    }
}

nlohmann::json ApiClient::call(
    const std::string& op, const nlohmann::json& params, const std::function<void(const std::string&)>& on_frame)
{
    auto reply = nlohmann::json::parse(call_text(op, params, on_frame));
    // A reply without "ok" counts as failed; one without "result" returns null.
    if (!reply.value("ok", false))
        throw std::runtime_error(op + " failed: " + reply.dump());
    return reply.contains("result") ? reply["result"] : nlohmann::json();
}

void send_until_idle(ApiClient& client, const std::string& chat, const std::string& text)
{
    client.send("chat.send", nlohmann::json { { "chatId", chat }, { "text", text } });
    // An idle update can arrive before the turn has begun, so idle ends the wait only once running
    // has been seen; error ends it at any time.
    bool running = false;
    for (;;) {
        std::string frame = client.next_frame();
        // A cheap text test comes first, so that unrelated frames are not parsed. The id may also
        // occur elsewhere in the event, hence the exact comparison after parsing.
        if (frame.find("\"ev\":\"chat.updated\"") == std::string::npos || frame.find(chat) == std::string::npos)
            continue;
        const auto event = nlohmann::json::parse(frame);
        const auto& c = event["chat"];
        if (c.value("id", "") != chat)
            continue;
        const std::string status = c.value("status", "");
        if (status == "running")
            running = true;
        else if (status == "error")
            throw std::runtime_error("a turn failed: " + frame);
        else if (running && status == "idle")
            return;
    }
}

} // namespace vindo::bench
