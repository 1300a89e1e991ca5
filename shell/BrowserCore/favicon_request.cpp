/*
 * Collects a page icon's bytes from transport events and hands the outcome to one completion. A
 * held completion_ means the request is still open: the events check it, and every ending goes
 * through finish, which empties it. Events that arrive after that change nothing.
 */
#include "BrowserCore/favicon_request.hpp"

#include <utility>

namespace vindo::browser_core {

FaviconRequest::FaviconRequest(Url url, Completion completion, std::size_t limit)
    : url_(std::move(url))
    , completion_(std::move(completion))
    , limit_(limit)
{
}

bool FaviconRequest::start(std::function<void()> stop)
{
    if (started_ || !completion_)
        return false;
    started_ = true;
    stop_ = std::move(stop);
    return true;
}

FaviconRequest::ResponseDecision FaviconRequest::onResponse(
    std::optional<int> httpStatus, std::optional<std::uint64_t> expectedLength)
{
    if (!completion_)
        return ResponseDecision::cancel;
    if (!httpStatus || *httpStatus != 200) {
        finish(FaviconError { FaviconFailure::invalidResponse });
        return ResponseDecision::cancel;
    }
    // Ends an oversized download before its body arrives; an absent or understated length is
    // caught in onData.
    if (expectedLength && *expectedLength > limit_) {
        finish(FaviconError { FaviconFailure::tooLarge });
        return ResponseDecision::cancel;
    }
    return ResponseDecision::allow;
}

void FaviconRequest::onData(std::string_view piece)
{
    if (!completion_)
        return;
    receivedBytes_ += piece.size();
    // Exactly limit_ bytes still pass. The piece that goes over is counted in receivedBytes_ but
    // never buffered.
    if (buffer_.size() + piece.size() > limit_) {
        finish(FaviconError { FaviconFailure::tooLarge });
        return;
    }
    buffer_.append(piece);
    if (buffer_.size() > peakBufferedBytes_)
        peakBufferedBytes_ = buffer_.size();
}

void FaviconRequest::onComplete(std::optional<TransportError> error)
{
    if (!completion_)
        return;
    if (error) {
        finish(FaviconError { std::move(*error) });
    } else {
        finish(std::move(buffer_));
    }
}

void FaviconRequest::cancel()
{
    finish(FaviconError { TransportError { "NSURLErrorDomain", kCancelledCode, "cancelled" } });
}

void FaviconRequest::finish(FaviconResult result)
{
    if (!completion_)
        return;
    // Emptied before stop runs, so a transport that reports back from inside stop finds the
    // request ended and cannot complete it twice.
    Completion completion = std::exchange(completion_, nullptr);
    if (auto stop = std::exchange(stop_, nullptr))
        stop();
    buffer_.clear();
    buffer_.shrink_to_fit();
    completion(std::move(result));
}

} // namespace vindo::browser_core
