#pragma once
// Discussions about notes: the owner's question to a small model about one note, the reading of
// its answer and of the change it may propose, the storing of question and answer as comments,
// and the owner's later apply or dismiss of the proposal.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/provider.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

inline constexpr std::uint64_t kAskOutputTokens = 2048;

struct AskLimits {
    // One deadline over the whole exchange: sending, every retry and its wait, and the stream.
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(120);
    engine::ExchangeTiming timing {};
};

struct AskAnswer {
    std::string text;
    json usage; // null when the provider sent none
};

// The model of a discussion: the connection's "miniModel" when it holds more than white space,
// else its model.
std::string discussion_model(const Connection& connection);

// Sends the detail (chat titles removed) to the connection's model through the hub's provider
// exchange. With a chat, its family's cost limit is checked first and the reply is charged to it.
awaitable<Result<AskAnswer>> ask_about_note(std::shared_ptr<Hub> hub, Connection connection, std::optional<Chat> chat,
    std::string instructions, json detail, AskLimits limits = {});

// The JSON from the first "{" to the last "}"; ("knowledge_reply", "The answer was not valid JSON").
Result<json> parse_knowledge_reply(std::string_view text);
// A proposal with only "topic", "text", "body" (each checked as a note field) and "retire".
Result<json> parse_proposal(const json& value);
// ("invalid", "Damaged proposal").
ApiError damaged_proposal_error();

// Stores the owner's question and the model's answer (with its proposal, if any) in one
// transaction; the answer comment's id.
Result<std::int64_t> add_discussion_comments(Hub& hub, std::int64_t note_id, const std::string& question,
    const std::string& answer, const std::optional<json>& proposal, const json& metadata);

// "apply" or "dismiss" the open proposal of an answer comment; the note's detail afterwards.
Result<json> settle_proposal(Hub& hub, std::int64_t comment_id, const std::string& action);

} // namespace vindo::memory
