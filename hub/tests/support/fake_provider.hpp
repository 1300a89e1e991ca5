#pragma once
// A scripted model provider for tests: an HTTP/1.1 server on 127.0.0.1 (port chosen by the
// system) with its own thread. Each request to `<prefix>/responses` takes the next answer from a
// queue; fixed answers can be registered for other paths. Every request is recorded.
//
//   FakeProvider fake;                                  // base_url() = http://127.0.0.1:<port>/v1
//   fake.push(sse_answer(ResponseEvents().text({"Hel", "lo"}).completed(usage_json(12, 3))));
//   fake.push(failure(429, R"({"error":{"message":"slow down"}})", "2"));
//   fake.push(stall_after(ResponseEvents().text({"partial"}).events()));   // then silence
//   fake.push(cut_after(ResponseEvents().text({"partial"}).events()));     // then the connection drops
//   ... run the code under test against fake.base_url() ...
//   auto reqs = fake.requests();  reqs[0].json["model"] ...
//
// Streams use chunked transfer encoding, so a cut stream is a transport error for the client.
// With an empty queue the server answers 500 with {"error":{"message":"no scripted answer"}}.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vindo::test {

using nlohmann::json;

struct FakeChunk {
    std::string data;
    // Waited before this chunk is written.
    std::chrono::milliseconds delay { 0 };
};

struct FakeAnswer {
    enum class End {
        Complete, // the body ends normally
        Stall, // nothing more is sent; the connection stays open until the client leaves
        Cut, // the connection is closed mid-body
    };
    int status = 200;
    std::string content_type = "text/event-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<FakeChunk> chunks;
    End end = End::Complete;
    // Waited before the status line is sent.
    std::chrono::milliseconds header_delay { 0 };
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    nlohmann::json json; // the body parsed, or null
};

// "event: <type>\ndata: <compact json>\n\n"
std::string sse_event(const json& event);

// A streamed 200 answer: one chunk per event, `gap` before each chunk after the first.
FakeAnswer sse_answer(const std::vector<json>& events, std::chrono::milliseconds gap = std::chrono::milliseconds(0));
// A failure with a JSON or text body and an optional Retry-After header.
FakeAnswer failure(int status, std::string body, std::optional<std::string> retry_after = std::nullopt);
// Sends the events, then goes silent.
FakeAnswer stall_after(const std::vector<json>& events);
// Sends the events, then closes the connection without ending the body.
FakeAnswer cut_after(const std::vector<json>& events);

// {"input_tokens", "output_tokens", "total_tokens", "input_tokens_details": {"cached_tokens"},
//  "output_tokens_details": {"reasoning_tokens"}}
json usage_json(long input, long output, long cached = 0, long reasoning = 0);

// Builds the usual Responses event sequences, one output item after another.
class ResponseEvents {
public:
    explicit ResponseEvents(std::string response_id = "resp_test");

    // A reasoning item streamed as summary deltas.
    ResponseEvents& reasoning(const std::vector<std::string>& summary_deltas);
    // An assistant message streamed as text deltas.
    ResponseEvents& text(const std::vector<std::string>& deltas);
    // An assistant message that declines, its refusal text streamed as deltas.
    ResponseEvents& refusal(const std::vector<std::string>& deltas);
    // A function call whose arguments (JSON text) stream in two pieces.
    ResponseEvents& function_call(std::string call_id, std::string name, std::string arguments);

    // The events so far (created, items), without an ending.
    std::vector<json> events() const;
    // ... followed by "response.completed" with the output items and the usage.
    std::vector<json> completed(json usage = usage_json(10, 5)) const;
    // ... followed by "response.incomplete" with the reason.
    std::vector<json> incomplete(std::string reason, json usage = usage_json(10, 5)) const;
    // ... followed by "response.failed" with the message and code.
    std::vector<json> failed(std::string message, std::string code = "server_error") const;

private:
    std::string id_;
    std::vector<json> events_;
    std::vector<json> output_;
};

class FakeProvider {
public:
    // `prefix` is the path part of the base URL; requests go to prefix + "/responses".
    explicit FakeProvider(std::string prefix = "/v1");
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + prefix
    std::string base_url() const;
    // "http://127.0.0.1:<port>"
    std::string origin() const;

    // Queues the answer to the next request to <prefix>/responses.
    void push(FakeAnswer answer);
    // Decides the answer of each request to <prefix>/responses before the queue is asked (for
    // requests of several chats at once, which arrive in no fixed order); none falls back to the
    // queue. Runs on the server's thread.
    using Responder = std::function<std::optional<FakeAnswer>(const RecordedRequest&)>;
    void respond(Responder responder);
    // Answers every request to this exact path (any method) with a copy of `answer`.
    void serve(std::string path, FakeAnswer answer);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Blocks until at least n requests were received; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::string prefix_;
    int port_ = 0;
};

} // namespace vindo::test
