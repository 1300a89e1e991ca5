/*
 * Wraps a WebKit download as a browser_core::Download and passes its signals on to a delegate. The
 * constructor connects four signals to small C callbacks, which hand each event to the matching
 * on_ method of the object. The destination is settled first, progress may follow, and ended_ lets
 * one final outcome, finished or failed, reach the delegate. A failure goes through load_error_of,
 * which turns a GError into the domain and code pair that the shell's texts use.
 */
#include "VindoBrowser/desktop_download.hpp"

#include <libsoup/soup.h>

namespace vindo::browser {

using browser_core::LoadError;

LoadError load_error_of(const GError* error, const std::string& failing_url)
{
    // The shell's failure texts speak the codes of the URL-loading system; the engine's errors
    // are translated into them here.
    LoadError out;
    // These defaults stand for every error no branch below matches, and for a null error, which
    // returns with no userInfo and no failingURL.
    out.domain = browser_core::kURLErrorDomain;
    out.code = -1;
    if (!error)
        return out;
    if (error->domain == WEBKIT_NETWORK_ERROR) {
        switch (error->code) {
        case WEBKIT_NETWORK_ERROR_CANCELLED:
            out.code = -999;
            break;
        case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
            out.code = -1100;
            break;
        case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
            out.code = -1002;
            break;
        default:
            out.code = -1;
            break;
        }
    } else if (error->domain == WEBKIT_POLICY_ERROR) {
        // A policy error keeps the engine's own number under another domain, so the code means
        // nothing unless the domain is read with it.
        out.domain = browser_core::kWebKitErrorDomain;
        out.code = error->code;
    } else if (error->domain == WEBKIT_DOWNLOAD_ERROR && error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER) {
        // Cancelling a download gives the same -999 as a cancelled network load or GIO operation,
        // so callers have one value to test. Other download errors match no later branch and stay
        // at -1.
        out.code = -999;
    } else if (error->domain == G_RESOLVER_ERROR) {
        out.code = -1003;
    } else if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_HOST_UNREACHABLE:
            out.code = -1004;
            break;
        case G_IO_ERROR_TIMED_OUT:
            out.code = -1001;
            break;
        case G_IO_ERROR_NETWORK_UNREACHABLE:
            out.code = -1009;
            break;
        case G_IO_ERROR_CONNECTION_CLOSED:
            out.code = -1005;
            break;
        case G_IO_ERROR_CANCELLED:
            out.code = -999;
            break;
        case G_IO_ERROR_NOT_FOUND:
            out.code = -1100;
            break;
        case G_IO_ERROR_PERMISSION_DENIED:
            out.code = -1102;
            break;
        default:
            out.code = -1;
            break;
        }
    } else if (error->domain == G_TLS_ERROR) {
        out.code = -1202;
    }
    // The text of the address is stored even when it is empty or does not parse; failingURL is set
    // only for a parsed URL with a scheme.
    out.userInfo[browser_core::kFailingURLStringKey] = failing_url;
    out.userInfo["NSLocalizedDescription"] = error->message ? error->message : "";
    if (auto parsed = browser_core::parseUrl(failing_url); parsed && parsed->has_scheme())
        out.failingURL = *parsed;
    return out;
}

namespace {

gboolean decide_destination(WebKitDownload*, const char* suggested, gpointer self)
{
    return static_cast<DesktopDownload*>(self)->on_decide_destination(suggested);
}
void received(WebKitDownload*, guint64, gpointer self)
{
    static_cast<DesktopDownload*>(self)->on_progress();
}
void finished(WebKitDownload*, gpointer self)
{
    static_cast<DesktopDownload*>(self)->on_finished();
}
void failed(WebKitDownload*, GError* error, gpointer self)
{
    static_cast<DesktopDownload*>(self)->on_failed(error);
}

} // namespace

DesktopDownload::DesktopDownload(WebKitDownload* download)
    : download_(WEBKIT_DOWNLOAD(g_object_ref(download)))
{
    // The handlers get a bare pointer to this object, which therefore must not be moved or outlive
    // its connections.
    g_signal_connect(download_, "decide-destination", G_CALLBACK(decide_destination), this);
    g_signal_connect(download_, "received-data", G_CALLBACK(received), this);
    g_signal_connect(download_, "finished", G_CALLBACK(finished), this);
    g_signal_connect(download_, "failed", G_CALLBACK(failed), this);
}

DesktopDownload::~DesktopDownload()
{
    // The engine may hold its own reference and emit signals after this object is gone, so the
    // handlers go before the reference is released.
    g_signal_handlers_disconnect_by_data(download_, this);
    g_object_unref(download_);
}

std::string DesktopDownload::sourceURL() const
{
    WebKitURIRequest* request = webkit_download_get_request(download_);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

void DesktopDownload::cancel()
{
    // Cancelling does not set ended_ here; the engine reports it through "failed", and on_failed
    // records the end.
    if (!ended_)
        webkit_download_cancel(download_);
}

gboolean DesktopDownload::on_decide_destination(const char* suggested)
{
    std::optional<std::string> chosen;
    bool answered = false;
    if (delegate_) {
        // The callback writes to locals of this call, so the delegate must call it before
        // returning and must not keep it.
        delegate_->decideDestination(*this, suggested ? suggested : "", [&](std::optional<std::string> path) {
            answered = true;
            chosen = std::move(path);
        });
    }
    // No delegate, no answer and an empty answer all cancel the download, and destination_ stays
    // unset. TRUE tells the engine the signal was handled in either case.
    if (!answered || !chosen) {
        webkit_download_cancel(download_);
        return TRUE;
    }
    destination_ = *chosen;
    // The controller chose a name no other file has; never write over one that appeared since.
    webkit_download_set_allow_overwrite(download_, FALSE);
    webkit_download_set_destination(download_, chosen->c_str());
    return TRUE;
}

void DesktopDownload::on_progress()
{
    if (!delegate_)
        return;
    WebKitURIResponse* response = webkit_download_get_response(download_);
    // A length of 0 means unknown: with 500 bytes received and no length, the delegate gets 500
    // and nullopt.
    guint64 expected = response ? webkit_uri_response_get_content_length(response) : 0;
    delegate_->progressed(*this, webkit_download_get_received_data_length(download_),
        expected ? std::optional<std::uint64_t>(expected) : std::nullopt);
}

void DesktopDownload::on_finished()
{
    // The engine also says "finished" after a failure; the failure was the end.
    if (ended_)
        return;
    ended_ = true;
    if (delegate_)
        delegate_->finished(*this);
}

void DesktopDownload::on_failed(GError* error)
{
    if (ended_)
        return;
    // Set before the delegate is told, so a cancel() from inside its callback does nothing.
    ended_ = true;
    failed_ = true;
    if (delegate_)
        delegate_->failed(*this, load_error_of(error, sourceURL()));
}

} // namespace vindo::browser
