#pragma once
// Buffers of large reply texts (megabytes: the chat list of a large hub), kept for the next
// reply of that size. Freed, such a buffer goes back to the allocator, which either gives its
// pages back to the system or lets smaller blocks settle in the hole it leaves; either way the
// next large reply is written into fresh pages, and touching those (a page fault per 4 KiB) took
// longer than writing the text. A kept buffer's pages stay mapped and warm.

#include <cstddef>
#include <string>

namespace vindo {

// Smaller texts are left to the allocator, which serves them well.
constexpr std::size_t kKeptTextMin = std::size_t(1) << 20;

// An empty string with room for at least `capacity` bytes: a kept buffer when one is large
// enough (the smallest such), else a new one.
std::string take_text_buffer(std::size_t capacity);
// Keeps the buffer of a finished text for a later take_text_buffer (at most a few of them, the
// largest; small ones are freed).
void give_back_text_buffer(std::string&& text);

} // namespace vindo
