#pragma once
// The inline operations of the client API on chats, projects, folders and search.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
struct Chat;
}

namespace vindo::server {

struct ServerState;
struct ClientConnection;

// The "hello" result as JSON text.
std::string op_hello_text(const Hub& hub);
Result<json> op_state(Hub& hub);
Result<json> op_subscribe(ClientConnection& connection, const json& request, bool add);
// `home` is the HOME of the captured login environment, when there is one.
Result<json> op_fs_folders(const json& request, const std::optional<std::string>& home);
Result<json> op_chats_list(Hub& hub, const json& request);
// The same list as JSON text, byte for byte what op_chats_list's value serialises to, written
// straight from the stored columns without a document per chat.
Result<std::string> op_chats_list_text(Hub& hub, const json& request);
Result<json> op_chat_get(Hub& hub, const json& request);
Result<json> op_chat_create(Hub& hub, const json& request);
Result<json> op_chat_update(Hub& hub, const json& request);
Result<json> op_chat_delete(Hub& hub, const json& request);
Result<json> op_chat_fork(Hub& hub, const json& request);
Result<json> op_chat_reference(Hub& hub, const json& request);
Result<json> op_projects_add(Hub& hub, const json& request);
Result<json> op_projects_remove(Hub& hub, const json& request);
Result<json> op_skills_list(Hub& hub, const json& request);
// The checks of "chat.send" before the engine takes the message; {"chatId", "text", "images",
// "skills", "steer"} as read.
Result<json> check_chat_send(Hub& hub, const json& request);
// Blocking reads (paging and search); run them on the blocking pool.
Result<std::string> op_chat_page(std::shared_ptr<Hub> hub, const json& request);
Result<json> op_chat_search(std::shared_ptr<Hub> hub, const json& request);
Result<json> op_search_all(std::shared_ptr<Hub> hub, const json& request);

json chat_json(Hub& hub, const Chat& chat);
std::string fork_title(const std::optional<std::string>& given, const Chat& chat);
std::string chat_reference_text(Hub& hub, const Chat& chat);
// The "Tokens:" line of the reference text, from a chat's usage object.
std::string chat_token_text(const json& usage);

} // namespace vindo::server
