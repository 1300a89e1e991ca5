#pragma once
// Token estimates of a chat's context and the context meter of "chat.context". A token is taken
// as four UTF-16 code units of text; where a provider reported real usage on a reply, that figure
// replaces the estimate of everything before it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/request.hpp"
#include "store/db.hpp"
#include "store/rows.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Engine;
}

namespace vindo::engine {

// UTF-16 code units of UTF-8 text (a byte that starts no valid sequence counts one).
std::int64_t utf16_units(std::string_view text);

std::int64_t estimate_row_tokens(const Row& row);
// Tokens of the request's tools (as sent) and instructions.
std::int64_t estimate_fixed_tokens(const ProviderRequest& request);
// The usage a done assistant row reported, when it reported any.
std::optional<std::int64_t> row_usage_tokens(const Row& row);
// (tokens, reported): anchored on the last reported usage when there is one.
std::pair<std::int64_t, bool> estimate_context_tokens(const std::vector<Row>& rows, const ProviderRequest& request);
// Whether the first reply after the chat's leading compaction reported more input than `n`.
bool reported_input_tokens(const std::vector<Row>& rows, const std::string& chat_id, std::int64_t n);

struct MeterAnchors {
    std::int64_t compaction_seq = 0;
    std::optional<std::int64_t> anchor_seq;
};
Result<MeterAnchors> query_meter_anchors(DbConn& conn, const std::string& chat_id);

// Whether the model's context window is known: the catalog gives one, or the connection's option
// "contextWindow" is an integer above 999.
bool window_known(const std::string& connection_id, const json& options, const std::string& model);

// {"condensed", "method", "threshold", "used", "window", "windowKnown"}. Blocking: run it on the
// blocking pool.
Result<json> context_meter(const std::shared_ptr<Engine>& engine, const std::string& chat_id);

} // namespace vindo::engine
