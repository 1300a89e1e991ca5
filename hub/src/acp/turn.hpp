#pragma once
// The turn of a chat driven by an outside agent: which user rows the agent has not seen, the
// "session/prompt" that carries them, the wait for its answer while updates stream into rows and
// permission requests wait for the user, a stop carried to the agent as "session/cancel", and the
// queued input that becomes the next prompt.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acp/rows.hpp"
#include "acp/state.hpp"
#include "engine/registry.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::acp {

inline constexpr auto kCancelGrace = std::chrono::seconds(2);

// One user row as a prompt carries it.
struct InputRow {
    std::int64_t seq = 0;
    json body;
};

std::string input_setting_key(const std::string& chat_id);

// The chat's user rows after the stored "acp.input:<chatId>" mark, in order.
Result<std::vector<InputRow>> pending_acp_input(Hub& hub, const std::string& chat_id);
// The rows the chat's last prompt carried when that prompt failed; empty otherwise.
Result<std::vector<InputRow>> failed_acp_input(Hub& hub, const std::string& chat_id);
// The "prompt" array of content blocks for the rows ("Continue" when there are none).
Result<json> acp_prompt_blocks(const std::vector<InputRow>& rows, bool images_accepted);
// The answer when it carries a known stop reason.
Result<json> check_stop_reason(const Result<json>& answer);

// True when the turn ended at the cost limit, false when it completed or had nothing to send;
// ("stopped", "The ACP turn stopped") when it was stopped. `error_in_row`, when given, is set when
// the error that ended the turn is shown in the prompt's finished assistant row.
awaitable<Result<bool>> run_acp_turn(std::shared_ptr<Hub> hub, std::string chat_id, std::shared_ptr<AcpSession> session,
    std::shared_ptr<AcpRowWriter> writer, StopSignalPtr stop, bool continuing, std::shared_ptr<bool> error_in_row = {});

// The whole turn of an ACP chat as the engine runs it: the session prepared under the chat's lock,
// the prompts, and the session kept for the next turn or dropped.
awaitable<Result<TurnOutcome>> acp_chat_turn(
    std::shared_ptr<Hub> hub, std::string chat_id, RunStart start, StopSignalPtr stop);

} // namespace vindo::acp
