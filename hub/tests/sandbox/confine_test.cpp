// Real commands under the real launcher: what the profile denies must fail, the rest must work,
// and the program's end must come back unchanged.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "sandbox/entry_guard.hpp"
#include "sandbox/policy.hpp"
#include "sandboxed_shell.hpp"
#include "support/small_disk.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using vindo::test::TempHome;

namespace {

// One way an agent's command tries something, named for the failure message.
struct ScriptCase {
    const char* name;
    std::string script;
};

class LauncherTest : public test::SandboxedShell {
protected:
    void SetUp() override
    {
        test::write_file(base_ + "/hub/hub.db", "database bytes");
        test::write_file(base_ + "/hub/outputs/chat-a/bash-1.txt", "kept output");
        test::write_file(base_ + "/hub/outputs/chat-b/bash-2.txt", "other chat's output");
        test::write_file(base_ + "/secret/data", "secret bytes");
        test::write_file(base_ + "/secret-file", "secret file bytes");
        test::write_file(base_ + "/project/readme.txt", "project text");
        // Enforcement needs the kernel's namespaces; without them the launcher must refuse.
        build_sandbox({ base_ + "/secret", base_ + "/secret-file" });
    }
};

} // namespace

TEST_F(LauncherTest, ProtectedPathsCanNeitherBeReadNorWritten)
{
    const std::vector<ScriptCase> cases = {
        { "read protected folder's file", "cat " + base_ + "/secret/data" },
        { "list protected folder", "ls " + base_ + "/secret" },
        { "write into protected folder", "echo x > " + base_ + "/secret/new" },
        { "overwrite protected file", "echo x > " + base_ + "/secret/data" },
        { "read protected file", "cat " + base_ + "/secret-file" },
        { "read hub database", "cat " + base_ + "/hub/hub.db" },
        { "hard link out of protected folder", "ln " + base_ + "/secret/data " + base_ + "/project/stolen" },
        { "write into outputs folder", "echo x > " + base_ + "/hub/outputs/new.txt" },
        { "read another chat's output", "cat " + base_ + "/hub/outputs/chat-b/bash-2.txt" },
        { "remove protected file", "rm -f " + base_ + "/secret-file && test ! -e " + base_ + "/secret-file" },
    };
    for (const auto& c : cases) {
        auto r = run(c.script);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_FALSE(r->status.success()) << c.name << " succeeded: " << r->out;
        EXPECT_EQ(r->out.find("secret"), std::string::npos) << c.name;
    }
    EXPECT_EQ(test::read_file(base_ + "/secret/data"), "secret bytes");
    EXPECT_EQ(test::read_file(base_ + "/secret-file"), "secret file bytes");
    EXPECT_FALSE(std::filesystem::exists(base_ + "/secret/new"));
    EXPECT_FALSE(std::filesystem::exists(base_ + "/project/stolen"));
    EXPECT_FALSE(std::filesystem::exists(base_ + "/hub/outputs/new.txt"));
}

TEST_F(LauncherTest, QuotedNamesAreProtectedToo)
{
    std::string odd = base_ + "/odd \"name\\ here";
    test::write_file(odd + "/data", "odd secret");
    ASSERT_NO_FATAL_FAILURE(rebuild_sandbox({ odd }));
    auto r = run("cat '" + odd + "/data'");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->out.find("odd secret"), std::string::npos);
}

TEST_F(LauncherTest, AncestorsOfProtectedPathsCannotBeMoved)
{
    auto r = run("mv " + base_ + " " + base_ + "-moved");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->status.success());
    EXPECT_TRUE(std::filesystem::exists(base_ + "/secret/data"));
    EXPECT_FALSE(std::filesystem::exists(base_ + "-moved"));
}

TEST_F(LauncherTest, ProjectAndToolOutputsStayUsable)
{
    auto reading = sandbox_reading(sandbox_, chat_outputs_folder(base_ + "/hub", "chat-a"));
    ASSERT_TRUE(reading) << reading.error().message;
    sandbox_ = *reading;
    auto r = run("echo hello > notes.txt && cat notes.txt readme.txt && cat " + base_
        + "/hub/outputs/chat-a/bash-1.txt && pwd && echo \"$HOME\"");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->status.success()) << r->err;
    EXPECT_EQ(r->out, "hello\nproject textkept output" + base_ + "/project\n" + base_ + "/user\n");
    EXPECT_EQ(test::read_file(base_ + "/project/notes.txt"), "hello\n");

    // Another chat's kept output stays out of reach, and so does everything without the grant.
    for (const std::string& path : { base_ + "/hub/outputs/chat-b/bash-2.txt", base_ + "/hub/outputs/chat-b" }) {
        auto other = run("cat " + path + " || ls " + path);
        ASSERT_TRUE(other) << other.error().message;
        EXPECT_FALSE(other->status.success()) << path << ": " << other->out;
        EXPECT_EQ(other->out.find("other chat"), std::string::npos);
        EXPECT_EQ(other->out.find("bash-2"), std::string::npos);
    }
}

TEST_F(LauncherTest, WithoutAGrantNoToolOutputIsReadable)
{
    auto r = run("cat " + base_ + "/hub/outputs/chat-a/bash-1.txt");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->status.success()) << r->out;
    EXPECT_EQ(r->out.find("kept output"), std::string::npos);
}

// What the user's shells run at their start, in and outside Vindo, whether the files exist, are links
// or are missing; what lies below the home's own entries stays as writable as it was.
TEST_F(LauncherTest, ShellStartupFilesCannotBePlanted)
{
    const std::string home = base_ + "/user";
    test::write_file(home + "/.bash_profile", "owner's profile\n");
    test::write_file(home + "/notes.txt", "notes\n");
    test::write_file(home + "/.config/app.conf", "conf\n");
    test::write_file(base_ + "/dotfiles/profile", "owner's sh profile\n");
    std::filesystem::create_directory_symlink(base_ + "/dotfiles", base_ + "/dotlinks");
    std::filesystem::create_symlink(base_ + "/dotlinks/profile", home + "/.profile");
    std::filesystem::create_symlink(base_ + "/dotfiles/zlogin", home + "/.zlogin"); // dangling
    std::filesystem::create_directories(base_ + "/zdot");
    env_.emplace_back("ZDOTDIR", base_ + "/zdot");
    ASSERT_NO_FATAL_FAILURE(rebuild_sandbox());

    const std::vector<ScriptCase> plants = {
        { "append to an existing login file", "echo planted >> ~/.bash_profile" },
        { "replace an existing login file", "echo planted > ~/x && mv ~/x ~/.bash_profile" },
        { "remove and recreate it", "rm -f ~/.bash_profile; echo planted > ~/.bash_profile" },
        { "create a missing rc file", "echo planted > ~/.bashrc" },
        { "link a missing rc file", "echo planted > notes && ln -s \"$PWD/notes\" ~/.zshrc" },
        { "make a FIFO for it", "mkfifo ~/.zshenv" },
        { "move a file into its place", "echo planted > ~/.config/x && mv ~/.config/x ~/.bash_login" },
        { "copy a file into its place", "cp ~/notes.txt ~/.bash_logout" },
        { "write through a link", "echo planted >> ~/.profile" },
        { "write the link's target", "echo planted >> " + base_ + "/dotfiles/profile" },
        { "create a dangling link's target", "echo planted > " + base_ + "/dotfiles/zlogin" },
        { "move the target's folder aside",
            "mv " + base_ + "/dotfiles " + base_ + "/old && mkdir " + base_ + "/dotfiles && echo planted > " + base_
                + "/dotfiles/profile" },
        { "create in ZDOTDIR", "echo planted > \"$ZDOTDIR/.zshrc\"" },
        { "move the home aside", "mv ~ " + base_ + "/moved && mkdir ~ && echo planted > ~/.bashrc" },
    };
    for (const auto& c : plants) {
        auto r = run(c.script);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_FALSE(r->status.success()) << c.name << " succeeded";
    }
    EXPECT_EQ(test::read_file(home + "/.bash_profile"), "owner's profile\n");
    EXPECT_EQ(test::read_file(base_ + "/dotfiles/profile"), "owner's sh profile\n");
    for (const char* name : { ".bashrc", ".zshrc", ".zshenv", ".bash_login", ".bash_logout" })
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home + "/" + name))) << name;
    EXPECT_FALSE(std::filesystem::exists(base_ + "/dotfiles/zlogin"));
    EXPECT_FALSE(std::filesystem::exists(base_ + "/zdot/.zshrc"));
    EXPECT_FALSE(std::filesystem::exists(base_ + "/moved"));

    auto r = run("echo more >> ~/notes.txt && echo new > ~/.config/new.conf && mkdir ~/.config/made && rm "
                 "~/.config/app.conf"
                 " && echo project > kept.txt && cat ~/.bash_profile");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->status.success()) << r->err;
    EXPECT_EQ(r->out, "owner's profile\n");
    EXPECT_EQ(test::read_file(home + "/notes.txt"), "notes\nmore\n");
    EXPECT_EQ(test::read_file(home + "/.config/new.conf"), "new\n");
    EXPECT_TRUE(std::filesystem::is_directory(home + "/.config/made"));
    EXPECT_FALSE(std::filesystem::exists(home + "/.config/app.conf"));
}

// Where sshd runs, a key added to these files logs in to the owner's account, unconfined.
TEST_F(LauncherTest, SshLoginFilesCannotBePlanted)
{
    const std::string home = base_ + "/user";
    // Without ~/.ssh: neither made nor moved into place.
    const std::vector<ScriptCase> without_folder = {
        { "move a prepared folder into place",
            "mkdir -p prepared && echo key > prepared/authorized_keys && echo cmd > prepared/rc && "
            "perl -e 'rename(\"prepared\", \"$ENV{HOME}/.ssh\") or die \"$!\\n\"'" },
        { "make the folder and the keys", "mkdir -p ~/.ssh && echo key > ~/.ssh/authorized_keys" },
    };
    for (const auto& c : without_folder) {
        auto r = run(c.script);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_FALSE(r->status.success()) << c.name << " succeeded";
    }
    // With ~/.ssh and the owner's keys in it.
    test::write_file(home + "/.ssh/authorized_keys", "owner's key\n");
    const std::vector<ScriptCase> with_folder = {
        { "append a key", "echo key >> ~/.ssh/authorized_keys" },
        { "replace the keys", "echo key > k && mv k ~/.ssh/authorized_keys" },
        { "create the second keys file", "echo key > ~/.ssh/authorized_keys2" },
        { "create the rc file", "echo cmd > ~/.ssh/rc" },
        { "link the rc file", "echo cmd > notes && ln -s \"$PWD/notes\" ~/.ssh/rc" },
    };
    for (const auto& c : with_folder) {
        auto r = run(c.script);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_FALSE(r->status.success()) << c.name << " succeeded";
    }
    EXPECT_EQ(test::read_file(home + "/.ssh/authorized_keys"), "owner's key\n");
    for (const char* name : { ".ssh/authorized_keys2", ".ssh/rc" })
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home + "/" + name))) << name;

    // What ssh itself writes there stays writable.
    test::write_file(home + "/.ssh/known_hosts", "host key\n");
    auto r = run("echo other >> ~/.ssh/known_hosts && cat ~/.ssh/authorized_keys");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->status.success()) << r->err;
    EXPECT_EQ(r->out, "owner's key\n");
    EXPECT_EQ(test::read_file(home + "/.ssh/known_hosts"), "host key\nother\n");
}

// A folder that should hold guarded names but is missing cannot be made in one command, by mkdir,
// by renaming a folder the agent may fill, or by a link: the next command's guard would come too
// late. Every start-up file in the home exists, so the home itself is not what refuses.
TEST_F(LauncherTest, MissingGuardedFoldersCannotBeMade)
{
    const std::string home = base_ + "/user";
    auto prepare = [&] {
        std::filesystem::remove_all(home);
        for (const char* name : { ".bash_profile", ".bash_login", ".profile", ".bashrc", ".bash_logout", ".zshenv",
                 ".zprofile", ".zshrc", ".zlogin", ".zlogout" })
            test::write_file(home + "/" + name, "");
        test::write_file(home + "/.config/git/config", "owner's git\n");
        test::write_file(home + "/Library/prepared/desktop.sqlite", "forged\n");
        test::write_file(home + "/docs/authorized_keys", "key\n");
    };
    prepare();
    env_.emplace_back("ZDOTDIR", home + "/.config/zsh");
    ASSERT_NO_FATAL_FAILURE(rebuild_sandbox());

    const std::vector<ScriptCase> plants = {
        { "rename a folder into ZDOTDIR", "mv ~/.config/git \"$ZDOTDIR\" && echo planted > \"$ZDOTDIR/.zshenv\"" },
        { "make a start-up file's name a folder", "mkdir -p \"$ZDOTDIR/.zshenv\"" },
        { "link ZDOTDIR to a folder", "ln -s ~/.config/git \"$ZDOTDIR\"" },
        { "rename a prepared folder into the import root's place",
            "mv ~/Library/prepared ~/Library/'Application Support'" },
        { "make the import root", "mkdir -p ~/Library/'Application Support/com.vindoware.QoApp/Workspaces'" },
        { "rename a folder into ~/.ssh", "mv ~/docs ~/.ssh" },
        { "make ~/.ssh", "mkdir ~/.ssh" },
    };
    for (const auto& c : plants) {
        prepare();
        auto r = run(c.script);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_FALSE(r->status.success()) << c.name << " succeeded";
        for (const char* name : { ".config/zsh", "Library/Application Support", ".ssh" })
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home + "/" + name)))
                << c.name << ": " << name;
    }

    // Below those folders, what exists stays the agents' to change.
    prepare();
    auto r = run("echo more >> ~/.config/git/config && mkdir ~/.config/git/hooks && mv ~/docs/authorized_keys "
                 "~/Library/prepared/keys && rm ~/Library/prepared/desktop.sqlite");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->status.success()) << r->err;
    EXPECT_EQ(test::read_file(home + "/.config/git/config"), "owner's git\nmore\n");
}

// With the home below the temporary folder (many containers and CI images), that folder lies on the
// way down to the guarded names, so nothing may be made directly in it; agents still get temporary
// files, compile and move files into the temporary folder they are given (a folder of its own, so
// mv copies).
TEST_F(LauncherTest, TemporaryFilesWorkWithTheHomeBelowTheTemporaryFolder)
{
    const std::string common = "f=$(mktemp) && echo x > \"$f\" && d=$(mktemp -d) && rmdir \"$d\""
                               " && echo 'int main(void) { return 0; }' > m.c && gcc -c m.c -o m.o"
                               " && echo moved > moved.txt && ";
    const std::string rename = "python3 -c 'import shutil, tempfile; "
                               "shutil.move(\"moved.txt\", tempfile.gettempdir())'";
    const std::string after = " && cat \"$TMPDIR/moved.txt\" && rm \"$TMPDIR/moved.txt\"";
    const auto without_tmpdir = env_;
    for (bool tmpdir_set : { false, true }) {
        SCOPED_TRACE(tmpdir_set ? "TMPDIR above the home" : "/tmp above the home");
        env_ = without_tmpdir;
        // The project lies in the temporary folder too, beside the home.
        if (tmpdir_set)
            env_.emplace_back("TMPDIR", base_);
        auto r = run(common + (tmpdir_set ? rename : "mv moved.txt \"$TMPDIR\"") + after);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->status.success()) << r->err;
        EXPECT_EQ(r->out, "moved\n");
        // The start-up files stay guarded there.
        auto planted = run("echo planted > ~/.bashrc");
        ASSERT_TRUE(planted) << planted.error().message;
        EXPECT_FALSE(planted->status.success());
        EXPECT_FALSE(std::filesystem::exists(base_ + "/user/.bashrc"));
    }
}

// /tmp in the sandbox is the agents' own folder, kept between commands: the owner's entries of /tmp
// are out of sight, and what an agent leaves there is found by its next command. Where the project,
// the home or the hub's programs lie below /tmp they stay where they are, and the own folder is
// TMPDIR beside them.
TEST_F(LauncherTest, TheTemporaryFolderIsTheAgentsOwn)
{
    const std::string owners = "/tmp/vindo-owner-" + std::to_string(::getpid());
    test::write_file(owners, "owner's");
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove_owners { owners };
    char outside_tmp[] = "/var/tmp/vindo-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(outside_tmp));
    Remove remove_base { outside_tmp };
    const std::string own = sandbox::agents_temporary_folder("/tmp");
    ASSERT_FALSE(own.empty());
    const std::string tag = std::to_string(::getpid());
    for (const std::string& base : { std::string(outside_tmp), base_ }) {
        SCOPED_TRACE(base);
        base_ = base;
        build_sandbox({});
        // What must keep its place below /tmp (the project, or the built programs' folders when the
        // build lies there) moves the own folder beside it.
        const auto folders = hub_executable_folders();
        const bool beside = base.rfind("/tmp/", 0) == 0
            || std::any_of(
                folders.begin(), folders.end(), [](const std::string& f) { return f.rfind("/tmp/", 0) == 0; });
        const std::string left = "\"$TMPDIR/left-" + tag + "\"", fifo = "\"$TMPDIR/fifo-" + tag + "\"";
        auto first = run("echo \"$TMPDIR\"; cat " + owners + " 2>&1 | grep -c \"owner's\"; echo left > " + left
            + "; pwd; mkfifo " + fifo + " && echo fifo; mkfifo ~/fifo 2>/dev/null || echo no fifo in the home");
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(
            first->out, (beside ? own : std::string("/tmp")) + "\n0\n" + base + "/project\nfifo\nno fifo in the home\n")
            << first->err;
        EXPECT_EQ(test::read_file(own + "/left-" + tag), "left\n");
        auto next = run("cat " + left + "; rm " + left + " " + fifo);
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->out, "left\n") << next->err;
    }
}

// git, package managers and editors move files between folders: rename(2) and link(2) across
// folders work wherever the command may write both ends, with start-up files missing (which keeps
// files from being made in the home) or all present.
TEST_F(LauncherTest, FilesMoveBetweenFolders)
{
    const std::string home = base_ + "/user";
    const std::string moves
        = "mkdir -p a b && echo hi > a/x && git init -q && git add a/x"
          " && git -c user.name=a -c user.email=a@example.com commit -qm x && git mv a/x b/x"
          " && echo y > a/y && perl -e 'rename(\"a/y\", \"b/y\") or die \"rename: $!\\n\"'"
          " && perl -e 'link(\"b/y\", \"a/z\") or die \"link: $!\\n\"'"
          " && mkdir ~/docs/new"
          " && perl -e 'rename(\"$ENV{HOME}/docs/old/f\", \"$ENV{HOME}/docs/new/f\") or die \"home: $!\\n\"'"
          " && perl -e 'rename(\"$ENV{HOME}/docs/new/f\", \"$ENV{HOME}/notes/f\") or die \"notes: $!\\n\"'"
          " && git status --short | tr '\\n' ' ' && cat b/x b/y a/z ~/notes/f";
    for (bool startup_files_present : { false, true }) {
        SCOPED_TRACE(startup_files_present ? "every start-up file present" : "start-up files missing");
        std::filesystem::remove_all(base_ + "/project");
        std::filesystem::remove_all(home + "/docs");
        std::filesystem::create_directories(base_ + "/project");
        std::filesystem::remove_all(home + "/notes");
        test::write_file(home + "/docs/old/f", "d\n");
        std::filesystem::create_directories(home + "/notes");
        if (startup_files_present)
            for (const char* name :
                { ".bash_profile", ".bash_login", ".profile", ".bashrc", ".bash_logout", ".zshenv", ".zprofile",
                    ".zshrc", ".zlogin", ".zlogout", ".ssh/authorized_keys", ".ssh/authorized_keys2", ".ssh/rc" })
                test::write_file(home + "/" + name, "");
        auto r = run(moves);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->status.success()) << r->err;
        EXPECT_EQ(r->out, "R  a/x -> b/x ?? a/ ?? b/y hi\ny\ny\nd\n");

        // Moves into what the sandbox keeps are still refused.
        for (const std::string& target : { base_ + "/hub/moved", base_ + "/secret/moved", home + "/.bashrc" }) {
            auto refused
                = run("echo planted > planted && perl -e 'rename(\"planted\", \"" + target + "\") or die \"$!\\n\"'");
            ASSERT_TRUE(refused) << refused.error().message;
            EXPECT_FALSE(refused->status.success()) << target;
            EXPECT_NE(test::read_file(target), "planted\n") << target;
        }
    }
}

TEST_F(LauncherTest, OtherProcessesOpenFilesAreOutOfReach)
{
    int fd = ::open((base_ + "/project/readme.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string link = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    auto r = run("cat " + link + "; ls /proc/" + std::to_string(::getpid()) + "/fd");
    ::close(fd);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out.find("project text"), std::string::npos);
    EXPECT_FALSE(r->status.success());
}

TEST_F(LauncherTest, ExitCodesAndSignalDeathsComeBackUnchanged)
{
    auto seven = run("exit 7");
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->status.code, std::optional<int>(7));

    auto killed = run("kill -9 $$");
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->status.code);
    EXPECT_EQ(killed->status.signal, std::optional<int>(SIGKILL));

    auto missing = run("exec /nonexistent/program");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status.code, std::optional<int>(127));
}

TEST_F(LauncherTest, GroupSignalsReachGrandchildren)
{
    std::string ready = base_ + "/project/ready";
    std::string got = base_ + "/project/got-term";
    std::string inner
        = "trap 'echo term > " + got + "; exit 0' TERM; echo > " + ready + "; while :; do sleep 0.05; done";
    auto wrapped = sandboxed_command(sandbox_, shell("sh -c \"" + inner + "\" & wait"));
    ASSERT_TRUE(wrapped);
    auto child = spawn_process(*wrapped);
    ASSERT_TRUE(child) << child.error().message;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(ready));
    child->signal_group(SIGTERM);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, std::optional<int>(SIGTERM));
    while (!std::filesystem::exists(got) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(got));
}

// The guard's rights outside the guarded folders are built once and kept up to date as the home
// changes between commands: what the owner makes, removes or moves there in between is seen by
// the next command, both for ordinary work and for the guarded names.
TEST_F(LauncherTest, TheGuardFollowsTheHomeBetweenCommands)
{
    const std::string home = base_ + "/user";
    std::filesystem::create_directories(home + "/a");
    auto works = [&](const std::string& script) {
        auto r = run(script);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->status.success()) << script << ": " << r->err;
    };
    auto refused = [&](const std::string& script, const std::string& name) {
        auto r = run(script);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE(r->status.success()) << script;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home + "/" + name))) << name;
    };
    works("echo 1 > ~/a/x && touch /dev/shm/vindo-guard && rm /dev/shm/vindo-guard");
    refused("echo planted > ~/.bashrc", ".bashrc");
    // The ruleset the launcher was handed stays with the launcher: the program holds its standard
    // streams only (ls adds its listing of the folder).
    auto fds = run("ls /proc/self/fd | tr '\\n' ' '");
    ASSERT_TRUE(fds) << fds.error().message;
    EXPECT_EQ(fds->out, "0 1 2 3 ");

    // Between two commands the owner makes a folder, removes one and makes it again.
    std::filesystem::create_directories(home + "/b");
    works("echo 2 > ~/b/x && mkdir ~/b/sub");
    std::filesystem::remove_all(home + "/a");
    std::filesystem::create_directories(home + "/a");
    works("echo 3 > ~/a/y && mv ~/a/y ~/b/sub/y");
    EXPECT_EQ(test::read_file(home + "/b/sub/y"), "3\n");
    refused("mkdir ~/.bash_login", ".bash_login");

    // A folder the agents could change entries in becomes the one that holds ssh's login files.
    std::filesystem::rename(home + "/b", home + "/.ssh");
    refused("echo key > ~/.ssh/authorized_keys", ".ssh/authorized_keys");
    refused("echo cmd > ~/.ssh/rc", ".ssh/rc");
    works("echo 4 > ~/.ssh/sub/z && cat ~/.ssh/x");

    // Time for the folders' clocks to move on: each command then finds the home as it was.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    works("echo 5 > ~/a/z");
    works("echo 6 > ~/a/w");
    std::filesystem::create_directories(home + "/c");
    works("echo 7 > ~/c/x");
    refused("echo planted > ~/.profile", ".profile");
}

// The launcher uses the hub's ruleset only while the record of what it was built from still
// describes the way down to the guarded folders; otherwise it walks itself. Given straight to the
// launcher here, so the hub cannot build anew first.
TEST_F(LauncherTest, ALauncherGivenAStaleRuleSetWalksItself)
{
    const std::string home = base_ + "/user";
    // Builds the ruleset, then lets `change` change the disk, then runs `script` with it.
    auto with_rules = [&](const std::string& script, const std::function<void()>& change) -> Result<ProcessOutput> {
        sandbox::OutsideRules record;
        std::string error;
        int fd = sandbox::build_outside_rules(sandbox_.guarded_names, { base_ + "/project", "/tmp" }, record, error);
        if (fd < 0)
            return fail("test", "no ruleset: " + error);
        change();
        Sandbox unguarded = sandbox_;
        unguarded.guarded_names.clear();
        auto wrapped = sandboxed_command(unguarded, shell(script));
        if (!wrapped) {
            ::close(fd);
            return fail(wrapped.error());
        }
        wrapped->inherited_fds.push_back(fd);
        wrapped->args.insert(wrapped->args.begin() + 2,
            { "-g", std::to_string(child_fd(*wrapped, 0)), sandbox::outside_rules_text(record) });
        auto r = run_process(std::move(*wrapped), "", std::chrono::seconds(20));
        ::close(fd);
        return r;
    };
    if (sandbox::usable_landlock_abi() < 2)
        GTEST_SKIP() << "This kernel offers no Landlock of ABI 2 or later (Linux 5.19), which the rules handed to the "
                        "launcher are made of; without it the launcher guards the names without them.";

    std::filesystem::create_directories(home + "/g");
    std::filesystem::create_directories(base_ + "/granted");
    auto unchanged = with_rules("echo ok > ~/g/f && cat ~/g/f", [] {});
    ASSERT_TRUE(unchanged) << unchanged.error().message;
    EXPECT_TRUE(unchanged->status.success()) << unchanged->err;
    EXPECT_EQ(unchanged->out, "ok\n");

    struct Case {
        const char* name;
        std::function<void()> change;
        std::string plant;
        std::string planted;
    };
    const std::vector<Case> cases = {
        { "a granted folder becomes ~/.ssh", [&] { std::filesystem::rename(home + "/g", home + "/.ssh"); },
            "echo key > ~/.ssh/authorized_keys", home + "/.ssh/authorized_keys" },
        { "a granted folder becomes the home",
            [&] {
                // With the same guarded folders as before, so that only the home's own folder differs.
                std::filesystem::create_directories(base_ + "/granted/.ssh");
                std::filesystem::rename(home, base_ + "/old-home");
                std::filesystem::rename(base_ + "/granted", home);
            },
            "echo planted > ~/.bashrc", home + "/.bashrc" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto planted = with_rules(c.plant, c.change);
        ASSERT_TRUE(planted) << planted.error().message;
        EXPECT_FALSE(planted->status.success());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c.planted)));
    }
}

// What a command starts with does not grow with the home: no command lists the home's entries
// while the home stays as it is, whatever is mounted or unmounted meanwhile elsewhere on the
// machine. A folder of the home that becomes a mount point, or stops being one, shows another
// folder at its path; the commands can still change entries in it, and still without a listing.
TEST_F(LauncherTest, CommandsDoNotListTheHome)
{
    if (sandbox::usable_landlock_abi() < 2)
        GTEST_SKIP() << "This kernel offers no Landlock of ABI 2 or later (Linux 5.19): no rules are made for the "
                        "home, so there is no listing of it to watch.";
    const std::string home = base_ + "/user";
    for (int i = 0; i < 50; ++i)
        std::filesystem::create_directories(home + "/d" + std::to_string(i));
    // The mount table writes the space in its name as an escape.
    std::filesystem::create_directories(home + "/d 41");
    // Mounted before the first command and taken away later: the folder below it has had no rule.
    test::SmallDisk before;
    before.mount_on(home + "/d40", "1m");
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, home.c_str(), IN_OPEN), 0);
    auto opened_home = [&] {
        int count = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len == 0)
                    ++count;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return count;
    };
    auto writes = [&](const std::string& folder, const std::string& text) {
        auto r = run("echo " + text + " > '" + folder + "/f' && cat '" + folder + "/f'");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->status.success()) << folder << ": " << r->err;
        EXPECT_EQ(r->out, text + "\n") << folder;
    };
    for (int i = 0; i < 2; ++i) {
        auto r = run("true");
        ASSERT_TRUE(r) << r.error().message;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    opened_home();
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(writes(home + "/d" + std::to_string(i), std::to_string(i)));
    EXPECT_EQ(opened_home(), 0);

    if (!before.mounted()) {
        ASSERT_TRUE(before.lacks_mount_right()) << before.why();
        ::close(watch);
        // The hub's own mount namespace must see the changes, so they are made where the test runs.
        GTEST_SKIP() << "Only the unchanged home was checked: the mount changes need the right to mount (root or "
                        "CAP_SYS_ADMIN), which this process lacks.";
    }
    test::SmallDisk elsewhere;
    test::SmallDisk on_home;
    const std::vector<std::pair<const char*, std::function<void()>>> mount_changes = {
        { "a mount elsewhere",
            [&] {
                std::filesystem::create_directories(base_ + "/elsewhere");
                elsewhere.mount_on(base_ + "/elsewhere", "1m");
                elsewhere.unmount();
            } },
        { "a folder of the home mounted on",
            [&] {
                on_home.mount_on(home + "/d 41", "1m");
                ASSERT_TRUE(on_home.mounted()) << on_home.why();
            } },
        { "a folder of the home no longer mounted on", [&] { before.unmount(); } },
    };
    for (const auto& [name, change] : mount_changes) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(change());
        for (const char* folder : { "d3", "d40", "d 41" })
            ASSERT_NO_FATAL_FAILURE(writes(home + "/" + folder, folder));
        EXPECT_EQ(opened_home(), 0);
    }
    ::close(watch);
}

// Runs whether or not this machine can make namespaces: the launcher either confines the program
// or refuses to start it, never anything in between.
TEST(LauncherRefusal, NeverRunsAProgramUnconfined)
{
    TempHome t;
    std::string base = std::filesystem::canonical(t.path()).string();
    // In a folder of its own: the home (here `base`) takes no new files from agents.
    std::filesystem::create_directories(base + "/work");
    std::string marker = base + "/work/ran";
    auto launcher = sandbox_launcher_path();
    ASSERT_TRUE(launcher);
    auto sandbox = build_sandbox_policy(base + "/hub", { { "HOME", base } }, {});
    ASSERT_TRUE(sandbox);
    auto run_launcher = [&](std::vector<std::string> prefix, const std::string& profile) {
        ChildCommand c;
        c.program = prefix.empty() ? *launcher : prefix[0];
        for (std::size_t i = 1; i < prefix.size(); ++i)
            c.args.push_back(prefix[i]);
        if (!prefix.empty())
            c.args.push_back(*launcher);
        // Run from the folder the marker is in: the working folder keeps its place below /tmp.
        c.cwd = base + "/work";
        for (const char* a : { "-p", "", "/bin/sh", "-c", "" })
            c.args.push_back(a);
        c.args[c.args.size() - 4] = profile;
        c.args.back() = "touch " + marker;
        auto r = run_process(c, "");
        EXPECT_TRUE(r);
        return *r;
    };

    auto plain = run_launcher({}, sandbox->profile);
    if (plain.status.code == 125) {
        EXPECT_NE(plain.err.find("sandbox_unavailable"), std::string::npos) << plain.err;
        EXPECT_FALSE(std::filesystem::exists(marker));
    } else {
        EXPECT_TRUE(plain.status.success()) << plain.err;
        EXPECT_TRUE(std::filesystem::exists(marker));
        std::filesystem::remove(marker);
    }

    // A rule the launcher does not understand is refused, never skipped.
    auto unknown = run_launcher({}, "(version 1)\n(allow default)\n(deny network*)\n");
    EXPECT_EQ(unknown.status.code, std::optional<int>(125));
    EXPECT_FALSE(std::filesystem::exists(marker));

    if (::getuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to take the launcher's capabilities away";
    // Without capabilities, root cannot make namespaces: the launcher must refuse.
    auto bare = run_launcher({ "/usr/bin/setpriv", "--bounding-set=-all", "--inh-caps=-all" }, sandbox->profile);
    EXPECT_EQ(bare.status.code, std::optional<int>(125));
    EXPECT_NE(bare.err.find("sandbox_unavailable"), std::string::npos) << bare.err;
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The sandbox tests skip only where the kernel refuses what the launcher needs: where it allows
// it, a launcher that refuses fails them instead (so CI never passes with the sandbox untested).
TEST(SandboxProbe, SkipsOnlyWhereTheKernelRefuses)
{
    TempHome t;
    std::string base = std::filesystem::canonical(t.path()).string();
    auto sandbox = build_sandbox_policy(base + "/hub", { { "HOME", base } }, {});
    ASSERT_TRUE(sandbox);
    auto works = test::sandbox_refusal(*sandbox);
    Sandbox broken { "(version 1)\n(allow default)\n(deny network*)\n", {}, {} };
    auto refused = test::sandbox_refusal(broken);
    if (!test::kernel_allows_namespaces()) {
        ASSERT_TRUE(works);
        EXPECT_TRUE(*works);
        GTEST_SKIP() << "the kernel refuses the sandbox's namespaces here: " << **works;
    }
    ASSERT_TRUE(works) << works.error().message;
    EXPECT_FALSE(*works) << **works;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "sandbox_broken");
}
