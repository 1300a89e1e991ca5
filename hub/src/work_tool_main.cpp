// vindo-work-tool: the helper the hub starts, under the sandbox, for each file tool call and each
// file query. One request on standard input, one reply on standard output; arguments are ignored
// (the hub passes "work-tool", as for its own subcommand). A small program of its own, so a call
// does not pay for loading the whole hub.

#include <csignal>
#include <cstdio>

#include "engine/instructions.hpp"
#include "engine/tools/work_tool.hpp"

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    vindo::engine::WorkToolServices services;
    services.compose_instructions = &vindo::engine::compose_instructions;
    auto r = vindo::engine::run_work_tool(services);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return 2;
    }
    return 0;
}
