/*
 * Checks that one holder at a time can claim a data folder through launcher.lock, and how the
 * holder's record in that file is written and read back. Each test works in its own TempFolder;
 * where a held lock is needed it comes from take, while refusals and errors are checked on acquire
 * directly. The answer of acquire has two layers: an error when the claim could not be attempted,
 * otherwise a lock, or nothing when someone else holds it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "LauncherCore/instance_lock.hpp"
#include "support.hpp"

using namespace vindo::launcher;
using namespace vindo::launcher::testing;

namespace {

InstanceLock take(const std::filesystem::path& home)
{
    auto lock = InstanceLock::acquire(home);
    EXPECT_TRUE(lock.has_value());
    EXPECT_TRUE(lock.has_value() && lock->has_value());
    // The moved-from lock is destroyed on return, so the claim has to travel with the move and not
    // be released by the source.
    return std::move(**lock);
}

} // namespace

TEST(InstanceLock, SecondAcquireInTheSameProcessGivesNothingUntilReleased)
{
    TempFolder tmp;
    auto first = take(tmp.path());
    auto second = InstanceLock::acquire(tmp.path());
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());

    first.release();
    first.release(); // a second release does nothing
    EXPECT_EQ(first.descriptor(), -1);
    auto third = InstanceLock::acquire(tmp.path());
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(third->has_value());
}

TEST(InstanceLock, DestroyingTheHolderReleasesIt)
{
    TempFolder tmp;
    {
        auto held = take(tmp.path());
    }
    auto again = InstanceLock::acquire(tmp.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value());
}

TEST(InstanceLock, CreatesMissingFoldersPrivateAndTheFileOwnerOnly)
{
    TempFolder tmp;
    // Three missing levels, so the parents made on the way are checked as well as the last folder.
    auto home = tmp.path() / "a" / "b" / "home";
    auto lock = take(home);
    EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(mode_of(home / "launcher.lock"), 0600u);
    EXPECT_EQ(lock.url(), home / "launcher.lock");
    EXPECT_EQ(read_text(lock.url()), "");
    // The descriptor never reaches a child.
    EXPECT_TRUE(::fcntl(lock.descriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST(InstanceLock, ExistingFolderKeepsItsMode)
{
    TempFolder tmp;
    // Differs from the 0700 given to new folders, so a changed mode would show.
    std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
    auto lock = take(tmp.path());
    EXPECT_EQ(mode_of(tmp.path()), 0755u);
}

TEST(InstanceLock, OwnerRecordIsCompactSortedWithEscapedSlashesAndNoTail)
{
    TempFolder tmp;
    auto lock = take(tmp.path());
    // Longer than the record that follows, so leftover bytes of it would show in the exact
    // comparison.
    lock.write_owner({ { "servicePid", 4242424 }, { "pid", 77 }, { "base", "http://127.0.0.1:47100/long/path" } });
    lock.write_owner({ { "base", "http://127.0.0.1:5" }, { "pid", 77 }, { "servicePid", 0 } });
    EXPECT_EQ(read_text(lock.url()), R"({"base":"http:\/\/127.0.0.1:5","pid":77,"servicePid":0})");

    auto back = InstanceLock::read_owner(tmp.path());
    ASSERT_TRUE(back.has_value());
    // Parsing turns the escaped slashes back into plain ones.
    EXPECT_EQ((*back)["base"], "http://127.0.0.1:5");
}

TEST(InstanceLock, StaleRecordStaysUntilTheNewHolderWrites)
{
    TempFolder tmp;
    const std::string stale = R"({"base":"http:\/\/127.0.0.1:9","pid":1,"servicePid":2})";
    write_text(tmp.path() / "launcher.lock", stale);
    // Taking the lock does not empty the file, so a reader can still meet the previous holder's
    // record.
    auto lock = take(tmp.path());
    EXPECT_EQ(read_text(lock.url()), stale);
    lock.release();
    lock.write_owner({ { "pid", 3 } }); // after release: nothing
    EXPECT_EQ(read_text(tmp.path() / "launcher.lock"), stale);
}

TEST(InstanceLock, RecordThatCannotBeWrittenLeavesTheFile)
{
    TempFolder tmp;
    auto lock = take(tmp.path());
    lock.write_owner({ { "pid", 1 } });
    lock.write_owner({ { "base", std::string("\xff\xfe") } }); // not UTF-8: not serialisable
    EXPECT_EQ(read_text(lock.url()), R"({"pid":1})");
}

TEST(InstanceLock, ReadOwnerAnswersOnlyForAnObject)
{
    TempFolder tmp;
    EXPECT_FALSE(InstanceLock::read_owner(tmp.path()).has_value()); // missing
    // The array and the quoted string are valid JSON and are refused for their kind; the other two
    // do not parse.
    for (const char* text : { "", "[1,2]", "not json", "\"text\"" }) {
        write_text(tmp.path() / "launcher.lock", text);
        EXPECT_FALSE(InstanceLock::read_owner(tmp.path()).has_value()) << text;
    }
    write_text(tmp.path() / "launcher.lock", R"({"pid":5})");
    EXPECT_EQ(InstanceLock::read_owner(tmp.path()), nlohmann::json({ { "pid", 5 } }));
}

TEST(InstanceLock, HeldByAnotherOpenFileGivesNothing)
{
    TempFolder tmp;
    // An flock belongs to the open file, not to the process, so this separate descriptor competes
    // with acquire as another program would.
    int other = ::open((tmp.path() / "launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    auto lock = InstanceLock::acquire(tmp.path());
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(lock->has_value());
    ::close(other);
}

TEST(InstanceLock, FolderThatCannotBeMadeIsAnError)
{
    TempFolder tmp;
    // A plain file stands where a parent folder is needed, so home cannot be created below it.
    write_text(tmp.path() / "file", "x");
    auto lock = InstanceLock::acquire(tmp.path() / "file" / "home");
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), std::errc::not_a_directory);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "file" / "home"));
}
