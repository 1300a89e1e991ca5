#pragma once
// What the desktop application reads once from its environment, the few preferences it keeps,
// and the report lines a headless run writes for the program that drives it.
#include "LauncherCore/service_command.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vindo::browser_core {

inline constexpr const char* kDefaultBundleID = "com.vindoware.VindoBrowser";

// Settings computed on demand from the environment taken when the application started.
struct BrowserSettings {
    std::map<std::string, std::string> environment;
    // Where the service program and the web folder lie by default (beside the application).
    launcher::BundleLayout bundle;
    std::string bundleID = kDefaultBundleID;
    // The system's idea of the user's home, used when HOME is not set.
    std::filesystem::path systemHome;
    // The user's Downloads folder as the desktop names it (XDG_DOWNLOAD_DIR in user-dirs.dirs),
    // when it names one.
    std::optional<std::filesystem::path> systemDownloads;

    bool headless() const;
    // A test drives a shown window through the test-control lines (VINDO_BROWSER_TEST_WINDOW=1,
    // only with an explicit data home and never when headless): the real panels, notifications
    // and default-browser change run, and the report lines are written.
    bool testDrivesWindow() const;
    // Nothing only matters when headless: a headless run needs an explicit data home.
    bool hasExplicitHome() const;
    std::filesystem::path dataHome() const;
    launcher::ServiceCommand serviceCommand() const;
    std::filesystem::path downloadsFolder() const;
    std::filesystem::path userHome() const;
};

// The application's private web-data folders, each after "--protect", so the service's sandbox
// keeps every agent out of them.
namespace AgentProtection {
std::vector<std::string> arguments(const std::string& bundleID, const std::filesystem::path& userHome);
}

// A persistent per-user key-value store. Values are JSON texts and numbers.
class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;
    virtual std::optional<nlohmann::json> get(const std::string& key) const = 0;
    virtual void set(const std::string& key, nlohmann::json value) = 0;
};

// A preference store in one JSON file, rewritten whole (through a temporary file and a rename,
// so a crash leaves the old or the new file, never half of one). A file that cannot be read or
// parsed counts as empty and is replaced on the next write.
class JsonFilePreferenceStore final : public PreferenceStore {
public:
    explicit JsonFilePreferenceStore(std::filesystem::path file);
    std::optional<nlohmann::json> get(const std::string& key) const override;
    void set(const std::string& key, nlohmann::json value) override;

private:
    std::filesystem::path file_;
    nlohmann::json values_ = nlohmann::json::object();
};

// The preference keys the shell uses.
inline constexpr const char* kUIStoreIDKey = "uiStoreID";
inline constexpr const char* kWindowFrameKey = "windowFrame";
inline constexpr const char* kDividerKey = "divider";
std::string zoomKey(const std::string& lowercasedHost);

// Without a store (headless) the preferences live in memory for the run only.
class BrowserPreferences {
public:
    explicit BrowserPreferences(std::unique_ptr<PreferenceStore> defaults = nullptr);

    // The identifier of the interface's persistent data store: the stored UUID, or a new one that
    // is stored at once. Upper-case standard form.
    std::string uiStoreID();
    std::optional<std::string> string(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    void set(nlohmann::json value, const std::string& key);

private:
    std::unique_ptr<PreferenceStore> defaults_;
    std::map<std::string, nlohmann::json> memory_;
};

// A new random (version 4) UUID in upper-case standard form.
std::string makeUUID();
bool parsesAsUUID(std::string_view text);

// Report lines: one compact JSON object per line with sorted keys and the key "event", slashes
// not escaped. Written only when enabled (headless).
class Report {
public:
    using Sink = std::function<void(const std::string& line)>;
    // The default sink writes to standard output and flushes.
    explicit Report(bool enabled, Sink sink = {});

    bool enabled() const { return enabled_; }
    void emit(const std::string& event, nlohmann::json fields = nlohmann::json::object()) const;

private:
    bool enabled_;
    Sink sink_;
};

} // namespace vindo::browser_core
