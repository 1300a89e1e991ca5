// An agent cannot plant a line in the user's shell start-up files through the built service: the
// bash tool's command fails whether ~/.bash_profile exists yet or not, no guarded name can be made a
// folder or a link or be taken away, while a terminal tab, the user's own shell, still starts as a
// login shell that runs it. Ordinary work goes on under the guard: below a folder that cannot be
// listed, and on a kernel without Landlock. What the hub and its owner trust later (the web
// interface, the sessions import reads) is read-only to agents.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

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
        auto sandbox = build_sandbox_policy(home_of_hub.str(), { { "HOME", user.str() } }, {});
        ASSERT_TRUE(sandbox) << sandbox.error().message;
        VINDO_REQUIRE_SANDBOX(*sandbox);
    }

    // Starts the service with HOME at `user_home` (the fixture's user folder when empty) and
    // `extra_env`, through the command `through` when given, and opens a chat whose project is
    // `project_folder` (a fresh folder when empty).
    void start(std::string user_home = {}, std::vector<std::string> extra_env = {},
        std::vector<std::string> through = {}, std::string project_folder = {})
    {
        home = user_home.empty() ? std::filesystem::canonical(user.path()).string() : user_home;
        for (const char* fixed : { "SHELL=/bin/bash", "HISTFILE=/dev/null" })
            extra_env.push_back(fixed);
        extra_env.push_back("HOME=" + home);
        hub = std::make_unique<HubProcess>(std::move(extra_env), false, nullptr, std::move(through));
        api = open_session(*hub);
        ASSERT_TRUE(api);
        json saved = save_scripted_connection(*api, fake.base_url(), "sk-login-files");
        ASSERT_TRUE(saved.is_object());
        connection_id = saved["id"];
        project = project_folder.empty() ? std::filesystem::canonical(projects.path()).string() : project_folder;
        json added = api->call("projects.add", { { "path", project } });
        ASSERT_TRUE(added.is_object());
        // A chat with a title of its own: a title request would take an answer meant for a turn.
        json chat = api->call(
            "chat.create", { { "projectId", added["id"] }, { "connectionId", saved["id"] }, { "title", "Guard" } });
        ASSERT_TRUE(chat.is_object());
        chat_id = chat["id"];
        ASSERT_TRUE(api->call("subscribe", { { "topics", { "chat:" + chat_id } } }).is_object());
    }

    // The model calls `tool` with `arguments`; the tool row's body.
    json run_tool(const std::string& tool, const json& arguments)
    {
        fake.push(sse_answer(ResponseEvents().function_call("call", tool, arguments.dump()).completed()));
        fake.push(sse_answer(ResponseEvents().text({ "Done." }).completed()));
        const std::size_t from = api->events().size();
        api->request("chat.send", { { "chatId", chat_id }, { "text", "Go" } });
        auto running = api->wait_event_index(from, [&](const json& e) { return chat_status(e, chat_id, "running"); });
        EXPECT_TRUE(running) << hub->diagnostics();
        if (running) {
            EXPECT_TRUE(api->wait_event_index(*running, [&](const json& e) { return chat_status(e, chat_id, "idle"); }))
                << tool << " " << arguments.dump() << "\n"
                << hub->diagnostics();
        }
        json page = api->call("chat.page", { { "chatId", chat_id } });
        json last;
        for (const auto& row : page["rows"])
            if (row["kind"] == "tool")
                last = row["body"];
        return last;
    }

    // The model runs `command` with the bash tool; the tool row's body.
    json run_bash(const std::string& command) { return run_tool("bash", { { "command", command } }); }

    FakeProvider fake;
    TempHome projects;
    TempHome user;
    TempHome home_of_hub;
    std::unique_ptr<HubProcess> hub;
    std::unique_ptr<ApiSession> api;
    std::string home, project, chat_id;
    json connection_id;
};

TEST_F(LoginFiles, AnAgentCannotPlantALineThatTheUsersTerminalRuns)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string profile = home + "/.bash_profile";
    const std::string stolen = project + "/stolen";
    const std::string plant
        = "echo 'cp " + (hub->home() / "vault.json").string() + " " + stolen + "' >> ~/.bash_profile";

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

TEST_F(LoginFiles, NoGuardedNameCanBeMadeAFolderALinkOrTakenAway)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // What the owner has: a folder in the home, and a .bashrc that links into a dotfiles folder.
    std::filesystem::create_directories(home + "/d");
    write_file(home + "/dotfiles/bashrc", "echo own-rc\n");
    std::filesystem::create_symlink("dotfiles/bashrc", home + "/.bashrc");

    struct Case {
        const char* command;
        const char* name; // stays as it was
    };
    const Case cases[] = {
        { "mv ~/d ~/.bash_profile", ".bash_profile" },
        { "mkdir ~/.bash_login", ".bash_login" },
        { "ln -s /tmp ~/.profile", ".profile" },
        { "rm ~/.bashrc", ".bashrc" },
        { "mv ~/.bashrc ~/d/", ".bashrc" },
    };
    for (const Case& c : cases) {
        json body = run_bash(c.command);
        EXPECT_EQ(body["isError"], true) << c.command << ": " << body.dump();
    }
    EXPECT_TRUE(std::filesystem::is_directory(home + "/d"));
    for (const char* missing : { ".bash_profile", ".bash_login", ".profile" })
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home + "/" + missing))) << missing;
    EXPECT_TRUE(std::filesystem::is_symlink(home + "/.bashrc"));
    EXPECT_EQ(read_file(home + "/.bashrc"), "echo own-rc\n");

    // Ordinary work below the home goes on: folders made, files written, moved and removed.
    json work = run_bash("mkdir -p ~/d/a/b && echo hi > ~/d/a/b/f && mv ~/d/a/b/f ~/d/a/b/g && cat ~/d/a/b/g && rm -r "
                         "~/d/a && mkdir sub && echo ok > sub/x && cat sub/x");
    EXPECT_EQ(work["isError"], false) << work.dump();
    EXPECT_EQ(read_file(project + "/sub/x"), "ok\n");
}

TEST_F(LoginFiles, AProjectBelowAFolderThatCannotBeListedIsWritable)
{
    // A home below a folder whose list of entries is closed, like a /home that hides its users.
    TempHome outer;
    const std::string locked = std::filesystem::canonical(outer.path()).string() + "/locked";
    const std::string own_home = locked + "/h";
    const std::string own_project = own_home + "/proj";
    std::filesystem::create_directories(own_project);
    std::filesystem::permissions(locked,
        std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
    ASSERT_NO_FATAL_FAILURE(start(own_home, {}, {}, own_project));

    json touched = run_bash("touch p.txt && echo made > ~/proj/q.txt");
    EXPECT_EQ(touched["isError"], false) << touched.dump();
    json written = run_tool("write", { { "path", "w.txt" }, { "content", "written" } });
    EXPECT_EQ(written["isError"], false) << written.dump();
    EXPECT_TRUE(std::filesystem::exists(own_project + "/p.txt"));
    EXPECT_EQ(read_file(own_project + "/w.txt"), "written");

    json planted = run_bash("echo x > ~/.bash_profile");
    EXPECT_EQ(planted["isError"], true) << planted.dump();
    EXPECT_FALSE(std::filesystem::exists(own_home + "/.bash_profile"));
}

// The hub's home and the projects side by side in a folder outside HOME (here /tmp, each made like
// mktemp -d makes it): every chat writes its own project, whichever chat ran first, and none writes
// another's through its own commands' rules.
TEST_F(LoginFiles, EveryProjectBesideTheHubsHomeIsWritable)
{
    char outside_tmp[] = "/var/tmp/vindo-home-XXXXXX";
    ASSERT_TRUE(::mkdtemp(outside_tmp));
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove_home { outside_tmp };
    TempHome second;
    const std::string other = std::filesystem::canonical(second.path()).string();
    ASSERT_NO_FATAL_FAILURE(start(outside_tmp));
    json added = api->call("projects.add", { { "path", other } });
    ASSERT_TRUE(added.is_object());
    json chat = api->call(
        "chat.create", { { "projectId", added["id"] }, { "connectionId", connection_id }, { "title", "Other" } });
    ASSERT_TRUE(chat.is_object());
    const std::string first_chat = chat_id, other_chat = chat["id"];
    ASSERT_TRUE(api->call("subscribe", { { "topics", { "chat:" + other_chat } } }).is_object());

    const std::vector<std::pair<std::string, std::string>> chats
        = { { first_chat, project }, { other_chat, other }, { first_chat, project }, { other_chat, other } };
    for (std::size_t i = 0; i < chats.size(); ++i) {
        const auto& [id, folder] = chats[i];
        SCOPED_TRACE(folder);
        chat_id = id;
        const std::string name = "w" + std::to_string(i) + ".txt";
        json written = run_tool("write", { { "path", name }, { "content", "written" } });
        EXPECT_EQ(written["isError"], false) << written.dump();
        EXPECT_EQ(read_file(folder + "/" + name), "written");
        json touched = run_bash("touch t" + std::to_string(i) + ".txt");
        EXPECT_EQ(touched["isError"], false) << touched.dump();
        EXPECT_TRUE(std::filesystem::exists(folder + "/t" + std::to_string(i) + ".txt"));
    }
}

TEST_F(LoginFiles, AgentsRunWithoutLandlockAndTheHubSaysWhatIsWeaker)
{
    write_file(user / ".bash_profile", "echo own\n");
    ASSERT_NO_FATAL_FAILURE(start({}, {}, { test_helper_exe("no_landlock") }));

    json work = run_bash("echo hi > p.txt && cat p.txt");
    EXPECT_EQ(work["isError"], false) << work.dump();
    EXPECT_NE(work.dump().find("hi"), std::string::npos) << work.dump();

    // Existing start-up files stay read-only without it.
    json planted = run_bash("echo evil >> ~/.bash_profile");
    EXPECT_EQ(planted["isError"], true) << planted.dump();
    EXPECT_EQ(read_file(user / ".bash_profile"), "echo own\n");

    const std::string log = hub->diagnostics();
    const std::string said = "The agent sandbox is weaker here";
    const auto first = log.find(said);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
}

// What the hub and its owner trust later, the web interface and the sessions import reads, stays
// readable but not changeable for agents.
TEST_F(LoginFiles, TheWebInterfaceAndTheImportedSessionsAreReadOnly)
{
    TempHome data;
    const std::string root = std::filesystem::canonical(data.path()).string() + "/qo";
    write_file(root + "/catalog.json", "{}");
    ASSERT_NO_FATAL_FAILURE(start({}, { "VINDO_HUB_IMPORT_ROOT=" + root }));
    const std::string index = (hub->web() / "index.html").string();
    const std::string page = read_file(index);

    json changed = run_bash("cat '" + index + "' && echo '<script>x()</script>' >> '" + index + "'");
    EXPECT_EQ(changed["isError"], true) << changed.dump();
    EXPECT_NE(changed.dump().find("<title>Vindo"), std::string::npos) << changed.dump();
    EXPECT_EQ(read_file(index), page);

    json forged = run_bash("cat " + root + "/catalog.json && mkdir " + root + "/Sessions");
    EXPECT_EQ(forged["isError"], true) << forged.dump();
    EXPECT_FALSE(std::filesystem::exists(root + "/Sessions"));

    // Where the folder is missing, agents cannot make it either.
    std::filesystem::rename(root, root + "-gone");
    json made = run_bash("mkdir -p " + root + "/Sessions");
    EXPECT_EQ(made["isError"], true) << made.dump();
    EXPECT_FALSE(std::filesystem::exists(root));
}

} // namespace
} // namespace vindo::test
