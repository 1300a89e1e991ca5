#pragma once
// Drives a headless VindoBrowser on a virtual display: its test-control lines on standard
// input, its report lines on standard output.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace vindo::browser::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls `check` every 100 ms until it holds or `limit` has passed.
template <class Check> bool eventually(Check check, std::chrono::milliseconds limit = 60s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Why the application cannot be shown here, or nothing when a virtual display starts.
std::optional<std::string> display_unavailable();

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class App {
public:
    // Starts the application under xvfb-run and a private session bus with this environment
    // added to a clean one; a wrapper runs on that bus and starts the application itself (its
    // arguments, the application's path last).
    explicit App(std::map<std::string, std::string> environment, std::vector<std::string> wrapper = {});
    ~App();

    void send(const json& command);
    void close_input();
    // The first report line from `from` on that the predicate accepts; its index goes to `at`.
    std::optional<json> wait_for(const std::function<bool(const json&)>& accept, std::chrono::milliseconds limit,
        std::size_t from = 0, std::size_t* at = nullptr);
    std::optional<json> wait_event(const std::string& event, std::chrono::milliseconds limit = 30s);
    // Sends a command with a fresh id and waits for its reply line.
    std::optional<json> command(json command, std::chrono::milliseconds limit = 30s);
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    std::vector<json> lines() const;
    std::string log() const;

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::filesystem::path log_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> lines_;
    bool ended_ = false;
    int next_id_ = 1000;
    std::optional<int> status_;
};

// The environment of a running process (its display, session bus and settings).
std::map<std::string, std::string> environment_of(pid_t pid);

// Runs a program to its end (killed after the limit) with exactly this environment: its exit
// status (128 + signal when killed) and its standard output.
struct Finished {
    int status = -1;
    std::string output;
};
// `started` learns the program's process id once it runs.
Finished run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
    std::chrono::milliseconds limit, const std::function<void(pid_t)>& started = {});

// Real key presses on the display of a running application (xdotool, through the X test
// extension), into its window.
class Keyboard {
public:
    // Nothing when xdotool is missing or the window cannot be found.
    static std::optional<Keyboard> of(pid_t application);
    // Focuses the window and presses the keys ("ctrl+shift+grave"); true when xdotool succeeded.
    bool press(const std::string& keys) const;
    // The application's shown windows other than the main one (its dialogs), newest last.
    std::vector<std::string> others() const;
    // Presses the keys in the newest of those; false when there is none.
    bool press_in_dialog(const std::string& keys) const;
    // Types the text into the focused window, a key every `delay`, as a quick typist does.
    bool type(const std::string& text, std::chrono::milliseconds delay) const;
    // The main window's state as the window manager keeps it: xprop's line of _NET_WM_STATE,
    // which names _NET_WM_STATE_HIDDEN while the window is minimised.
    std::string wm_state() const;
    // Moves the pointer to (x, y) on the main window, or on the newest other window (an open
    // menu) when `popup`, and clicks the first button there.
    bool click(int x, int y, bool popup) const;
    // The main window's width and height.
    std::pair<int, int> size() const;

private:
    std::map<std::string, std::string> environment_;
    std::string window_;
    pid_t pid_ = -1;
};

// A small HTTP server on 127.0.0.1 with fixed routes: path -> (content type, extra headers, body).
struct Route {
    std::string type;
    std::string headers;
    std::string body;
};
class HttpServer {
public:
    explicit HttpServer(std::map<std::string, Route> routes);
    ~HttpServer();
    std::string url(const std::string& path) const;
    int hits(const std::string& path) const;

private:
    int listener_ = -1;
    int port_ = 0;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
    mutable std::mutex mutex_;
    std::thread thread_;
    bool stop_ = false;
};

// A server that reads each request and never answers: a page that never finishes loading.
class StallingServer {
public:
    StallingServer();
    ~StallingServer();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow.html"; }
    // The requests for the page so far.
    int requests() const { return requests_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::atomic<int> requests_ = 0;
    std::thread thread_;
};

} // namespace vindo::browser::test
