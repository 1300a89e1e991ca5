#include "engine/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>

#include "engine/curl_library.hpp"
#include "util/far_end.hpp"
#include "util/util.hpp"

namespace asio = boost::asio;

namespace vindo::net {

namespace {

// Flow control of a body the consumer reads slower than the network delivers it.
constexpr std::size_t kPauseAbove = 4 * 1024 * 1024;
constexpr std::size_t kResumeBelow = 1024 * 1024;
// Bodies below this are handed to curl whole (its own limit for sending a body with the head);
// longer ones are read from their pieces through a buffer of up to half a megabyte. curl allocates
// that buffer for each transfer: one of a megabyte and more is mapped for it by the allocator and
// faulted in page by page on every request, which cost a long chat's turn more than its body's
// writes; a megabyte's body still goes out in two.
constexpr std::size_t kInlineBody = 64 * 1024;
constexpr std::size_t kUploadBufferMax = 512 * 1024;

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_token_char(char c)
{
    if (std::isalnum(static_cast<unsigned char>(c)))
        return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

ApiError exchange_stopped_error()
{
    return ApiError { "stopped", "Stopped" };
}

ApiError idle_timeout_error()
{
    return ApiError { "timeout", "No data arrived within the time limit" };
}

constexpr SteadyTime kNoDeadline = SteadyTime::max();

} // namespace

void HttpHeaders::add(std::string name, std::string value)
{
    entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const
{
    for (const auto& [n, v] : entries_)
        if (iequals(n, name))
            return v;
    return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const
{
    std::vector<std::string> out;
    for (const auto& [n, v] : entries_)
        if (iequals(n, name))
            out.push_back(v);
    return out;
}

namespace detail {

struct HttpSock {
    HttpSock(const asio::strand<Executor>& ex, int fd)
        : sd(ex, fd)
    {
    }
    asio::posix::stream_descriptor sd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    // curl has just asked to write: tried once before a wait is armed.
    bool eager = false;
};

struct HttpTransfer {
    ~HttpTransfer()
    {
        if (header_list)
            curl_library().slist_free_all(header_list);
    }
    bool follow_redirects = false;
    // Strand only.
    CURL* easy = nullptr;
    // Set when the other end may be an agent's: the address:port the request was kept from.
    std::optional<std::string> refused_server;
    FarEndHints* far_end_hints = nullptr;
    curl_slist* header_list = nullptr;
    std::string body;
    // A body of shared pieces, read by curl through read_body_cb from (piece, offset).
    BodyPieces pieces;
    std::size_t piece = 0;
    std::size_t offset = 0;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool active = false;
    HttpHeaders building;
    int building_status = 0;
    // Ends a transfer whose reader has waited past its idle limit; one per transfer, armed once.
    std::unique_ptr<asio::steady_timer> idle_timer;
    SteadyDuration idle_limit {};

    // Shared with the consumer, under m.
    std::mutex m;
    bool headers_ready = false;
    int status = 0;
    int version = 0;
    HttpHeaders headers;
    std::deque<std::string> chunks;
    std::size_t buffered = 0;
    bool paused = false;
    bool finished = false;
    std::optional<ApiError> error;
    // When the waiting reader's idle limit runs out; kNoDeadline while no read is waiting.
    SteadyTime idle_deadline = kNoDeadline;
    WaitQueue wq;
};

struct HttpCore : std::enable_shared_from_this<HttpCore> {
    HttpCore(const Executor& ex, HttpClientOptions opts)
        : strand(asio::make_strand(ex))
        , timer(strand)
        , options(std::move(opts))
    {
    }
    ~HttpCore()
    {
        // Transfers still running when the last user let go end here.
        for (auto& [easy, t] : transfers) {
            curl_library().multi_remove_handle(multi, easy);
            curl_library().easy_cleanup(easy);
            t->easy = nullptr;
            t->active = false;
            t->idle_timer.reset();
            {
                std::lock_guard lock(t->m);
                t->finished = true;
                if (!t->error)
                    t->error = ApiError { "http", "The HTTP client was closed" };
            }
            t->wq.notify_all();
        }
        transfers.clear();
        if (multi) {
            set_multi_option<CURLMOPT_SOCKETFUNCTION>(multi, nullptr);
            set_multi_option<CURLMOPT_TIMERFUNCTION>(multi, nullptr);
            curl_library().multi_cleanup(multi);
        }
        for (auto& [fd, s] : socks) {
            s->sd.release();
        }
    }

    asio::strand<Executor> strand;
    asio::steady_timer timer;
    HttpClientOptions options;
    FarEndHints far_end_hints;
    CURLM* multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<HttpSock>> socks;
    std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> transfers;
    // Sockets with an eager write pending, and whether those are being tried now.
    std::vector<curl_socket_t> eager;
    bool in_eager = false;
    // Set while a transfer is being added; curl asking to act at once then records `due_now`
    // and the adder acts itself, without a trip through the strand's queue.
    bool adding = false;
    bool due_now = false;
};

} // namespace detail

class HttpClient {
public:
    std::shared_ptr<detail::HttpCore> core;
};

namespace {

using detail::HttpCore;
using detail::HttpSock;
using detail::HttpTransfer;

void check_done(HttpCore& core);

void arm(const std::shared_ptr<HttpCore>& core, curl_socket_t s, const std::shared_ptr<HttpSock>& sock);

// A socket curl wants to write to is nearly always writable at once (a request's body follows
// its head): trying the write straight away saves a trip through the reactor per step, which on
// a short exchange is most of the client's own time. curl checks the socket itself, so a try that
// finds it full costs one failed send and the wait is armed as before.
void try_eager_writes(HttpCore& core)
{
    core.in_eager = true;
    auto list = std::move(core.eager);
    core.eager.clear();
    for (curl_socket_t s : list) {
        auto it = core.socks.find(s);
        if (it == core.socks.end() || !it->second->eager)
            continue;
        auto sock = it->second;
        sock->eager = false;
        if (!(sock->want & CURL_POLL_OUT))
            continue;
        int running = 0;
        curl_library().multi_socket_action(core.multi, s, CURL_CSELECT_OUT, &running);
        // curl reports only changes of interest: still wanting to write means the socket was full.
        it = core.socks.find(s);
        if (it != core.socks.end() && it->second == sock)
            arm(core.shared_from_this(), s, sock);
    }
    core.in_eager = false;
}

// After any call into curl that may change a socket's interest.
void settle(HttpCore& core)
{
    if (!core.eager.empty())
        try_eager_writes(core);
    check_done(core);
}

void socket_action(HttpCore& core, curl_socket_t s, int ev)
{
    int running = 0;
    curl_library().multi_socket_action(core.multi, s, ev, &running);
    settle(core);
}

void on_ready(std::weak_ptr<HttpCore> wcore, curl_socket_t s, std::weak_ptr<HttpSock> wsock, bool read,
    boost::system::error_code ec)
{
    auto core = wcore.lock();
    auto sock = wsock.lock();
    if (!core || !sock)
        return;
    (read ? sock->reading : sock->writing) = false;
    if (ec == asio::error::operation_aborted)
        return;
    int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(sock->want & flag))
        return;
    int ev = ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    socket_action(*core, s, ev);
    auto it = core->socks.find(s);
    if (it != core->socks.end() && it->second == sock)
        arm(core, s, sock);
}

void arm(const std::shared_ptr<HttpCore>& core, curl_socket_t s, const std::shared_ptr<HttpSock>& sock)
{
    std::weak_ptr<HttpCore> wcore = core;
    std::weak_ptr<HttpSock> wsock = sock;
    if ((sock->want & CURL_POLL_IN) && !sock->reading) {
        sock->reading = true;
        sock->sd.async_wait(asio::posix::stream_descriptor::wait_read,
            [wcore, s, wsock](boost::system::error_code ec) { on_ready(wcore, s, wsock, true, ec); });
    }
    if ((sock->want & CURL_POLL_OUT) && !sock->writing && !sock->eager) {
        sock->writing = true;
        sock->sd.async_wait(asio::posix::stream_descriptor::wait_write,
            [wcore, s, wsock](boost::system::error_code ec) { on_ready(wcore, s, wsock, false, ec); });
    }
}

int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*)
{
    auto* core = static_cast<HttpCore*>(userp);
    if (what == CURL_POLL_REMOVE) {
        auto it = core->socks.find(s);
        if (it != core->socks.end())
            it->second->want = 0;
        return 0;
    }
    auto& sock = core->socks[s];
    if (!sock)
        sock = std::make_shared<HttpSock>(core->strand, s);
    sock->want = what;
    if ((what & CURL_POLL_OUT) && !sock->writing && !sock->eager && !core->in_eager) {
        sock->eager = true;
        core->eager.push_back(s);
    }
    arm(core->shared_from_this(), s, sock);
    return 0;
}

// The library opens its sockets without close-on-exec.
int socket_options_cb(void*, curl_socket_t s, curlsocktype)
{
    return set_close_on_exec(s) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

// Runs once the connection a request will use is made (or taken from the pool, since the other
// end's holder may have changed) and before a byte of the request is written: the check is made
// on the very connection the request goes out on, so no later bind or rename of the port slips in.
int prereq_cb(void* clientp, char* server_address, char* local_address, int server_port, int local_port)
{
    auto* t = static_cast<HttpTransfer*>(clientp);
    auto server = endpoint_from_text(server_address, server_port);
    auto local = endpoint_from_text(local_address, local_port);
    if (server && local && far_end_of(*local, *server, HubRole::Client, *t->far_end_hints) != FarEnd::Sandboxed)
        return CURL_PREREQFUNC_OK;
    std::string where = server_address ? server_address : "?";
    t->refused_server
        = (where.find(':') != std::string::npos ? "[" + where + "]" : where) + ":" + std::to_string(server_port);
    return CURL_PREREQFUNC_ABORT;
}

int close_socket_cb(void* clientp, curl_socket_t s)
{
    auto* core = static_cast<HttpCore*>(clientp);
    auto it = core->socks.find(s);
    if (it != core->socks.end()) {
        // Pending waits end as aborted; the descriptor must not close the socket itself.
        it->second->sd.release();
        it->second->want = 0;
        core->socks.erase(it);
    }
    return ::close(s);
}

int timer_cb(CURLM*, long timeout_ms, void* userp)
{
    auto* core = static_cast<HttpCore*>(userp);
    core->timer.cancel();
    if (timeout_ms < 0)
        return 0;
    if (timeout_ms == 0 && core->adding) {
        core->due_now = true;
        return 0;
    }
    std::weak_ptr<HttpCore> wcore = core->weak_from_this();
    if (timeout_ms == 0) {
        // "At once" (a transfer just added, a step to take): run next on the strand rather than
        // through the timer queue. A late run finds nothing due, which curl allows.
        asio::post(core->strand, [wcore] {
            if (auto c = wcore.lock())
                socket_action(*c, CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }
    core->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    core->timer.async_wait([wcore](boost::system::error_code ec) {
        if (ec)
            return;
        if (auto c = wcore.lock())
            socket_action(*c, CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void publish_headers_locked(HttpTransfer& t)
{
    if (t.headers_ready)
        return;
    t.headers_ready = true;
    t.headers = t.building;
    long code = 0;
    curl_library().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.status = code != 0 ? static_cast<int>(code) : t.building_status;
    long version = 0;
    curl_library().easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    t.version = version == CURL_HTTP_VERSION_2_0 ? 2 : (version == CURL_HTTP_VERSION_3 ? 3 : (version ? 1 : 0));
}

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* userdata)
{
    auto* t = static_cast<HttpTransfer*>(userdata);
    std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (an interim 1xx or a redirect hop) starts over.
        t->building.clear();
        t->building_status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int code = 0;
            for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                code = code * 10 + (line[i] - '0');
            t->building_status = code;
        }
        return len;
    }
    auto content = trim(line);
    if (content.empty()) {
        int st = t->building_status;
        bool interim = st >= 100 && st < 200;
        bool hop = t->follow_redirects && st >= 300 && st < 400 && t->building.get("location");
        if (!interim && !hop) {
            {
                std::lock_guard lock(t->m);
                publish_headers_locked(*t);
            }
            t->wq.notify_all();
        }
        return len;
    }
    auto colon = content.find(':');
    if (colon != std::string_view::npos)
        t->building.add(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
    return len;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* userdata)
{
    auto* t = static_cast<HttpTransfer*>(userdata);
    std::size_t len = size * n;
    {
        std::lock_guard lock(t->m);
        if (t->buffered >= kPauseAbove) {
            // curl hands the same bytes again once the consumer has caught up.
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        publish_headers_locked(*t);
        t->chunks.emplace_back(data, len);
        t->buffered += len;
    }
    t->wq.notify_all();
    return len;
}

std::size_t read_body_cb(char* buffer, std::size_t size, std::size_t n, void* userdata)
{
    auto* t = static_cast<HttpTransfer*>(userdata);
    const std::size_t room = size * n;
    std::size_t filled = 0;
    while (filled < room && t->piece < t->pieces.size()) {
        const std::string& text = *t->pieces[t->piece];
        const std::size_t take = std::min(room - filled, text.size() - t->offset);
        std::memcpy(buffer + filled, text.data() + t->offset, take);
        filled += take;
        t->offset += take;
        if (t->offset == text.size()) {
            ++t->piece;
            t->offset = 0;
        }
    }
    return filled;
}

// curl rewinds the body when it must send it again on a new connection.
int seek_body_cb(void* userdata, curl_off_t to, int origin)
{
    auto* t = static_cast<HttpTransfer*>(userdata);
    if (origin != SEEK_SET || to < 0)
        return CURL_SEEKFUNC_CANTSEEK;
    auto left = static_cast<std::size_t>(to);
    t->piece = 0;
    t->offset = 0;
    while (t->piece < t->pieces.size() && left >= t->pieces[t->piece]->size()) {
        left -= t->pieces[t->piece]->size();
        ++t->piece;
    }
    if (left > 0 && t->piece == t->pieces.size())
        return CURL_SEEKFUNC_FAIL;
    t->offset = left;
    return CURL_SEEKFUNC_OK;
}

// Takes the transfer out of the pool (strand only) and records how it ended.
void finish_transfer(HttpCore& core, const std::shared_ptr<HttpTransfer>& t, std::optional<ApiError> error)
{
    if (!t->active)
        return;
    t->active = false;
    {
        std::lock_guard lock(t->m);
        if (!error && !t->headers_ready)
            publish_headers_locked(*t);
        t->finished = true;
        if (!t->error)
            t->error = std::move(error);
    }
    curl_library().multi_remove_handle(core.multi, t->easy);
    curl_library().easy_cleanup(t->easy);
    t->easy = nullptr;
    curl_library().slist_free_all(t->header_list);
    t->header_list = nullptr;
    t->idle_timer.reset();
    // The body's shared pieces go back to their owners now, not when the last reader lets go of
    // the stream: a kept context then moves its text on in place instead of copying it.
    t->pieces.clear();
    t->wq.notify_all();
}

void check_done(HttpCore& core)
{
    int left = 0;
    while (CURLMsg* msg = curl_library().multi_info_read(core.multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        CURL* easy = msg->easy_handle;
        CURLcode result = msg->data.result;
        auto it = core.transfers.find(easy);
        if (it == core.transfers.end())
            continue;
        auto t = it->second;
        core.transfers.erase(it);
        std::optional<ApiError> error;
        if (t->refused_server) {
            error = ApiError { "refused",
                "The server at " + *t->refused_server
                    + " is run by an agent's command (or could not be shown not to be); nothing was sent to it" };
        } else if (result != CURLE_OK) {
            // Until the transfer reaches its request, not a byte of it has left: a refused,
            // unresolved or timed-out connection (or a failed TLS handshake) sent nothing, which
            // callers that must not repeat a request need to know.
            curl_off_t pretransfer_us = 0;
            curl_library().easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
            error = ApiError { pretransfer_us == 0 ? "connect" : "http",
                t->errbuf[0] ? std::string(trim(t->errbuf)) : curl_library().easy_strerror(result) };
        }
        finish_transfer(core, t, std::move(error));
    }
}

// Strand only: cancels a transfer the consumer gave up on.
void abort_transfer(HttpCore& core, const std::shared_ptr<HttpTransfer>& t)
{
    if (!t->active) {
        std::lock_guard lock(t->m);
        if (!t->finished) {
            t->finished = true;
            t->error = exchange_stopped_error();
        }
        return;
    }
    core.transfers.erase(t->easy);
    finish_transfer(core, t, exchange_stopped_error());
    settle(core);
}

void arm_idle_timer(const std::shared_ptr<HttpCore>& core, const std::shared_ptr<HttpTransfer>& t, SteadyTime at);

// Strand only. The timer does not follow each read: it wakes at the latest when a waiting read's
// limit may have run out, and otherwise goes back to sleep until the current deadline.
void check_idle(const std::shared_ptr<HttpCore>& core, const std::shared_ptr<HttpTransfer>& t)
{
    if (!t->active)
        return;
    const auto now = std::chrono::steady_clock::now();
    SteadyTime deadline;
    bool starved;
    {
        std::lock_guard lock(t->m);
        deadline = t->idle_deadline;
        starved = t->chunks.empty();
    }
    if (t->idle_limit.count() <= 0)
        return;
    if (deadline <= now && starved) {
        core->transfers.erase(t->easy);
        finish_transfer(*core, t, idle_timeout_error());
        settle(*core);
        return;
    }
    arm_idle_timer(core, t, deadline == kNoDeadline || deadline <= now ? now + t->idle_limit : deadline);
}

void arm_idle_timer(const std::shared_ptr<HttpCore>& core, const std::shared_ptr<HttpTransfer>& t, SteadyTime at)
{
    if (!t->active)
        return;
    if (!t->idle_timer)
        t->idle_timer = std::make_unique<asio::steady_timer>(core->strand);
    t->idle_timer->expires_at(at);
    std::weak_ptr<HttpCore> wcore = core;
    std::weak_ptr<HttpTransfer> wt = t;
    t->idle_timer->async_wait([wcore, wt](boost::system::error_code ec) {
        auto core = wcore.lock();
        auto t = wt.lock();
        if (!ec && core && t)
            check_idle(core, t);
    });
}

Result<void> check_request(const HttpRequest& req)
{
    std::string lower;
    for (char c : req.url.substr(0, 8))
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
        return fail("invalid", "Only http and https addresses are supported");
    if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), is_token_char))
        return fail("invalid", "The request method is not valid");
    for (const auto& h : req.headers) {
        if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char))
            return fail("invalid", "A request header has an invalid name");
        // CR, LF or NUL would let a value start a header of its own.
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail("invalid", "The request header " + h.name + " has an invalid value");
    }
    return {};
}

// Strand only.
void start_transfer(const std::shared_ptr<HttpCore>& core, const std::shared_ptr<HttpTransfer>& t, HttpRequest req)
{
    auto refuse = [&](ApiError error) {
        std::lock_guard lock(t->m);
        t->finished = true;
        t->error = std::move(error);
        t->wq.notify_all();
    };
    if (auto loaded = load_curl_library(); !loaded)
        return refuse(ApiError { "http", loaded.error().message });
    if (!core->multi) {
        core->multi = curl_library().multi_init();
        if (!core->multi)
            return refuse(ApiError { "http", "The HTTP client could not be set up" });
        set_multi_option<CURLMOPT_SOCKETFUNCTION>(core->multi, socket_cb);
        set_multi_option<CURLMOPT_SOCKETDATA>(core->multi, core.get());
        set_multi_option<CURLMOPT_TIMERFUNCTION>(core->multi, timer_cb);
        set_multi_option<CURLMOPT_TIMERDATA>(core->multi, core.get());
    }
    CURL* e = curl_library().easy_init();
    if (!e)
        return refuse(ApiError { "http", "The HTTP transfer could not be set up" });
    t->easy = e;
    t->body = std::move(req.body);
    const auto& o = core->options;
    set_option<CURLOPT_URL>(e, req.url.c_str());
    set_option<CURLOPT_NOSIGNAL>(e, 1L);
    set_option<CURLOPT_ERRORBUFFER>(e, t->errbuf);
    set_option<CURLOPT_WRITEFUNCTION>(e, write_cb);
    set_option<CURLOPT_WRITEDATA>(e, t.get());
    set_option<CURLOPT_HEADERFUNCTION>(e, header_cb);
    set_option<CURLOPT_HEADERDATA>(e, t.get());
    set_option<CURLOPT_SOCKOPTFUNCTION>(e, socket_options_cb);
    set_option<CURLOPT_CLOSESOCKETFUNCTION>(e, close_socket_cb);
    set_option<CURLOPT_CLOSESOCKETDATA>(e, core.get());
    if (o.refuse_sandboxed_servers) {
        t->far_end_hints = &core->far_end_hints;
        // A library without the hook cannot keep a request from an agent's port: none is sent.
        if (set_option<CURLOPT_PREREQFUNCTION>(e, prereq_cb) != CURLE_OK
            || set_option<CURLOPT_PREREQDATA>(e, t.get()) != CURLE_OK) {
            curl_library().easy_cleanup(e);
            t->easy = nullptr;
            return refuse(ApiError { "http", "The HTTP client's library is too old to check local servers" });
        }
    }
    set_option<CURLOPT_CONNECTTIMEOUT_MS>(e, static_cast<long>(o.connect_timeout.count()));
    auto total = req.total_timeout.value_or(o.total_timeout);
    if (total.count() > 0)
        set_option<CURLOPT_TIMEOUT_MS>(e, static_cast<long>(total.count()));
    set_option<CURLOPT_MAXAGE_CONN>(e, static_cast<long>(o.idle_pool.count()));
    set_option<CURLOPT_USERAGENT>(e, o.user_agent.c_str());
    set_option<CURLOPT_HTTP_VERSION>(e, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set_option<CURLOPT_PROTOCOLS_STR>(e, "http,https");
    set_option<CURLOPT_REDIR_PROTOCOLS_STR>(e, "http,https");
    if (!o.environment_proxy)
        set_option<CURLOPT_PROXY>(e, "");
    if (o.follow_redirects) {
        set_option<CURLOPT_FOLLOWLOCATION>(e, 1L);
        set_option<CURLOPT_MAXREDIRS>(e, 10L);
    }
    if (req.method == "GET") {
        set_option<CURLOPT_HTTPGET>(e, 1L);
    } else if (req.method == "HEAD") {
        set_option<CURLOPT_NOBODY>(e, 1L);
    } else {
        if (req.method != "POST")
            set_option<CURLOPT_CUSTOMREQUEST>(e, req.method.c_str());
        std::size_t pieces_size = 0;
        for (const auto& piece : req.body_pieces)
            pieces_size += piece ? piece->size() : 0;
        if (!req.body_pieces.empty() && pieces_size < kInlineBody) {
            // curl sends a small body of its own in the same write as the head; from a read
            // callback it sends the head alone first, a second trip for the peer to wake to.
            t->body.clear();
            t->body.reserve(pieces_size);
            for (const auto& piece : req.body_pieces)
                if (piece)
                    t->body += *piece;
            req.body_pieces.clear();
        }
        if (req.body_pieces.empty()) {
            set_option<CURLOPT_POSTFIELDS>(e, t->body.data());
            set_option<CURLOPT_POSTFIELDSIZE_LARGE>(e, static_cast<curl_off_t>(t->body.size()));
        } else {
            t->pieces = std::move(req.body_pieces);
            std::erase(t->pieces, nullptr);
            const auto total = static_cast<curl_off_t>(pieces_size);
            // A long body goes out in as few writes as curl allows: each write of the default
            // buffer is another pass through curl and another wake-up for the peer.
            set_option<CURLOPT_UPLOAD_BUFFERSIZE>(e, static_cast<long>(std::min(pieces_size, kUploadBufferMax)));
            set_option<CURLOPT_POST>(e, 1L);
            set_option<CURLOPT_READFUNCTION>(e, read_body_cb);
            set_option<CURLOPT_READDATA>(e, t.get());
            set_option<CURLOPT_SEEKFUNCTION>(e, seek_body_cb);
            set_option<CURLOPT_SEEKDATA>(e, t.get());
            set_option<CURLOPT_POSTFIELDSIZE_LARGE>(e, total);
        }
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    t->header_list = curl_library().slist_append(t->header_list, "Expect:");
    for (const auto& h : req.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->header_list = curl_library().slist_append(t->header_list, line.c_str());
    }
    set_option<CURLOPT_HTTPHEADER>(e, t->header_list);

    core->transfers[e] = t;
    t->active = true;
    core->adding = true;
    core->due_now = false;
    CURLMcode mc = curl_library().multi_add_handle(core->multi, e);
    core->adding = false;
    if (mc != CURLM_OK) {
        core->transfers.erase(e);
        finish_transfer(*core, t, ApiError { "http", curl_library().multi_strerror(mc) });
    }
    // Not inside a callback of curl's here, so the transfer can start on this pass. (Acted on
    // even after a failed add: the timer the request replaced may belong to other transfers.)
    if (core->due_now) {
        core->due_now = false;
        socket_action(*core, CURL_SOCKET_TIMEOUT, 0);
    }
}

// Deferred: from an io handler (a reader done with its stream) the abort runs on that thread once
// the handler returns, rather than waking the other io thread; from elsewhere it is posted.
void post_abort(const std::shared_ptr<HttpCore>& core, const std::shared_ptr<HttpTransfer>& t)
{
    asio::defer(core->strand, [core, t] { abort_transfer(*core, t); });
}

} // namespace

Result<HttpClientPtr> make_http_client(const Executor& ex, HttpClientOptions options)
{
    // Nothing of curl is touched here: the library is loaded and the multi handle made with the
    // first transfer, so a client costs nothing until it is used.
    auto client = std::make_shared<HttpClient>();
    client->core = std::make_shared<HttpCore>(ex, std::move(options));
    return client;
}

HttpStream::HttpStream(
    std::shared_ptr<detail::HttpCore> core, std::shared_ptr<detail::HttpTransfer> t, StopSignalPtr stop)
    : core_(std::move(core))
    , t_(std::move(t))
    , stop_(std::move(stop))
{
    // The stop ends the transfer itself, which wakes whatever read waits on it: a wait raced
    // against the signal would cost more than most of a short exchange. The registration goes
    // with the stream, so a stop never reaches a transfer nobody reads.
    if (stop_)
        stop_watch_ = stop_->on_stop([core = core_, t = t_] { post_abort(core, t); });
}

HttpStream::~HttpStream()
{
    post_abort(core_, t_);
}

int HttpStream::status() const
{
    std::lock_guard lock(t_->m);
    return t_->status;
}

const HttpHeaders& HttpStream::headers() const
{
    // Written once before the stream is handed out, never changed afterwards.
    return t_->headers;
}

int HttpStream::http_version() const
{
    std::lock_guard lock(t_->m);
    return t_->version;
}

void HttpStream::cancel()
{
    post_abort(core_, t_);
}

void HttpStream::set_idle_timeout(SteadyDuration d)
{
    idle_ = d;
    // Deferred as an abort is: set by the reader on an io thread as its reply starts.
    asio::defer(core_->strand, [core = core_, t = t_, d] {
        t->idle_limit = d;
        if (d.count() > 0)
            arm_idle_timer(core, t, std::chrono::steady_clock::now() + d);
        else
            t->idle_timer.reset();
    });
}

namespace {

// Takes the first buffered chunk, if any (t.m held by `lock`, released when one is taken), and
// lets a paused transfer go on once the consumer has caught up.
std::optional<std::string> take_chunk(
    const std::shared_ptr<HttpCore>& core, const std::shared_ptr<HttpTransfer>& t, std::unique_lock<std::mutex>& lock)
{
    if (t->chunks.empty())
        return std::nullopt;
    std::string chunk = std::move(t->chunks.front());
    t->chunks.pop_front();
    t->buffered -= chunk.size();
    t->idle_deadline = kNoDeadline;
    bool resume = false;
    if (t->paused && t->buffered < kResumeBelow) {
        t->paused = false;
        resume = true;
    }
    lock.unlock();
    if (resume) {
        asio::post(core->strand, [core, t] {
            if (t->active) {
                curl_library().easy_pause(t->easy, CURLPAUSE_CONT);
                settle(*core);
            }
        });
    }
    return chunk;
}

} // namespace

std::optional<std::string> HttpStream::ready_chunk()
{
    std::unique_lock lock(t_->m);
    return take_chunk(core_, t_, lock);
}

awaitable<Result<std::optional<std::string>>> HttpStream::next_chunk()
{
    auto t = t_;
    const bool limited = idle_.count() > 0;
    const SteadyTime deadline = limited ? std::chrono::steady_clock::now() + idle_ : kNoDeadline;
    for (;;) {
        std::uint64_t e = t->wq.epoch();
        {
            std::unique_lock lock(t->m);
            if (auto chunk = take_chunk(core_, t, lock))
                co_return std::move(chunk);
            if (t->finished) {
                if (t->error)
                    co_return fail(*t->error);
                co_return std::optional<std::string>();
            }
            // The transfer's idle timer ends the transfer once this passes with nothing read.
            t->idle_deadline = deadline;
        }
        if (stop_ && stop_->is_stopped()) {
            cancel();
            co_return fail(exchange_stopped_error());
        }
        if (!co_await t->wq.wait(e)) {
            cancel();
            co_return fail(exchange_stopped_error());
        }
    }
}

awaitable<Result<HttpStreamPtr>> http_send(HttpClientPtr client, HttpRequest request, StopSignalPtr stop)
{
    CO_TRY(check_request(request));
    if (stop && stop->is_stopped())
        co_return fail(exchange_stopped_error());
    auto core = client->core;
    auto t = std::make_shared<HttpTransfer>();
    t->follow_redirects = core->options.follow_redirects;
    // Dispatched: a caller on an io thread while the strand is idle starts the transfer itself
    // rather than waking another thread for it.
    asio::dispatch(
        core->strand, [core, t, req = std::move(request)]() mutable { start_transfer(core, t, std::move(req)); });
    // Made after the transfer's start is queued or done, so a stop's abort always comes after it.
    auto stream = std::make_shared<HttpStream>(core, t, stop);
    for (;;) {
        std::uint64_t e = t->wq.epoch();
        {
            std::lock_guard lock(t->m);
            if (t->headers_ready)
                co_return stream;
            if (t->finished)
                co_return fail(t->error.value_or(ApiError { "http", "The transfer ended without a response" }));
        }
        if (!co_await t->wq.wait(e)) {
            stream->cancel();
            co_return fail(exchange_stopped_error());
        }
    }
}

awaitable<Result<HttpFetched>> http_fetch(
    HttpClientPtr client, HttpRequest request, std::size_t max_bytes, StopSignalPtr stop)
{
    CO_TRY_ASSIGN(auto stream, co_await http_send(std::move(client), std::move(request), std::move(stop)));
    HttpFetched out;
    out.status = stream->status();
    out.headers = stream->headers();
    if (auto len = out.headers.get("content-length")) {
        try {
            if (std::stoull(*len) > max_bytes) {
                stream->cancel();
                co_return fail("too_large", "The response is larger than allowed");
            }
        } catch (...) {
            // An unreadable length is left to the transport.
        }
    }
    for (;;) {
        CO_TRY_ASSIGN(auto chunk, co_await stream->next_chunk());
        if (!chunk)
            break;
        if (out.body.size() + chunk->size() > max_bytes) {
            stream->cancel();
            co_return fail("too_large", "The response is larger than allowed");
        }
        out.body += *chunk;
    }
    co_return out;
}

} // namespace vindo::net
