// A hub that outside knowledge clients can reach, for test suites and benchmarks: opens a hub in
// the home folder given as the first argument, seeds a few notes, serves HTTP on 127.0.0.1 (port
// chosen by the system), grants one agent knowledge access to a chat and prints one JSON line
// {"endpoint", "token"}. Runs until its standard input ends. Test-only: the shipped program grants
// access only to the ACP agents it starts itself.
//   test-helper-knowledge_hub HOME [NOTES]
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "memory/knowledge_grants.hpp"
#include "memory/note.hpp"
#include "open_hub.hpp"
#include "server/http_server.hpp"
#include "server/sessions.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"

using namespace vindo;
namespace asio = boost::asio;

namespace {

int die(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

Result<void> seed_notes(Hub& hub, int count)
{
    const char* topics[] = { "Releases", "Builds", "Reviews", "Deploys" };
    return with_transaction(*hub.db, [&](DbConn& conn) -> Result<void> {
        for (int i = 0; i < count; ++i) {
            memory::NewNote note { "knowledge", topics[i % 4],
                std::string(topics[i % 4]) + " knowledge number " + std::to_string(i) + " for the release train",
                "active", json { { "by", "agent" }, { "from", "agent" } }, std::nullopt };
            TRY(memory::insert_memory_note(conn, note, "", ""));
        }
        return {};
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return die("usage: test-helper-knowledge_hub HOME [NOTES]");
    int notes = argc > 2 ? std::atoi(argv[2]) : 20;
    auto opened = open_hub(argv[1], {}, {});
    if (!opened)
        return die("open_hub: " + opened.error().message);
    std::shared_ptr<Hub> hub = std::move(*opened);
    hub->child_env = ChildEnvironment {};
    if (auto seeded = seed_notes(*hub, notes); !seeded)
        return die("notes: " + seeded.error().message);
    NewChat in;
    in.mode = "edit";
    in.title = "Knowledge clients";
    auto chat = create_chat(*hub, in);
    if (!chat)
        return die("chat: " + chat.error().message);

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    auto state = server::build_server_state(hub, argv[1], port);
    server::start_server(io.get_executor(), std::move(acceptor), state);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&io] { io.run(); });

    std::string base = "http://127.0.0.1:" + std::to_string(port);
    {
        auto access = memory::grant_knowledge_access(hub, chat->id, "Test client", base);
        if (!access) {
            io.stop();
            for (auto& t : threads)
                t.join();
            return die("grant: " + access.error().message);
        }
        json line = { { "endpoint", access->server["args"][2] }, { "token", access->server["env"][0]["value"] } };
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
        std::string ignored;
        while (std::getline(std::cin, ignored)) { }
    }
    server::stop_server(*state);
    io.stop();
    for (auto& t : threads)
        t.join();
    return 0;
}
