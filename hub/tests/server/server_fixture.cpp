/*
 * Runs a real server on a free loopback port and talks to it in raw bytes. The constructor binds
 * the port, builds the server state on an in-memory session table and a movable clock, lets the
 * test adjust that state, and only then starts serving. The table and clock are reached through
 * callbacks that point back into their objects, so both must outlive any store using them. On the
 * client side, raw_request sends bytes, reads until the peer closes and passes the text to
 * parse_response; sign_in takes the same path to get its token.
 */
#include "server_fixture.hpp"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/http_server.hpp"
#include "support/run_coro.hpp"

namespace vindo::test {

namespace asio = boost::asio;

// Every callback locks the mutex, since the server's threads may call them at the same time. The
// failure flags are read on each call, so a test can switch a failure on and off under a store
// that is already built.
server::SessionRows MemorySessions::rows_api()
{
    server::SessionRows r;
    r.insert = [this](const std::string& key, std::int64_t now) {
        std::lock_guard lock(mutex);
        // Counted before the failure check, so a refused insert is a write too.
        ++writes;
        if (fail_insert)
            return false;
        rows[key] = now;
        return true;
    };
    r.select_seen_at = [this](const std::string& key, std::int64_t cutoff) -> std::optional<std::int64_t> {
        std::lock_guard lock(mutex);
        ++selects;
        auto it = rows.find(key);
        // A row seen exactly at the cutoff is still returned. An older one is hidden but stays in
        // the table until a purge.
        if (it == rows.end() || it->second < cutoff)
            return std::nullopt;
        return it->second;
    };
    r.touch = [this](const std::string& key, std::int64_t now) {
        std::lock_guard lock(mutex);
        ++writes;
        // A missing key is not created, yet the call counts as a write and reports success.
        if (auto it = rows.find(key); it != rows.end())
            it->second = now;
        return true;
    };
    r.purge = [this](std::int64_t cutoff) {
        std::lock_guard lock(mutex);
        std::erase_if(rows, [&](const auto& e) { return e.second < cutoff; });
    };
    r.delete_all = [this]() -> Result<void> {
        std::lock_guard lock(mutex);
        // Fails before the clear, so the rows survive a refused delete.
        if (fail_delete)
            return fail("internal", "Storage failed: disk I/O error");
        rows.clear();
        return {};
    };
    return r;
}

server::SessionClock FakeClock::clock()
{
    // The base is fixed once per clock, so monotonic time moves only when a test changes the
    // offset.
    auto base = std::chrono::steady_clock::now();
    return server::SessionClock {
        [this, base] { return base + std::chrono::milliseconds(mono_offset_ms.load()); },
        [this] { return wall.load(); },
    };
}

std::string RawResponse::header(const std::string& name) const
{
    // Names match without regard to case and the first match wins. A missing header and an empty
    // one both give "", so has() is needed to tell them apart.
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    return {};
}

bool RawResponse::has(const std::string& name) const
{
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

TestServer::TestServer(std::shared_ptr<Hub> hub, std::function<void(server::ServerState&)> configure)
{
    // Port 0 lets the system pick a free port. It is read back before the state is built, because
    // the state needs it.
    asio::ip::tcp::acceptor acceptor(
        runtime_->executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    state_ = server::build_server_state_with(std::move(hub), web_.str(), port_, sessions.rows_api(), clock.clock());
    if (configure)
        configure(*state_);
    server::start_server(runtime_->executor(), std::move(acceptor), state_);
    runtime_->start();
}

TestServer::~TestServer()
{
    // Connection tasks need a running runtime to end, so the stop comes before the runtime is
    // retired. A test may already have stopped the server, so stopping twice must succeed.
    EXPECT_TRUE(server::stop_server(*state_)) << "a connection task did not end";
    retire_runtime(std::move(runtime_));
}

std::string TestServer::sign_in()
{
    auto code = server::new_login_code(state_->session_store);
    auto r = raw_request(port_, get_request("/login?code=" + code, host()));
    auto cookie = r.header("set-cookie");
    // The cookie must begin with this 18-character prefix; the token is the 64 characters after
    // it. Without a set-cookie header, substr throws std::out_of_range.
    auto start = std::string("vindo_hub_session=").size();
    return cookie.substr(start, 64);
}

RawResponse parse_response(const std::string& bytes, bool)
{
    RawResponse r;
    auto end = bytes.find("\r\n\r\n");
    // Without a blank line the head is incomplete, and the status stays 0.
    if (end == std::string::npos)
        return r;
    std::string head = bytes.substr(0, end);
    r.body = bytes.substr(end + 4);
    std::size_t pos = head.find("\r\n");
    std::string status_line = head.substr(0, pos);
    // In "HTTP/1.1 200 OK" the code takes positions 9 to 11, hence the minimum of 12.
    if (status_line.size() >= 12)
        r.status = static_cast<unsigned>(std::stoi(status_line.substr(9, 3)));
    while (pos != std::string::npos) {
        std::size_t next = head.find("\r\n", pos + 2);
        // Here pos stands on the "\r\n" before the line, so the text starts two characters later.
        // The last line has no end mark and runs to the end of the head.
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = next;
    }
    return r;
}

RawResponse raw_request(std::uint16_t port, const std::string& bytes, bool head)
{
    int fd = connect_local(port);
    if (fd < 0)
        return {};
    // The result is not checked, so an answer sent before the whole request was taken is still
    // looked for.
    send_all(fd, bytes);
    auto text = read_until_close(fd);
    ::close(fd);
    return parse_response(text, head);
}

std::string get_request(const std::string& target, const std::string& host, const std::string& extra)
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

std::string run_command(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    // Appending by count keeps zero bytes in the output.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

} // namespace vindo::test
