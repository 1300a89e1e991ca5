#pragma once
// Words of note texts: the runs of letters and digits that search and the near-duplicate test
// work on, the word keys and word sets of a text, and the choice of the best near-duplicate.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "memory/note.hpp"

namespace vindo::memory {

using WordSet = std::set<std::string>;

// Maximal runs of Unicode alphabetic or numeric characters, in text order, as they stand.
std::vector<std::string> alphanumeric_runs(std::string_view text);
// Full Unicode lowercasing (final sigma included).
std::string unicode_lower(std::string_view word);

std::vector<std::string> split_note_words(std::string_view text);
WordSet note_word_set(std::string_view text);
double note_word_similarity(const WordSet& a, const WordSet& b);
bool is_near_duplicate(const WordSet& words, std::string_view text);
std::pair<MemoryNote, double> score_duplicate_candidate(const WordSet& words, const MemoryNote& note);
Result<std::optional<MemoryNote>> find_duplicate_note(
    Db& db, const std::string& topic, const std::string& text, const std::string& scope);

} // namespace vindo::memory
