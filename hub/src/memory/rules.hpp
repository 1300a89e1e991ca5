#pragma once
// The checks every path runs on the words of a note before it is written, and the rule that
// decides whether a writer may change a note without the owner.

#include <string>
#include <string_view>

#include "memory/note.hpp"
#include "util/error.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

// Unicode scalar values in UTF-8 text (an invalid byte counts as one).
std::size_t char_count(std::string_view text);
// Every run of white space made one space, no white space at either end.
std::string collapse_white_space(std::string_view text);

Result<std::string> parse_note_kind(std::string_view text);
Result<std::string> check_note_topic(std::string_view text);
Result<std::string> check_note_text(std::string_view text);
Result<std::string> check_note_body(std::string_view text);
// The scope unchanged when it is empty or names an existing project.
Result<std::string> check_note_scope(Hub& hub, std::string_view text);
bool writer_may_change_note(const MemoryNote& note, TrustLevel trust);
std::string initial_note_status(std::string_view kind, const json& source);

} // namespace vindo::memory
