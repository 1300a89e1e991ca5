#pragma once
// Token estimates of a chat's context and the context meter of "chat.context". A token is taken
// as four UTF-16 code units of text; where a provider reported real usage on a reply, that figure
// replaces the estimate of everything before it.

#include <cstddef>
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

// What an estimate found in the leading rows of a context, kept beside it so that the next
// estimate of the same context looks only at the rows after them (without reported usage, every
// row of a long chat would be counted again before every request).
struct EstimatePrefix {
    std::size_t rows = 0; // rows[0, rows) are counted here
    std::int64_t sum = 0; // their estimates
    std::optional<std::size_t> anchor; // the last of them whose reported usage may anchor
    std::int64_t after_anchor = 0; // the estimates of those after the anchor
};
// The same estimate, moving `prefix` on to the first `stable` rows. The rows `prefix` counted must
// be the first rows of `rows`, unchanged.
std::pair<std::int64_t, bool> estimate_context_tokens(
    const std::vector<Row>& rows, const ProviderRequest& request, EstimatePrefix& prefix, std::size_t stable);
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
