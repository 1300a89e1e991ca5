// Runs a program as on a kernel without Landlock: a seccomp filter makes the Landlock calls fail
// with ENOSYS, for the program and everything it starts.
//
//   test-helper-no_landlock program [args...]

#include <cstdio>

#include <unistd.h>

#include "support/no_landlock.hpp"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: test-helper-no_landlock program [args...]\n");
        return 2;
    }
    if (!vindo::test::deny_landlock()) {
        std::perror("seccomp");
        return 125;
    }
    ::execv(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
