/*
 * Downloads an icon in pieces with libsoup and, separately, turns image bytes into a PNG of fixed
 * size. fetch_icon starts the request and hands a heap Transfer to a chain of callbacks:
 * head_received passes on status and length, then read_next and piece_read alternate until the
 * body ends, a read fails or the request finishes. One asynchronous call is pending at a time, and
 * the callback that starts no further one deletes the Transfer. The deadline may complete the
 * request first, so finished() is checked before onComplete. icon_png_async runs icon_png on a
 * worker thread.
 */
#include "VindoBrowser/icon_fetch.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace vindo::browser {

using namespace browser_core;

namespace {

// Upper limit of one read, which may return less. A body of 40000 bytes can arrive as 16384, 16384
// and 7232, followed by an empty read that marks the end.
constexpr gsize kPiece = 16384;

struct Transfer {
    std::shared_ptr<FaviconRequest> request;
    SoupMessage* message = nullptr;
    GCancellable* cancellable = nullptr;
    GInputStream* stream = nullptr;
    guint deadline = 0;

    // The deadline source holds a bare pointer to this object, so it must be removed before the
    // memory goes. Members are still null when the transfer ended early, for instance with no
    // stream opened.
    ~Transfer()
    {
        if (deadline)
            g_source_remove(deadline);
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
    // Cancellation is reported under the request's own code instead of GLib's; the domain stays as
    // GLib gave it.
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
        // A read can also fail after the request was completed elsewhere, as by the deadline; then
        // only the transfer is left to clean up.
        if (!transfer->request->finished())
            transfer->request->onComplete(transport_error(error));
        g_error_free(error);
        delete transfer;
        return;
    }
    gsize size = 0;
    const char* piece = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // An empty read without an error is the end of the stream, reported as completion with no
    // error.
    if (size == 0) {
        g_bytes_unref(bytes);
        if (!transfer->request->finished())
            transfer->request->onComplete(std::nullopt);
        delete transfer;
        return;
    }
    // The view points into bytes, which is therefore released only after onData returns.
    transfer->request->onData(std::string_view(piece, size));
    g_bytes_unref(bytes);
    // If the request finished while taking this piece, no further read is started, so no later
    // callback would free the transfer.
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
    // The length is passed on only when the response declares one. With chunked encoding, for
    // example, it stays empty, so an unknown length is not mistaken for 0.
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
    // The session's own time-out is the wait for the next bytes; the whole download's limit is the
    // deadline of each transfer.
    return soup_session_new_with_options("timeout", guint(kFaviconRequestTimeout.count()), nullptr);
}

void fetch_icon(SoupSession* session, std::shared_ptr<FaviconRequest> request, std::chrono::milliseconds overall)
{
    std::string url(request->url().buffer());
    SoupMessage* message = soup_message_new("GET", url.c_str());
    // libsoup returns null for an address it cannot parse. The request is still started, with a
    // stop function that does nothing because there is nothing to cancel, and the error is
    // reported only if start accepts.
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
    // No asynchronous call or deadline exists yet, so the transfer can be deleted directly; that
    // also releases the message.
    if (!go) {
        delete transfer;
        return;
    }
    // A server that sends a byte now and then never trips the wait for the next bytes; the
    // deadline ends the download however it trickles. The transfer is deleted only by a
    // completion of the session, which the cancellation below brings about.
    transfer->deadline = g_timeout_add_once(
        guint(overall.count()),
        [](gpointer data) {
            auto* transfer = static_cast<Transfer*>(data);
            // A one-shot source is gone once it has fired. Clearing the id keeps the destructor
            // from removing a source that no longer exists.
            transfer->deadline = 0;
            if (!transfer->request->finished())
                transfer->request->onComplete(TransportError {
                    g_quark_to_string(G_IO_ERROR), G_IO_ERROR_TIMED_OUT, "The icon took too long to download." });
        },
        transfer);
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, transfer->cancellable, head_received, transfer);
}

std::optional<std::string> icon_png(const std::string& bytes)
{
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // The image is decoded at the size it is shown where the format allows; an image that
    // declares an absurd size is refused before any of it is decoded.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* loader, int width, int height, gpointer) {
        if (width <= 0 || height <= 0 || width > kIconMaxDeclaredSide || height > kIconMaxDeclaredSide)
            gdk_pixbuf_loader_set_size(loader, 0, 0);
        else
            gdk_pixbuf_loader_set_size(loader, kIconSide, kIconSide);
    }),
        nullptr);
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // Close stands first so that it runs even after a failed write: a loader has to be closed
    // before its last reference is dropped. Truncated data may also show up as an error only here.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    // The loader owns this image, so it is not released here and is used only while the loader
    // lives.
    GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<std::string> out;
    if (image && gdk_pixbuf_get_width(image) > 0 && gdk_pixbuf_get_height(image) > 0) {
        // Scaling again gives the exact size even when the format's decoder did not honour the
        // size asked for above.
        GdkPixbuf* icon = gdk_pixbuf_scale_simple(image, kIconSide, kIconSide, GDK_INTERP_BILINEAR);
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

void icon_png_async(std::string bytes, std::function<void(std::optional<std::string>)> done)
{
    struct Work {
        std::string bytes;
        std::function<void(std::optional<std::string>)> done;
        std::optional<std::string> png;
    };
    auto* work = new Work { std::move(bytes), std::move(done), std::nullopt };
    // The task's callback runs on the main context this is called on.
    GTask* task = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
            auto* work = static_cast<Work*>(g_task_get_task_data(G_TASK(result)));
            work->done(std::move(work->png));
        },
        nullptr);
    // The task owns the work, which thus outlives both the worker function and the callback that
    // reads the result.
    g_task_set_task_data(task, work, [](gpointer data) { delete static_cast<Work*>(data); });
    g_task_run_in_thread(
        task, +[](GTask* task, gpointer, gpointer data, GCancellable*) {
            auto* work = static_cast<Work*>(data);
            // No lock is needed: the worker alone touches the work until it returns the task's
            // result, and the callback reads png only after that. An image that cannot be decoded
            // leaves png empty, and done still gets called.
            work->png = icon_png(work->bytes);
            work->bytes.clear();
            g_task_return_boolean(task, TRUE);
        });
    // The running task holds its own reference, so the caller's can be dropped at once.
    g_object_unref(task);
}

} // namespace vindo::browser
