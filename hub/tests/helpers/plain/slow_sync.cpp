// Loaded into the service by a test (LD_PRELOAD) to make the sync of its vault's new file take as
// long as a slow disk's: VINDO_TEST_SLOW_SYNC_MS milliseconds per sync of a file whose path ends in
// "vault.json.tmp". Every other sync goes straight through.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int fsync(int fd)
{
    using Sync = int (*)(int);
    static Sync real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
    if (const char* ms = std::getenv("VINDO_TEST_SLOW_SYNC_MS")) {
        char link[4096];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
        const char kEnd[] = "vault.json.tmp";
        if (n >= static_cast<ssize_t>(sizeof kEnd - 1)
            && std::memcmp(link + n - (sizeof kEnd - 1), kEnd, sizeof kEnd - 1) == 0)
            ::usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    }
    return real(fd);
}
