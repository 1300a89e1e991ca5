// Where a folder reached through a mount comes from.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sandbox_probe.hpp"
#include "support/temp_home.hpp"
#include "util/mounts.hpp"
#include "util/util.hpp"

namespace vindo::test {
namespace {

namespace fs = std::filesystem;

// The input is in the format of the kernel's mountinfo table. The line that is no mount is skipped
// without failing the others, and the last line is read although no newline ends it.
TEST(Mounts, TheTableGivesEachMountsRootAndPointWithTheirEscapesUndone)
{
    const auto mounts
        = parse_mount_table("22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                            "not a mount line\n"
                            "97 22 8:1 /srv/Vindo\\040Hub/notes /home/u/web\\134n rw - ext4 /dev/sda1 rw");
    // The size is asserted first because the checks below index the second entry.
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[1].id, 97u);
    EXPECT_EQ(mounts[1].device, "8:1");
    EXPECT_EQ(mounts[1].root, "/srv/Vindo Hub/notes");
    // The source text holds \134, the octal escape of a backslash, followed by a plain n. It is
    // undone once, so the point ends in a backslash and an n, not in a newline.
    EXPECT_EQ(mounts[1].point, "/home/u/web\\n");
    EXPECT_TRUE(fs_location_within({ "8:1", "/srv/Vindo Hub/notes/a" }, { "8:1", "/srv/Vindo Hub" }));
    // A shared text prefix is not enough: "/srv/Vindo Hubs" starts with "/srv/Vindo Hub" but is a
    // sibling of it.
    EXPECT_FALSE(fs_location_within({ "8:1", "/srv/Vindo Hubs" }, { "8:1", "/srv/Vindo Hub" }));
    EXPECT_FALSE(fs_location_within({ "8:2", "/srv/Vindo Hub" }, { "8:1", "/srv/Vindo Hub" }));
    // The root already ends in its slash, so a check that asked for one more after it would refuse
    // "/any".
    EXPECT_TRUE(fs_location_within({ "8:1", "/any" }, { "8:1", "/" }));
}

// A folder with a space in its path, mounted elsewhere, is known there by its own place.
TEST(Mounts, AMountedFolderIsKnownByThePlaceItComesFrom)
{
    TempHome home;
    fs::create_directories(home / "Vindo Hub/notes");
    fs::create_directories(home / "web/n");
    OwnMountNamespace ns;
    if (!ns.refused().empty())
        GTEST_SKIP() << "The kernel gives this process no mount namespace of its own (" << ns.refused()
                     << "): user namespaces are refused here.";
    // The body answers with a text: empty when everything held, otherwise what went wrong.
    EXPECT_EQ(ns.run([&]() -> std::string {
        // The bind mount comes before the table is read and the folders are opened, so the table
        // has its line and web/n opens as the mounted folder.
        if (::mount((home / "Vindo Hub/notes").c_str(), (home / "web/n").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "the bind mount failed: " + std::string(std::strerror(errno));
        auto mounts = read_mount_table();
        if (!mounts)
            return "no mount table";
        UniqueFd source(::open((home / "Vindo Hub").c_str(), O_PATH | O_CLOEXEC));
        UniqueFd mounted(::open((home / "web/n").c_str(), O_PATH | O_CLOEXEC));
        UniqueFd web(::open((home / "web").c_str(), O_PATH | O_CLOEXEC));
        auto source_place = fs_location(source.get(), *mounts);
        auto mounted_place = fs_location(mounted.get(), *mounts);
        auto web_place = fs_location(web.get(), *mounts);
        if (!source_place || !mounted_place || !web_place)
            return "a place is unknown";
        if (!fs_location_within(*mounted_place, *source_place))
            return "the mounted folder is not known inside its source: " + mounted_place->path;
        // By its path web/n lies inside web, but its place is that of notes, so it must not count
        // as web's own.
        if (fs_location_within(*mounted_place, *web_place))
            return "the mounted folder is taken for the web folder's own: " + mounted_place->path;
        if (mount_id_of(mounted.get()) == mount_id_of(web.get()))
            return "the mount has the web folder's mount id";
        return "";
    }),
        "");
}

} // namespace
} // namespace vindo::test
