#include "server/http_server.hpp"

#include <cerrno>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "server/router.hpp"
#include "server/sessions.hpp"
#include "server/ws_connection.hpp"

namespace vindo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t kHeadLimit = 417'792;

bool is_loopback_peer(const asio::ip::address& address)
{
    if (address.is_v4())
        return address.to_v4().to_bytes()[0] == 127;
    return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

namespace {

using Parser = http::request_parser<http::string_body>;

class ParserBody final : public BodySource {
public:
    ParserBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser)
        : stream_(stream), buffer_(buffer), parser_(parser)
    {
    }

    asio::awaitable<std::optional<std::string>> read_body(std::size_t limit, std::chrono::milliseconds deadline) override
    {
        attempted_ = true;
        parser_.body_limit(limit);
        stream_.expires_after(deadline);
        auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, use_tuple);
        stream_.expires_never();
        if (ec)
            co_return std::nullopt;
        completed_ = true;
        co_return std::move(parser_.get().body());
    }

    // The next request can be read only when this one's body was read to its end.
    bool framing_intact() const
    {
        if (completed_ || parser_.is_done())
            return true;
        return false;
    }
    bool attempted() const { return attempted_; }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool attempted_ = false;
    bool completed_ = false;
};

HttpRequest to_request(const http::request<http::string_body>& req)
{
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    if (q == std::string::npos) {
        r.path = r.target;
    } else {
        r.path = r.target.substr(0, q);
        r.query = r.target.substr(q + 1);
    }
    for (const auto& field : req)
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return r;
}

bool status_without_body(unsigned status) { return status == 101 || status == 204 || status == 304 || status < 200; }

} // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerState> state)
{
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    buffer.reserve(8192);
    for (;;) {
        std::optional<Parser> parser;
        parser.emplace();
        parser->header_limit(kHeadLimit);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, use_tuple);
        if (ec) {
            if (ec == http::error::header_limit) {
                http::response<http::string_body> refuse { http::status::request_header_fields_too_large, 11 };
                refuse.keep_alive(false);
                refuse.prepare_payload();
                co_await http::async_write(stream, refuse, use_tuple);
            }
            co_return;
        }
        auto& head = parser->get();
        bool head_only = head.method() == http::verb::head;
        bool keep_alive = head.keep_alive();
        HttpRequest request = to_request(head);
        ParserBody body(stream, buffer, *parser);
        HttpResponse response = co_await route_request(state, std::move(request), body);

        // A body this route did not read leaves the stream's framing unknown: answer and close.
        if (!body.framing_intact())
            keep_alive = false;

        http::response<http::string_body> out;
        out.version(11);
        out.result(response.status);
        for (auto& [name, value] : response.headers)
            out.insert(name, value);
        bool upgrade = response.status == 101 && response.upgrade_token.has_value();
        if (!status_without_body(response.status)) {
            out.content_length(response.body.size());
            if (!head_only)
                out.body() = std::move(response.body);
        }
        if (!upgrade)
            out.keep_alive(keep_alive);
        auto [wec, wn] = co_await http::async_write(stream, out, use_tuple);
        if (wec)
            co_return;
        if (upgrade) {
            std::string initial(static_cast<const char*>(buffer.data().data()), buffer.size());
            buffer.consume(buffer.size());
            co_await run_websocket(stream.release_socket(), std::move(initial), state, std::move(*response.upgrade_token));
            co_return;
        }
        if (!keep_alive) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

asio::awaitable<void> serve_connections(tcp::acceptor listener, std::shared_ptr<ServerState> state)
{
    auto executor = listener.get_executor();
    asio::steady_timer pause(executor);
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(asio::make_strand(executor), use_tuple);
        if (ec) {
            // Out of descriptors or kernel memory: accepting again at once would spin at full speed
            // until a connection closes.
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space
                || ec == asio::error::no_memory) {
                pause.expires_after(std::chrono::milliseconds(50));
                co_await pause.async_wait(use_tuple);
            }
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                co_return;
            continue;
        }
        boost::system::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec || !is_loopback_peer(peer.address())) {
            socket.close(peer_ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), peer_ec);
        auto socket_executor = socket.get_executor();
        asio::co_spawn(socket_executor, serve_connection(std::move(socket), state), asio::detached);
    }
}

} // namespace vindo::server
