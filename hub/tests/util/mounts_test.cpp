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

#include "support/temp_home.hpp"
#include "util/mounts.hpp"
#include "util/util.hpp"

namespace vindo::test {
namespace {

namespace fs = std::filesystem;

TEST(Mounts, TheTableGivesEachMountsRootAndPointWithTheirEscapesUndone)
{
    const auto mounts
        = parse_mount_table("22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                            "not a mount line\n"
                            "97 22 8:1 /srv/Vindo\\040Hub/notes /home/u/web\\134n rw - ext4 /dev/sda1 rw");
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[1].id, 97u);
    EXPECT_EQ(mounts[1].device, "8:1");
    EXPECT_EQ(mounts[1].root, "/srv/Vindo Hub/notes");
    EXPECT_EQ(mounts[1].point, "/home/u/web\\n");
    EXPECT_TRUE(fs_location_within({ "8:1", "/srv/Vindo Hub/notes/a" }, { "8:1", "/srv/Vindo Hub" }));
    EXPECT_FALSE(fs_location_within({ "8:1", "/srv/Vindo Hubs" }, { "8:1", "/srv/Vindo Hub" }));
    EXPECT_FALSE(fs_location_within({ "8:2", "/srv/Vindo Hub" }, { "8:1", "/srv/Vindo Hub" }));
    EXPECT_TRUE(fs_location_within({ "8:1", "/any" }, { "8:1", "/" }));
}

// Runs `body` in a child process with a mount namespace of its own (inside a user namespace of
// its own where the test does not run as root), so that no other test, nor any hub they start,
// sees its mounts. The child's complaint, empty when it had none; nullopt, with `refused` telling
// why, when the kernel gives it no namespace.
std::optional<std::string> in_own_mount_namespace(const std::function<std::string()>& body, std::string& refused)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return "no pipe: " + std::string(std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string said;
        int code = 0;
        const int flags = CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
        if (::unshare(flags) != 0) {
            said = std::strerror(errno);
            code = 2;
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            said = "the namespace's mounts could not be made private: " + std::string(std::strerror(errno));
            code = 1;
        } else {
            said = body();
        }
        (void)!::write(pipe_fds[1], said.data(), said.size());
        ::_exit(code);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;)
        if (n > 0)
            said.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    ::close(pipe_fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return "the child did not end normally";
    if (WEXITSTATUS(status) == 2) {
        refused = said;
        return std::nullopt;
    }
    return said;
}

// A folder with a space in its path, mounted elsewhere, is known there by its own place.
TEST(Mounts, AMountedFolderIsKnownByThePlaceItComesFrom)
{
    TempHome home;
    fs::create_directories(home / "Vindo Hub/notes");
    fs::create_directories(home / "web/n");
    std::string refused;
    auto complaint = in_own_mount_namespace(
        [&]() -> std::string {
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
            if (fs_location_within(*mounted_place, *web_place))
                return "the mounted folder is taken for the web folder's own: " + mounted_place->path;
            if (mount_id_of(mounted.get()) == mount_id_of(web.get()))
                return "the mount has the web folder's mount id";
            return "";
        },
        refused);
    if (!complaint)
        GTEST_SKIP() << "The kernel gives this process no mount namespace of its own (" << refused
                     << "): user namespaces are refused here.";
    EXPECT_EQ(*complaint, "");
}

} // namespace
} // namespace vindo::test
