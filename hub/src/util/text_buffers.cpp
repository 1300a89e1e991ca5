#include "util/text_buffers.hpp"

#include <algorithm>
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
