#include "server/ws_inline.hpp"

#include "api/inline_operations.hpp"
#include "server/sessions.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "util/exception_text.hpp"
#include "util/json.hpp"

namespace vindo::server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The lane's reply text, reused from one reply written at once to the next. Not inlined, so a
// coroutine never keeps one thread's address across a suspension.
[[gnu::noinline]] std::string& lane_reply()
{
    thread_local std::string reply;
    return reply;
}

// The reply to a request whose operation answers without waiting, built where the request was
// read and written over `reply`; false, with `reply` untouched, when the operation must run as a
// task of its own.
bool answer_inline(Connection& c, const WsRequest& request, std::string& reply)
{
    const auto& state = *c.state;
    if (state.intercept || !state.hub)
        return false;
    // The lane's last lookup, kept while no operation is registered: requests mostly repeat a few names.
    thread_local struct {
        std::uint64_t version = ~std::uint64_t { 0 };
        std::string op;
        std::shared_ptr<const InlineOperationFunction> answer;
    } last;
    const std::uint64_t version = operation_table_version();
    if (last.version != version || last.op != request.op) {
        last.answer = find_inline_operation(request.op);
        last.op = request.op;
        last.version = version;
    }
    // Held by `last` for the whole call: only a later lookup of this thread replaces it.
    const InlineOperationFunction* answer = last.answer.get();
    if (!answer)
        return false;
    if (!session_valid(c)) {
        reply = reply_error(request.rid, signed_out_error());
        return true;
    }
    std::optional<Result<std::string>> result;
    try {
        // A read that would wait for a reader makes the request a task of its own, which waits on
        // the blocking pool: the lane serves every other connection meanwhile.
        NoReaderWait no_wait;
        result.emplace((*answer)(*state.hub, request.op, request.body));
        if (no_wait.refused())
            return false;
    } catch (...) {
        reply = reply_error(request.rid, unexpected_failure(request.op, describe_exception(std::current_exception())));
        return true;
    }
    // A sign-out while the operation ran moved the generation; the rest was settled just before it.
    const bool still_valid = c.session_ok && c.state->session_store.generation->epoch() == c.session_generation;
    if (!still_valid && !session_valid(c))
        reply = reply_error(request.rid, signed_out_error());
    else if (!*result)
        reply = reply_error(request.rid, result->error());
    else
        // The result's keys are already in order: written as they stand, no ordered copy is built.
        write_reply_success(reply, request.rid, std::move(**result));
    return true;
}

} // namespace

bool answer_text(Connection& c, std::optional<WsRequest>& request, std::string& reply)
{
    if (!request) {
        reply = reply_not_json();
        return true;
    }
    if (!answer_inline(c, *request, reply))
        return false;
    recycle_ws_request(std::move(*request));
    return true;
}

bool serve_arrived(Connection& c)
{
    if (c.session_ended || c.forwarder_ended || c.going_away || c.handed_over || c.left || !c.reader.input.empty())
        return false;
    char* scratch = lane_scratch();
    error_code ec;
    const std::size_t n = c.socket.read_some(asio::buffer(scratch, kLargeRead), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return true;
    c.handed_over = true;
    if (ec) {
        WsMessage failure;
        failure.error = ec.message();
        c.leave().message = std::move(failure);
        return false;
    }
    FrameReader& reader = c.reader;
    reader.input_drained = n < kLargeRead;
    // Answers a text message; false once something was handed to the loop.
    const auto serve_text = [&c, &ec](std::string_view text) {
        auto request = read_ws_request(text);
        std::string& reply = lane_reply();
        if (!answer_text(c, request, reply)) {
            c.leave().request = std::move(*request);
            return false;
        }
        if (!writer_free(c)) {
            c.leave().reply.emplace(std::move(reply), 0);
            return false;
        }
        const std::size_t written = write_at_once(c, 1, reply, ec);
        if (ec) {
            c.broken = true;
            wake_forwarder(c);
            WsMessage failure;
            failure.error = ec.message();
            c.leave().message = std::move(failure);
            return false;
        }
        if (written < frame_header_size(reply.size()) + reply.size()) {
            c.leave().reply.emplace(std::move(reply), written);
            return false;
        }
        // A large reply's buffer is not kept for the small ones that follow.
        if (reply.capacity() > kLargeRead)
            std::string().swap(reply);
        return true;
    };
    std::size_t used = 0;
    while (used < n) {
        std::size_t taken = 0;
        if (auto text = take_small_text(reader, scratch + used, n - used, taken)) {
            used += taken;
            if (!serve_text(*text))
                break;
            continue;
        }
        std::optional<WsMessage> out;
        used += feed_frames(reader, scratch + used, n - used, out);
        if (!out)
            break;
        // A large text is read into a request off the lane (see kLargeRequest).
        if (out->kind != WsMessage::Kind::Text || out->data.size() >= kLargeRequest) {
            c.leave().message = std::move(*out);
            break;
        }
        if (!serve_text(out->data))
            break;
    }
    if (used < n)
        reader.input.assign(scratch + used, n - used);
    if (c.left || used < n || !reader.input_drained || reader.buffer_wanted)
        return false;
    c.handed_over = false;
    return true;
}

} // namespace vindo::server
