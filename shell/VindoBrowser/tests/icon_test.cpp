// Page icons through the real HTTP session and image decoder: the whole download has a time
// limit however the server trickles, and an image is drawn at the size it is shown, refused when
// it declares an absurd size.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "VindoBrowser/icon_fetch.hpp"

namespace vindo::browser::icon_test {
namespace {

using namespace std::chrono_literals;
using namespace browser_core;

// Answers one request with a head and then one byte of body every `every`, until the client
// goes away; says when that happened.
class TricklingServer {
public:
    // Binds and listens before the thread starts, so url() is valid at once and a client that
    // connects early waits in the queue. The port is left at 0 for the kernel to choose and read
    // back with getsockname.
    explicit TricklingServer(std::chrono::milliseconds every)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, every] {
            pollfd waiting { listener_, POLLIN, 0 };
            // Wakes every 100 ms to look at stop_, so the destructor can join the thread even if
            // no client ever came.
            while (!stop_ && ::poll(&waiting, 1, 100) <= 0) { }
            if (stop_)
                return;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Promises far more than is sent: at one byte every 200 ms, 100000 bytes would take
            // over five hours, so the body never completes during the test.
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n";
            ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
            while (!stop_) {
                pollfd readable { client, POLLIN | POLLRDHUP, 0 };
                // The poll is also the clock: when it times out, the next byte is due; when it
                // reports something, that is either the request to discard or the client leaving.
                if (::poll(&readable, 1, int(every.count())) > 0) {
                    char scrap[1024];
                    if (::recv(client, scrap, sizeof scrap, MSG_DONTWAIT) <= 0)
                        break;
                    continue;
                }
                // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of
                // a SIGPIPE that would end the test program.
                if (::send(client, "x", 1, MSG_NOSIGNAL) != 1)
                    break;
            }
            // Also reached through stop_, but only the destructor sets that, so while a test can
            // still ask, true means that the client went away.
            closed_ = true;
            ::close(client);
        });
    }
    ~TricklingServer()
    {
        // The thread still uses the listener until it is joined, so the socket is closed last.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/icon.png"; }
    bool closed() const { return closed_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Both flags are shared with the thread, which starts in the constructor's body, after they
    // are initialised.
    std::atomic<bool> stop_ { false };
    std::atomic<bool> closed_ { false };
};

// Callbacks of the session and the decoder arrive through the main context, so waiting has to turn
// it. The iteration does not block, which lets the check and the deadline be looked at about every
// 5 ms even when nothing happens.
template <class Check> bool run_loop_until(Check check, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(IconFetch, TheWholeDownloadHasATimeLimitHoweverTheServerTrickles)
{
    // A byte every 200 ms never trips the wait for the next bytes; the overall limit of 1.5 s
    // (15 s in the application) ends the download and its connection.
    TricklingServer server(200ms);
    // The deleter also runs when an ASSERT leaves the test early, and, being declared after the
    // server, the session goes before it.
    std::unique_ptr<SoupSession, void (*)(SoupSession*)> held(make_icon_session(), [](SoupSession* session) {
        soup_session_abort(session);
        g_object_unref(session);
    });
    SoupSession* session = held.get();
    std::optional<FaviconResult> result;
    auto url = parseUrl(server.url());
    ASSERT_TRUE(url);
    auto request = std::make_shared<FaviconRequest>(*url, [&](FaviconResult done) { result = std::move(done); });
    auto started = std::chrono::steady_clock::now();
    fetch_icon(session, request, 1500ms);
    ASSERT_TRUE(run_loop_until([&] { return result.has_value(); }, 60s));
    // The lower bound shows that nothing ended the download sooner; 100 ms are left for timer
    // inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_GT(request->receivedBytes(), 0u) << "the server did send bytes before the limit";
    auto* error = std::get_if<FaviconError>(&*result);
    ASSERT_TRUE(error);
    auto* transport = std::get_if<TransportError>(error);
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->code, G_IO_ERROR_TIMED_OUT);
    // The server notices the closing in its own thread, so this is waited for rather than checked
    // once.
    EXPECT_TRUE(run_loop_until([&] { return server.closed(); }, 30s)) << "the connection stays open";
}

// A PNG of this size whose pixels are all black: one bit per pixel, so the file stays small
// however many pixels it declares.
std::string black_png(unsigned width, unsigned height)
{
    // PNG stores its numbers with the highest byte first: 4097 becomes 00 00 10 01.
    auto be32 = [](std::string& out, std::uint32_t value) {
        for (int shift : { 24, 16, 8, 0 })
            out += char((value >> shift) & 0xff);
    };
    // The length counts the data alone, while the checksum covers the type and the data.
    auto chunk = [&](std::string& out, const char* type, const std::string& data) {
        be32(out, std::uint32_t(data.size()));
        std::string body = std::string(type, 4) + data;
        out += body;
        be32(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    };
    std::string header;
    be32(header, width);
    be32(header, height);
    // The explicit length is needed because the string holds zero bytes.
    header += std::string("\x01\x00\x00\x00\x00", 5); // 1 bit, greyscale, deflate, no filter, no interlace
    z_stream zip {};
    deflateInit(&zip, 9);
    // One filter byte, then eight pixels to a byte, rounded up: a width of 4097 gives 513 + 1 =
    // 514 bytes. Zeros mean both no filter and black.
    std::string row((width + 7) / 8 + 1, '\0');
    std::string compressed;
    char out[65536];
    // The same row is fed height times; the extra pass has no input and only finishes the stream.
    for (unsigned y = 0; y <= height; ++y) {
        bool last = y == height;
        zip.next_in = reinterpret_cast<Bytef*>(row.data());
        zip.avail_in = last ? 0 : uInt(row.size());
        // A completely filled buffer means that deflate may hold more output, so it is called
        // again until some room is left.
        do {
            zip.next_out = reinterpret_cast<Bytef*>(out);
            zip.avail_out = sizeof out;
            deflate(&zip, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(out, sizeof out - zip.avail_out);
        } while (zip.avail_out == 0);
    }
    deflateEnd(&zip);
    std::string png = "\x89PNG\r\n\x1a\n";
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", compressed);
    chunk(png, "IEND", "");
    return png;
}

// Gives nothing when the data does not decode; the loader's errors are ignored because the missing
// image already tells.
std::optional<std::pair<int, int>> png_size(const std::string& png)
{
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    // The image belongs to the loader, so its size is read before the loader is released.
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    std::optional<std::pair<int, int>> size;
    if (image)
        size = std::make_pair(gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image));
    g_object_unref(loader);
    return size;
}

TEST(IconDecoding, DrawnAtTheShownSizeAndRefusedWhenTheDeclaredSizeIsAbsurd)
{
    // The sizes sit on both sides of the limit in each direction: 4096 is drawn, 4097 is refused
    // as a width and as a height.
    struct Case {
        unsigned width, height;
        bool drawn;
    } cases[] = {
        { 64, 16, true },
        { 16, 16, true },
        { 4096, 4096, true },
        { 4097, 8, false },
        { 8, 4097, false },
        // 16,000 by 16,000 is a file of a few hundred kilobytes and a gigabyte once decoded.
        { 16000, 16000, false },
    };
    for (const auto& c : cases) {
        std::string file = black_png(c.width, c.height);
        // Keeps the file itself under the byte limit, so that a refusal can only be put down to
        // the declared size.
        ASSERT_LT(file.size(), kFaviconLimit) << c.width << "x" << c.height;
        std::optional<std::string> drawn;
        // A refused image also leaves drawn empty, so a separate flag tells that the callback ran.
        bool done = false;
        icon_png_async(file, [&](std::optional<std::string> png) {
            drawn = std::move(png);
            done = true;
        });
        ASSERT_TRUE(run_loop_until([&] { return done; }, 60s)) << c.width << "x" << c.height;
        EXPECT_EQ(drawn.has_value(), c.drawn) << c.width << "x" << c.height;
        if (drawn) {
            // The result is square whatever the source's shape: 64 by 16 comes out as 32 by 32, as
            // do the smaller 16 by 16 and the larger 4096 by 4096.
            EXPECT_EQ(png_size(*drawn), std::make_pair(32, 32)) << c.width << "x" << c.height;
        }
    }
    // Data that is no image at all gives an empty result, here through the synchronous call.
    EXPECT_FALSE(icon_png("no image"));
}

} // namespace
} // namespace vindo::browser::icon_test
