// Sign-in codes and session checks, on a store whose table and clock the test controls.

#include <gtest/gtest.h>

#include "server/sessions.hpp"
#include "server_fixture.hpp"
#include "util/util.hpp"

using namespace vindo;
using namespace vindo::test;
using vindo::server::kSessionLifetimeMs;

namespace {

// The table and clock are declared before the store because its initializer calls fresh(), which
// uses both.
struct Store {
    MemorySessions table;
    FakeClock clock;
    std::unique_ptr<server::SessionStore> store = fresh();

    // A new store over the same table: what a restart of the hub sees.
    std::unique_ptr<server::SessionStore> fresh()
    {
        auto s = std::make_unique<server::SessionStore>();
        server::init_session_store(*s, table.rows_api(), clock.clock());
        return s;
    }
    std::string sign_in()
    {
        auto code = server::new_login_code(*store);
        // The outer value is the storage result, the inner one is empty when the code is not
        // usable. A sign-in here expects both to be present.
        return server::create_session(*store, code).value().value();
    }
};

TEST(Sessions, TokenLengthIsCheckedBeforeTheTable)
{
    Store s;
    // Lengths of 63 and 65 are refused without a select; only 64 characters reach the table, which
    // moves the count from 0 to 1.
    EXPECT_FALSE(server::check_session(*s.store, std::string(63, 'a')));
    EXPECT_FALSE(server::check_session(*s.store, std::string(65, 'a')));
    EXPECT_EQ(s.table.selects, 0);
    EXPECT_FALSE(server::check_session(*s.store, std::string(64, 'a')));
    EXPECT_EQ(s.table.selects, 1);
}

TEST(Sessions, RestartHonoursTheThirtyDayCutoffExactly)
{
    Store s;
    auto older = s.sign_in();
    // With sign-ins at T and T + 1 and a lifetime L, the clock ends at T + 1 + L and the cutoff is
    // T + 1. The second session sits right on it and is kept, the first is 1 ms below it. The new
    // store makes the checks go to the table and not to a cached session.
    s.clock.wall += 1;
    auto exact = s.sign_in();
    s.clock.wall += kSessionLifetimeMs; // `exact` is now exactly 30 days old, `older` 1 ms more
    s.store = s.fresh();
    EXPECT_TRUE(server::check_session(*s.store, exact));
    EXPECT_FALSE(server::check_session(*s.store, older));

    // The successful check renewed the session's seen time, so it takes another full lifetime and
    // 1 ms to age it out.
    s.clock.wall += kSessionLifetimeMs + 1;
    s.store = s.fresh(); // the purge at start removes what is older than 30 days
    EXPECT_TRUE(s.table.rows.empty());
    EXPECT_FALSE(server::check_session(*s.store, exact));
}

TEST(Sessions, SeenAtIsWrittenAtMostHourly)
{
    Store s;
    auto token = s.sign_in();
    s.store = s.fresh();
    // Taken after the sign-in, whose insert counts as a write as well.
    int writes = s.table.writes;
    EXPECT_TRUE(server::check_session(*s.store, token)); // reads the table, writes seen_at
    EXPECT_EQ(s.table.writes, writes + 1);
    // At exactly one hour nothing is written, and 1 ms later it is. The select count stays at 1
    // because the cached session answers.
    s.clock.wall += 3'600'000;
    EXPECT_TRUE(server::check_session(*s.store, token));
    EXPECT_EQ(s.table.writes, writes + 1);
    EXPECT_EQ(s.table.selects, 1);
    s.clock.wall += 1;
    EXPECT_TRUE(server::check_session(*s.store, token));
    EXPECT_EQ(s.table.writes, writes + 2);
}

TEST(Sessions, CachedSessionStillExpiresAfterThirtyDaysUnseen)
{
    Store s;
    auto token = s.sign_in();
    // A check at exactly the lifetime passes and starts the unseen period again, so the next limit
    // counts from here.
    s.clock.wall += kSessionLifetimeMs;
    EXPECT_TRUE(server::check_session(*s.store, token));
    s.clock.wall += kSessionLifetimeMs + 1;
    EXPECT_FALSE(server::check_session(*s.store, token));
}

TEST(Sessions, AnInsertTheStorageRefusesIsAStorageFailureAndTheCodeStaysGood)
{
    Store s;
    s.table.fail_insert = true;
    auto code = server::new_login_code(*s.store);
    auto refused = server::create_session(*s.store, code);
    // A storage failure is an error, unlike the empty value that a spent code gives below.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Storage failed")) << refused.error().message;
    s.table.fail_insert = false;
    auto made = server::create_session(*s.store, code);
    ASSERT_TRUE(made && *made);
    EXPECT_TRUE(server::check_session(*s.store, **made));
    // Spent once a session stands on it.
    auto again = server::create_session(*s.store, code);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt);
}

TEST(Sessions, ExpiredCodesArePrunedWhenANewOneIsMade)
{
    Store s;
    server::new_login_code(*s.store);
    // Only the monotonic clock moves, so codes age by it and not by wall time. Two minutes are
    // enough to expire the first code, and the one left is the new one.
    s.clock.mono_offset_ms += 120'000;
    server::new_login_code(*s.store);
    EXPECT_EQ(s.store->codes.size(), 1u);
}

TEST(Sessions, CookieParsing)
{
    // Space after the value is trimmed, but space before "=" makes it another name. The first
    // cookie of the name wins even when it is empty, which differs from having none.
    EXPECT_EQ(server::session_cookie("a=b; vindo_hub_session=tok ; x=y"), "tok");
    EXPECT_EQ(server::session_cookie("vindo_hub_session=; vindo_hub_session=second"), "");
    EXPECT_EQ(server::session_cookie("vindo_hub_session =tok"), std::nullopt);
    EXPECT_EQ(server::session_cookie(""), std::nullopt);
}

} // namespace
