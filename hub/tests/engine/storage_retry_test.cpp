#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/storage_retry.hpp"
#include "store/hub.hpp"
#include "support/run_coro.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using vindo::test::run_coro;
using vindo::test::TestHub;

// A write that ends a reply or a run, refused by the storage for seconds (a full disk), is stored
// about a second after the storage takes writes again, however long it was refused before; a
// failure that is not the storage's own ends the tries at once.
TEST(StorageRetry, AWriteIsStoredAboutASecondAfterTheStorageTakesItAgain)
{
    TestHub t;
    std::atomic<bool> room = false;
    std::chrono::steady_clock::time_point room_at;
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        room_at = std::chrono::steady_clock::now();
        room = true;
    });
    std::optional<std::chrono::steady_clock::time_point> stored_at;
    int refused = 0;
    auto written = run_coro(engine::write_until_stored(
        *t.hub().engine, "a test write",
        [&]() -> Result<void> {
            if (!room)
                return fail("internal", "Storage failed: database or disk is full");
            stored_at = std::chrono::steady_clock::now();
            return {};
        },
        [&] { ++refused; }));
    giver.join();
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(stored_at);
    EXPECT_GE(refused, 5);
    EXPECT_LT(*stored_at - room_at, std::chrono::milliseconds(1500));

    int tries = 0;
    auto other = run_coro(engine::write_until_stored(*t.hub().engine, "a test write", [&]() -> Result<void> {
        ++tries;
        return fail("not_found", "That chat no longer exists");
    }));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, "not_found");
    EXPECT_EQ(tries, 1);
}
