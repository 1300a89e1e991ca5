/*
 * Cleans and limits the words of a note, and ranks writers against notes by trust, where 3 is the
 * highest level tested. The checks return the text to store, which can differ from the input.
 * Length is measured after cleaning, and the secret check runs last, on exactly the text that is
 * returned.
 */
#include "memory/rules.hpp"

#include "memory/secret.hpp"
#include "store/projects.hpp"
#include "util/whitespace.hpp"

namespace vindo::memory {

namespace {

constexpr std::size_t kTopicLimit = 80;
constexpr std::size_t kTextLimit = 1200;
constexpr std::size_t kBodyLimit = 32000;

// Drops a carriage return only before a line feed, then trims: "a\r\nb " becomes "a\nb", while a
// lone carriage return inside the text stays.
std::string clean_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out.push_back(text[i]);
    }
    return std::string(trim_unicode_space(out));
}

} // namespace

// Counts the bytes that do not continue a UTF-8 sequence, so "é", two bytes long, counts as one.
std::size_t char_count(std::string_view text)
{
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string collapse_white_space(std::string_view text)
{
    std::string out;
    for (auto word : split_unicode_words(text)) {
        if (!out.empty())
            out.push_back(' ');
        out.append(word);
    }
    return out;
}

Result<std::string> parse_note_kind(std::string_view text)
{
    if (text == "flavor" || text == "decision" || text == "knowledge" || text == "lesson")
        return std::string(text);
    return fail("invalid", "kind must be flavor, decision, knowledge or lesson");
}

Result<std::string> check_note_topic(std::string_view text)
{
    std::string topic = collapse_white_space(text);
    if (topic.empty())
        return fail("invalid", "A note needs a topic");
    if (char_count(topic) > kTopicLimit)
        return fail("invalid", "Keep the topic under 80 characters");
    TRY(reject_secret(topic));
    return topic;
}

Result<std::string> check_note_text(std::string_view text)
{
    std::string cleaned = clean_text(text);
    if (cleaned.empty())
        return fail("invalid", "A note needs text");
    if (char_count(cleaned) > kTextLimit)
        return fail("invalid", "Keep a note under 1200 characters: one fact, preference or decision");
    TRY(reject_secret(cleaned));
    return cleaned;
}

// Unlike the topic and the text, the body may be empty; that is how an article is cleared.
Result<std::string> check_note_body(std::string_view text)
{
    std::string cleaned = clean_text(text);
    if (char_count(cleaned) > kBodyLimit)
        return fail("invalid", "Keep the article under 32000 characters");
    TRY(reject_secret(cleaned));
    return cleaned;
}

Result<std::string> check_note_scope(Hub& hub, std::string_view text)
{
    if (text.empty())
        return std::string();
    constexpr std::string_view prefix = "project:";
    // The prefix is 8 bytes long, so 9 to 72 bytes leaves an id of 1 to 64.
    if (text.size() >= 9 && text.size() <= 72 && text.substr(0, prefix.size()) == prefix) {
        std::string id(text.substr(prefix.size()));
        auto found = get_project(hub, id);
        if (!found)
            return fail(std::move(found).error());
        return std::string(text);
    }
    return fail("invalid", "scope must be empty or project:<id>");
}

// An open conflict, a dispute or a question other than a review question blocks every writer, even
// one with trust 3. After that, a note with trust 3 yields only to trust 3, and a core note to
// equal or higher trust. So a writer with trust 1 may change a note with trust 2 unless its kind
// is core.
bool writer_may_change_note(const MemoryNote& note, TrustLevel trust)
{
    if (note.status == "conflict" || note.freshness == "disputed")
        return false;
    if (note.question && !is_review_question(*note.question))
        return false;
    TrustLevel note_trust = source_trust(note.source);
    if (note_trust == 3)
        return trust == 3;
    if (is_core_kind(note))
        return trust >= note_trust;
    return true;
}

std::string initial_note_status(std::string_view kind, const json& source)
{
    // Both conditions are needed: a core kind with higher trust, or another kind with trust 1,
    // starts active.
    return is_core_kind(kind) && source_trust(source) == 1 ? "review" : "active";
}

} // namespace vindo::memory
