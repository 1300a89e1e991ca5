// Frees what a thread allocated at the end of its heap, with the service's bounds on the heaps,
// and prints the resident kilobytes before the blocks were made, while held and after the free.
// Built without the sanitizers: their allocator stands in for the one the bounds are set on.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "util/heap_bounds.hpp"

namespace {

long resident_kib()
{
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main()
{
    vindo::bound_heaps();
    constexpr std::size_t kBlock = 64 * 1024;
    constexpr std::size_t kBlocks = 12 * (std::size_t { 1 } << 20) / kBlock;
    long before = 0;
    long held = 0;
    long after = 0;
    std::thread([&] {
        before = resident_kib();
        // Made first, so that nothing it holds lies between the blocks and the heap's end.
        std::vector<void*> blocks;
        blocks.reserve(kBlocks);
        for (std::size_t i = 0; i < kBlocks; ++i) {
            blocks.push_back(std::malloc(kBlock));
            std::memset(blocks.back(), 1, kBlock);
        }
        held = resident_kib();
        for (std::size_t i = kBlocks; i-- > 0;)
            std::free(blocks[i]);
        after = resident_kib();
    }).join();
    std::printf("%ld %ld %ld\n", before, held, after);
    return 0;
}
