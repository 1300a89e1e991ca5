#include "VindoBrowser/desktop_store.hpp"

#include "VindoBrowser/desktop_web_view.hpp"

namespace vindo::browser {

using browser_core::DataStoreKind;

WebDataRoots web_data_roots()
{
    return { std::string(g_get_user_data_dir()) + "/" + kProgramName,
        std::string(g_get_user_cache_dir()) + "/" + kProgramName };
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
    download_handler_ = g_signal_connect(session_, "download-started", G_CALLBACK(download_started), nullptr);
}

DesktopDataStore::~DesktopDataStore()
{
    g_signal_handler_disconnect(session_, download_handler_);
    g_object_unref(session_);
}

} // namespace vindo::browser
