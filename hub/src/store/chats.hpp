#pragma once
// The chats store: one row of `chats` per conversation or sub-agent.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;
class DbConn;
class Statement;

struct Chat {
    std::string id;
    std::optional<std::string> project_id;
    std::optional<std::string> parent_id;
    std::optional<std::string> task_name;
    std::string title;
    std::optional<std::string> connection_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string mode;
    std::string status;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t activity_at = 0;
    std::int64_t last_seq = 0;
    std::int64_t read_seq = 0;
    bool archived = false;
    bool pinned = false;
    std::string draft;
    std::int64_t spend_micros = 0;
    std::optional<std::int64_t> limit_micros;
    std::string title_state;
    json usage = json::object();
    std::string engine;
};

struct NewChat {
    std::string mode;
    std::string title;
    std::optional<std::string> engine; // "vindo" when absent
    std::optional<std::string> project_id;
    std::optional<std::string> connection_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> parent_id;
    std::optional<std::string> task_name;
};

// The largest cost limit: $1,000,000 in micro-dollars.
constexpr std::int64_t kMaxLimitMicros = 1'000'000'000'000;

Result<Chat> create_chat(Hub& hub, const NewChat& input);
// Every failure reads as ("not_found", "That chat no longer exists").
Result<Chat> get_chat(Hub& hub, const std::string& id);
// The chat as `conn` sees it (the writer inside a transaction sees its own changes).
Result<Chat> read_chat(DbConn& conn, const std::string& id);
// Pinned first, then newest activity first.
Result<std::vector<Chat>> list_chats(Hub& hub, bool archived);
// The columns scan_chats hands over, by number.
enum ChatColumn : int {
    kChatId,
    kChatProjectId,
    kChatParentId,
    kChatTaskName,
    kChatTitle,
    kChatConnectionId,
    kChatModel,
    kChatEffort,
    kChatMode,
    kChatStatus,
    kChatCreatedAt,
    kChatUpdatedAt,
    kChatActivityAt,
    kChatLastSeq,
    kChatReadSeq,
    kChatArchived,
    kChatPinned,
    kChatDraft,
    kChatSpendMicros,
    kChatLimitMicros,
    kChatTitleState,
    kChatUsage,
    kChatEngine,
};
// list_chats' rows in its order, each handed to `visit` as the statement stands on it (read the
// columns by ChatColumn), for a caller that writes them out without building a Chat per row.
Result<void> scan_chats(Hub& hub, bool archived, const std::function<void(const Statement&)>& visit);
// The statement scan_chats runs (?1 is archived, 0 or 1).
const std::string& chat_list_statement();
// Direct children, oldest first.
Result<std::vector<Chat>> list_sub_agents(Hub& hub, const std::string& parent_id);
// Applies the interface's edit in one transaction and returns the chat as stored.
Result<Chat> update_chat(Hub& hub, const std::string& id, const json& patch);
Result<void> update_chat_status(Hub& hub, const std::string& id, const std::string& status);
// Compare-and-set of title_state (with the title when given); true when the chat changed.
Result<bool> swap_title_state(Hub& hub, const std::string& id, const std::string& from, const std::string& to,
    const std::optional<std::string>& title);
// Sets a placeholder title only while the title is empty; the chat when it changed.
Result<std::optional<Chat>> set_placeholder_title(Hub& hub, const std::string& id, const std::string& title);

json chat_to_json(const Chat& chat);

} // namespace vindo
