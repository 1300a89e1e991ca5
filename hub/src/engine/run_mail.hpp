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
class DbConn;

namespace run_mail {

// Recipients of undelivered mail.
Result<std::vector<std::string>> list_mail_recipients(Hub& hub);
// The chat's queued input entries {"body", "createdAt", "id", "mode"} in id order.
Result<json> list_queued_input(Hub& hub, const std::string& chat_id);
// Sub-agent chats still working for a root chat.
Result<std::vector<std::string>> list_working_agents(Hub& hub, Engine& engine, const std::string& root_id);
// Whether the root chat has sub-agent chats at all.
Result<bool> has_sub_agents(Hub& hub, const std::string& root_id);
// Asked inside the transaction of a reply that may end the chat's turn: true when no mail that
// interrupts waits for the chat and, for a root chat, it has no sub-agents. A failed read answers
// false, which leaves the decision to the look after the commit.
bool ends_without_mail_or_agents(DbConn& conn, const Chat& chat);
// Senders whose mail ends a wait_agent ("owner" when the owner's input waits).
Result<std::vector<std::string>> list_agent_updates(Hub& hub, const std::string& chat_id);

// Publishes "queue.changed" with the chat's current queue.
Result<void> publish_queue_changed(Hub& hub, const std::string& chat_id);

} // namespace run_mail
} // namespace vindo
