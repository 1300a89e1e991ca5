// The favicon request driven by a real HTTP client against a loopback server, so the limits hold
// for bodies that arrive in the pieces a network delivers.
#include "BrowserCore/favicon_request.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace vindo::browser_core {
namespace {

// Serves one canned answer per path until stopped.
class LoopbackServer {
public:
    // Listening starts before the thread does, so a client that connects before the first accept
    // waits in the backlog instead of being refused.
    LoopbackServer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 asks the system for a free port; getsockname reads the chosen one back below, so
        // url() can name it and parallel test runs do not collide.
        addr.sin_port = 0;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        // Set before the socket is shut down, so a serve loop that comes round again ends instead
        // of accepting another client. The join matters because the thread works on this object's
        // members.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    static void sendAll(int client, const std::string& data)
    {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // A client that refuses an answer hangs up in the middle of it. MSG_NOSIGNAL turns the
            // resulting SIGPIPE, which would end the test process, into an error return, and the
            // rest of the body is dropped.
            ssize_t n = ::send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void serve()
    {
        while (!stopping_) {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            std::string request;
            char buf[4096];
            // A request head can arrive in several pieces, so reading goes on until the blank line
            // that ends it, or until the peer closes.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // For "GET /exact HTTP/1.1" the path starts at 4, after "GET ", and the next space is
            // at 10, so 6 characters are taken: "/exact".
            std::string path = request.substr(4, request.find(' ', 4) - 4);
            if (path == "/exact") {
                // The announced length is written out while the body is sized by kFaviconLimit;
                // the two must agree, or curl would cut the body short or report a partial
                // transfer.
                sendAll(client,
                    "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n"
                        + std::string(kFaviconLimit, 'i'));
            } else if (path == "/over") {
                // No announced length: the body ends when the connection closes.
                sendAll(client, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kFaviconLimit + 1, 'i'));
            } else if (path == "/announced") {
                // Only three bytes follow the announced 2000000, so the tooLarge result can come
                // only from the head. If the head were allowed, curl would end with a transport
                // error for the missing bytes.
                sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\nConnection: close\r\n\r\nabc");
            } else {
                sendAll(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
            }
            ::close(client);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    // Written by the destructor and read by the server thread, hence atomic.
    std::atomic<bool> stopping_ { false };
    std::thread thread_;
};

// A minimal transport: one blocking transfer that feeds the request its events.
struct CurlTransport {
    // Not owned; it must outlive run().
    FaviconRequest* request;
    CURL* curl = nullptr;
    // Set by the stop callback handed to start(), and read by onBody to end the transfer.
    bool stopped = false;
    bool headDone = false;

    // curl calls this once per header line. Nothing is decided until the bare line break that
    // closes the head, and headDone keeps a later one from reporting a second response.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* t = static_cast<CurlTransport*>(self);
        std::string_view line(data, size * count);
        if (line != "\r\n" || t->headDone)
            return size * count;
        t->headDone = true;
        long status = 0;
        // curl reports -1 when no length was announced, as for "/over"; that becomes nullopt, so
        // the request can tell it from an announced length of 0.
        curl_off_t length = -1;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        auto decision = t->request->onResponse(
            static_cast<int>(status), length < 0 ? std::nullopt : std::optional<std::uint64_t>(length));
        // Returning a count other than the one given makes curl abort with a write error. run()
        // then still calls onComplete with that error, which must not displace the result already
        // delivered.
        return decision == FaviconRequest::ResponseDecision::allow ? size * count : 0;
    }
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* t = static_cast<CurlTransport*>(self);
        // The request sees the data first, because this very call may run the stop callback;
        // checking stopped afterwards ends the transfer with the piece that broke the limit.
        t->request->onData(std::string_view(data, size * count));
        return t->stopped ? 0 : size * count;
    }
    void run()
    {
        if (!request->start([this] { stopped = true; }))
            return;
        curl = curl_easy_init();
        std::string url(request->url().buffer());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        // A stuck transfer ends as an error after 15 seconds instead of hanging the test run.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
        // Blocks until the transfer ends and runs the callbacks on this thread, so stopped and
        // headDone can be plain bools.
        CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (code == CURLE_OK) {
            request->onComplete(std::nullopt);
        } else {
            request->onComplete(TransportError { "curl", static_cast<long>(code), curl_easy_strerror(code) });
        }
    }
};

// Runs one request to its end and checks that its callback ran exactly once, even when an aborted
// transfer also reports an error. The address must parse, since the optional is dereferenced
// unchecked.
FaviconResult fetch(const std::string& url)
{
    std::optional<FaviconResult> out;
    int calls = 0;
    FaviconRequest request(*parseUrl(url), [&](FaviconResult result) {
        ++calls;
        out = std::move(result);
    });
    CurlTransport { &request }.run();
    EXPECT_EQ(calls, 1);
    // The placeholder is a string, so it matches no expected failure, and its size differs from
    // the limit the success case expects.
    return out ? *out : FaviconResult(std::string("<no result>"));
}

// Two variants are nested: the result holds an icon or an error, and the error holds a
// FaviconFailure or a TransportError. A transport error therefore never matches.
bool isFailureResult(const FaviconResult& result, FaviconFailure failure)
{
    auto error = std::get_if<FaviconError>(&result);
    return error && std::holds_alternative<FaviconFailure>(*error) && std::get<FaviconFailure>(*error) == failure;
}

TEST(FaviconOverHttp, LimitsAndStatus)
{
    LoopbackServer server;
    auto exact = fetch(server.url("/exact"));
    ASSERT_TRUE(std::holds_alternative<std::string>(exact));
    EXPECT_EQ(std::get<std::string>(exact).size(), kFaviconLimit);
    EXPECT_TRUE(isFailureResult(fetch(server.url("/over")), FaviconFailure::tooLarge));
    EXPECT_TRUE(isFailureResult(fetch(server.url("/announced")), FaviconFailure::tooLarge));
    EXPECT_TRUE(isFailureResult(fetch(server.url("/missing")), FaviconFailure::invalidResponse));
}

} // namespace
} // namespace vindo::browser_core
