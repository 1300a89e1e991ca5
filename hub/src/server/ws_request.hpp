#pragma once
// The request reader of a WebSocket connection and the reply frames it answers with: one text
// message in, the request's "rid", operation name and body out.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::server {

struct WsRequest {
    json rid; // returned unchanged in "re"; null when the request has none or is not an object
    std::string op; // empty when "op" is missing or not a string
    json body; // the whole request as parsed
};

// The request held by a text message, or nothing when the text is not JSON.
std::optional<WsRequest> read_ws_request(std::string_view text);
// Gives back a request that has been answered: its document, when small and flat, is filled in place
// by the next request of the same keys that this thread reads.
void recycle_ws_request(WsRequest&& request);

// {"error":{"code","message"},"ok":false,"re":rid}
ordered_json reply_error(const json& rid, const ApiError& e);
// {"ok":true,"re":rid,"result":result}
ordered_json reply_success(const json& rid, ordered_json result);
// The same reply as text around a result already written as JSON (`result` becomes the reply).
std::string reply_success_text(const json& rid, std::string result);
// The same written over `reply`, whose buffer a small reply reuses.
void write_reply_success(std::string& reply, const json& rid, std::string result);
// The answer to a text that is not JSON.
ordered_json reply_not_json();

} // namespace vindo::server
