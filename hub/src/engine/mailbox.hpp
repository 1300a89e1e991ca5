#pragma once
// The mailbox of every chat: the `mail` rows addressed to it. Owner input that arrives while a
// chat works waits here as INPUT (taken in at the running turn's next step) or FOLLOWUP (taken
// in when the next turn starts); agents of one family send each other NEW_TASK, MESSAGE,
// FINAL_ANSWER and OWNER_NOTE. Every mail is delivered exactly once: its delivered_at is set in
// the same writer transaction that writes what it becomes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/registry.hpp"
#include "store/chats.hpp"
#include "store/rows.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
struct Engine;
class DbConn;
}

namespace vindo::engine {

// The words of the mail table's `type` column.
namespace mail_type {
inline constexpr std::string_view kInput = "INPUT";
inline constexpr std::string_view kFollowup = "FOLLOWUP";
inline constexpr std::string_view kNewTask = "NEW_TASK";
inline constexpr std::string_view kMessage = "MESSAGE";
inline constexpr std::string_view kFinalAnswer = "FINAL_ANSWER";
inline constexpr std::string_view kOwnerNote = "OWNER_NOTE";
}

// One queued owner message as the interface sees it.
struct QueuedInput {
    std::int64_t id = 0;
    std::string mode; // "followup" for FOLLOWUP, else "steer"
    json body; // the stored body, null when it is not valid JSON
    std::int64_t created_at = 0;
};

// {"body", "createdAt", "id", "mode"}
json queued_input_json(const QueuedInput& entry);
json queued_input_json(const std::vector<QueuedInput>& queue);

// Queues one undelivered owner mail (type INPUT or FOLLOWUP) for the chat, in its family.
Result<void> queue_owner_mail(Hub& hub, const std::string& chat_id, const json& body, std::string_view type);
// The chat's undelivered INPUT and FOLLOWUP mail, oldest first.
Result<std::vector<QueuedInput>> list_queued_input(Hub& hub, const std::string& chat_id);
// Withdraws one undelivered INPUT/FOLLOWUP item of that chat; true when one was removed.
// Publishes nothing.
Result<bool> delete_queued_input(Hub& hub, const std::string& chat_id, std::int64_t id);
// Publishes "queue.changed" {"chatId", "queue"} with the chat's current queue.
Result<void> publish_queue_changed(Hub& hub, const std::string& chat_id);
// Turns the chat's queued input of one mode ("steer" or "followup") into user rows, one writer
// transaction per item; publishes "row.added" for each and then "queue.changed" once.
Result<std::vector<Row>> deliver_queued_input(Hub& hub, const std::string& chat_id, std::string_view mode);

// The distinct recipients of undelivered mail.
Result<std::vector<std::string>> list_mail_recipients(DbConn& conn);

// The EXISTS query behind the predicates; `type_list` is one of the fixed lists below, never
// outside text.
Result<bool> query_mail_exists(DbConn& conn, std::string_view type_list, const std::string& chat_id);
inline constexpr std::string_view kRootWakeTypes = "'INPUT','FOLLOWUP','FINAL_ANSWER'";
inline constexpr std::string_view kAgentWakeTypes = "'INPUT','FOLLOWUP','NEW_TASK'";
inline constexpr std::string_view kRootInterruptTypes = "'INPUT','FINAL_ANSWER','MESSAGE'";
inline constexpr std::string_view kAgentInterruptTypes = "'INPUT'";

// Every commit that adds mail is followed by this, before its sender looks for the recipient's
// run: answers found inside earlier commits no longer hold.
void note_mail_added(Hub& hub);
// True when `known` says there is none and no mail was added since it was found.
bool known_without_mail(Hub& hub, const std::optional<KnownMail>& known);

// Whether the chat has pending mail that gives it a new turn. Every failure (held chat, hub
// gone, chat missing, storage) reads as false. Takes only the engine's held-set lock, briefly, so
// it may be called with the runs registry locked. `known`: the same question answered inside an
// earlier commit, which spares the read while it still holds.
bool has_wake_mail(Engine& engine, const std::string& chat_id, const std::optional<KnownMail>& known = std::nullopt);
// has_wake_mail's query inside a transaction, for a chat whose parent is known.
Result<bool> query_wake_mail(DbConn& conn, const Chat& chat);
// Whether a turn of this chat must take pending mail in before it ends.
Result<bool> has_interrupting_mail(Hub& hub, const Chat& chat);
// Whether any mail waits for the chat, of any type: a safe point that finds none has nothing to
// deliver and need not ask for each kind.
Result<bool> has_undelivered_mail(Hub& hub, const std::string& chat_id);
Result<bool> query_undelivered_mail(DbConn& conn, const std::string& chat_id);

// Agent mail delivery: the model-facing rendering of one mail.
std::string format_mail_text(
    std::string_view type, std::string_view task_name, std::string_view sender, std::string_view payload);
// Puts one NEW_TASK, MESSAGE, FINAL_ANSWER or OWNER_NOTE into the recipient's mailbox, publishes
// "mail.queued" on the recipient's and the root's topics, signals the recipient's waiter and, for
// NEW_TASK (and FINAL_ANSWER to a root chat), wakes the recipient. `status` null when absent.
Result<void> send_agent_mail(Hub& hub, const std::shared_ptr<Engine>& engine, const std::string& root_id,
    const std::string& sender_id, const std::string& sender_name, const Chat& recipient, std::string_view type,
    const std::string& text, const std::optional<std::string>& status,
    const std::optional<std::string>& owner_text = std::nullopt);
// The body of the chat's newest assistant row, whatever its status; none without one.
Result<std::optional<std::string>> query_last_assistant_body(DbConn& conn, const std::string& chat_id);

// Moves all of the chat's pending agent mail into one row of kind "mail" in one transaction and
// publishes "row.added"; nothing when there was none.
Result<std::optional<Row>> deliver_agent_mail(Hub& hub, const std::string& chat_id);

// Client operations "chat.queue" {"chatId"} and "chat.unqueue" {"chatId", "id"}.
Result<json> op_chat_queue(Hub& hub, const json& request);
Result<json> op_chat_unqueue(Hub& hub, const json& request);

} // namespace vindo::engine
