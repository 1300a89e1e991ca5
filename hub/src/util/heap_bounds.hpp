#pragma once
// The bounds the service sets on the allocator's heaps: what it maps on its own and what free
// memory it keeps at a heap's end.

#include <malloc.h>

#include <cstddef>

namespace vindo {

// Blocks of this size and more are mapped on their own and given back whole when freed.
inline constexpr std::size_t kMappedBlock = std::size_t { 1 } << 20;
// The free memory at the end of a heap that the allocator keeps rather than gives back as it goes.
inline constexpr std::size_t kKeptHeapTop = std::size_t { 2 } << 20;

// Sets the allocator's bounds for the service (kMappedBlock, kKeptHeapTop), before its threads
// start.
inline void bound_heaps()
{
    // Left to itself the allocator raises the mapping bound after each mapped block is freed, up
    // to 32 MB, and then keeps such blocks in its heaps: after one long reply the service went on
    // holding several times the reply's size. Fixing that bound leaves the bound on a heap's free
    // end at 128 KB unless set: every turn of a long chat then gave its request's megabyte back to
    // the system and faulted it in again, four times the turn's CPU. Set high, that end is held
    // for good in the heaps of threads other than the first, where a trim cannot reach it: at
    // 16 MB each, what a long context's read left there was held through the next request's
    // making, in some runs 20 MB beside it.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlock));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptHeapTop));
}

} // namespace vindo
