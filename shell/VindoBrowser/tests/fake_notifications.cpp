// A stand-in desktop notification service for the tests: it owns the notification service's name
// on the session bus, writes every call it gets as a JSON line to a log file, and "clicks" every
// notification whose body is "click me". Then it runs the given program and ends with its status.
//
//   vindo-fake-notifications LOG PROGRAM [ARGS…]
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// GDBus checks incoming calls against this description before method_call runs, so the argument
// types here and the format strings there must change together.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// One instance lives in main and is handed to the callbacks as their data pointer; it stays valid
// because main returns only after the loop has ended.
struct Service {
    std::string log;
    // Borrowed pointers into argv, closed by a null pointer as g_spawn_async requires.
    std::vector<char*> program;
    // Starts at 1 because 0 in a Notify call means that nothing is replaced.
    guint32 next = 1;
    GMainLoop* loop = nullptr;
    // Stays 1 when the name is taken or the program cannot be started; program_ended overwrites it
    // otherwise.
    int status = 1;
    bool started = false;
};

void write_line(const Service& service, const json& line)
{
    // Opening and closing the file for each call puts the line in the log before the caller gets
    // its answer. dump() escapes line breaks, so a body of several lines still takes one line.
    std::ofstream out(service.log, std::ios::app);
    out << line.dump() << "\n";
}

// What the delayed click needs after method_call has returned; the timer's callback frees it.
struct Click {
    GDBusConnection* bus;
    guint32 id;
};

// Each branch must answer the invocation exactly once, since answering also gives up ownership of
// it.
void method_call(GDBusConnection* bus, const char*, const char*, const char*, const char* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer data)
{
    auto* service = static_cast<Service*>(data);
    std::string name = method;
    if (name == "Notify") {
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        // The "&s" strings are borrowed from parameters and must not be freed, while the actions
        // iterator and the hints are owned here and released below.
        g_variant_get(
            parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
        json action_list = json::array();
        const char* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action))
            action_list.push_back(action);
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        // A replacement keeps its id and leaves the counter alone: with next at 1, a new
        // notification gets 1, one replacing 1 gets 1 again, and the next new one gets 2.
        guint32 id = replaces ? replaces : service->next++;
        write_line(*service,
            { { "call", "Notify" }, { "app", app }, { "replaces", replaces }, { "summary", summary }, { "body", body },
                { "actions", action_list }, { "id", id } });
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        if (std::string(body) == "click me") {
            // The delay lets the reply with the id go out first, so that the caller can match the
            // signal to its notification.
            g_timeout_add_once(
                200,
                [](gpointer data) {
                    auto* click = static_cast<Click*>(data);
                    // The null destination broadcasts the signal. "default" is the key that stands
                    // for a click on the notification itself.
                    g_dbus_connection_emit_signal(click->bus, nullptr, "/org/freedesktop/Notifications",
                        "org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", click->id, "default"),
                        nullptr);
                    g_object_unref(click->bus);
                    delete click;
                },
                new Click { G_DBUS_CONNECTION(g_object_ref(bus)), id });
        }
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        write_line(*service, { { "call", "CloseNotification" }, { "id", id } });
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
        // The "^as" format reads up to the null pointer, so it must stay last.
        const char* capabilities[] = { "body", "actions", nullptr };
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "vindo-tests", "1", "1.2"));
    } else {
        // GDBus already refuses methods the XML lacks, so this answers one that was declared there
        // but given no branch here.
        g_dbus_method_invocation_return_error(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "Unknown method %s", method);
    }
}

void program_ended(GPid pid, int wait_status, gpointer data)
{
    auto* service = static_cast<Service*>(data);
    g_spawn_close_pid(pid);
    // Follows the shell's convention: an exit with 3 gives 3, an end by signal 9 gives 137.
    service->status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    g_main_loop_quit(service->loop);
}

// Starting the program only now means that its first notification already finds this service.
void name_acquired(GDBusConnection*, const char*, gpointer data)
{
    auto* service = static_cast<Service*>(data);
    // The name can be lost and acquired again; the program must still run only once.
    if (service->started)
        return;
    service->started = true;
    GPid pid = 0;
    GError* error = nullptr;
    // The child watch below needs the child left unreaped. Standard input is passed on so that the
    // program can be driven through this one.
    if (!g_spawn_async(nullptr, service->program.data(), nullptr,
            GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
            nullptr, &pid, &error)) {
        g_printerr("fake-notifications: %s\n", error->message);
        g_error_free(error);
        g_main_loop_quit(service->loop);
        return;
    }
    g_child_watch_add(pid, program_ended, service);
}

// GDBus also calls this when the name was never obtained. Once the program runs, a loss is ignored
// and the program goes on to its end.
void name_lost(GDBusConnection*, const char*, gpointer data)
{
    auto* service = static_cast<Service*>(data);
    if (!service->started) {
        g_printerr("fake-notifications: the notification service's name is taken\n");
        g_main_loop_quit(service->loop);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        g_printerr("usage: %s LOG PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    Service service;
    service.log = argv[1];
    for (int i = 2; i < argc; ++i)
        service.program.push_back(argv[i]);
    service.program.push_back(nullptr);
    service.loop = g_main_loop_new(nullptr, FALSE);

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_printerr("fake-notifications: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = { method_call, nullptr, nullptr, { nullptr } };
    g_dbus_connection_register_object(
        bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, &service, nullptr, nullptr);
    // The object is registered before the name is requested, so a call made as soon as the name is
    // owned finds it.
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, name_acquired, name_lost, &service, nullptr);
    // Runs until the program ends, fails to start, or the name turns out to be taken.
    g_main_loop_run(service.loop);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_loop_unref(service.loop);
    return service.status;
}
