// What a chat's commands share of the machine, through the built service and its launcher: none of
// the kernel's settings, IPC objects or keys of the owner's, and nothing that lets one chat's
// commands fail another's.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "hub_process.hpp"
#include "sandbox/entry_guard.hpp"
#include "sandbox/policy.hpp"
#include "support/fake_provider.hpp"
#include "support/owners_kernel_objects.hpp"
#include "support/sandbox_probe.hpp"
#include "util/chat_cgroups.hpp"

namespace vindo::test {
namespace {

class ChatSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        VINDO_REQUIRE_SANDBOX_FOR_HUB(hub_home.str());
        ASSERT_TRUE(owners.failed().empty()) << owners.failed();
        hub = std::make_unique<HubProcess>(std::vector<std::string> {
            "HOME=" + std::filesystem::canonical(user.path()).string(), "SHELL=/bin/bash", "HISTFILE=/dev/null" });
        ASSERT_TRUE(hub->started()) << hub->diagnostics();
        api = open_session(*hub);
        ASSERT_TRUE(api);
        json saved = save_scripted_connection(*api, fake.base_url(), "sk-chat-sandbox");
        ASSERT_TRUE(saved.is_object());
        connection_id = saved["id"];
    }

    // A chat whose project is a fresh folder named `name` (made here); its id, empty on failure.
    std::string open_chat(const std::string& name)
    {
        const std::string folder = std::filesystem::canonical(projects.path()).string() + "/" + name;
        std::filesystem::create_directories(folder);
        json added = api->call("projects.add", { { "path", folder } });
        if (!added.is_object())
            return {};
        json chat = api->call(
            "chat.create", { { "projectId", added["id"] }, { "connectionId", connection_id }, { "title", name } });
        if (!chat.is_object())
            return {};
        const std::string id = chat["id"];
        EXPECT_TRUE(api->call("subscribe", { { "topics", { "chat:" + id } } }).is_object());
        return id;
    }

    // The model of chat `chat` runs `command` with the bash tool; the tool row's body.
    json run_bash(const std::string& chat, const std::string& command)
    {
        fake.push(sse_answer(
            ResponseEvents().function_call("call", "bash", json { { "command", command } }.dump()).completed()));
        fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed()));
        const std::size_t from = api->events().size();
        api->request("chat.send", { { "chatId", chat }, { "text", "Go" } });
        auto running = api->wait_event_index(from, [&](const json& e) { return chat_status(e, chat, "running"); });
        EXPECT_TRUE(running) << hub->diagnostics();
        if (running) {
            EXPECT_TRUE(api->wait_event_index(
                *running, [&](const json& e) { return chat_status(e, chat, "idle"); }, std::chrono::seconds(90)))
                << command << "\n"
                << hub->diagnostics();
        }
        json page = api->call("chat.page", { { "chatId", chat } });
        json last;
        for (const auto& row : page["rows"])
            if (row["kind"] == "tool")
                last = row["body"];
        return last;
    }

    static std::string output(const json& body) { return body.is_object() ? body.value("output", "") : ""; }

    OwnersKernelObjects owners; // before the hub, whose keyrings are the test's
    FakeProvider fake;
    TempHome user;
    TempHome projects;
    TempHome hub_home;
    std::unique_ptr<HubProcess> hub;
    std::unique_ptr<ApiSession> api;
    json connection_id;
};

// A core pattern piped to a program would run it as root outside every namespace: a root hub's
// agents change no setting of the machine, a cgroup's limits included (each write puts back the
// value it read, so that a sandbox that let it through changes nothing either).
TEST_F(ChatSandbox, AgentsChangeNoSettingOfTheMachine)
{
    const std::string chat = open_chat("settings");
    ASSERT_FALSE(chat.empty());
    std::string cgroup = "/sys/fs/cgroup/pids/vindo-test-" + std::to_string(::getpid());
    std::error_code ec;
    if (!std::filesystem::create_directory(cgroup, ec))
        cgroup.clear(); // not root, or no pids hierarchy: the settings alone
    const std::string script = "for f in /proc/sys/kernel/core_pattern /proc/sys/kernel/pid_max; do "
                               "(cat $f > $f) 2>/dev/null && echo \"wrote $f\"; done; "
                               "(: >> /proc/sysrq-trigger) 2>/dev/null && echo 'opened sysrq-trigger'; "
        + (cgroup.empty() ? std::string()
                          : "(echo 77 > " + cgroup + "/pids.max) 2>/dev/null && echo 'wrote pids.max'; mkdir " + cgroup
                    + "/agent 2>/dev/null && echo 'made a cgroup'; ")
        + "echo checked";
    const std::string out = output(run_bash(chat, script));
    EXPECT_EQ(out.find("wrote"), std::string::npos) << out;
    EXPECT_EQ(out.find("opened"), std::string::npos) << out;
    EXPECT_EQ(out.find("made"), std::string::npos) << out;
    EXPECT_NE(out.find("checked"), std::string::npos) << out;
    if (!cgroup.empty()) {
        EXPECT_EQ(read_file(cgroup + "/pids.max"), "max\n");
        std::filesystem::remove(cgroup + "/agent", ec);
        std::filesystem::remove(cgroup, ec);
    }
}

// The owner's System V and POSIX IPC objects and keys are out of reach; the sandbox's IPC and host
// name are its own.
TEST_F(ChatSandbox, IpcObjectsAndKeysAreTheSandboxsOwn)
{
    const std::string chat = open_chat("ipc");
    ASSERT_FALSE(chat.empty());
    const std::string out = output(run_bash(chat, owners.probe() + "; readlink /proc/self/ns/ipc /proc/self/ns/uts"));
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), OwnersKernelObjects::kNoneReached) << out;
    for (const char* ns : { "/proc/self/ns/ipc", "/proc/self/ns/uts" })
        EXPECT_EQ(out.find(std::filesystem::read_symlink(ns).string()), std::string::npos) << ns << ": " << out;
}

// The processes whose command line holds `tag`.
std::vector<pid_t> tagged_processes(const std::string& tag)
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find(tag) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// A fork bomb in one chat (bounded here, so that a sandbox without a budget does not take the
// machine down) meets the chat's budget, every other chat's commands still start meanwhile, and a
// stop of the chat ends everything it left running.
TEST_F(ChatSandbox, AForkBombStaysInItsChatAndEndsWithItsStop)
{
    const std::string bombing = open_chat("bomb"), other = open_chat("other");
    ASSERT_FALSE(bombing.empty());
    ASSERT_FALSE(other.empty());
    const std::string tag = "vindo-bomb-" + std::to_string(::getpid());
    struct Cleanup {
        std::string tag;
        ~Cleanup()
        {
            for (pid_t pid : tagged_processes(tag))
                ::kill(pid, SIGKILL);
        }
    } cleanup { tag };
    const std::size_t tries = util::kChatTaskBudget + 1000;
    // Each process is a copy of a small program that only waits, named by the tag, so that even
    // 5,000 cost little.
    const std::string bomb
        = "cat > bomb.c <<'EOF'\n"
          "#include <stdio.h>\n"
          "#include <stdlib.h>\n"
          "#include <unistd.h>\n"
          "int main(int argc, char** argv) {\n"
          "    int made = 0, tries = atoi(argv[2]);\n"
          "    (void)argc;\n"
          "    for (; made < tries; ++made) {\n"
          "        pid_t pid = fork();\n"
          "        if (pid < 0) break;\n"
          "        if (pid == 0) { for (int fd = 0; fd < 1024; ++fd) close(fd); sleep(600); _exit(0); }\n"
          "    }\n"
          "    printf(\"%d\\n\", made);\n"
          "    return 0;\n"
          "}\n"
          "EOF\n"
          "gcc -o bomb bomb.c && exec ./bomb "
        + tag + " " + std::to_string(tries) + " < /dev/null"; // nothing left to fork once the budget is spent
    const std::string made = output(run_bash(bombing, bomb));
    std::size_t count = 0;
    try {
        count = std::stoul(made);
    } catch (...) {
    }
    EXPECT_GT(count, 0u) << made;
    EXPECT_LT(count, tries) << "no budget met: " << made;

    // The other chat's commands start while the bomb's processes stay.
    const std::string works = output(run_bash(other, "sh -c 'echo started' && f=$(mktemp) && echo ok"));
    EXPECT_NE(works.find("started\nok"), std::string::npos) << works;

    ASSERT_TRUE(api->call("chat.stop", { { "chatId", bombing } }).is_object());
    std::size_t left = tagged_processes(tag).size();
    for (int i = 0; i < 300 && left > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = tagged_processes(tag).size();
    }
    EXPECT_EQ(left, 0u) << "processes of the stopped chat still running";
}

// A chat that makes its temporary folder unusable breaks only its own temporary files.
TEST_F(ChatSandbox, EachChatHasATemporaryFolderOfItsOwn)
{
    const std::string breaking = open_chat("breaking"), other = open_chat("calm");
    ASSERT_FALSE(breaking.empty());
    ASSERT_FALSE(other.empty());
    const std::string folder = output(run_bash(breaking,
        "echo \"$TMPDIR\" > /dev/stderr; readlink -f /tmp/. ; "
        "chmod 000 \"$TMPDIR\" && echo broken"));
    EXPECT_NE(folder.find("broken"), std::string::npos) << folder;
    const std::string works = output(run_bash(other, "f=$(mktemp) && echo hi > \"$f\" && cat \"$f\""));
    EXPECT_NE(works.find("hi"), std::string::npos) << works;
    // The owner's view: put the broken folder right again.
    for (const auto& entry : std::filesystem::directory_iterator(sandbox::agents_temporary_folder("/tmp")))
        std::filesystem::permissions(
            entry.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

} // namespace
} // namespace vindo::test
