#include "util/heap_trim.hpp"

#include <malloc.h>

namespace vindo {

bool trim_free_heap(std::size_t above)
{
    // Counts the free chunks of every heap: cheap beside the turn whose end calls it.
    if (mallinfo2().fordblks <= above)
        return false;
    malloc_trim(0);
    return true;
}

} // namespace vindo
