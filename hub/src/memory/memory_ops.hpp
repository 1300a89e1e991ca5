#pragma once
// The "memory." operations of the client API: the routing, the small operations (seen, summary,
// a chat about a note) and the owner's question about a note.

#include <memory>
#include <optional>
#include <string>

#include "memory/discussions.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

// Any "memory." name whose arguments are not an object: ("invalid", "Arguments must be an
// object"). The sixteen memory operations: their reply. Every other name: nothing, so the
// dispatcher goes on.
awaitable<std::optional<Result<json>>> handle_memory_request(std::shared_ptr<Hub> hub, std::string op, json request);

// {"seenAt": now}, stored as "memory.seenAt".
Result<json> mark_memory_seen(Hub& hub);
// {"needs": the number of notes that need the owner's attention}.
Result<json> memory_summary(Hub& hub);
// A new chat about the note, opened with the note attached; {"chatId"}.
Result<json> open_note_chat(Hub& hub, const json& args);
// The owner's question to a model about one note; {"answer", "commentId", "proposal"}.
awaitable<Result<json>> ask_memory_question(std::shared_ptr<Hub> hub, json args, AskLimits limits = {});

// Registers the memory operations with the client API (the curator's two operations as
// placeholders until the curator registers its own).
void register_memory_operations();

} // namespace vindo::memory
