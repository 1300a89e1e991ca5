// Prints the agent sandbox profile the hub builds for a home and --protect paths, so the desktop
// tests can check what the running service denies: profile_probe HOME [--protect PATH]...
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/policy.hpp"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::vector<std::string> protect;
    for (int i = 2; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--protect")
            protect.push_back(argv[i + 1]);
    auto sandbox = vindo::build_sandbox_policy(argv[1], {}, protect, {});
    if (!sandbox) {
        std::fprintf(stderr, "%s\n", sandbox.error().message.c_str());
        return 1;
    }
    std::fputs(sandbox->profile.c_str(), stdout);
    return 0;
}
