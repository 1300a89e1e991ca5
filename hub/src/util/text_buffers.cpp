#include "util/text_buffers.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vindo {

namespace {

// Two: a list being written while the previous one is still being sent.
constexpr std::size_t kKeptTexts = 2;

struct KeptTexts {
    std::mutex mutex;
    std::vector<std::string> buffers;
};

KeptTexts& kept()
{
    static KeptTexts* all = new KeptTexts; // never destroyed: frames may be freed during exit
    return *all;
}

// Asks for the buffer's memory in large pages where the system gives them on request: a new
// buffer of tens of megabytes is touched page by page as it is first written, and a fault for each
// 4 KiB cost more than the write itself (most on virtual machines).
void prefer_large_pages(std::string& text)
{
    constexpr std::uintptr_t kLargePage = std::uintptr_t(2) << 20;
    const auto from = (reinterpret_cast<std::uintptr_t>(text.data()) + kLargePage - 1) & ~(kLargePage - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(text.data()) + text.capacity()) & ~(kLargePage - 1);
    if (to > from)
        (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

} // namespace

std::string take_text_buffer(std::size_t capacity)
{
    if (capacity >= kKeptTextMin) {
        auto& k = kept();
        std::lock_guard lock(k.mutex);
        auto best = k.buffers.end();
        for (auto it = k.buffers.begin(); it != k.buffers.end(); ++it)
            if (it->capacity() >= capacity && (best == k.buffers.end() || it->capacity() < best->capacity()))
                best = it;
        if (best != k.buffers.end()) {
            std::string text = std::move(*best);
            k.buffers.erase(best);
            text.clear();
            return text;
        }
    }
    std::string text;
    text.reserve(capacity);
    if (capacity >= kKeptTextMin)
        prefer_large_pages(text);
    return text;
}

void give_back_text_buffer(std::string&& text)
{
    if (text.capacity() < kKeptTextMin)
        return;
    std::string freed; // let go of outside the lock
    {
        auto& k = kept();
        std::lock_guard lock(k.mutex);
        if (k.buffers.size() < kKeptTexts) {
            k.buffers.push_back(std::move(text));
            return;
        }
        auto smallest = std::min_element(k.buffers.begin(), k.buffers.end(),
            [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
        if (smallest->capacity() >= text.capacity())
            return;
        freed = std::move(*smallest);
        *smallest = std::move(text);
    }
}

} // namespace vindo
