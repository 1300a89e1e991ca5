#pragma once
// The built vindo-hub started as the desktop application starts it, signed in through its own
// login link, and driven over its WebSocket like the web interface drives it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/child.hpp"
#include "support/temp_home.hpp"
#include "support/ws_client.hpp"
#include "util/json.hpp"

namespace vindo::test {

class HubProcess {
public:
    // Starts the service on a fresh home and a small web folder, port chosen by the system, with
    // the test's own environment as the child environment, plus `extra_env` ("NAME=value"). With
    // `capture_login_env` the service captures it from the login shell ($SHELL) as it does for
    // users. Unless `extra_env` names a HOME, the service's user has a fresh folder of its own as
    // HOME, with no profile and no history, and none of the variables that lead a shell to other
    // start-up files: the login shells of its captures and terminals never run the machine user's
    // profile, which may wait on anything. `prepare_home` runs on the empty home before the service starts. With
    // `through`, the service is started as the last argument of that command (a program and its arguments).
    explicit HubProcess(std::vector<std::string> extra_env = {}, bool capture_login_env = false,
        const std::function<void(const std::filesystem::path&)>& prepare_home = {},
        std::vector<std::string> through = {});
    // Closes standard input and waits for the orderly exit.
    ~HubProcess();

    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    const TempHome& home() const { return home_; }
    // The web folder it serves (holds index.html).
    const TempHome& web() const { return web_; }
    // Everything the service wrote on standard error so far (for failure messages).
    std::string diagnostics();
    // Follows the login link of the listening line; the session cookie's token, or empty.
    std::string sign_in();
    // Sends a command line ("login", "signout") on standard input; the status line it answers
    // with, null when none came.
    json command(const std::string& line);
    // Asks for a fresh login link, which the next sign_in follows.
    bool new_login();
    // The path and query of the login link sign_in follows.
    const std::string& login_target() const { return login_target_; }
    // Follows a login link: the answer's status (0 without one) and the session cookie's token.
    std::pair<int, std::string> follow_login(const std::string& target);
    // The whole answer (head and body) to GET `target`, sent without a cookie; empty without one.
    std::string get(const std::string& target);
    // The status of GET `target` sent with the session cookie `token`; 0 without an answer.
    int status_of(const std::string& target, const std::string& token);
    // Ends the service through its standard input; its exit code.
    int stop();
    // Kills the service with SIGKILL, as a crash or a power cut ends it, and starts it again on the
    // same home; a session must sign in anew.
    void kill_and_restart();
    // Stops the service with SIGTERM, as the system stops it; its exit code (-1 when it had not
    // ended within 30 seconds and was killed).
    int terminate();
    // Starts the service again on the same home after a stop; a session must sign in anew.
    void start_again() { launch(); }

private:
    void launch();
    // Waits for the child that was asked to end (killed after 30 s): its exit code, or -1.
    int wait_stopped();
    TempHome home_;
    TempHome web_;
    // HOME of the service's user, unless the test names one.
    TempHome user_home_;
    std::string program_;
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<std::string> unset_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
    std::string login_target_;
    std::string stderr_;
    bool stopped_ = false;
};

// The environment (extra_env entries) for a service whose shells start alike on every machine:
// HOME at the scratch folder `home`, which gets a known .bash_profile (it prints "scratch-profile"),
// bash as the login shell, and no history kept. The machine user's own profile may wait on
// anything (a stale lock of a version manager) and belongs to no test.
std::vector<std::string> scratch_login_env(const TempHome& home);
// The environment entry (SHELL=...) of a login shell in `folder` whose profile takes 5 s: a service
// that captures its login environment (capture_login_env) does so for that long after its start.
std::string slow_login_shell(const std::filesystem::path& folder);

// One signed-in WebSocket connection: requests with their replies, and the events that arrive
// meanwhile, kept in arrival order.
class ApiSession {
public:
    ApiSession(std::uint16_t port, const std::string& token);
    bool ok() const { return ws_.ok(); }
    const std::string& handshake() const { return ws_.handshake(); }

    // Sends {"rid", "op", ...fields} and returns the whole reply frame, or null on time-out.
    json request(const std::string& op, json fields = json::object());
    // Sends `text` as it stands and returns the text of the next reply frame, whatever its "re";
    // empty on time-out. For requests whose exact bytes matter; nothing else may be waiting.
    std::string request_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The "result" of a successful reply; a failed reply fails the test and yields null.
    json call(const std::string& op, json fields = json::object());

    // The first event, seen or still to come, that satisfies `pred`; null on time-out.
    json wait_event(
        const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The index in `events()` of the first event from index `from` on that satisfies `pred`.
    std::optional<std::size_t> wait_event_index(std::size_t from, const std::function<bool(const json&)>& pred,
        std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The text of the reply that `request` or `call` returned last, as it came.
    const std::string& last_reply_text() const { return last_reply_text_; }
    // Every event received so far, in arrival order.
    const std::vector<json>& events() const { return events_; }

private:
    bool pump(std::chrono::steady_clock::time_point deadline);
    WsClient ws_;
    std::int64_t next_rid_ = 1;
    std::vector<json> events_;
    std::vector<std::pair<json, std::string>> replies_;
    std::string last_reply_text_;
};

// Signs in to the started service and opens an API session on it; null after a test failure that
// shows why (the service's diagnostics or the handshake).
std::unique_ptr<ApiSession> open_session(HubProcess& hub);

// Event and request predicates the scenarios share.
inline bool is_event(const json& e, const std::string& name)
{
    return e.value("ev", "") == name;
}

inline bool chat_status(const json& e, const std::string& chat_id, const std::string& status)
{
    return is_event(e, "chat.updated") && e["chat"]["id"] == chat_id && e["chat"]["status"] == status;
}

// Saves the connection "Scripted" (Responses, model "test-model", `options` when given) to the
// provider at `base_url` with `key`; the "result" of "connections.save", null when it failed.
json save_scripted_connection(
    ApiSession& api, const std::string& base_url, const std::string& key, const json& options = nullptr);

// Everything a terminal tab printed so far, in the order of its events.
std::string terminal_output(const ApiSession& api, const std::string& tab);
// Waits up to 30 s until the tab has printed `needle`.
bool wait_terminal_output(ApiSession& api, const std::string& tab, const std::string& needle);
// The number the tab's shell printed as "<tag>=<digits>;", waiting up to 30 s for it.
std::optional<pid_t> printed_pid(ApiSession& api, const std::string& tab, const std::string& tag);

// The function_call_output item for `call_id` in a provider request body; null when absent.
inline json call_output(const json& request_body, const std::string& call_id)
{
    if (request_body.contains("input"))
        for (const auto& item : request_body["input"])
            if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == call_id)
                return item;
    return nullptr;
}

} // namespace vindo::test
