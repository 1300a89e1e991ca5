#pragma once
// The reader of HTTP request heads (and of the bodies the routes ask for) over Beast's parser.
// Private to the HTTP server: nothing else includes Beast.

#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "server/http_types.hpp"

namespace vindo::server {

// The most a request head may take, request line and fields together.
constexpr std::uint32_t kHeadLimit = 417'792;

// Reads a request straight into HttpRequest. Beast's own message container refuses (by throwing)
// a single field longer than 64 KiB, which would end the process; here such a field is simply
// part of the head and its limit.
class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    HttpRequest request;

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
        int, boost::beast::error_code&) override
    {
        request.method = std::string(method);
        request.target = std::string(target);
        auto q = request.target.find('?');
        if (q == std::string::npos) {
            request.path = request.target;
        } else {
            request.path = request.target.substr(0, q);
            request.query = request.target.substr(q + 1);
        }
    }
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override
    {
        ec = boost::beast::http::error::bad_version;
    }
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
        boost::beast::error_code&) override
    {
        request.headers.emplace_back(std::string(name), std::string(value));
    }
    void on_header_impl(boost::beast::error_code&) override { }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override
    {
        if (length)
            request.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override
    {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override { }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override
    {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::beast::error_code&) override { }
};

// A parser ready for the next request head of a connection.
inline void prepare_head_read(RequestParser& parser)
{
    parser.header_limit(kHeadLimit);
    // Each route that reads a body sets its own limit; until then any declared length is
    // answered (a body left unread closes the connection after the answer).
    parser.body_limit(boost::none);
}

} // namespace vindo::server
