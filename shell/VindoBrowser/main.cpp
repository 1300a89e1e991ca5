// VindoBrowser: the desktop application that supervises vindo-hub and shows its interface.
#include <gtk/gtk.h>

#include "BrowserCore/shell_settings.hpp"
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
    // WebKit's default folders are named after the program; they lie inside the protected roots.
    g_set_prgname(browser::kProgramName);

    browser_core::BrowserSettings settings;
    settings.environment = launcher::process_environment();
    if (auto self = launcher::application_path())
        settings.bundle = launcher::bundle_layout(*self);
    settings.systemHome = g_get_home_dir();

    // Several copies may run (each on its own data folder; a second one on the same folder shows
    // that it is blocked), so the application is not unique on the session bus.
    GtkApplication* application = gtk_application_new(
        "com.vindoware.VindoBrowser", GApplicationFlags(G_APPLICATION_NON_UNIQUE | G_APPLICATION_HANDLES_OPEN));
    std::unique_ptr<browser::DesktopApp> app;
    std::function<void()> start = [&] {
        if (!app) {
            app = std::make_unique<browser::DesktopApp>(application, settings);
            app->launch();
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
