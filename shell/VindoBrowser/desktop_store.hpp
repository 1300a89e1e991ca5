#pragma once

#include <string>
#include <vector>

#include <webkit/webkit.h>

#include "BrowserCore/platform.hpp"

namespace vindo::browser {

// Where the application's web data lives on disk. Every session that keeps data (the
// interface's persistent stores, the shared page store, the engine's default session) keeps it
// below these two roots, so protecting them protects all of it.
struct WebDataRoots {
    std::string data; // $XDG_DATA_HOME/vindo-browser
    std::string cache; // $XDG_CACHE_HOME/vindo-browser
};
// The program name WebKit uses for its own default folders; the roots above are named after it.
inline constexpr const char* kProgramName = "vindo-browser";
WebDataRoots web_data_roots();
// Makes both roots that exist folders for the user alone, also where an earlier run left them
// open to others: nobody else can then reach what lies inside. New ones are made private.
void close_web_data_roots();
// The cookies of a session that keeps data, in its data folder.
inline constexpr const char* kCookieFile = "cookies.sqlite";
// "--protect" before each root, for the service's command line.
std::vector<std::string> web_data_protect_arguments();

// A data store backed by a WebKit network session. Downloads of the session are announced to
// the web view that started them.
class DesktopDataStore final : public browser_core::DataStore {
public:
    DesktopDataStore(browser_core::DataStoreKind kind, std::string identifier);
    ~DesktopDataStore() override;
    DesktopDataStore(const DesktopDataStore&) = delete;
    DesktopDataStore& operator=(const DesktopDataStore&) = delete;

    browser_core::DataStoreKind kind() const override { return kind_; }
    std::string identifier() const override { return identifier_; }
    std::vector<std::string> dataFolders() const override { return folders_; }

    WebKitNetworkSession* session() const { return session_; }

private:
    browser_core::DataStoreKind kind_;
    std::string identifier_;
    std::vector<std::string> folders_;
    WebKitNetworkSession* session_ = nullptr;
    gulong download_handler_ = 0;
};

} // namespace vindo::browser
