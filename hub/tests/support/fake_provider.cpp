/*
 * Runs a scripted HTTP/1.1 server on one background thread, for tests that need a model service
 * with known answers. A coroutine accepts connections and starts another for each, which reads a
 * request, records it, wakes waiting tests, picks an answer and writes it, then reads the next
 * request if the connection may stay open. The test's thread and the server's thread share their
 * state in Impl, under its mutex. The rest builds material for the script: event sequences in
 * JSON, and answers that carry them and end normally, stall or break off.
 */
#include "fake_provider.hpp"

#include <cctype>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "util/async.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace vindo::test {

namespace {

// Hands errors back as values beside the result instead of throwing, so a client that leaves ends
// a coroutine through an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Chunk sizes in HTTP are bare hexadecimal: 26 bytes become "1a", with no "0x" in front.
std::string hex(std::size_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

} // namespace

// The mutex m guards queue, fixed, responder and recorded; cv signals growth of recorded. The
// prefix needs no lock, because it is set before the thread starts and only read afterwards.
// Coroutines hold a plain pointer to this object, so the thread must be joined before it is
// destroyed.
struct FakeProvider::Impl {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::deque<FakeAnswer> queue;
    std::map<std::string, FakeAnswer> fixed;
    FakeProvider::Responder responder;
    std::vector<RecordedRequest> recorded;
    std::string prefix;
    std::thread thread;
    // Declared last so it is destroyed first, together with the coroutines that use the rest.
    asio::io_context io { 1 };
};

namespace {

using Impl = FakeProvider::Impl;

// Asks in a fixed order: the responder, then an answer registered for the path, then the queue. An
// answer registered for the responses path therefore hides the queue and leaves its entries in
// place. The path must come without its query string, since it is compared whole.
FakeAnswer pick_answer(Impl& impl, const std::string& path, const RecordedRequest& rec)
{
    FakeProvider::Responder responder;
    {
        std::lock_guard lock(impl.m);
        // Works on a copy, so respond() may replace the function while this one is still running.
        // The call itself occupies the server's only thread, so other connections wait until it
        // returns.
        responder = impl.responder;
    }
    // Called without the lock: a responder may take its time or push answers.
    if (responder && path == impl.prefix + "/responses")
        if (auto answer = responder(rec))
            return std::move(*answer);
    std::lock_guard lock(impl.m);
    auto it = impl.fixed.find(path);
    // Copied rather than moved, so the same answer serves every later request; queued answers
    // below are moved out and used once.
    if (it != impl.fixed.end())
        return it->second;
    if (path == impl.prefix + "/responses") {
        if (!impl.queue.empty()) {
            FakeAnswer a = std::move(impl.queue.front());
            impl.queue.pop_front();
            return a;
        }
        return failure(500, R"({"error":{"message":"no scripted answer"}})");
    }
    return failure(404, R"({"error":{"message":"not found"}})");
}

// Waits on a timer, not by sleeping, so other connections are served meanwhile. Zero or negative
// delays return at once without creating a timer; false means the wait was broken off.
awaitable<bool> pause(std::chrono::milliseconds d)
{
    if (d.count() <= 0)
        co_return true;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(kTuple);
    co_return !ec;
}

// Takes the data by reference, so the string must live until the write ends. Temporaries in the
// callers' co_await expressions do, because they last to the end of the full expression.
awaitable<bool> send(tcp::socket& s, const std::string& data)
{
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kTuple);
    co_return !ec;
}

// Writes one answer; false when the connection must end afterwards.
awaitable<bool> write_answer(tcp::socket& s, const FakeAnswer& a)
{
    if (!co_await pause(a.header_delay))
        co_return false;
    // Anything that will not end normally is chunked too, whatever its content type: a chunked
    // body counts as unfinished until its last chunk of size zero, so stopping early is visible to
    // the client.
    bool chunked = a.content_type == "text/event-stream" || a.end != FakeAnswer::End::Complete;
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
    head += "Content-Type: " + a.content_type + "\r\n";
    for (const auto& [n, v] : a.headers)
        head += n + ": " + v + "\r\n";
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        if (!co_await send(s, head))
            co_return false;
        for (const auto& c : a.chunks) {
            if (!co_await pause(c.delay))
                co_return false;
            // An empty chunk would go out with size 0, which means the end of the body. It is left
            // out, but its delay has been waited, so it can serve as a plain pause.
            if (c.data.empty())
                continue;
            // Size line, data, line end: "Hello" is sent as "5\r\nHello\r\n".
            if (!co_await send(s, hex(c.data.size()) + "\r\n" + c.data + "\r\n"))
                co_return false;
        }
    } else {
        // The length must stand in the head, so the pieces are joined and sent in one write;
        // delays of single chunks play no part here.
        std::string body;
        for (const auto& c : a.chunks)
            body += c.data;
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (!co_await send(s, head + body))
            co_return false;
    }
    switch (a.end) {
    case FakeAnswer::End::Complete:
        // The chunk of size zero ends the body and lets the client reuse the connection.
        if (chunked && !co_await send(s, "0\r\n\r\n"))
            co_return false;
        co_return true;
    case FakeAnswer::End::Stall: {
        // Silent until the client goes away (or the server stops).
        char b[512];
        // Reading is how the server learns that the client has gone. Bytes that still arrive are
        // thrown away, and a close or an error ends the loop.
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kTuple);
            if (ec)
                co_return false;
        }
    }
    case FakeAnswer::End::Cut:
        co_return false;
    }
    co_return false;
}

// Handles one connection's requests strictly in turn: the next is read only after the answer to
// the last has been written. The socket is owned here and closed on leaving the loop.
awaitable<void> serve_connection(Impl* impl, tcp::socket s)
{
    // Kept outside the loop because a read may take in the start of the following request, which
    // the next round must find here.
    boost::beast::flat_buffer buf;
    for (;;) {
        // A parser holds one message, so each request needs a new one. The limit is raised to 64
        // MiB because Beast's default for request bodies is far smaller.
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        auto [ec, n] = co_await http::async_read(s, buf, parser, kTuple);
        if (ec)
            break;
        auto& req = parser.get();
        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        // A header that occurs more than once keeps only its last value, as each assignment
        // overwrites the one before.
        for (const auto& f : req)
            rec.headers[lower(std::string(f.name_string()))] = std::string(f.value());
        rec.body = req.body();
        // With exceptions off, an empty or malformed body yields a discarded value, which is
        // turned into null. Such a request is still recorded and answered.
        rec.json = nlohmann::json::parse(rec.body, nullptr, false);
        if (rec.json.is_discarded())
            rec.json = nullptr;
        // "/v1/responses?x=1" becomes "/v1/responses". Without a question mark find gives npos,
        // and substr keeps the whole target.
        std::string path = rec.target.substr(0, rec.target.find('?'));
        {
            std::lock_guard lock(impl->m);
            // Recorded before an answer is chosen, so a test can see a request whose answer is
            // delayed or stalls. Being told of a request thus does not mean that it has been
            // answered.
            impl->recorded.push_back(rec);
        }
        impl->cv.notify_all();
        FakeAnswer answer = pick_answer(*impl, path, rec);
        bool keep = co_await write_answer(s, answer);
        // The connection also ends when the client asked for that, even after a complete answer.
        if (!keep || !req.keep_alive())
            break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

// Each connection gets its own coroutine, so one that stalls does not keep others from being
// accepted. The first accept error ends the loop for good.
awaitable<void> accept_loop(Impl* impl, tcp::acceptor acceptor)
{
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(kTuple);
        if (ec)
            co_return;
        asio::co_spawn(impl->io, serve_connection(impl, std::move(sock)), asio::detached);
    }
}

} // namespace

// An event that is not an object, or has no string "type", is named "message". The compact dump
// escapes line feeds within strings, so the payload fits on a single data line.
std::string sse_event(const json& event)
{
    std::string type = event.is_object() && event.contains("type") && event["type"].is_string()
        ? event["type"].get<std::string>()
        : std::string("message");
    return "event: " + type + "\ndata: " + event.dump() + "\n\n";
}

FakeAnswer sse_answer(const std::vector<json>& events, std::chrono::milliseconds gap)
{
    FakeAnswer a;
    // Three events with a gap of 50 ms get delays of 0, 50 and 50.
    for (std::size_t i = 0; i < events.size(); ++i)
        a.chunks.push_back(FakeChunk { sse_event(events[i]), i == 0 ? std::chrono::milliseconds(0) : gap });
    return a;
}

FakeAnswer failure(int status, std::string body, std::optional<std::string> retry_after)
{
    FakeAnswer a;
    a.status = status;
    // The content type follows from the first character alone: '{' or '[' means JSON, and
    // everything else, an empty body included, goes out as HTML.
    bool is_json = !body.empty() && (body.front() == '{' || body.front() == '[');
    a.content_type = is_json ? "application/json" : "text/html";
    a.chunks.push_back(FakeChunk { std::move(body), {} });
    if (retry_after)
        a.headers.emplace_back("Retry-After", *retry_after);
    return a;
}

// Keeps the event stream as it is and changes only the ending, so write_answer sends every chunk
// but never the closing one.
FakeAnswer stall_after(const std::vector<json>& events)
{
    FakeAnswer a = sse_answer(events);
    a.end = FakeAnswer::End::Stall;
    return a;
}

FakeAnswer cut_after(const std::vector<json>& events)
{
    FakeAnswer a = sse_answer(events);
    a.end = FakeAnswer::End::Cut;
    return a;
}

// Cached and reasoning tokens appear only in the details and are not added to the total:
// usage_json(12, 3, 8) reports a total of 15.
json usage_json(long input, long output, long cached, long reasoning)
{
    return json { { "input_tokens", input }, { "output_tokens", output }, { "total_tokens", input + output },
        { "input_tokens_details", { { "cached_tokens", cached } } },
        { "output_tokens_details", { { "reasoning_tokens", reasoning } } } };
}

// Every sequence opens with this event, so even a builder without items gives a valid start for an
// ending.
ResponseEvents::ResponseEvents(std::string response_id)
    : id_(std::move(response_id))
{
    events_.push_back({ { "type", "response.created" },
        { "response", { { "id", id_ }, { "object", "response" }, { "status", "in_progress" } } } });
}

// The item's index is the number of items finished before it, and its id is made from that: the
// first item is "rs_0", or "rs_1" after one message. The item joins output_ only at the end, so
// the index holds for all of its events.
ResponseEvents& ResponseEvents::reasoning(const std::vector<std::string>& summary_deltas)
{
    int index = static_cast<int>(output_.size());
    std::string item_id = "rs_" + std::to_string(index);
    events_.push_back({ { "type", "response.output_item.added" }, { "output_index", index },
        { "item", { { "type", "reasoning" }, { "id", item_id }, { "summary", json::array() } } } });
    std::string all;
    for (const auto& d : summary_deltas) {
        events_.push_back({ { "type", "response.reasoning_summary_text.delta" }, { "output_index", index },
            { "summary_index", 0 }, { "delta", d } });
        all += d;
    }
    json item = { { "type", "reasoning" }, { "id", item_id },
        { "summary", json::array({ { { "type", "summary_text" }, { "text", all } } }) } };
    events_.push_back({ { "type", "response.output_item.done" }, { "output_index", index }, { "item", item } });
    output_.push_back(item);
    return *this;
}

// The finished item carries the joined deltas, so "Hel" and "lo" end as "Hello" and a client can
// check what it gathered. With no deltas the item is still added and finished, with empty text.
ResponseEvents& ResponseEvents::text(const std::vector<std::string>& deltas)
{
    int index = static_cast<int>(output_.size());
    std::string item_id = "msg_" + std::to_string(index);
    events_.push_back({ { "type", "response.output_item.added" }, { "output_index", index },
        { "item",
            { { "type", "message" }, { "id", item_id }, { "role", "assistant" }, { "status", "in_progress" },
                { "content", json::array() } } } });
    std::string all;
    for (const auto& d : deltas) {
        events_.push_back({ { "type", "response.output_text.delta" }, { "output_index", index }, { "content_index", 0 },
            { "item_id", item_id }, { "delta", d } });
        all += d;
    }
    json item = { { "type", "message" }, { "id", item_id }, { "role", "assistant" }, { "status", "completed" },
        { "content",
            json::array({ { { "type", "output_text" }, { "text", all }, { "annotations", json::array() } } }) } };
    events_.push_back({ { "type", "response.output_item.done" }, { "output_index", index }, { "item", item } });
    output_.push_back(item);
    return *this;
}

// Opens exactly like a text message; the refusal shows only in the deltas and the finished
// content. Ids share the "msg_" form with text() yet stay distinct, because the index differs for
// each item.
ResponseEvents& ResponseEvents::refusal(const std::vector<std::string>& deltas)
{
    int index = static_cast<int>(output_.size());
    std::string item_id = "msg_" + std::to_string(index);
    events_.push_back({ { "type", "response.output_item.added" }, { "output_index", index },
        { "item",
            { { "type", "message" }, { "id", item_id }, { "role", "assistant" }, { "status", "in_progress" },
                { "content", json::array() } } } });
    std::string all;
    for (const auto& d : deltas) {
        events_.push_back({ { "type", "response.refusal.delta" }, { "output_index", index }, { "content_index", 0 },
            { "item_id", item_id }, { "delta", d } });
        all += d;
    }
    events_.push_back({ { "type", "response.refusal.done" }, { "output_index", index }, { "content_index", 0 },
        { "item_id", item_id }, { "refusal", all } });
    json item = { { "type", "message" }, { "id", item_id }, { "role", "assistant" }, { "status", "completed" },
        { "content", json::array({ { { "type", "refusal" }, { "refusal", all } } }) } };
    events_.push_back({ { "type", "response.output_item.done" }, { "output_index", index }, { "item", item } });
    output_.push_back(item);
    return *this;
}

// The item is announced with empty arguments, which then arrive in pieces and once more in full.
// The call_id is the caller's own and is separate from the item id made here.
ResponseEvents& ResponseEvents::function_call(std::string call_id, std::string name, std::string arguments)
{
    int index = static_cast<int>(output_.size());
    std::string item_id = "fc_" + std::to_string(index);
    events_.push_back({ { "type", "response.output_item.added" }, { "output_index", index },
        { "item",
            { { "type", "function_call" }, { "id", item_id }, { "call_id", call_id }, { "name", name },
                { "arguments", "" }, { "status", "in_progress" } } } });
    // Seven bytes split into 3 and 4. A single byte splits into 0 and 1, and the empty piece is
    // dropped; empty arguments send no delta at all.
    std::size_t half = arguments.size() / 2;
    for (auto piece : { arguments.substr(0, half), arguments.substr(half) })
        if (!piece.empty())
            events_.push_back({ { "type", "response.function_call_arguments.delta" }, { "output_index", index },
                { "item_id", item_id }, { "delta", piece } });
    events_.push_back({ { "type", "response.function_call_arguments.done" }, { "output_index", index },
        { "item_id", item_id }, { "arguments", arguments } });
    json item = { { "type", "function_call" }, { "id", item_id }, { "call_id", call_id }, { "name", name },
        { "arguments", arguments }, { "status", "completed" } };
    events_.push_back({ { "type", "response.output_item.done" }, { "output_index", index }, { "item", item } });
    output_.push_back(item);
    return *this;
}

std::vector<json> ResponseEvents::events() const
{
    return events_;
}

// Adds the ending to a copy, as the two methods below do, so one builder can be finished in
// several ways or extended afterwards.
std::vector<json> ResponseEvents::completed(json usage) const
{
    auto out = events_;
    out.push_back({ { "type", "response.completed" },
        { "response",
            { { "id", id_ }, { "object", "response" }, { "status", "completed" }, { "output", output_ },
                { "usage", std::move(usage) } } } });
    return out;
}

std::vector<json> ResponseEvents::incomplete(std::string reason, json usage) const
{
    auto out = events_;
    out.push_back({ { "type", "response.incomplete" },
        { "response",
            { { "id", id_ }, { "object", "response" }, { "status", "incomplete" }, { "output", output_ },
                { "incomplete_details", { { "reason", std::move(reason) } } }, { "usage", std::move(usage) } } } });
    return out;
}

// Unlike the other endings, this one carries neither output items nor usage, even if items were
// streamed before.
std::vector<json> ResponseEvents::failed(std::string message, std::string code) const
{
    auto out = events_;
    out.push_back({ { "type", "response.failed" },
        { "response",
            { { "id", id_ }, { "object", "response" }, { "status", "failed" },
                { "error", { { "code", std::move(code) }, { "message", std::move(message) } } } } } });
    return out;
}

FakeProvider::FakeProvider(std::string prefix)
    : impl_(std::make_shared<Impl>())
    , prefix_(std::move(prefix))
{
    impl_->prefix = prefix_;
    // Port 0 lets the system choose. The acceptor is already listening when it is constructed, so
    // clients can connect as soon as this constructor returns; a failure to bind throws before any
    // thread exists.
    tcp::acceptor acceptor(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    // Must come before the thread starts: with no work pending, run() would return at once and
    // nothing would be served.
    asio::co_spawn(impl_->io, accept_loop(impl_.get(), std::move(acceptor)), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stops the loop and joins before any member goes away. A handler already running, such as a
// responder, is finished first; suspended coroutines are destroyed later, with the io_context.
FakeProvider::~FakeProvider()
{
    impl_->io.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::string FakeProvider::origin() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeProvider::base_url() const
{
    return origin() + prefix_;
}

void FakeProvider::push(FakeAnswer answer)
{
    std::lock_guard lock(impl_->m);
    impl_->queue.push_back(std::move(answer));
}

// Replaces the earlier responder; an empty one sends requests back to the registered answers and
// the queue.
void FakeProvider::respond(Responder responder)
{
    std::lock_guard lock(impl_->m);
    impl_->responder = std::move(responder);
}

// The path is matched whole and without a query, so it must include the prefix, as in
// "/v1/models". A second call for the same path replaces the first answer.
void FakeProvider::serve(std::string path, FakeAnswer answer)
{
    std::lock_guard lock(impl_->m);
    impl_->fixed[std::move(path)] = std::move(answer);
}

std::vector<RecordedRequest> FakeProvider::requests() const
{
    std::lock_guard lock(impl_->m);
    return impl_->recorded;
}

std::size_t FakeProvider::request_count() const
{
    std::lock_guard lock(impl_->m);
    return impl_->recorded.size();
}

// Counts from the server's start, not from the last call: after two requests, waiting for the next
// one takes n = 3. Requests that came earlier satisfy it at once.
bool FakeProvider::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl_->m);
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->recorded.size() >= n; });
}

} // namespace vindo::test
