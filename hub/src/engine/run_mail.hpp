#pragma once
// The engine's view of a chat's mailbox: what the runs, the sends and the turn ask of it, over
// the mailbox's own operations. The working-agent list and the wait_agent updates are answered
// here until the agent team provides them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "store/rows.hpp"

namespace vindo {

struct Hub;
struct Engine;
struct Chat;

namespace run_mail {

// Undelivered mail that gives the chat a turn; false for a held chat and on every failure.
bool has_wake_mail(Engine& engine, const std::string& chat_id);
// Recipients of undelivered mail.
Result<std::vector<std::string>> list_mail_recipients(Hub& hub);
// Queues the owner's message ("INPUT" or "FOLLOWUP") for a working chat.
Result<void> queue_owner_mail(Hub& hub, const std::string& chat_id, const json& body, const std::string& type);
// The chat's queued input entries {"body", "createdAt", "id", "mode"} in id order.
Result<json> list_queued_input(Hub& hub, const std::string& chat_id);
Result<bool> delete_queued_input(Hub& hub, const std::string& chat_id, std::int64_t id);
// Delivers queued input of one mode ("steer" or "followup") as user rows; publishes.
Result<std::vector<Row>> deliver_queued_input(Hub& hub, const std::string& chat_id, const std::string& mode);
// Delivers waiting agent mail as one mail row; publishes.
Result<std::optional<Row>> deliver_agent_mail(Hub& hub, const std::string& chat_id);
// Mail the running chat must take in at its next safe point.
Result<bool> has_interrupting_mail(Hub& hub, const Chat& chat);
// Sub-agent chats still working for a root chat.
Result<std::vector<std::string>> list_working_agents(Hub& hub, Engine& engine, const std::string& root_id);
// Senders whose mail ends a wait_agent ("owner" when the owner's input waits).
Result<std::vector<std::string>> list_agent_updates(Hub& hub, const std::string& chat_id);

// Publishes "queue.changed" with the chat's current queue.
Result<void> publish_queue_changed(Hub& hub, const std::string& chat_id);

} // namespace run_mail
} // namespace vindo
