/*
 * Runs the hub executable as a child process and drives it through its standard streams, one-shot
 * HTTP GETs and a WebSocket. A launch ends with the first status line, which gives the port and
 * the login target; sign_in trades that target for a cookie token, and open_session builds an
 * ApiSession from the token. A session reads frames only inside its waiting calls, where pump
 * sorts them into replies and events. The terminal helpers then search the stored events.
 */
#include "hub_process.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback.hpp"

namespace vindo::test {

namespace {

// One HTTP/1.1 GET on a fresh connection; the raw response (head and body) once the server closes.
std::string http_get(std::uint16_t port, const std::string& target, const std::string& extra_headers = {})
{
    int fd = connect_local(port);
    if (fd < 0)
        return {};
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // "Connection: close" makes the server end the connection after its answer, which is what
    // read_until_close waits for. `extra_headers` must be whole lines, each with its own \r\n.
    const std::string req
        = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra_headers + "Connection: close\r\n\r\n";
    std::string out = send_all(fd, req) ? read_until_close(fd, 30000) : std::string();
    ::close(fd);
    return out;
}

// The session token from the response's Set-Cookie header, or empty.
std::string session_cookie(const std::string& response)
{
    const std::string name = "vindo_hub_session=";
    auto head_end = response.find("\r\n\r\n");
    // Leaves out the body, so page text cannot pass for a header. Without a blank line head_end is
    // npos and the whole response is searched.
    std::string head = response.substr(0, head_end);
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        std::size_t colon = head.find(':', at);
        if (colon == std::string::npos)
            break;
        std::string field = head.substr(at, colon - at);
        // Header names are case-insensitive. The cast matters because tolower is undefined for
        // negative char values.
        for (auto& c : field)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (field != "set-cookie")
            continue;
        std::size_t v = head.find(name, colon);
        std::size_t line_end = head.find("\r\n", colon);
        // The name is searched for up to the end of the head, so a match past this line's end
        // belongs to a later header.
        if (v == std::string::npos || (line_end != std::string::npos && v > line_end))
            continue;
        v += name.size();
        // "Set-Cookie: vindo_hub_session=ab12; Path=/" gives "ab12". The last header has no \r
        // left after the cut above, so its value may run to the end.
        std::size_t end = head.find_first_of(";\r", v);
        return head.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
    return {};
}

} // namespace

HubProcess::HubProcess(std::vector<std::string> extra_env, bool capture_login_env,
    const std::function<void(const std::filesystem::path&)>& prepare_home, std::vector<std::string> through)
{
    if (prepare_home)
        prepare_home(home_.path());
    write_file(web_ / "index.html", "<!doctype html><title>Vindo</title>");
    if (capture_login_env)
        unset_.push_back("VINDO_HUB_INHERIT_ENV");
    else
        extra_env.push_back("VINDO_HUB_INHERIT_ENV=1");
    // A test that names its own HOME also takes charge of HISTFILE and the start-up variables:
    // none of them is touched then.
    if (std::none_of(extra_env.begin(), extra_env.end(), [](const std::string& e) { return e.starts_with("HOME="); })) {
        extra_env.push_back("HOME=" + user_home_.str());
        extra_env.push_back("HISTFILE=/dev/null");
        for (const char* elsewhere : { "ENV", "BASH_ENV", "ZDOTDIR", "XDG_CONFIG_HOME" })
            unset_.push_back(elsewhere);
    }
    // Moved only after the last push_back above. Program, arguments and environment stay in
    // members because launch reuses them on every restart.
    env_ = std::move(extra_env);
    args_ = { "--home", home_.str(), "--port", "0", "--web", web_.str() };
    program_ = hub_exe();
    if (!through.empty()) {
        // The hub's path goes in front of its own arguments, then the wrapper's arguments go in
        // front of that: { "env", "X=1" } runs env with X=1, the hub's path, --home and the rest.
        args_.insert(args_.begin(), program_);
        args_.insert(args_.begin(), through.begin() + 1, through.end());
        program_ = through.front();
    }
    launch();
}

void HubProcess::launch()
{
    // started() tests port_, so clearing it first makes each early return below leave the hub as
    // not started, even after an earlier good launch.
    port_ = 0;
    stopped_ = false;
    child_ = std::make_unique<Child>(program_, args_, env_, unset_);
    auto line = child_->read_line(std::chrono::seconds(30));
    if (!line) {
        ADD_FAILURE() << "no listening line; standard error:\n" << diagnostics();
        return;
    }
    auto status = parse_json(*line);
    if (!status || !status->contains("listening") || !status->contains("login")) {
        ADD_FAILURE() << "unexpected first status line: " << *line << "\n" << diagnostics();
        return;
    }
    const std::string base = (*status)["listening"];
    const std::string login = (*status)["login"];
    port_ = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    login_target_ = login.substr(base.size());
}

void HubProcess::kill_and_restart()
{
    // The old process must be gone first: both use the same home, and launch starts the new child
    // before the old Child object is released.
    if (child_) {
        child_->kill(SIGKILL);
        child_->wait();
    }
    launch();
}

HubProcess::~HubProcess()
{
    // A test that already stopped the service itself has set stopped_, so it is not stopped a
    // second time.
    if (!stopped_ && child_)
        stop();
}

std::string HubProcess::diagnostics()
{
    return child_ ? child_->read_stderr() : std::string();
}

std::string HubProcess::sign_in()
{
    if (!started())
        return {};
    auto response = http_get(port_, login_target_);
    // rfind from position 0 is a prefix test. The cookie is read from the redirect itself, which
    // http_get does not follow.
    EXPECT_EQ(response.rfind("HTTP/1.1 303", 0), 0u) << response.substr(0, 200);
    return session_cookie(response);
}

json HubProcess::command(const std::string& line)
{
    if (!started())
        return nullptr;
    child_->write_stdin(line + "\n");
    // The next output line is taken as the answer, so commands and answers must stay in step. A
    // line that does not parse also yields null.
    auto answer = child_->read_line(std::chrono::seconds(30));
    if (!answer)
        return nullptr;
    auto status = parse_json(*answer);
    return status ? std::move(*status) : json(nullptr);
}

std::pair<int, std::string> HubProcess::follow_login(const std::string& target)
{
    const std::string response = http_get(port_, target);
    // Skips the 9 characters of "HTTP/1.1 "; atoi then stops at the space, so "HTTP/1.1 303 See
    // Other" gives 303.
    const int status = response.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(response.c_str() + 9) : 0;
    return { status, session_cookie(response) };
}

std::string HubProcess::get(const std::string& target)
{
    return http_get(port_, target);
}

bool HubProcess::new_login()
{
    json status = command("login");
    if (!status.is_object() || !status.contains("login"))
        return false;
    const std::string link = status["login"];
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    // On a link to another address or port the earlier login target stays in place.
    if (!link.starts_with(base))
        return false;
    login_target_ = link.substr(base.size());
    return true;
}

int HubProcess::status_of(const std::string& target, const std::string& token)
{
    auto response = http_get(port_, target, "Cookie: vindo_hub_session=" + token + "\r\n");
    // 12 is the 9-character prefix plus three status digits.
    if (!response.starts_with("HTTP/1.1 ") || response.size() < 12)
        return 0;
    return std::atoi(response.substr(9, 3).c_str());
}

int HubProcess::stop()
{
    child_->close_stdin();
    return wait_stopped();
}

int HubProcess::terminate()
{
    child_->kill(SIGTERM);
    return wait_stopped();
}

int HubProcess::wait_stopped()
{
    // Set before the wait, so the destructor leaves the child alone even after a time-out; launch
    // clears it again.
    stopped_ = true;
    auto st = child_->wait(std::chrono::seconds(30));
    if (st.timed_out) {
        child_->kill(SIGKILL);
        child_->wait();
        return -1;
    }
    return st.code;
}

std::string slow_login_shell(const std::filesystem::path& folder)
{
    const auto shell = folder / "slow-shell";
    // exec with "$@" hands all arguments on, so after the delay it behaves as /bin/sh does.
    write_file(shell, "#!/bin/sh\nsleep 5\nexec /bin/sh \"$@\"\n");
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    return "SHELL=" + shell.string();
}

std::vector<std::string> scratch_login_env(const TempHome& home)
{
    write_file(home / ".bash_profile", "PS1='$ '\necho scratch-profile\n");
    // Naming HOME here keeps the HubProcess constructor from adding its own user folder, so `home`
    // must outlive the service.
    return { "HOME=" + home.str(), "SHELL=/bin/bash", "HISTFILE=/dev/null" };
}

std::unique_ptr<ApiSession> open_session(HubProcess& hub)
{
    if (!hub.started()) {
        ADD_FAILURE() << "the service did not start: " << hub.diagnostics();
        return nullptr;
    }
    const std::string token = hub.sign_in();
    if (token.size() != 64) {
        ADD_FAILURE() << "signing in gave no session: " << hub.diagnostics();
        return nullptr;
    }
    auto api = std::make_unique<ApiSession>(hub.port(), token);
    if (!api->ok()) {
        ADD_FAILURE() << "the WebSocket did not open: " << api->handshake();
        return nullptr;
    }
    return api;
}

ApiSession::ApiSession(std::uint16_t port, const std::string& token)
    : ws_(port, token)
{
}

// Takes in at most one frame. True means only that a frame was read, perhaps one that was not
// stored, so callers check their condition again and loop.
bool ApiSession::pump(std::chrono::steady_clock::time_point deadline)
{
    // The cast truncates: with less than a millisecond left the count is 0 and the wait ends here.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    auto frame = ws_.next(static_cast<int>(left.count()));
    if (!frame)
        return false;
    // Opcode 1 is a text frame; others are consumed without being stored.
    if (frame->opcode() != 1)
        return true;
    // Read as the web interface reads it, without the hub's own nesting limit: a frame holds a
    // stored body a few levels deeper than the body itself.
    json parsed = json::parse(frame->payload, nullptr, false);
    // With exceptions off, a parse failure gives a discarded value, which is no object either.
    if (!parsed.is_object()) {
        ADD_FAILURE() << "a text frame that is not a JSON object: " << frame->payload;
        return true;
    }
    if (parsed.contains("ev"))
        events_.push_back(std::move(parsed));
    else
        replies_.emplace_back(std::move(parsed), frame->payload);
    return true;
}

json ApiSession::request(const std::string& op, json fields)
{
    const std::int64_t rid = next_rid_++;
    // Written after the caller's fields, so "rid" and "op" in `fields` are overridden.
    fields["rid"] = rid;
    fields["op"] = op;
    if (!ws_.send_text(fields.dump()))
        return nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // Replies are matched by id and others stay queued, so a late answer to a timed-out
        // request is not taken for this one.
        for (auto it = replies_.begin(); it != replies_.end(); ++it) {
            if (it->first["re"] == rid) {
                json reply = std::move(it->first);
                last_reply_text_ = std::move(it->second);
                replies_.erase(it);
                return reply;
            }
        }
        if (!pump(deadline))
            return nullptr;
    }
}

std::string ApiSession::request_text(const std::string& text, std::chrono::milliseconds limit)
{
    if (!ws_.send_text(text))
        return {};
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A reply left queued by an earlier request would be returned at once, before this one's
    // answer is read.
    while (replies_.empty())
        if (!pump(deadline))
            return {};
    std::string reply = std::move(replies_.front().second);
    replies_.erase(replies_.begin());
    return reply;
}

json ApiSession::call(const std::string& op, json fields)
{
    json reply = request(op, fields);
    if (reply.is_null()) {
        ADD_FAILURE() << op << ": no reply";
        return nullptr;
    }
    // A missing "ok" reads as null and counts as a failure too.
    if (reply["ok"] != true) {
        ADD_FAILURE() << op << " failed: " << reply.dump();
        return nullptr;
    }
    return reply["result"];
}

json ApiSession::wait_event(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit)
{
    // Starts at index 0, so an old event can match. To wait for a new one, pass events().size() to
    // wait_event_index beforehand.
    auto at = wait_event_index(0, pred, limit);
    return at ? events_[*at] : json(nullptr);
}

std::optional<std::size_t> ApiSession::wait_event_index(
    std::size_t from, const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // `from` keeps its place between pumps, so `pred` sees each event once. Stored events are
        // tried before the time limit matters.
        for (; from < events_.size(); ++from)
            if (pred(events_[from]))
                return from;
        if (!pump(deadline))
            return std::nullopt;
    }
}

json save_scripted_connection(ApiSession& api, const std::string& base_url, const std::string& key, const json& options)
{
    json connection
        = { { "name", "Scripted" }, { "api", "responses" }, { "baseUrl", base_url }, { "model", "test-model" } };
    // Without options the field is left out, not sent as null.
    if (!options.is_null())
        connection["options"] = options;
    return api.call("connections.save", { { "connection", connection }, { "key", key } });
}

std::string terminal_output(const ApiSession& api, const std::string& tab)
{
    std::string out;
    // Joining the pieces lets a search find text that was split over two events.
    for (const auto& e : api.events())
        if (e.value("ev", "") == "terminal.output" && e.value("tabId", "") == tab)
            out += e["data"].get<std::string>();
    return out;
}

bool wait_terminal_output(ApiSession& api, const std::string& tab, const std::string& needle)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (terminal_output(api, tab).find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        // Any event pumps the connection; the predicate itself never matches.
        api.wait_event([](const json&) { return false; }, std::chrono::milliseconds(50));
    }
    return true;
}

std::optional<pid_t> printed_pid(ApiSession& api, const std::string& tab, const std::string& tag)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::string out = terminal_output(api, tab);
        for (auto at = out.find(tag + "="); at != std::string::npos; at = out.find(tag + "=", at + 1)) {
            auto end = out.find(';', at);
            // Without the ';' the number may still be arriving: "pid=47" could become "pid=4711;".
            // With the tag "pid", "pid=$$;" is passed over and "pid=4711;" gives 4711.
            std::string digits
                = end == std::string::npos ? "" : out.substr(at + tag.size() + 1, end - at - tag.size() - 1);
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
                return static_cast<pid_t>(std::stol(digits));
        }
        if (std::chrono::steady_clock::now() > until)
            return std::nullopt;
        api.wait_event([](const json&) { return false; }, std::chrono::milliseconds(50));
    }
}

} // namespace vindo::test
