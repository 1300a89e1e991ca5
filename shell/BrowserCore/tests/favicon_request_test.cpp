/*
 * Drives FaviconRequest by hand, with the tests playing the transport: they call start,
 * onResponse, onData and onComplete in the order a real transfer would, or deliberately late or
 * twice. A Recorder collects the results and counts the stop calls, so a repeated result or stop
 * shows up as a wrong count. Between them the tests cover the size limit, the decision on the
 * response head, cancelling and passing on transport errors.
 */
#include "BrowserCore/favicon_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vindo::browser_core {
namespace {

// The callbacks it hands out capture this, so a Recorder must stay in place and outlive its
// requests; the tests declare it first for that reason.
struct Recorder {
    std::vector<FaviconResult> results;
    int stops = 0;
    FaviconRequest make(std::size_t limit = kFaviconLimit)
    {
        // Nothing connects to this address; it only has to parse.
        return FaviconRequest(
            *parseUrl("http://127.0.0.1:1/favicon.ico"),
            [this](FaviconResult result) { results.push_back(std::move(result)); }, limit);
    }
    std::function<void()> stop()
    {
        return [this] { ++stops; };
    }
};

bool isFailure(const FaviconResult& result, FaviconFailure failure)
{
    auto error = std::get_if<FaviconError>(&result);
    return error && std::holds_alternative<FaviconFailure>(*error) && std::get<FaviconFailure>(*error) == failure;
}

// Feeds a body of `size` bytes in pieces of at most 64 KiB, as a transport would.
void feed(FaviconRequest& request, std::size_t size)
{
    const std::string chunk(65536, 'i');
    // Stops as soon as the request has its result, as a stopped transport would. Without that
    // check receivedBytes could not be compared with an exact figure.
    while (size > 0 && !request.finished()) {
        // The last piece may be shorter: 65537 bytes go out as 65536 and then 1.
        std::size_t n = std::min(size, chunk.size());
        request.onData(std::string_view(chunk).substr(0, n));
        size -= n;
    }
}

TEST(FaviconRequest, AcceptsExactlyTheLimit)
{
    Recorder rec;
    auto request = rec.make();
    ASSERT_TRUE(request.start(rec.stop()));
    EXPECT_EQ(request.onResponse(200, kFaviconLimit), FaviconRequest::ResponseDecision::allow);
    feed(request, kFaviconLimit);
    request.onComplete(std::nullopt);
    ASSERT_EQ(rec.results.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<std::string>(rec.results[0]));
    EXPECT_EQ(std::get<std::string>(rec.results[0]).size(), kFaviconLimit);
    // The whole body was held at the peak, and not a byte more.
    EXPECT_EQ(request.peakBufferedBytes(), kFaviconLimit);
    // The stop callback runs on success too, not only when a transfer is cut off.
    EXPECT_EQ(rec.stops, 1);
}

TEST(FaviconRequest, OneByteMoreThanTheLimitIsTooLarge)
{
    Recorder rec;
    auto request = rec.make();
    ASSERT_TRUE(request.start(rec.stop()));
    // With no announced length the head has to be allowed, which leaves the count of received
    // bytes as the only thing that can trip the limit.
    EXPECT_EQ(request.onResponse(200, std::nullopt), FaviconRequest::ResponseDecision::allow);
    feed(request, kFaviconLimit + 1);
    // The result is there before onComplete is called: the extra byte alone ends the request.
    ASSERT_EQ(rec.results.size(), 1u);
    EXPECT_TRUE(isFailure(rec.results[0], FaviconFailure::tooLarge));
    EXPECT_EQ(request.receivedBytes(), kFaviconLimit + 1); // counted before the check
    EXPECT_LE(request.peakBufferedBytes(), kFaviconLimit); // never buffered past the limit
    // The dead transport's late calls change nothing.
    request.onData("more");
    request.onComplete(std::nullopt);
    EXPECT_EQ(rec.results.size(), 1u);
    EXPECT_EQ(request.receivedBytes(), kFaviconLimit + 1);
    EXPECT_EQ(rec.stops, 1);
}

// Status is judged before length: a 404 announcing 2000000 bytes is invalidResponse, not tooLarge.
// A 204 and a missing status are refused as well, while an announced length of 0 passes.
TEST(FaviconRequest, ResponseHeadDecides)
{
    struct Case {
        std::optional<int> status;
        std::optional<std::uint64_t> length;
        // Empty means the head is allowed.
        std::optional<FaviconFailure> failure;
    } cases[] = {
        { 200, 2000000, FaviconFailure::tooLarge },
        { 200, kFaviconLimit + 1, FaviconFailure::tooLarge },
        { 404, 10, FaviconFailure::invalidResponse },
        { 404, 2000000, FaviconFailure::invalidResponse },
        { 204, std::nullopt, FaviconFailure::invalidResponse },
        { std::nullopt, 10, FaviconFailure::invalidResponse },
        { 200, 0, std::nullopt },
    };
    for (const auto& c : cases) {
        // A request starts only once, so each row gets a fresh one, with its own recorder.
        Recorder rec;
        auto request = rec.make();
        ASSERT_TRUE(request.start(rec.stop()));
        auto decision = request.onResponse(c.status, c.length);
        if (c.failure) {
            EXPECT_EQ(decision, FaviconRequest::ResponseDecision::cancel);
            ASSERT_EQ(rec.results.size(), 1u);
            EXPECT_TRUE(isFailure(rec.results[0], *c.failure));
        } else {
            EXPECT_EQ(decision, FaviconRequest::ResponseDecision::allow);
            // Allowing the head delivers nothing yet; the result waits for the body and
            // completion.
            EXPECT_TRUE(rec.results.empty());
        }
    }
}

// Whatever ends the request first decides the result, and later calls are ignored.
TEST(FaviconRequest, StartsOnceAndCancelEndsItOnce)
{
    Recorder rec;
    auto request = rec.make();
    EXPECT_TRUE(request.start(rec.stop()));
    EXPECT_FALSE(request.start(rec.stop()));
    request.onResponse(200, std::nullopt);
    request.onData("abc");
    request.cancel();
    request.cancel();
    request.onData("def");
    // This late error carries another code, so the check for kCancelledCode below shows that the
    // cancel was kept.
    request.onComplete(TransportError { "NSURLErrorDomain", -1001, "timed out" });
    ASSERT_EQ(rec.results.size(), 1u);
    auto error = std::get_if<FaviconError>(&rec.results[0]);
    ASSERT_TRUE(error && std::holds_alternative<TransportError>(*error));
    EXPECT_EQ(std::get<TransportError>(*error).code, kCancelledCode);
    EXPECT_EQ(rec.stops, 1);

    // Cancelling before the start delivers the one result at once, and start then refuses, so a
    // transport would never begin.
    Recorder never;
    auto cancelled = never.make();
    cancelled.cancel();
    EXPECT_FALSE(cancelled.start(never.stop()));
    EXPECT_EQ(never.results.size(), 1u);
}

// An error from the transport reaches the callback with its code unchanged, not turned into a
// FaviconFailure.
TEST(FaviconRequest, TransportErrorsPassThrough)
{
    Recorder rec;
    auto request = rec.make();
    ASSERT_TRUE(request.start(rec.stop()));
    request.onComplete(TransportError { "NSURLErrorDomain", -1004, "could not connect" });
    ASSERT_EQ(rec.results.size(), 1u);
    auto error = std::get_if<FaviconError>(&rec.results[0]);
    ASSERT_TRUE(error && std::holds_alternative<TransportError>(*error));
    EXPECT_EQ(std::get<TransportError>(*error).code, -1004);
}

} // namespace
} // namespace vindo::browser_core
