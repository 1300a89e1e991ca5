#pragma once
// Where a note's words came from: the owner's messages and the tool text of the conversation the
// model saw, the check of an agent's claimed source against them, the provenance of an agent's
// note, and the capture of the files the turn's tools read as the note's evidence.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "memory/note.hpp"
#include "memory/words.hpp"
#include "store/chats.hpp"
#include "store/rows.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

struct OwnerSource {
    std::string chat_id;
    std::int64_t seq = 0;
    WordSet words;
};

struct ChatSources {
    std::optional<std::int64_t> seq;
    std::vector<OwnerSource> owner;
    WordSet tool_words;
    bool has_tool_text = false;
};

struct ClaimCheck {
    std::string from;
    std::optional<std::string> remark;
    std::optional<OwnerSource> quote;
};

// `call_id` is the id of the call being answered; `call_seq` the seq of its running row when the
// caller already knows it (the row is then found by seq, not only by id).
Result<ChatSources> collect_chat_sources(
    Hub& hub, const Chat& chat, const std::string& call_id, std::optional<std::int64_t> call_seq = std::nullopt);
std::vector<std::string> owner_texts_of_row(const Row& row);
ClaimCheck classify_claimed_source(const std::string& claimed, std::string_view text, const ChatSources& sources);
json agent_provenance(
    Hub& hub, const Chat& chat, const std::string& claimed, const ClaimCheck& check, std::optional<std::int64_t> seq);

// Evidence capture.
Result<std::vector<std::string>> tool_outputs_since_user(
    DbConn& conn, const std::string& chat_id, std::optional<std::int64_t> before);
Result<MemoryNote> capture_chat_evidence(Db& db, const MemoryNote& note, const std::optional<MemoryNote>& prior,
    const std::string& chat_id, std::optional<std::int64_t> seq);
Result<MemoryNote> store_note_evidence(Db& db, const MemoryNote& note, const std::optional<MemoryNote>& prior,
    const std::string& chat_id, std::optional<std::int64_t> seq, const std::map<std::string, std::string>& files);

} // namespace vindo::memory
