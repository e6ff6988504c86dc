// A minimal notification service for tests on a private session bus: it takes the
// desktop's notification name, records every notice it is given and, on SIGUSR1,
// reports a click on the latest one (its default action), as a user's click would.
//
//   kestrovan-notifyhost STATUSFILE    serve until killed
//
// The status file gets one line per notice, "notify ID<TAB>SUMMARY<TAB>BODY<TAB>ACTIONS",
// with line breaks and tabs of the texts written as \n and \t, and "click ID" for each
// reported click. It exists (empty) once the name is taken.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

const char kIntrospection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

std::string statusPath;
GDBusConnection* bus = nullptr;
guint32 nextId = 1;
guint32 latestId = 0;

std::string escaped(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') out += "\\n";
        else if (*p == '\t') out += "\\t";
        else if (*p == '\\') out += "\\\\";
        else out += *p;
    }
    return out;
}

void record(const std::string& line) {
    FILE* out = std::fopen(statusPath.c_str(), "a");
    if (out == nullptr) return;
    std::fputs((line + "\n").c_str(), out);
    std::fclose(out);
}

void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
              GDBusMethodInvocation* invocation, gpointer) {
    std::string name = method;
    if (name == "GetCapabilities") {
        const gchar* capabilities[] = {"body", "actions", "persistence", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "kestrovan-notifyhost", "tests", "1", "1.2"));
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "NotificationClosed", g_variant_new("(uu)", id, 3u), nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Notify") {
        const gchar* app = nullptr;
        guint32 replaces = 0;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        std::string list;
        const gchar* action = nullptr;
        while (g_variant_iter_loop(actions, "&s", &action)) list += (list.empty() ? "" : ",") + escaped(action);
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        guint32 id = replaces != 0 ? replaces : nextId++;
        latestId = id;
        record("notify " + std::to_string(id) + "\t" + escaped(summary) + "\t" + escaped(body) + "\t" + list);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

gboolean onClick(gpointer) {
    if (latestId != 0 && bus != nullptr) {
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", g_variant_new("(us)", latestId, "default"), nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        record("click " + std::to_string(latestId));
    }
    return G_SOURCE_CONTINUE;
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer) {
    FILE* out = std::fopen(statusPath.c_str(), "a");
    if (out != nullptr) std::fclose(out);
}

void onNameLost(GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrovan-notifyhost STATUSFILE\n");
        return 2;
    }
    statusPath = argv[1];
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "kestrovan-notifyhost: no session bus: %s\n", error ? error->message : "");
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {onMethod, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, onNameAcquired,
                                 onNameLost, loop, nullptr);
    g_unix_signal_add(SIGUSR1, onClick, nullptr);
    g_main_loop_run(loop);
    return 0;
}
