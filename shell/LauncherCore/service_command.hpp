#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vindo::launcher {

// How to start one vindo-hub process. The supervisor keeps one for its whole life.
struct ServiceCommand {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    // Absent: the child keeps the parent's working folder.
    std::optional<std::filesystem::path> working_directory;
    // Receives the service's standard error; absent: the null device.
    std::optional<std::filesystem::path> log_file;

    bool operator==(const ServiceCommand&) const = default;
};

// Where the service program and the web interface lie relative to the application: both beside
// the application's own executable, so a build tree that places them there and an installed tree
// both work. An application inside a "Contents/MacOS" folder uses the bundle's own places instead.
struct BundleLayout {
    std::filesystem::path folder;
    std::filesystem::path service;
    std::filesystem::path web;

    bool operator==(const BundleLayout&) const = default;
};

BundleLayout bundle_layout(const std::filesystem::path& application);
// The running program's own path (/proc/self/exe); nothing when the system does not say.
std::optional<std::filesystem::path> application_path();

// The launcher options of a stand-alone launcher, read from an environment map.
struct LauncherSettings {
    std::filesystem::path home;
    std::optional<std::uint16_t> port;
    bool headless = false;
    bool no_browser = false;
    std::filesystem::path service;
    std::optional<std::filesystem::path> web;

    bool operator==(const LauncherSettings&) const = default;

    // Never fails: unusable values fall back to the defaults. The default service is the one of
    // the bundle layout; home_directory stands for "~".
    static LauncherSettings from_environment(const std::map<std::string, std::string>& environment,
        const BundleLayout& bundle, const std::filesystem::path& home_directory);

    // "--home" <home>, then "--port" <port> when set, then "--web" <web> when set.
    std::vector<std::string> service_arguments() const;
    std::filesystem::path log_file() const;
};

ServiceCommand service_command(const LauncherSettings& settings);

// The current process's environment as a map.
std::map<std::string, std::string> process_environment();

} // namespace vindo::launcher
