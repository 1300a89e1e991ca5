#pragma once
// A chat's status change that hands back the chat as it left it.

#include <functional>
#include <string>

#include "store/chats.hpp"
#include "store/rows.hpp"

namespace vindo {

// The chat's status changed on `tx`, returning the chat as the change left it.
Result<Chat> set_chat_status_in(DbConn& tx, const std::string& id, const std::string& status);
// The chat's status changed on `tx`; nothing else of the chat changes with it.
Result<void> change_chat_status(DbConn& tx, const std::string& id, const std::string& status);

// update_chat_status, returning the chat as the change left it (one statement, no second read).
Result<Chat> update_chat_status_read(Hub& hub, const std::string& id, const std::string& status);

struct AppendedRow {
    Row row;
    Chat chat; // as the row and the status change left it
};

// A row appended and the chat's status changed in one transaction: both are stored or neither.
// `also` runs last inside that transaction (it may run again if the transaction is retried).
Result<AppendedRow> append_row_set_status(Hub& hub, const std::string& chat_id, const std::string& kind,
    const std::string& row_status, const json& body, const std::string& chat_status,
    const std::function<void(DbConn&)>& also = {});

} // namespace vindo
