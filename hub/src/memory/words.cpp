/*
 * Reduces note texts to sets of short word keys and compares the sets to tell whether two notes
 * say nearly the same. A text passes through alphanumeric_runs, unicode_lower and the filters of
 * split_note_words into a WordSet. For a new text, find_duplicate_note uses is_near_duplicate as
 * the gate and note_word_similarity to rank what passes. It reads candidates from the database;
 * the other functions depend on their arguments alone.
 */
#include "memory/words.hpp"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "memory/rules.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

// Compared after lowercasing but before a plural s is cut, so entries must be lowercase and
// plurals need their own entry. The array size must follow the list: too large a size leaves empty
// entries.
constexpr std::array<std::string_view, 111> kStopWords = { "the", "and", "for", "with", "that", "this", "these",
    "those", "from", "are", "was", "were", "been", "being", "has", "have", "had", "not", "but", "you", "your", "yours",
    "our", "ours", "its", "into", "onto", "than", "then", "them", "they", "their", "there", "here", "what", "when",
    "where", "which", "who", "whom", "why", "how", "will", "would", "should", "could", "can", "may", "might", "must",
    "shall", "also", "only", "just", "more", "most", "very", "all", "any", "some", "each", "every", "about", "over",
    "under", "after", "before", "because", "since", "while", "does", "did", "doing", "done", "use", "used", "uses",
    "using", "via", "per", "etc", "owner", "owners", "user", "please", "want", "wants", "like", "likes", "let", "lets",
    "get", "got", "make", "makes", "made", "one", "out", "off", "too", "now", "yet", "still", "even", "much", "many",
    "such", "own", "same", "other", "others" };

// Letters and digits of any script count, as do signs like a superscript two. An underscore does
// not, so "snake_case" is two words.
bool is_word_char(UChar32 c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

} // namespace

// For example, "v2.1-beta" gives "v2", "1" and "beta".
std::vector<std::string> alphanumeric_runs(std::string_view text)
{
    std::vector<std::string> runs;
    std::string current;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        // Moves i past the character and makes c negative for malformed UTF-8, which therefore
        // ends a run like a space does.
        U8_NEXT(s, i, length, c);
        if (c >= 0 && is_word_char(c)) {
            current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else if (!current.empty()) {
            runs.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so it is emptied before the next run.
            current.clear();
        }
    }
    // A text that ends inside a word has no separator to close the last run.
    if (!current.empty())
        runs.push_back(std::move(current));
    return runs;
}

std::string unicode_lower(std::string_view word)
{
    bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(word);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
    // The root locale keeps keys independent of the machine's language; Turkish rules would
    // lowercase "I" differently.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// "The owner likes status updates" gives "statu" and "updat": three stop words go, a plural s is
// cut and five characters are kept. Repeated words stay repeated here.
std::vector<std::string> split_note_words(std::string_view text)
{
    std::vector<std::string> keys;
    for (const auto& run : alphanumeric_runs(text)) {
        std::string word = unicode_lower(run);
        std::size_t chars = char_count(word);
        if (chars < 3)
            continue;
        if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end())
            continue;
        // "notes" becomes "note", while "class" keeps its double s and "bus" is too short to cut.
        if (chars >= 4 && word.back() == 's' && !(word.size() >= 2 && word[word.size() - 2] == 's')) {
            word.pop_back();
        }
        // The short prefix makes "updated" and "updates" equal, at the price of also joining
        // "config" and "confirm".
        keys.push_back(utf8_first_chars(word, 5));
    }
    return keys;
}

WordSet note_word_set(std::string_view text)
{
    auto keys = split_note_words(text);
    return WordSet(keys.begin(), keys.end());
}

namespace {

std::size_t shared_count(const WordSet& a, const WordSet& b)
{
    std::size_t n = 0;
    for (const auto& key : a)
        n += b.count(key);
    return n;
}

} // namespace

// Shared keys divided by distinct keys of both: sets of 4 and 5 sharing 3 give 3 / 6 = 0.5. Two
// empty sets score 0, so texts without keys never match.
double note_word_similarity(const WordSet& a, const WordSet& b)
{
    std::size_t shared = shared_count(a, b);
    std::size_t either = a.size() + b.size() - shared;
    if (either == 0)
        return 0.0;
    return static_cast<double>(shared) / static_cast<double>(either);
}

bool is_near_duplicate(const WordSet& words, std::string_view text)
{
    WordSet other = note_word_set(text);
    if (note_word_similarity(words, other) >= 0.6)
        return true;
    std::size_t smaller = std::min(words.size(), other.size());
    // Catches a short note contained in a longer one: 4 keys all found among 10 score just 0.4
    // above, but 4 / 4 here. Requiring three keys keeps tiny notes from matching and prevents
    // division by zero.
    return smaller >= 3 && static_cast<double>(shared_count(words, other)) / static_cast<double>(smaller) >= 0.8;
}

std::pair<MemoryNote, double> score_duplicate_candidate(const WordSet& words, const MemoryNote& note)
{
    return { note, note_word_similarity(words, note_word_set(note.text)) };
}

// Finding no duplicate is a success with an empty optional; an error means the candidates could
// not be read.
Result<std::optional<MemoryNote>> find_duplicate_note(
    Db& db, const std::string& topic, const std::string& text, const std::string& scope)
{
    WordSet words = note_word_set(text);
    TRY_ASSIGN(std::vector<MemoryNote> candidates, notes_with_topic(db, topic));
    std::optional<std::pair<MemoryNote, double>> best;
    for (const auto& candidate : candidates) {
        // Scopes must be equal, so a project's note never stands in for a global one, and disputed
        // notes are passed over.
        if (candidate.status == "conflict" || candidate.scope != scope)
            continue;
        if (!is_near_duplicate(words, candidate.text))
            continue;
        auto scored = score_duplicate_candidate(words, candidate);
        // On equal scores the later candidate wins, so the order from notes_with_topic decides
        // ties.
        if (!best || scored.second >= best->second)
            best = std::move(scored);
    }
    if (!best)
        return std::optional<MemoryNote>();
    return std::optional<MemoryNote>(std::move(best->first));
}

} // namespace vindo::memory
