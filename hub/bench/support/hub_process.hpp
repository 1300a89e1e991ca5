#pragma once
// The built vindo-hub run as a child process on a home of the benchmark's choosing, signed in
// through its one-time link, and a blocking API client on one WebSocket connection to it: the
// hub measured as its interface reaches it, with its CPU time read from outside.
// Failures throw std::runtime_error; benchmarks have no caller to hand errors to.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace vindo::bench {

class HubProcess {
public:
    // Starts `exe --home home --port 0 --web <an empty web folder> --detached` and signs in.
    HubProcess(const std::string& exe, const std::string& home);
    // SIGTERM, then waits for the exit.
    ~HubProcess();
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    // The session cookie's value.
    const std::string& session() const { return session_; }
    // CPU seconds (user and system, every thread) the process has used so far.
    double cpu_seconds() const;
    // Resident memory in KiB.
    long resident_kib() const;
    // Context switches (voluntary and forced) of all its threads so far: how often its threads
    // hand work to each other, steadier from run to run than the CPU time on a shared machine.
    long context_switches() const;

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string session_;
    std::string web_;
};

class ApiClient {
public:
    explicit ApiClient(const HubProcess& hub);
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // Sends a request (`op` and the members of `params`) without waiting; returns its rid.
    std::int64_t send(const std::string& op, const nlohmann::json& params = nlohmann::json::object());
    // The next frame's text.
    std::string next_frame();
    // Sends a request and reads frames until its reply, which it returns as text; the frames read
    // on the way (events) go to `on_frame` when given.
    std::string call_text(const std::string& op, const nlohmann::json& params = nlohmann::json::object(),
        const std::function<void(const std::string&)>& on_frame = {});
    // The same, parsed; a reply that is not ok throws with its error.
    nlohmann::json call(const std::string& op, const nlohmann::json& params = nlohmann::json::object(),
        const std::function<void(const std::string&)>& on_frame = {});

private:
    int fd_ = -1;
    std::string buffer_;
    std::int64_t rid_ = 0;
};

// Sends `text` to the chat and reads frames until the chat, having been told running, is told
// idle again; a chat told "error" throws with that frame.
void send_until_idle(ApiClient& client, const std::string& chat, const std::string& text);

} // namespace vindo::bench
