#pragma once
// The rows of one ACP prompt: the agent's text and reasoning stream (redacted) into assistant
// rows, its tool calls into tool rows, its plans into notices; the prompt's last assistant row is
// finished with the stop reason, the usage and the error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "acp/redact.hpp"
#include "store/rows.hpp"
#include "store/streaming_row.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::acp {

inline constexpr std::uint64_t kMaxPromptUpdateBytes = 16777216;

struct AcpToolCall {
    Row row;
    json details;
};

// One prompt's state; used by the task that runs the turn only.
struct AcpRowWriter {
    Redactor text;
    Redactor reasoning;
    // The assistant row text goes to. While it is open its texts grow in `open_text` and
    // `open_reasoning` and its body holds the rest; it is stored about once a second.
    std::optional<Row> open_row;
    GrowingText open_text;
    GrowingText open_reasoning;
    bool unsaved = false; // text came since the open row was last stored
    SteadyTime last_save {};
    std::shared_ptr<Clock> clock; // the real monotonic clock unless a test sets one
    std::optional<json> usage;
    std::shared_ptr<Hub> hub;
    std::string chat_id;
    std::unordered_map<std::string, AcpToolCall> tool_calls;
    SecretList secrets;
    std::uint64_t total = 0;
};

AcpRowWriter acp_row_writer(std::shared_ptr<Hub> hub, std::string chat_id, SecretList secrets);
Result<void> apply_acp_update(AcpRowWriter& writer, const json& update);
// Takes the usage from "_meta"."usage" when there is one; never fails.
void read_acp_usage(AcpRowWriter& writer, const json& value);
// `result` is the agent's answer or the error that ended the prompt; `input_seqs` the user rows
// the prompt carried. After a failure (the storage refused a write) it may be called again with the
// same arguments: it goes on from where it stopped, and the prompt's usage is counted once.
Result<void> finish_acp_turn(
    AcpRowWriter& writer, const Result<json>& result, const std::vector<std::int64_t>& input_seqs);
// Records the tool call of a permission request; its details with "kind" and "toolCallId" added.
Result<json> permission_tool_details(AcpRowWriter& writer, const json& tool_call);
Result<void> write_acp_notice(AcpRowWriter& writer, const std::string& text);
// When the open row's text that came since its last store is due to be stored, if any came: the
// turn stores it then (save_acp_text) even when no more text follows.
std::optional<SteadyTime> next_acp_save(const AcpRowWriter& writer);
void save_acp_text(AcpRowWriter& writer);

} // namespace vindo::acp
