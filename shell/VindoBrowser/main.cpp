// VindoBrowser: the desktop application that supervises vindo-hub and shows its interface.
#include <gtk/gtk.h>

#include "BrowserCore/shell_settings.hpp"
#include "LauncherCore/files.hpp"
#include "LauncherCore/service_command.hpp"
#include "VindoBrowser/desktop_app.hpp"
#include "VindoBrowser/desktop_store.hpp"

#include <csignal>
#include <functional>
#include <memory>

using namespace vindo;

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // What the application writes, and what the engine's helper processes write for it (caches,
    // the HSTS list, site storage), belongs to the user alone. Set before any thread starts.
    launcher::make_files_private();
    // WebKit's default folders are named after the program; they lie inside the protected roots.
    g_set_prgname(browser::kProgramName);
    browser::close_web_data_roots();

    browser_core::BrowserSettings settings;
    settings.environment = launcher::process_environment();
    if (auto self = launcher::application_path())
        settings.bundle = launcher::bundle_layout(*self);
    settings.systemHome = g_get_home_dir();
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        settings.systemDownloads = downloads;

    // One application per data folder on the session bus: a second start on the same folder (a
    // link that another application opens runs "VindoBrowser URL") hands its links to the first
    // and ends. Copies on other folders run side by side; headless runs are never unique.
    GtkApplication* application = gtk_application_new(browser::application_id(settings).c_str(),
        GApplicationFlags(G_APPLICATION_HANDLES_OPEN | (settings.headless() ? G_APPLICATION_NON_UNIQUE : 0)));
    // Without a session bus the application is registered with no object path on any bus. The
    // toolkit names each accessible object after the default application's path, so with an
    // accessibility bus on the display every object would get no path at all, and closing a
    // window would crash. Not being the default, the application lets it pick paths of its own.
    g_signal_connect_after(application, "startup", G_CALLBACK(+[](GApplication* started, gpointer) {
        if (!g_application_get_dbus_object_path(started) && g_application_get_default() == started)
            g_application_set_default(nullptr);
    }),
        nullptr);
    std::unique_ptr<browser::DesktopApp> app;
    // Activation comes from this start, or from a later start on the same data folder: then
    // the window comes back.
    std::function<void()> start = [&] {
        if (!app) {
            app = std::make_unique<browser::DesktopApp>(application, settings);
            app->launch();
        } else {
            app->reopen();
        }
    };
    struct Context {
        std::function<void()>* launch;
        std::unique_ptr<browser::DesktopApp>* app;
    } context { &start, &app };
    g_signal_connect(application, "activate",
        G_CALLBACK(+[](GApplication*, gpointer data) { (*static_cast<Context*>(data)->launch)(); }), &context);
    g_signal_connect(application, "open",
        G_CALLBACK(+[](GApplication*, GFile** files, int count, const char*, gpointer data) {
            auto* context = static_cast<Context*>(data);
            (*context->launch)();
            std::vector<std::string> urls;
            for (int i = 0; i < count; ++i) {
                char* uri = g_file_get_uri(files[i]);
                if (uri)
                    urls.push_back(uri);
                g_free(uri);
            }
            (*context->app)->openExternalURLs(urls);
        }),
        &context);
    int status = g_application_run(G_APPLICATION(application), argc, argv);
    app.reset();
    g_object_unref(application);
    return status;
}
