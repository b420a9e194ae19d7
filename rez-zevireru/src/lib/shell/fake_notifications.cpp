// rez_fake_notifications LOG: a stand-in for the desktop's notification
// server (org.freedesktop.Notifications on the session bus), for the window
// tests; no notification daemon runs under Xvfb. It logs each call, one
// line each: "ready", "notify APP|SUMMARY|BODY", "close ID".
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

FILE* g_out = nullptr;
// Starts at 1 because 0 in a Notify call's replaces field means a new notification.
guint32 g_next = 1;

void log_line(const std::string& line) {
  std::fprintf(g_out, "%s\n", line.c_str());
  // Flushed line by line so that a test can read the log while this process still runs.
  std::fflush(g_out);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (m == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // The & form lends pointers into params, so nothing is freed here. The line is logged before
    // the reply, which gives up the invocation.
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    log_line(std::string("notify ") + app + "|" + summary + "|" + body);
    // A replacing notification keeps its id: replaces 3 answers 3, while replaces 0 takes the next
    // number and advances the counter.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", replaces ? replaces : g_next++));
  } else if (m == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    log_line("close " + std::to_string(id));
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    // GetServerInformation is the one method left, since GDBus turns away calls that kInterface
    // does not declare.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "rez", "1", "1.2"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Appends, so lines from an earlier run on the same log stay.
  g_out = std::fopen(argv[1], "a");
  if (!g_out) return 2;
  // Static, because the callbacks below must convert to plain function pointers and so cannot
  // capture it.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* c, const gchar*, gpointer) {
        // The object is registered when the bus is reached, before the name is held. A client that
        // waits for "ready" therefore finds the object in place.
        g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) { log_line("ready"); },
      [](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop,
      nullptr);
  // Runs until the name is lost, which GLib also reports when the bus cannot be reached.
  g_main_loop_run(loop);
  return 0;
}
