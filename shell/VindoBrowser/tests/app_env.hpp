#pragma once
// What every desktop test starts the application with, and how it reads the report lines.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace vindo::browser::test {

#define SKIP_WITHOUT_DISPLAY()                                                                                         \
    do {                                                                                                               \
        if (auto why = display_unavailable()) {                                                                        \
            std::printf("skipped: %s\n", why->c_str());                                                                \
            GTEST_SKIP() << *why;                                                                                      \
        }                                                                                                              \
    } while (0)

inline std::string runtime_dir(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    return (root / "run").string();
}

// A headless run whose every folder lies below the root.
inline std::map<std::string, std::string> base_environment(const std::filesystem::path& root)
{
    return {
        { "HOME", root.string() },
        { "XDG_DATA_HOME", (root / "data").string() },
        { "XDG_CACHE_HOME", (root / "cache").string() },
        { "XDG_CONFIG_HOME", (root / "config").string() },
        { "XDG_RUNTIME_DIR", runtime_dir(root) },
        { "VINDO_BROWSER_HEADLESS", "1" },
        { "VINDO_BROWSER_WEB", VINDO_FIXTURE_WEB },
        { "VINDO_HUB_INHERIT_ENV", "1" },
        { "GTK_A11Y", "none" },
        { "NO_AT_BRIDGE", "1" },
        // The toolkit and the engine keep caches for the life of the process on purpose.
        { "ASAN_OPTIONS", "detect_leaks=0" },
    };
}

inline bool is_event(const json& line, const std::string& event)
{
    return line.value("event", "") == event;
}

inline bool bridge_of(const json& line, const std::string& type)
{
    return is_event(line, "bridge") && line.value("type", "") == type;
}

} // namespace vindo::browser::test
