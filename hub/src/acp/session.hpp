#pragma once
// Getting a chat's agent ready for a prompt: a running process (kept or newly started), its
// authentication when it asks for it, its knowledge grant, and the chat's session on it, loaded
// from the settings row "acp.session:<chatId>" when the agent can, else opened anew.

#include <memory>
#include <optional>
#include <string>

#include "acp/state.hpp"
#include "store/chats.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::acp {

inline constexpr const char* kNewSessionNotice = "The agent started a new session; it does not remember earlier turns";

std::string session_setting_key(const std::string& chat_id);

// The chat's kept process when it still fits the agent's settings and folder and still runs;
// else a new one. The kept entry is taken out in every case.
awaitable<Result<std::shared_ptr<RunningAgent>>> agent_for_settings(
    std::shared_ptr<Hub> hub, Chat chat, AcpAgent agent, std::string working_folder, StopSignalPtr stop);

awaitable<Result<std::shared_ptr<AcpSession>>> ensure_acp_session(
    std::shared_ptr<Hub> hub, Chat chat, AcpAgent agent, std::string working_folder, StopSignalPtr stop);

// The stored record when it was made for this agent, its settings and this folder.
std::optional<json> stored_session_for(
    const std::optional<json>& value, const AcpAgent& agent, const std::string& working_folder);
std::optional<std::string> stored_session_id(const std::optional<json>& record);

// The label the knowledge grant carries: the agent's name without control characters, at most 80
// characters, else its id.
std::string grant_label(const AcpAgent& agent);

} // namespace vindo::acp
