#pragma once
// Permission requests of an agent during a turn: shown as a notice row "acp_permission" that waits
// in the ACP state until the user answers with "acp.permission", or until the turn ends or stops
// and answers it "cancelled".

#include <memory>
#include <optional>
#include <string>

#include "acp/rows.hpp"
#include "acp/state.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::acp {

inline constexpr std::size_t kMaxWaitingPermissions = 64;

// Checks and records one "session/request_permission" request of the turn's agent; it then waits
// for the user. The turn goes on reading.
Result<void> answer_permission_request(std::shared_ptr<Hub> hub, const std::string& chat_id, AgentInputPtr input,
    const SecretList& secrets, AcpRowWriter& writer, const json& message);
// Writes the outcome into the request's row; `option_id` none means cancelled.
Result<void> settle_permission_row(
    Hub& hub, const PermissionRequest& request, const std::optional<std::string>& option_id);
// Answers every waiting request of the chat "cancelled" and settles its row. Never fails.
awaitable<void> cancel_pending_permissions(std::shared_ptr<Hub> hub, std::string chat_id);
// The "acp.permission" operation: {"answered": true}.
awaitable<Result<json>> acp_permission(std::shared_ptr<Hub> hub, json request);

} // namespace vindo::acp
