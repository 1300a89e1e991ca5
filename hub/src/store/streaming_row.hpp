#pragma once
// A row whose body grows while it is written: a reply streaming in. Its growing texts keep their
// JSON form beside them, extended piece by piece, so that storing the row copies text and never
// serialises the whole body again; and the row is stored at most about once a second while it
// grows, so a long reply costs a few writes however many pieces it comes in. A stop or a crash
// loses at most the last second; the row's final write stores the body whole.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace vindo {

// A text that grows by appending, and the same text as the contents of a JSON string, kept in
// step with it.
struct GrowingText {
    std::string value;
    // `value` escaped as dump_json escapes a string, without the quotes, except for its last
    // `held` bytes: the start of a character whose other bytes have not arrived yet.
    std::string escaped;
    std::size_t held = 0;
};

// How many bytes at the end of `text` begin a UTF-8 character whose other bytes are still to
// come (0 to 3).
std::size_t unfinished_character(std::string_view text);

void append_text(GrowingText& text, std::string_view piece);
// Appends the text as a JSON string, quotes included, as dump_json writes it.
void write_json_string(std::string& out, const GrowingText& text);
// Hands the text over (the final body takes it) and leaves `text` empty.
std::string take_text(GrowingText& text);

// When a growing row is stored next: more than a second after its last store (a clock that went
// backwards counts as not yet).
inline bool streaming_save_due(
    std::chrono::steady_clock::time_point last_save, std::chrono::steady_clock::time_point now)
{
    return now > last_save && now - last_save > std::chrono::seconds(1);
}

// Stores a body made by the caller as JSON text for a row that is still "streaming"; the row's
// status stays as it is.
Result<void> store_streaming_body(Db& db, const std::string& chat_id, std::int64_t seq, const std::string& body);

} // namespace vindo
