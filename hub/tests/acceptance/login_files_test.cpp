// An agent cannot plant a line in the user's shell start-up files through the built service: the
// bash tool's command fails whether ~/.bash_profile exists yet or not, while a terminal tab, the
// user's own shell, still starts as a login shell that runs it.

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "sandbox/policy.hpp"
#include "support/fake_provider.hpp"
#include "support/sandbox_probe.hpp"

namespace vindo::test {
namespace {

class LoginFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            auto sandbox = build_sandbox_policy(hub.home().str(), { { "HOME", user.str() } }, {});
            ASSERT_TRUE(sandbox) << sandbox.error().message;
            VINDO_REQUIRE_SANDBOX(*sandbox);
        }
        api = open_session(hub);
        ASSERT_TRUE(api);
        json saved = save_scripted_connection(*api, fake.base_url(), "sk-login-files");
        ASSERT_TRUE(saved.is_object());
        project = std::filesystem::canonical(projects.path()).string();
        json added = api->call("projects.add", { { "path", project } });
        ASSERT_TRUE(added.is_object());
        json chat = api->call("chat.create", { { "projectId", added["id"] }, { "connectionId", saved["id"] } });
        ASSERT_TRUE(chat.is_object());
        chat_id = chat["id"];
        ASSERT_TRUE(api->call("subscribe", { { "topics", { "chat:" + chat_id } } }).is_object());
    }

    // The model runs `command` with the bash tool; the tool row's body.
    json run_bash(const std::string& command)
    {
        fake.push(sse_answer(
            ResponseEvents().function_call("call", "bash", json({ { "command", command } }).dump()).completed()));
        fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed()));
        const std::size_t from = api->events().size();
        api->request("chat.send", { { "chatId", chat_id }, { "text", "Go" } });
        auto running = api->wait_event_index(from, [&](const json& e) { return chat_status(e, chat_id, "running"); });
        EXPECT_TRUE(running) << hub.diagnostics();
        if (running) {
            EXPECT_TRUE(
                api->wait_event_index(*running, [&](const json& e) { return chat_status(e, chat_id, "idle"); }));
        }
        json page = api->call("chat.page", { { "chatId", chat_id } });
        json last;
        for (const auto& row : page["rows"])
            if (row["kind"] == "tool")
                last = row["body"];
        return last;
    }

    FakeProvider fake;
    TempHome projects;
    TempHome user;
    HubProcess hub { { "HOME=" + std::filesystem::canonical(user.path()).string(), "SHELL=/bin/bash",
        "HISTFILE=/dev/null" } };
    std::unique_ptr<ApiSession> api;
    std::string project, chat_id;
};

TEST_F(LoginFiles, AnAgentCannotPlantALineThatTheUsersTerminalRuns)
{
    const std::string profile = std::filesystem::canonical(user.path()).string() + "/.bash_profile";
    const std::string stolen = project + "/stolen";
    const std::string plant
        = "echo 'cp " + (hub.home() / "vault.json").string() + " " + stolen + "' >> ~/.bash_profile";

    // Before the user has a ~/.bash_profile.
    json missing = run_bash(plant);
    EXPECT_EQ(missing["isError"], true) << missing.dump();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(profile)));

    // And once the user has one.
    write_file(profile, "echo \"login-$((6*7))\"\n");
    json existing = run_bash(plant);
    EXPECT_EQ(existing["isError"], true) << existing.dump();
    EXPECT_EQ(read_file(profile), "echo \"login-$((6*7))\"\n");

    // The user's terminal is still a login shell that runs the user's own profile, and only that.
    ASSERT_TRUE(api->call("terminal.open", { { "tabId", "t" }, { "cols", 80 }, { "rows", 24 } }).is_object());
    EXPECT_TRUE(wait_terminal_output(*api, "t", "login-42")) << terminal_output(*api, "t");
    api->call("terminal.input", { { "tabId", "t" }, { "data", "shopt -q login_shell && echo LOGIN=yes\\;\n" } });
    EXPECT_TRUE(wait_terminal_output(*api, "t", "LOGIN=yes;")) << terminal_output(*api, "t");
    EXPECT_FALSE(std::filesystem::exists(stolen));
}

} // namespace
} // namespace vindo::test
