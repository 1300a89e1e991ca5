#pragma once
// Giving the allocator's free memory back to the system after work that freed a lot of it.

#include <cstddef>

namespace vindo {

// The free memory the allocator may keep resident before trim_free_heap gives it back.
inline constexpr std::size_t kKeptFreeHeap = std::size_t { 32 } << 20;

// Gives the free pages inside the allocator's heaps back to the system when they add up to more
// than `above` bytes. Blocks freed inside a heap stay resident until then: after one long reply
// or a flood of mail, the service went on holding several times the text it had worked on. Below
// the bound nothing is given back, so that ordinary work does not fault its memory in again.
// Returns whether it trimmed.
bool trim_free_heap(std::size_t above = kKeptFreeHeap);

} // namespace vindo
