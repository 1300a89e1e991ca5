#pragma once
// The reading side of the JSON-RPC layer, free of the transports: a server's output cut into
// lines, and one line read as a message of the server.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::mcp {

// The longest line a server may write, its newline not counted.
inline constexpr std::size_t kMaxFrameBytes = 4194304;

// The line being received, kept between chunks.
struct RpcLineReader {
    std::string line;
};

// Hands every line that `chunk` completes to `on_line` (without its "\n"), in order. A line
// longer than kMaxFrameBytes fails with "mcp_limit" before it is kept; the first failure of
// `on_line` ends the feed with that failure. After a failure the reader is not used again.
Result<void> feed_rpc_lines(
    RpcLineReader& reader, std::string_view chunk, const std::function<Result<void>(std::string_view)>& on_line);

// One line as the server meant it.
struct RpcMessage {
    enum class Kind {
        Blank, // nothing but white space
        Request, // a method with an id: the server waits for an answer
        Notification, // a method without an id
        Response, // the answer to one of our requests
        Stray, // an answer whose id is none we could have sent
    };
    Kind kind = Kind::Blank;
    std::string method; // Request and Notification
    json id; // Request: the id to answer with, as sent
    std::uint64_t response_to = 0; // Response
    std::optional<Result<json>> outcome; // Response: the result, or its error mapped
};

// "mcp_protocol" when the line is not a JSON-RPC 2.0 object, or is a response without result
// or error. A line may end in "\r". `secrets` are masked in an error's message before it is cut.
Result<RpcMessage> read_rpc_message(std::string_view line, const std::vector<std::string>& secrets = {});

// The client's answer to a request of the server: an empty result to "ping", "method not found"
// to anything else.
json answer_server_request(const RpcMessage& request);

// The error of a JSON-RPC error object; the server's message, and its code when that is no
// integer (as JSON text), each with `secrets` masked and cut to 512 bytes.
ApiError map_jsonrpc_error(const json& error, const std::vector<std::string>& secrets = {});
// The request's id as a response carries it: a non-negative integer, or decimal digits with an
// optional "+".
std::optional<std::uint64_t> response_id(const json* id);

} // namespace vindo::mcp
