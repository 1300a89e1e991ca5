#pragma once
// What the engine asks of a chat's mailbox beyond the mailbox's own operations: the queue as the
// interface shows it, and the working-agent list and wait_agent updates, answered here until the
// agent team provides them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/rows.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;
struct Engine;
struct Chat;

namespace run_mail {

// Recipients of undelivered mail.
Result<std::vector<std::string>> list_mail_recipients(Hub& hub);
// The chat's queued input entries {"body", "createdAt", "id", "mode"} in id order.
Result<json> list_queued_input(Hub& hub, const std::string& chat_id);
// Sub-agent chats still working for a root chat.
Result<std::vector<std::string>> list_working_agents(Hub& hub, Engine& engine, const std::string& root_id);
// Senders whose mail ends a wait_agent ("owner" when the owner's input waits).
Result<std::vector<std::string>> list_agent_updates(Hub& hub, const std::string& chat_id);

// Publishes "queue.changed" with the chat's current queue.
Result<void> publish_queue_changed(Hub& hub, const std::string& chat_id);

} // namespace run_mail
} // namespace vindo
