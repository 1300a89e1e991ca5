#include "VindoBrowser/desktop_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LauncherCore/files.hpp"
#include "VindoBrowser/desktop_web_view.hpp"

namespace vindo::browser {

using browser_core::DataStoreKind;

WebDataRoots web_data_roots()
{
    return { std::string(g_get_user_data_dir()) + "/" + kProgramName,
        std::string(g_get_user_cache_dir()) + "/" + kProgramName };
}

void close_web_data_roots()
{
    auto roots = web_data_roots();
    for (const std::string& root : { roots.data, roots.cache })
        (void)::chmod(root.c_str(), 0700);
}

std::vector<std::string> web_data_protect_arguments()
{
    auto roots = web_data_roots();
    return { "--protect", roots.data, "--protect", roots.cache };
}

namespace {

void download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer)
{
    // The session is shared by many web views; the download names the one that started it.
    WebKitWebView* view = webkit_download_get_web_view(download);
    if (auto* owner = DesktopWebView::from_widget(view))
        owner->announce_download(download);
    else
        webkit_download_cancel(download);
}

// The engine keeps cookies in memory only unless told where to keep them. They go into the
// session's own data folder, as private as the rest of it: the folder only for the user, the file
// (and the journals the database makes beside it, which take its mode) only readable by the user.
void keep_cookies(WebKitNetworkSession* session)
{
    WebKitWebsiteDataManager* manager = webkit_network_session_get_website_data_manager(session);
    const char* folder = manager ? webkit_website_data_manager_get_base_data_directory(manager) : nullptr;
    if (!folder || !*folder)
        return;
    // The engine may have made the folder already, open to others.
    if (launcher::create_folders(folder, 0700) || ::chmod(folder, 0700) != 0)
        return;
    std::string file = std::string(folder) + "/" + kCookieFile;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    bool mine = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (mine)
        webkit_cookie_manager_set_persistent_storage(
            webkit_network_session_get_cookie_manager(session), file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

} // namespace

DesktopDataStore::DesktopDataStore(DataStoreKind kind, std::string identifier)
    : kind_(kind)
    , identifier_(std::move(identifier))
{
    auto roots = web_data_roots();
    switch (kind_) {
    case DataStoreKind::persistent: {
        std::string data = roots.data + "/stores/" + identifier_;
        std::string cache = roots.cache + "/stores/" + identifier_;
        session_ = webkit_network_session_new(data.c_str(), cache.c_str());
        folders_ = { data, cache };
        break;
    }
    case DataStoreKind::shared:
        // The engine's default session keeps its data under the program name, inside the roots.
        session_ = WEBKIT_NETWORK_SESSION(g_object_ref(webkit_network_session_get_default()));
        folders_ = { roots.data, roots.cache };
        break;
    case DataStoreKind::ephemeral:
        session_ = webkit_network_session_new_ephemeral();
        break;
    }
    if (kind_ != DataStoreKind::ephemeral)
        keep_cookies(session_);
    download_handler_ = g_signal_connect(session_, "download-started", G_CALLBACK(download_started), nullptr);
}

DesktopDataStore::~DesktopDataStore()
{
    g_signal_handler_disconnect(session_, download_handler_);
    g_object_unref(session_);
}

} // namespace vindo::browser
