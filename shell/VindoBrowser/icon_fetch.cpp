#include "VindoBrowser/icon_fetch.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace vindo::browser {

using namespace browser_core;

namespace {

constexpr gsize kPiece = 16384;

struct Transfer {
    std::shared_ptr<FaviconRequest> request;
    SoupMessage* message = nullptr;
    GCancellable* cancellable = nullptr;
    GInputStream* stream = nullptr;

    ~Transfer()
    {
        if (stream)
            g_object_unref(stream);
        if (message)
            g_object_unref(message);
        if (cancellable)
            g_object_unref(cancellable);
    }
};

TransportError transport_error(const GError* error)
{
    TransportError out;
    out.domain = g_quark_to_string(error->domain);
    out.code = error->code;
    out.message = error->message ? error->message : "";
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        out.code = kCancelledCode;
    return out;
}

void read_next(Transfer* transfer);

void piece_read(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* transfer = static_cast<Transfer*>(data);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (error) {
        if (!transfer->request->finished())
            transfer->request->onComplete(transport_error(error));
        g_error_free(error);
        delete transfer;
        return;
    }
    gsize size = 0;
    const char* piece = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size == 0) {
        g_bytes_unref(bytes);
        if (!transfer->request->finished())
            transfer->request->onComplete(std::nullopt);
        delete transfer;
        return;
    }
    transfer->request->onData(std::string_view(piece, size));
    g_bytes_unref(bytes);
    if (transfer->request->finished()) {
        delete transfer;
        return;
    }
    read_next(transfer);
}

void read_next(Transfer* transfer)
{
    g_input_stream_read_bytes_async(
        transfer->stream, kPiece, G_PRIORITY_DEFAULT, transfer->cancellable, piece_read, transfer);
}

void head_received(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* transfer = static_cast<Transfer*>(data);
    GError* error = nullptr;
    transfer->stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (error) {
        if (!transfer->request->finished())
            transfer->request->onComplete(transport_error(error));
        g_error_free(error);
        delete transfer;
        return;
    }
    std::optional<std::uint64_t> length;
    SoupMessageHeaders* headers = soup_message_get_response_headers(transfer->message);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
        length = std::uint64_t(soup_message_headers_get_content_length(headers));
    int status = int(soup_message_get_status(transfer->message));
    if (transfer->request->onResponse(status, length) == FaviconRequest::ResponseDecision::cancel
        || transfer->request->finished()) {
        delete transfer;
        return;
    }
    read_next(transfer);
}

} // namespace

SoupSession* make_icon_session()
{
    return soup_session_new_with_options("timeout", guint(kFaviconResourceTimeout.count()), "idle-timeout",
        guint(kFaviconRequestTimeout.count()), nullptr);
}

void fetch_icon(SoupSession* session, std::shared_ptr<FaviconRequest> request)
{
    std::string url(request->url().buffer());
    SoupMessage* message = soup_message_new("GET", url.c_str());
    if (!message) {
        if (request->start([] {}))
            request->onComplete(TransportError { "NSURLErrorDomain", -1000, "The icon address is not valid." });
        return;
    }
    auto* transfer = new Transfer;
    transfer->request = request;
    transfer->message = message;
    transfer->cancellable = g_cancellable_new();
    // The stop callback keeps its own reference for as long as the request lives.
    std::shared_ptr<GCancellable> held(
        G_CANCELLABLE(g_object_ref(transfer->cancellable)), [](GCancellable* c) { g_object_unref(c); });
    bool go = request->start([held] { g_cancellable_cancel(held.get()); });
    if (!go) {
        delete transfer;
        return;
    }
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, transfer->cancellable, head_received, transfer);
}

std::optional<std::string> icon_png(const std::string& bytes)
{
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<std::string> out;
    if (image) {
        GdkPixbuf* icon = gdk_pixbuf_scale_simple(image, 32, 32, GDK_INTERP_BILINEAR);
        if (icon) {
            gchar* buffer = nullptr;
            gsize size = 0;
            if (gdk_pixbuf_save_to_buffer(icon, &buffer, &size, "png", nullptr, nullptr))
                out = std::string(buffer, size);
            g_free(buffer);
            g_object_unref(icon);
        }
    }
    g_object_unref(loader);
    return out;
}

} // namespace vindo::browser
