// What a chat's commands share of the machine, through the built service and its launcher: none of
// the kernel's settings, IPC objects or keys of the owner's, and nothing that lets one chat's
// commands fail another's.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "hub_process.hpp"
#include "sandbox/policy.hpp"
#include "support/fake_provider.hpp"
#include "support/owners_kernel_objects.hpp"
#include "support/sandbox_probe.hpp"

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

} // namespace
} // namespace vindo::test
