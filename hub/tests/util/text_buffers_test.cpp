#include <gtest/gtest.h>

#include "util/text_buffers.hpp"

using namespace vindo;

namespace {

std::string buffer_of(std::size_t capacity, char fill)
{
    std::string text = take_text_buffer(capacity);
    text.assign(capacity, fill);
    return text;
}

} // namespace

// A large buffer given back serves the next large text that fits in it, the smallest that fits
// first; only the two largest are kept.
TEST(TextBuffers, LargeBuffersAreReusedSmallestFittingFirst)
{
    const std::size_t mb = std::size_t(1) << 20;
    std::string four = buffer_of(4 * mb, 'a');
    std::string two = buffer_of(2 * mb, 'b');
    const char* four_data = four.data();
    const char* two_data = two.data();
    give_back_text_buffer(std::move(four));
    give_back_text_buffer(std::move(two));

    std::string taken = take_text_buffer(mb + 1);
    EXPECT_EQ(taken.data(), two_data);
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), 2 * mb);
    std::string next = take_text_buffer(3 * mb);
    EXPECT_EQ(next.data(), four_data);
    // Nothing kept fits: a new buffer of the size asked for.
    std::string fresh = take_text_buffer(8 * mb);
    EXPECT_GE(fresh.capacity(), 8 * mb);
    EXPECT_NE(fresh.data(), four_data);

    // Three given back: the smallest is let go of.
    const char* eight_data = fresh.data();
    give_back_text_buffer(std::move(taken));
    give_back_text_buffer(std::move(next));
    give_back_text_buffer(std::move(fresh));
    std::string a = take_text_buffer(mb);
    std::string b = take_text_buffer(mb);
    EXPECT_EQ(a.data(), four_data);
    EXPECT_EQ(b.data(), eight_data);
}
