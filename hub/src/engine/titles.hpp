#pragma once
// Chat titles: after the first model reply of a main chat whose title is still the placeholder
// (the first message's first line), a detached task asks a model for a short title, cleans the
// answer and, when the chat still waits for it, replaces the placeholder. Every automatic change
// is a compare-and-set on `title_state`, so at most one title task runs per chat and a late answer
// never overwrites a title the owner set.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/chats.hpp"
#include "store/connections.hpp"

#include "util/async.hpp"

namespace vindo {
struct Hub;
struct Engine;
struct ToolContext;
}

namespace vindo::engine {

class ProviderClient;
struct ExchangeTiming;

// Called after a model reply of a turn was stored and its cost recorded: when the reply has text
// and the chat is a main chat still titled by its placeholder, moves the state to "asking" and
// starts the detached title task. Returns at once; never fails.
void start_title_task(const ToolContext& turn, const Connection& connection, std::string_view reply_text);

// The body of the title task: asks for a title and settles the state ("generated" with the new
// title, or "failed"), publishing "chat.updated" when the chat changed.
awaitable<void> generate_title(std::shared_ptr<Hub> hub, std::shared_ptr<ProviderClient> client, std::string chat_id,
    Connection connection, std::string reply_text);

// The title request itself: the cleaned title, or none. Records what the request cost.
awaitable<std::optional<std::string>> request_title(std::shared_ptr<Hub> hub, std::shared_ptr<ProviderClient> client,
    std::string chat_id, Connection connection, std::string reply_text);

// The first line of the answer that survives cleaning, at most 80 characters; none when no line
// does.
std::optional<std::string> clean_title(std::string_view answer);
// The trimmed text cut to at most `max_bytes` bytes at a character boundary, as a JSON string
// literal (quotes included) that leaves non-ASCII characters as they are.
std::string json_excerpt(std::string_view text, std::size_t max_bytes);
// The seven-line prompt around the two excerpts.
std::string title_prompt(std::string_view first_user_text, std::string_view reply_text);

} // namespace vindo::engine
