/*
 * Turns environment variables into the command that starts the service. bundle_layout derives
 * default places from the application's path, from_environment lays the variables over them to
 * give LauncherSettings, and service_command turns those settings into program, arguments, working
 * folder and log file. process_environment and application_path supply the inputs from the running
 * process. The helpers report an unusable value as absent, and the caller then applies its default
 * or leaves the option unset.
 */
#include "LauncherCore/service_command.hpp"

#include <algorithm>

#include <climits>
#include <pwd.h>
#include <unistd.h>

extern char** environ;

namespace vindo::launcher {

namespace {

// An empty value counts as unset. path_variable relies on this when it looks at the first
// character without a length check.
std::optional<std::string> variable(const std::map<std::string, std::string>& env, const char* name)
{
    auto it = env.find(name);
    if (it == env.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

std::optional<std::filesystem::path> user_home(const std::string& user)
{
    struct passwd entry { };
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown user gives a zero result with a null found, so both are checked. pw_dir points
    // into the local buffer, so it is copied into a path before returning.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

// A path variable: "~" or "~user" at the start expands to that home folder, a relative path
// is taken from the current working folder.
std::optional<std::filesystem::path> path_variable(
    const std::map<std::string, std::string>& env, const char* name, const std::filesystem::path& home_directory)
{
    auto value = variable(env, name);
    if (!value)
        return std::nullopt;
    std::string text = *value;
    if (text[0] == '~') {
        auto slash = text.find('/');
        // For "~user/x" the slash is at 5, so the name is the 4 characters after "~" and the rest
        // is "x". A bare "~" leaves both empty and gives home_directory itself.
        std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        // The slash is left out because joining a path with an absolute one would discard the
        // base.
        std::string rest = slash == std::string::npos ? std::string() : text.substr(slash + 1);
        std::optional<std::filesystem::path> base = user.empty() ? std::optional(home_directory) : user_home(user);
        // With no home found for the named user, the text is kept as it stands and "~user" is
        // treated as an ordinary relative name below.
        if (base)
            return rest.empty() ? *base : *base / rest;
    }
    std::filesystem::path path(text);
    if (path.is_relative()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        // If the working folder cannot be determined, the path stays relative.
        if (!ec)
            path = cwd / path;
    }
    return path;
}

// "." and ".." removed, and no trailing separator, as a folder's path is written.
std::filesystem::path standardised(const std::filesystem::path& path)
{
    // This works on the text alone and does not resolve links: "/a/b/../c/" becomes "/a/c/", and
    // the loop then leaves "/a/c". The size check keeps "/" itself.
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::optional<std::uint16_t> port_variable(const std::map<std::string, std::string>& env)
{
    auto value = variable(env, "VINDO_HUB_PORT");
    if (!value)
        return std::nullopt;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    // Leading zeros do not change the number, however many there are.
    unsigned port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // The cap is one above the largest port, so a number that is too big stays too big and the
        // sum cannot overflow. "70000" ends at 65536 and is refused below; "0008080" gives 8080.
        port = std::min(port * 10 + unsigned(c - '0'), 65536u);
    }
    if (port < 1024 || port > 65535)
        return std::nullopt;
    return std::uint16_t(port);
}

} // namespace

BundleLayout bundle_layout(const std::filesystem::path& application)
{
    auto folder = application.parent_path();
    // For example /opt/X/Contents/MacOS/app gives the folder /opt/X and the service
    // /opt/X/Contents/Helpers/vindo-hub.
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
        auto contents = folder.parent_path();
        return { contents.parent_path(), contents / "Helpers" / "vindo-hub", contents / "Resources" / "web" };
    }
    return { folder, folder / "vindo-hub", folder / "web" };
}

std::optional<std::filesystem::path> application_path()
{
    char buffer[PATH_MAX];
    // readlink does not end the text with a null, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::nullopt;
    return std::filesystem::path(std::string(buffer, std::size_t(n)));
}

LauncherSettings LauncherSettings::from_environment(const std::map<std::string, std::string>& environment,
    const BundleLayout& bundle, const std::filesystem::path& home_directory)
{
    LauncherSettings s;
    auto home = path_variable(environment, "VINDO_HUB_HOME", home_directory);
    s.home = standardised(home ? *home : home_directory / "Library" / "Application Support" / "Vindo Hub");
    auto headless = environment.find("VINDO_HUB_HEADLESS");
    // Exactly "1" turns the option on; "true" or "yes" leaves it off.
    s.headless = headless != environment.end() && headless->second == "1";
    s.port = port_variable(environment);
    // Headless implies no browser, whatever VINDO_HUB_NO_BROWSER says.
    if (s.headless) {
        s.no_browser = true;
    } else {
        auto no_browser = environment.find("VINDO_HUB_NO_BROWSER");
        s.no_browser = no_browser != environment.end() && no_browser->second == "1";
    }
    auto service = path_variable(environment, "VINDO_HUB_SERVICE", home_directory);
    s.service = service ? *service : bundle.service;
    // Unlike the service, this has no fallback to the bundle: when unset it stays absent and
    // service_arguments passes no "--web".
    s.web = path_variable(environment, "VINDO_HUB_WEB", home_directory);
    return s;
}

std::vector<std::string> LauncherSettings::service_arguments() const
{
    std::vector<std::string> args { "--home", home.string() };
    if (port) {
        args.push_back("--port");
        args.push_back(std::to_string(*port));
    }
    if (web) {
        args.push_back("--web");
        args.push_back(web->string());
    }
    return args;
}

std::filesystem::path LauncherSettings::log_file() const
{
    return home / "logs" / "service.log";
}

ServiceCommand service_command(const LauncherSettings& settings)
{
    return { settings.service, settings.service_arguments(), settings.home, settings.log_file() };
}

std::map<std::string, std::string> process_environment()
{
    std::map<std::string, std::string> env;
    for (char** at = environ; at && *at; ++at) {
        std::string entry(*at);
        // Split at the first "=", so "A=b=c" maps A to "b=c". An entry without "=" is skipped, and
        // for a repeated name emplace keeps the first.
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

} // namespace vindo::launcher
