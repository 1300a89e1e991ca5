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
    // The JSON text of "rid" exactly as the client wrote it, returned unchanged in "re" (a number
    // past 64 bits or "1.10" keeps its digits); null when the request has none or is not an object.
    std::string rid = "null";
    std::string op; // empty when "op" is missing or not a string
    json body; // the whole request as parsed
};

// The request held by a text message, or nothing when the text is not JSON.
std::optional<WsRequest> read_ws_request(std::string_view text);
// Gives back a request that has been answered: its document, when small and flat, is filled in place
// by the next request of the same keys that this thread reads.
void recycle_ws_request(WsRequest&& request);

// The reply frames' texts; `rid` is the request's "rid" as JSON text (WsRequest::rid).
// {"error":{"code","message"},"ok":false,"re":rid}
std::string reply_error(std::string_view rid, const ApiError& e);
// {"ok":true,"re":rid,"result":result}
std::string reply_success(std::string_view rid, const ordered_json& result);
// The same reply around a result already written as JSON (`result` becomes the reply).
std::string reply_success_text(std::string_view rid, std::string result);
// The same written over `reply`, whose buffer a small reply reuses.
void write_reply_success(std::string& reply, std::string_view rid, std::string result);
// The answer to a text that is not JSON.
std::string reply_not_json();

// A reply from this size on is written out off the lane (see large_result).
constexpr std::size_t kLargeReply = 65536;

// Whether writing `result` as text is work for the blocking pool rather than for the lane that
// serves every connection: a document that holds kLargeReply bytes of strings or as many values
// or more. Judged by a walk that stops as soon as it knows, so a small result costs little and a
// large one no more than that.
bool large_result(const ordered_json& result);

} // namespace vindo::server
