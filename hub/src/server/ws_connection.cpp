#include "server/ws_connection.hpp"

namespace vindo::server {

boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket, std::string, std::shared_ptr<ServerState>,
                                           std::string)
{
    co_return;
}

} // namespace vindo::server
