#pragma once
// One download of a page icon under a byte limit. The transport (the platform's URL session, or
// any HTTP client) feeds this object its events; the object decides whether to go on and ends the
// download exactly once.
#include "BrowserCore/browser_rules.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vindo::browser_core {

inline constexpr std::size_t kFaviconLimit = 1048576;
inline constexpr std::chrono::seconds kFaviconRequestTimeout { 8 };
inline constexpr std::chrono::seconds kFaviconResourceTimeout { 15 };

enum class FaviconFailure { tooLarge, invalidResponse };

// A failure of the transport itself (time-out, network, cancelled), as it reports it.
struct TransportError {
    std::string domain;
    long code = 0;
    std::string message;
};

inline constexpr long kCancelledCode = -999;

using FaviconError = std::variant<FaviconFailure, TransportError>;
// The icon's bytes, or why there are none.
using FaviconResult = std::variant<std::string, FaviconError>;

class FaviconRequest {
public:
    using Completion = std::function<void(FaviconResult)>;
    enum class ResponseDecision { allow, cancel };

    FaviconRequest(Url url, Completion completion, std::size_t limit = kFaviconLimit);

    const Url& url() const { return url_; }
    std::size_t limit() const { return limit_; }
    std::size_t receivedBytes() const { return receivedBytes_; }
    std::size_t peakBufferedBytes() const { return peakBufferedBytes_; }
    bool finished() const { return !completion_; }

    // True when the transport should start the download: once, and never after the request ended.
    // `stop` is what ends the transport's download; it is called when the request finishes.
    bool start(std::function<void()> stop);

    // The response head: the HTTP status (nothing when the response is not HTTP) and the announced
    // length (nothing when the server did not announce one).
    ResponseDecision onResponse(std::optional<int> httpStatus, std::optional<std::uint64_t> expectedLength);
    void onData(std::string_view piece);
    // The end of the transfer: with the transport's error, or without one.
    void onComplete(std::optional<TransportError> error);
    // Ends the download early; the completion gets the "cancelled" transport error.
    void cancel();

private:
    void finish(FaviconResult result);

    Url url_;
    Completion completion_;
    std::size_t limit_;
    std::function<void()> stop_;
    bool started_ = false;
    std::string buffer_;
    std::size_t receivedBytes_ = 0;
    std::size_t peakBufferedBytes_ = 0;
};

} // namespace vindo::browser_core
