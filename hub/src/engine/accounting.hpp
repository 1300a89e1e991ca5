#pragma once
// Prices and cost accounting: what one provider reply cost, in integer micro-dollars, either as
// the provider reported it or as an estimate from a price per model; and the money formatter
// that every amount shown to people goes through.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/connections.hpp"
#include "store/rows.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
struct Chat;
class DbConn;
} // namespace vindo

namespace vindo::engine {

// Dollars per million tokens, which is the same number as micro-dollars per token.
struct ModelPrices {
    double input = 0;
    double cached_input = 0;
    double output = 0;
    std::string source; // "connection" or "bundled"
};

struct TokenUsage {
    std::int64_t input = 0;
    std::int64_t cached_input = 0;
    std::int64_t output = 0;
    std::int64_t reasoning = 0;

    bool operator==(const TokenUsage&) const = default;
};

enum class CostStatus { Reported, Missing, Invalid, Conflict, Interrupted };

struct ReplyCost {
    std::optional<TokenUsage> tokens;
    CostStatus status = CostStatus::Missing;
    std::int64_t reported_micros = 0;
    std::int64_t estimate_micros = 0;
    std::optional<std::string> estimate_source; // "connection" or "bundled" when estimated
};

inline constexpr std::string_view kBundledPricesAsOf = "June 2026";

std::string_view cost_status_word(CostStatus status);

// Price lookup over a connection's options ("prices") and then the built-in table.
std::optional<ModelPrices> prices_for_model(const json& connection_options, std::string_view model);

std::optional<ModelPrices> prices_for_model(const Connection& connection, std::string_view model);

std::optional<TokenUsage> read_token_usage(const json& usage);
std::pair<CostStatus, std::int64_t> reported_cost_micros(const json& usage);

// `usage` null when the reply carried no usage object; `error_code` the code of the exchange's
// error when it failed. Nothing when there is no cost to record at all.
std::optional<ReplyCost> price_reply(const json& connection_options, std::string_view model, const json* usage,
    const std::optional<std::string>& error_code);

std::optional<ReplyCost> price_reply(const Connection& connection, std::string_view model, const json* usage,
    const std::optional<std::string>& error_code);

// The "spend" object kept with the assistant row and added to the chat's usage.
json spend_json(const ReplyCost& cost);

// The spend of a chat family: the root chat and its sub-agent chats.
struct FamilySpend {
    std::string root_id;
    std::optional<std::int64_t> limit_micros; // the root's cost limit
    std::int64_t spend = 0; // reported costs only
    std::int64_t estimated = 0; // estimates of replies whose cost was not reported
    std::size_t sub_agents = 0;
};

// The "estimateMicros" of a chat's usage object, 0 when absent or not an integer.
std::int64_t usage_estimate_micros(const json& usage);

// The notice body written when the family's spend reaches the root's limit; nothing before.
std::optional<json> cost_limit_notice(const FamilySpend& family);

// Adds the reply's tokens and cost to the chat's totals, then tells the interface ("chat.updated").
// Returns the storage error of the update; a chat that cannot be read afterwards is no error.
Result<void> record_reply_spend(Hub& hub, const std::string& chat_id, const ReplyCost& cost);
// The finished reply's row, given as its body's text (dump_json_sized's), and its cost stored in
// one transaction (a crash keeps both or
// neither), then told in the same order as apart: "row.updated", then "chat.updated". With a
// `final_status`, the turn's last reply also sets the chat's status in that transaction, told as
// the status change alone would be: a second "chat.updated" after the first. `ends_here`, when
// given, is asked inside the transaction just before the status would be stored, and the status
// is stored only when it answers true; `status_stored` then tells whether it was. The body's text
// becomes the event once the reply is stored (leave it kRowEventRoom to spare); when it is not,
// the text is left as it was. `stored`, when given, reads the text once it is stored, before it
// is told.
Result<void> record_finished_reply(Hub& hub, const std::string& chat_id, std::int64_t seq, std::string&& body_text,
    const ReplyCost& cost, const std::string& final_status = {}, const std::function<bool(DbConn&)>& ends_here = {},
    bool* status_stored = nullptr, const std::function<void(const std::string&)>& stored = {});
// The root of the chat's family (its parent when it has one) and the root's sub-agent chats.
FamilySpend family_spend(Hub& hub, const Chat& chat);

std::string format_dollars(std::int64_t micros);
std::string format_estimated_spend(const FamilySpend& family);

} // namespace vindo::engine
