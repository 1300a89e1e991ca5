#pragma once
// The end of a sub-agent's run as its parent hears of it: a FINAL_ANSWER with the agent's last
// answer (cut at 1 MiB) or a fixed text for a run that did not complete, and its board task
// handed to the owner.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vindo {
struct Engine;
}

namespace vindo::agents {

inline constexpr std::size_t kAnswerLimit = 1'048'576;
inline constexpr std::string_view kCutMarker
    = "\n[The answer was longer than 1 MiB and is cut here; the agent's chat holds all of it.]";

// The answer as the parent receives it: whole up to 1 MiB, else cut before the character that
// straddles the limit and marked.
std::string cut_answer(std::string text);

// `report`: "completed", "limit", "stopped" or "failed"; `error_text`: the stop, guard or error
// text. Nothing for a chat without a parent.
Result<void> report_agent_finished(const std::shared_ptr<Engine>& engine, const std::string& chat_id,
    const std::string& report, const std::optional<std::string>& error_text);

} // namespace vindo::agents
