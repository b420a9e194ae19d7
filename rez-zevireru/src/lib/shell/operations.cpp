/*
 * Carries out the calls a page makes on the shell, each named component:operation. operate splits
 * the name and hands the call to that component's function, which gives an answer, an error, or
 * nullopt for an operation it does not know. Dialogs keep the callback and answer when the person
 * responds; the other operations answer before operate returns. Images, line readers, menus and
 * tray icons stay in the Host's tables under numbers from one counter, and later calls name them
 * by that number. Starting other programs and revealing files happen on threads of their own.
 */
#include "lib/shell/operations.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "lib/desktop/config.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::shell {

namespace {

namespace fs = std::filesystem;

json::Value position(int x, int y) { return json::Value(json::Object{{"x", x}, {"y", y}}); }
json::Value size(int w, int h) { return json::Value(json::Object{{"width", w}, {"height", h}}); }

// Null both when the argument is absent and when it is not a string, so callers report either as
// missing. The pointer leads into the call's own arguments.
const std::string* text_arg(const Call& call, std::string_view key) {
  const json::Value* v = call.request.args.find(key);
  return v ? v->get_string() : nullptr;
}

// Also the answer for an argument of the wrong type, since the readers do not tell the two apart.
Answer missing(const Call& call, std::string_view key) {
  return std::unexpected(call.name + ": missing argument " + std::string(key));
}

// GTK measures in logical pixels and the page is given device pixels, so sizes and positions are
// multiplied by this: 800 wide at scale 2 is reported as 1600. Without a window it is 1.
int scale(GtkWindow* w) { return w ? gtk_widget_get_scale_factor(GTK_WIDGET(w)) : 1; }

// Before the widget is realized it has no GdkWindow; the result then has no flags set, and the
// state questions built on it answer false.
GdkWindowState state(GtkWindow* w) {
  GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  return gw ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
}

// JSON null for no monitor. Geometry and work area are multiplied by the monitor's own factor, not
// the window's: a 1920 x 1080 geometry at scale 2 is reported as 3840 x 2160.
json::Value monitor_value(GdkMonitor* m) {
  if (!m) return json::Value();
  GdkRectangle g{}, work{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  const int f = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  json::Object o;
  // GDK may not know the model, and the name is then null instead of an empty string.
  o.push_back("name", model ? json::Value(model) : json::Value());
  o.push_back("size", size(g.width * f, g.height * f));
  o.push_back("position", position(g.x * f, g.y * f));
  o.push_back("scaleFactor", static_cast<double>(f));
  o.push_back("workArea", json::Value(json::Object{{"position", position(work.x * f, work.y * f)},
                                                   {"size", size(work.width * f, work.height * f)}}));
  return json::Value(std::move(o));
}

GdkDisplay* display() { return gdk_display_get_default(); }

// GDK may know of no primary monitor, so the first in the list stands in. Null is left for no
// display or no monitors, and monitor_value turns that into JSON null.
GdkMonitor* primary_monitor() {
  GdkDisplay* d = display();
  if (!d) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  return m ? m : (gdk_display_get_n_monitors(d) > 0 ? gdk_display_get_monitor(d, 0) : nullptr);
}

// Answers questions about the one main window and its monitors. An open window is required up
// front, even for operations that read just the display.
std::optional<Answer> window_op(Host& host, std::string_view op, const Call& call) {
  GtkWindow* w = host.window;
  if (!w) return std::unexpected(std::string("the window is not open"));
  const int f = scale(w);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  const GdkWindowState st = state(w);
  if (op == "inner_position") {
    int x = 0, y = 0;
    // The origin is that of the window's content, without the window manager's frame;
    // outer_position below includes the frame. Before the window is realized the answer is 0, 0.
    if (gw) gdk_window_get_origin(gw, &x, &y);
    return position(x * f, y * f);
  }
  if (op == "inner_size") {
    // Measures the window's single child, and the window itself while it holds none.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    GtkAllocation a{};
    gtk_widget_get_allocation(child ? child : GTK_WIDGET(w), &a);
    return size(a.width * f, a.height * f);
  }
  if (op == "outer_position" || op == "outer_size") {
    GdkRectangle r{};
    // Frame extents cover the title bar and borders the window manager adds, so one rectangle
    // serves both the outer position and the outer size.
    if (gw) gdk_window_get_frame_extents(gw, &r);
    return op == "outer_position" ? position(r.x * f, r.y * f) : size(r.width * f, r.height * f);
  }
  if (op == "scale_factor") return json::Value(static_cast<double>(f));
  if (op == "cursor_position") {
    GdkSeat* seat = display() ? gdk_display_get_default_seat(display()) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    // Read from the pointer device in screen coordinates, not relative to the window. Without a
    // seat or a pointer the answer stays 0, 0.
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position(x * f, y * f);
  }
  // A window not yet realized is on no monitor, so the primary one is reported for it.
  if (op == "current_monitor")
    return monitor_value(gw && display() ? gdk_display_get_monitor_at_window(display(), gw) : primary_monitor());
  if (op == "primary_monitor") return monitor_value(primary_monitor());
  if (op == "available_monitors") {
    json::Array a;
    if (GdkDisplay* d = display())
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) a.push_back(monitor_value(gdk_display_get_monitor(d, i)));
    return json::Value(std::move(a));
  }
  if (op == "monitor_from_point") {
    const json::Value* x = call.request.args.find("x");
    const json::Value* y = call.request.args.find("y");
    double px = 0, py = 0;
    if (!x || !x->get_f64(px)) return missing(call, "x");
    if (!y || !y->get_f64(py)) return missing(call, "y");
    if (GdkDisplay* d = display())
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        const int mf = gdk_monitor_get_scale_factor(m);
        // The point is in device pixels, so the bounds are scaled before comparing. The right and
        // lower edges are exclusive: with a 1920 wide monitor at x 0 and scale 1, a point at 1920
        // belongs to the neighbour on its right.
        if (px >= g.x * mf && px < (g.x + g.width) * mf && py >= g.y * mf && py < (g.y + g.height) * mf)
          return monitor_value(m);
      }
    // A point outside every monitor is an ordinary null answer, not an error.
    return json::Value();
  }
  if (op == "is_always_on_top") return json::Value((st & GDK_WINDOW_STATE_ABOVE) != 0);
  if (op == "is_closable") return json::Value(gtk_window_get_deletable(w) != FALSE);
  if (op == "is_decorated") return json::Value(gtk_window_get_decorated(w) != FALSE);
  if (op == "is_enabled") return json::Value(gtk_widget_is_sensitive(GTK_WIDGET(w)) != FALSE);
  if (op == "is_focused") return json::Value(gtk_window_is_active(w) != FALSE);
  if (op == "is_fullscreen") return json::Value((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  // GTK 3 keeps no separate flag for maximizing, so the resizable flag answers for it.
  if (op == "is_maximizable") return json::Value(gtk_window_get_resizable(w) != FALSE);
  if (op == "is_maximized") return json::Value(gtk_window_is_maximized(w) != FALSE);
  if (op == "is_minimizable") return json::Value(true);
  if (op == "is_minimized") return json::Value((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "is_resizable") return json::Value(gtk_window_get_resizable(w) != FALSE);
  if (op == "is_visible") return json::Value(gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE);
  if (op == "title") {
    const char* t = gtk_window_get_title(w);
    return json::Value(t ? t : "");
  }
  if (op == "theme") {
    gboolean dark = FALSE;
    if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json::Value(dark ? "dark" : "light");
  }
  // Names only other systems give a window.
  if (op == "activity_name" || op == "scene_identifier") return json::Value();
  if (op == "get_all_windows") return json::Value(json::Array{json::Value("main")});
  if (op == "toggle_maximize") {
    // Both calls are requests to the window manager, so the state may change some time after the
    // answer is given.
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return json::Value();
  }
  return std::nullopt;
}

// An explicit label argument wins over the view the call came from, so one view can ask about
// another. Null when no view has the label. The view stays the Host's.
WebKitWebView* view_of(Host& host, const Call& call) {
  const std::string* label = text_arg(call, "label");
  const std::string want = label ? *label : call.webview_label;
  for (const auto& [l, v] : host.views)
    if (l == want) return v;
  return nullptr;
}

std::optional<Answer> webview_op(Host& host, std::string_view op, const Call& call) {
  // Handled before a view is looked up, since the list needs no existing view.
  if (op == "get_all_webviews") {
    json::Array a;
    for (const auto& [label, view] : host.views)
      a.push_back(json::Value(json::Object{{"label", label}, {"windowLabel", "main"}}));
    return json::Value(std::move(a));
  }
  WebKitWebView* view = view_of(host, call);
  if (!view) return std::unexpected(std::string("no such web view"));
  const int f = scale(host.window);
  if (op == "webview_position" || op == "webview_size") {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(view), &a);
    return op == "webview_position" ? position(a.x * f, a.y * f) : size(a.width * f, a.height * f);
  }
  if (op == "toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // The inspector has a web view of its own just while it is loaded, which makes this the test
    // for whether to close or show it.
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return json::Value();
  }
  return std::nullopt;
}

// Needs no window or view, so these answers are available whatever state the shell is in.
std::optional<Answer> app_op(std::string_view op) {
  if (op == "name") return json::Value(desktop::kProductName);
  if (op == "version") return json::Value(desktop::kVersion);
  if (op == "identifier") return json::Value(desktop::kIdentifier);
  // Not installed from a package the program knows of.
  if (op == "bundle_type") return json::Value();
  if (op == "shell_version")
    return json::Value("webkit2gtk " + std::to_string(webkit_get_major_version()) + "." +
                       std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version()));
  if (op == "supports_multiple_windows") return json::Value(true);
  // The listeners themselves live in the page.
  if (op == "register_listener" || op == "remove_listener") return json::Value();
  return std::nullopt;
}

std::optional<Answer> event_op(Host& host, std::string_view op, const Call& call) {
  // Subscribing needs no work here; the answer only lets the page go on.
  if (op == "listen" || op == "unlisten") return json::Value();
  if (op == "emit" || op == "emit_to") {
    const std::string* event = text_arg(call, "event");
    if (!event) return missing(call, "event");
    const json::Value* payload = call.request.args.find("payload");
    // Stays empty for emit, which names no target. emit_to must give one, either as a string or as
    // an object with a label: "main" and {"label":"main"} both give main.
    std::string target;
    if (op == "emit_to") {
      const json::Value* t = call.request.args.find("target");
      if (t && t->get_string())
        target = *t->get_string();
      else if (const json::Value* label = t ? t->find("label") : nullptr; label && label->get_string())
        target = *label->get_string();
      else
        return missing(call, "target");
    }
    // Without an emit function set the event is dropped and the call still succeeds. An event sent
    // without a payload carries null.
    if (host.emit) host.emit(target, *event, payload ? *payload : json::Value());
    return json::Value();
  }
  return std::nullopt;
}

// ---- paths -------------------------------------------------------------------------

std::string generic(const fs::path& p) { return p.lexically_normal().string(); }

// Maps the page's directory numbers to folders. The numbers are part of the interface with the
// page, so an entry must keep its place: with a data folder of /home/u/.local/share, 17 is the
// logs folder inside the program's own folder there. Two numbers may share a folder, as 4 and 5
// do. An unknown number gives nullopt, which resolve_directory reports as an error.
std::optional<fs::path> base_directory(std::uint64_t which) {
  auto special = [](GUserDirectory d) -> std::optional<fs::path> {
    // GLib returns null for a folder the person's configuration does not name, and a path must not
    // be built from null. The string belongs to GLib.
    const char* p = g_get_user_special_dir(d);
    if (!p) return std::nullopt;
    return fs::path(p);
  };
  const fs::path app = desktop::kIdentifier;
  switch (which) {
    case 1: return special(G_USER_DIRECTORY_MUSIC);
    case 2: return fs::path(g_get_user_cache_dir());
    case 3: return fs::path(g_get_user_config_dir());
    case 4:
    case 5: return fs::path(g_get_user_data_dir());
    case 6: return special(G_USER_DIRECTORY_DOCUMENTS);
    case 7: return special(G_USER_DIRECTORY_DOWNLOAD);
    case 8: return special(G_USER_DIRECTORY_PICTURES);
    case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case 10: return special(G_USER_DIRECTORY_VIDEOS);
    case 11: {
      std::error_code ec;
      // The link gives the running binary's real place, whatever name or working directory it was
      // started with.
      const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return exe.parent_path();
    }
    case 12: return fs::path(g_get_tmp_dir());
    case 13: return fs::path(g_get_user_config_dir()) / app;
    case 14:
    case 15: return fs::path(g_get_user_data_dir()) / app;
    case 16: return fs::path(g_get_user_cache_dir()) / app;
    case 17: return fs::path(g_get_user_data_dir()) / app / "logs";
    case 18: return special(G_USER_DIRECTORY_DESKTOP);
    case 19: return fs::path(g_get_home_dir()) / ".local" / "bin";
    case 20: return fs::path(g_get_user_data_dir()) / "fonts";
    case 21: return fs::path(g_get_home_dir());
    case 22: return fs::path(g_get_user_runtime_dir());
    case 23: return special(G_USER_DIRECTORY_TEMPLATES);
    default: return std::nullopt;
  }
}

// All or nothing: a single element that is not a string gives nullopt for the whole list, so a
// caller never works on part of it. An empty list is valid.
std::optional<std::vector<std::string>> text_list(const Call& call, std::string_view key) {
  const json::Value* v = call.request.args.find(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    if (!e.get_string()) return std::nullopt;
    out.push_back(*e.get_string());
  }
  return out;
}

std::optional<Answer> path_op(std::string_view op, const Call& call) {
  if (op == "resolve_directory") {
    const json::Value* d = call.request.args.find("directory");
    std::uint64_t which = 0;
    // Read as an unsigned number, so a directory given by name is reported as missing.
    if (!d || !d->get_u64(which)) return missing(call, "directory");
    auto base = base_directory(which);
    if (!base) return std::unexpected(std::string("unknown path"));
    if (const std::string* rest = text_arg(call, "path")) *base /= *rest;
    return json::Value(generic(*base));
  }
  if (op == "resolve" || op == "join") {
    auto parts = text_list(call, "paths");
    if (!parts) return missing(call, "paths");
    fs::path p;
    if (op == "resolve") {
      // If the working directory cannot be read, the path stays empty and the result is built from
      // the parts alone.
      std::error_code ec;
      p = fs::current_path(ec);
    }
    // An absolute part throws away what came before it: resolving a, /b and c gives /b/c.
    for (const auto& part : *parts) p /= part;
    return json::Value(generic(p));
  }
  const std::string* path = text_arg(call, "path");
  if (!path) return missing(call, "path");
  const fs::path p(*path);
  // Normalizing an empty path would give an empty string, so the current folder's name is answered
  // instead.
  if (op == "normalize") return json::Value(path->empty() ? std::string(".") : generic(p));
  if (op == "dirname") return json::Value(p.parent_path().string());
  if (op == "basename") {
    std::string name = p.filename().string();
    // A path ending in a slash has an empty file name. For /a/b/ the parent is /a/b, and its file
    // name gives b.
    if (name.empty()) name = p.parent_path().filename().string();
    // The ending is compared as plain text, with its dot if it has one: a.txt with .txt gives a,
    // and with txt gives "a." instead.
    if (const std::string* ext = text_arg(call, "ext"); ext && !ext->empty() && name.ends_with(*ext))
      name.resize(name.size() - ext->size());
    return json::Value(name);
  }
  if (op == "extname") {
    const std::string ext = p.extension().string();
    // The library's extension includes the dot, which is dropped here. A name such as .bashrc has
    // no extension, so the answer is an empty string.
    return json::Value(ext.empty() ? ext : ext.substr(1));
  }
  if (op == "is_absolute") return json::Value(p.is_absolute());
  return std::nullopt;
}

// ---- opener ------------------------------------------------------------------------

void spawn_quietly(std::string program, std::vector<std::string> args) {
  // Starting the program and waiting for it both block, so they happen on a thread and the caller
  // goes on at once. The strings are moved into the lambda because the caller's are gone by then.
  threads().start("rez-open", [program = std::move(program), args = std::move(args)] {
    launch::Command cmd(program, args);
    cmd.out = launch::Stdio::Null;
    cmd.err = launch::Stdio::Null;
    // In a session of its own the opened program does not receive signals meant for the shell's
    // terminal group.
    cmd.new_session = true;
    auto spawned = launch::spawn_in_job_blocking(cmd);
    if (!spawned) {
      // The page has had its answer by now, so a failed start can be told just on stderr.
      std::fprintf(stderr, "[rez] %s: %s\n", program.c_str(), spawned.error().c_str());
      return;
    }
    launch::release_job(spawned->job);
    (void)spawned->child.wait();
  });
}

// Shows the item in the file manager (org.freedesktop.FileManager1), else
// opens its folder.
void reveal(const fs::path& item) {
  GError* error = nullptr;
  // The file manager's interface takes URIs, not paths. The conversion fails for a relative path,
  // which is why opener_op insists on absolute ones.
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    return;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const gchar* uris[] = {uri, nullptr};
  // Waits up to 3 seconds for the file manager, so reveal belongs on a worker thread. No bus, no
  // such service and a timeout all end with a null reply and take the fallback below.
  GVariant* reply = bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                      "org.freedesktop.FileManager1", "ShowItems",
                                                      g_variant_new("(^ass)", uris, ""), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error)
                        : nullptr;
  if (reply) {
    g_variant_unref(reply);
  } else {
    // The error may still be null here, when there was no bus to call; g_clear_error accepts that.
    g_clear_error(&error);
    spawn_quietly("xdg-open", {item.parent_path().string()});
  }
  if (bus) g_object_unref(bus);
  g_free(uri);
}

std::optional<Answer> opener_op(const desktop::Context& ctx, std::string_view op, const Call& call) {
  if (op == "open_url") {
    const std::string* url = text_arg(call, "url");
    if (!url) return missing(call, "url");
    // open_url makes no check of its own, so the authority has to be asked before it is called.
    if (!ctx.authority.opener_allows(*url)) return std::unexpected("not allowed: opener:open_url " + *url);
    open_url(*url);
    return json::Value();
  }
  if (op == "reveal_item_in_dir") {
    std::vector<std::string> items;
    // One item may be given as path or several as paths; when both are there, path wins.
    if (const std::string* p = text_arg(call, "path"))
      items.push_back(*p);
    else if (auto list = text_list(call, "paths"))
      items = *list;
    else
      return missing(call, "path");
    // Every item is checked before the thread starts, so one bad entry refuses the whole call and
    // nothing is shown.
    for (const auto& i : items) {
      const fs::path p(i);
      std::error_code ec;
      if (!p.is_absolute() || !fs::exists(p, ec)) return std::unexpected("no such file or folder: " + i);
    }
    // The list is copied into the thread because the call may be gone before it runs. The answer
    // does not wait for the file manager.
    threads().start("rez-reveal", [items] {
      for (const auto& i : items) reveal(i);
    });
    return json::Value();
  }
  return std::nullopt;
}

// ---- dialogs -----------------------------------------------------------------------

bool flag_arg(const Call& call, std::string_view key) {
  // An absent flag and one that is not a boolean both count as false.
  const json::Value* v = call.request.args.find(key);
  return v && v->is_bool() && v->as_bool();
}

// {message, title?, kind? ("info", "warning", "error"), okLabel?,
// cancelLabel?}: true when the person confirmed.
void message_box(Host& host, const Call& call, std::function<void(Answer)> done) {
  const std::string* message = text_arg(call, "message");
  // The callback is used up here, so no dialog may be opened after this answer.
  if (!message) return done(missing(call, "message"));
  const std::string* kind = text_arg(call, "kind");
  const GtkMessageType type = !kind                 ? GTK_MESSAGE_INFO
                              : *kind == "warning"  ? GTK_MESSAGE_WARNING
                              : *kind == "error"    ? GTK_MESSAGE_ERROR
                                                    : GTK_MESSAGE_INFO;
  // The message goes in as an argument to "%s", so a percent sign in it is shown as it is. No
  // stock buttons are asked for, since the labels can come from the page.
  GtkWidget* dialog = gtk_message_dialog_new(host.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", message->c_str());
  if (const std::string* title = text_arg(call, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  const std::string* cancel = text_arg(call, "cancelLabel");
  const std::string* ok = text_arg(call, "okLabel");
  // The cancel button appears when the call names it; otherwise the box has the single OK button.
  if (cancel) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok ? ok->c_str() : "OK", GTK_RESPONSE_OK);
  // The response comes after this function has returned, so the callback is moved to the heap. The
  // handler deletes it after the answer. Closing the box gives a response other than OK, and so
  // the answer false.
  auto* pending = new std::function<void(Answer)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* f = static_cast<std::function<void(Answer)>*>(p);
                     (*f)(json::Value(response == GTK_RESPONSE_OK));
                     delete f;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show_all(dialog);
}

// What the response handler needs once file_dialog has returned. file_dialog makes it, the handler
// deletes it, and the Host it points to has to outlive the dialog.
struct Chooser {
  Host* host;
  bool save;
  bool multiple;
  std::function<void(Answer)> done;
};

// Adds one choice per entry that has a list of extensions; other entries are skipped. Without a
// filters list the chooser shows all files.
void add_filters(GtkFileChooser* chooser, const Call& call) {
  const json::Value* filters = call.request.args.find("filters");
  if (!filters || !filters->is_array()) return;
  for (const auto& f : filters->as_array()) {
    const json::Value* name = f.find("name");
    const json::Value* exts = f.find("extensions");
    if (!exts || !exts->is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name && name->get_string() ? name->get_string()->c_str() : "");
    // Extensions come without a dot: png becomes the pattern *.png.
    for (const auto& e : exts->as_array())
      if (e.get_string()) gtk_file_filter_add_pattern(filter, ("*." + *e.get_string()).c_str());
    // The new filter's reference is a floating one, which the chooser takes over, so it is not
    // released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// The open and save dialogs; what the person chooses becomes reachable for
// the file-system operations (writes only through the save dialog).
void file_dialog(Host& host, const Call& call, bool save, std::function<void(Answer)> done) {
  // A save dialog names exactly one file, so both flags are ignored for it.
  const bool directory = !save && flag_arg(call, "directory");
  const bool multiple = !save && flag_arg(call, "multiple");
  const std::string* title = text_arg(call, "title");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title ? title->c_str() : (save ? "Save" : "Open"), host.window,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // GTK asks before an existing file is chosen, so the page need not ask again.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, call);
  if (const std::string* start = text_arg(call, "defaultPath")) {
    const fs::path p(*start);
    std::error_code ec;
    if (fs::is_directory(p, ec))
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    else if (save) {
      // The file to save may not exist yet, so folder and name are set apart: /tmp/a.txt opens
      // /tmp with a.txt typed in. The open dialog selects an existing file instead.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  // Owned by the handler from here on. The dialog object is kept by the reference from its
  // creation, which the handler drops last.
  auto* state = new Chooser{&host, save, multiple, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* st = static_cast<Chooser*>(p);
                     // Stays null when the person cancels, which the page can tell from a chosen
                     // path.
                     json::Value answer;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       json::Array chosen;
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* f = files; f; f = f->next) {
                         const fs::path path(static_cast<char*>(f->data));
                         // The choice is recorded before the answer is given, so a page that reads
                         // or writes the path right after finds it allowed.
                         if (st->save)
                           st->host->chosen.saved(path);
                         else
                           st->host->chosen.opened(path);
                         chosen.emplace_back(path.string());
                       }
                       g_slist_free_full(files, g_free);
                       // With multiple set the answer is a list even for one file; otherwise it is
                       // the path itself.
                       if (st->multiple)
                         answer = json::Value(std::move(chosen));
                       else if (!chosen.empty())
                         answer = chosen.front();
                     }
                     // The callback lives in st, so it has to run before st is deleted.
                     st->done(std::move(answer));
                     delete st;
                     g_object_unref(d);
                   }),
                   state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// ---- files ---------------------------------------------------------------------------

std::optional<std::string> read_all(const fs::path& p) {
  // nullopt means the file could not be opened. An empty file gives an empty string, so the two
  // stay apart.
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the reason from errno, so it must be called straight after the failing operation, before
// another call can change it.
std::string io_error(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

// File operations for the page. Apart from fetching the next lines of an open reader, which names
// no path, each one goes through the authority's check before the disk is touched. A new operation
// belongs below that check.
std::optional<Answer> fs_op(Host& host, const desktop::Context& ctx, std::string_view op, const Call& call) {
  if (op == "read_text_file_lines_next") {
    const json::Value* rid = call.request.args.find("rid");
    std::uint64_t id = 0;
    if (!rid || !rid->get_u64(id)) return missing(call, "rid");
    for (auto it = host.line_readers.begin(); it != host.line_readers.end(); ++it)
      if (it->first == id) {
        // The next lines, at most 1,000 at a time; the reader closes with the last.
        json::Array lines;
        auto& rest = it->second;
        // With 2,500 lines the calls return 1,000, 1,000 and 500, and the third says done. A
        // reader of an empty file answers its first call with no lines and done.
        const std::size_t n = std::min<std::size_t>(rest.size(), 1000);
        for (std::size_t i = 0; i < n; ++i) lines.emplace_back(std::move(rest[i]));
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
        // Noted before the erase below, after which rest no longer refers to anything.
        const bool end = rest.empty();
        if (end) host.line_readers.erase(it);
        return json::Value(json::Object{{"lines", json::Value(std::move(lines))}, {"done", end}});
      }
    return std::unexpected(std::string("no such line reader"));
  }
  const std::string* path_text = text_arg(call, "path");
  if (!path_text) return missing(call, "path");
  // The check and the operation both use this normalized path, so they speak of the same place:
  // /a/x/../b becomes /a/b first.
  const fs::path p = fs::path(*path_text).lexically_normal();
  // A returned text is the reason for the refusal. The view's label and origin go along, so the
  // decision can depend on who asks.
  if (auto refused = ctx.authority.check_fs(op, p, call.webview_label, call.origin, host.chosen)) return std::unexpected(*refused);
  std::error_code ec;
  if (op == "exists") return json::Value(fs::exists(p, ec));
  if (op == "read_dir") {
    json::Array entries;
    // The error code stops the loop, whether opening the folder or stepping on fails. It is looked
    // at after the loop, so a listing cut short is reported as an error and not as a complete one.
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      // Kept apart from ec so that an entry whose type cannot be read is listed with false and
      // does not end the listing.
      std::error_code e2;
      entries.push_back(json::Value(json::Object{{"name", it->path().filename().string()},
                                                 {"isDirectory", it->is_directory(e2)},
                                                 {"isFile", it->is_regular_file(e2)},
                                                 {"isSymlink", it->is_symlink(e2)}}));
    }
    if (ec) return std::unexpected("read " + p.string() + ": " + ec.message());
    return json::Value(std::move(entries));
  }
  if (op == "read_file" || op == "read_text_file" || op == "read_text_file_lines") {
    auto bytes = read_all(p);
    if (!bytes) return std::unexpected(io_error("read", p));
    if (op == "read_file") {
      json::Array a;
      a.reserve(bytes->size());
      // Taken as unsigned char, so the byte 0xFF arrives as 255 and not as a negative number.
      for (unsigned char c : *bytes) a.emplace_back(static_cast<std::uint64_t>(c));
      return json::Value(std::move(a));
    }
    std::string text = text::lossy_utf8(*bytes);
    if (op == "read_text_file") return json::Value(std::move(text));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Lines ending in CR LF lose both characters. The text "a\r\nb\n" gives the two lines a and
      // b, with no empty one after the last newline.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
    const std::uint64_t id = host.next_id++;
    // The reader holds the whole file as it was now; later changes on disk do not show up in it.
    // It stays until its last lines are fetched or the resource is closed.
    host.line_readers.emplace_back(id, std::move(lines));
    return json::Value(id);
  }
  if (op == "mkdir") {
    if (flag_arg(call, "recursive"))
      fs::create_directories(p, ec);
    else
      fs::create_directory(p, ec);
    // A folder that exists already sets no error in either form, so making it again succeeds.
    if (ec) return std::unexpected("create " + p.string() + ": " + ec.message());
    return json::Value();
  }
  if (op == "write_text_file" || op == "write_file") {
    std::string bytes;
    if (op == "write_text_file") {
      const std::string* data = text_arg(call, "data");
      if (!data) return missing(call, "data");
      bytes = *data;
    } else if (!call.request.body.empty() || !call.request.args.find("data")) {
      // Raw bytes in the request body win over a data argument. A call with neither writes an
      // empty file.
      bytes = call.request.body;
    } else {
      const json::Value* data = call.request.args.find("data");
      if (!data->is_array()) return std::unexpected(call.name + ": argument data must be a list of bytes");
      for (const auto& b : data->as_array()) {
        std::uint64_t u = 0;
        // The list is checked to its end before anything is written, so a bad element leaves the
        // file as it was.
        if (!b.get_u64(u) || u > 255) return std::unexpected(call.name + ": argument data must be a list of bytes");
        bytes += static_cast<char>(u);
      }
    }
    // A whole-file write: readers see the old file or the whole new one.
    auto written = paths::write_atomic(p, bytes, 0644);
    if (!written) return std::unexpected(written.error().message);
    return json::Value();
  }
  return std::nullopt;
}

// ---- notifications -------------------------------------------------------------------

GNotification* notification_of(const json::Value& n) {
  // A notification without a title is still sent, with an empty one. The caller owns the returned
  // object.
  const json::Value* title = n.find("title");
  GNotification* note = g_notification_new(title && title->get_string() ? title->get_string()->c_str() : "");
  if (const json::Value* body = n.find("body"); body && body->get_string())
    g_notification_set_body(note, body->get_string()->c_str());
  return note;
}

std::string send_notification(Host& host, const json::Value& n) {
  std::string id;
  // A number is turned into its JSON text, so id 7 is kept as "7". Cancelling converts ids in the
  // same way, and the two must agree for a match.
  if (const json::Value* v = n.find("id")) id = v->get_string() ? *v->get_string() : json::write(*v);
  if (id.empty()) id = std::to_string(host.next_id++);
  GNotification* note = notification_of(n);
  // GLib replaces a shown notification that was sent under the same id.
  g_application_send_notification(G_APPLICATION(host.app), id.c_str(), note);
  g_object_unref(note);
  // Each send gets a new number, by which a pending withdrawal can tell that the id is in use
  // again.
  host.notification_sends[id] = ++host.sends;
  // Drops an earlier entry with the id, so the list holds one per id with the newest at the end.
  std::erase_if(host.notifications, [&](const auto& e) { return e.first == id; });
  host.notifications.emplace_back(id, n);
  return id;
}

// GLib learns a notification's server id only when the server answers the
// send, and forgets a withdrawal made before that: the notification would
// stay shown. So the withdrawal is made again every 100 ms for 5 s, until
// the id is sent anew (a withdrawal of nothing does nothing).
struct Rewithdraw {
  Host* host;
  std::string id;
  // The send this withdrawal is meant for, as noted in notification_sends.
  std::uint64_t send;
  int left = 50;
};

void withdraw(Host& host, const std::string& id) {
  g_application_withdraw_notification(G_APPLICATION(host.app), id.c_str());
  std::erase_if(host.notifications, [&](const auto& e) { return e.first == id; });
  const auto sent = host.notification_sends.find(id);
  // An id this Host has not sent has no server answer to wait for, so the one withdrawal above is
  // enough.
  if (sent == host.notification_sends.end()) return;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer p) -> gboolean {
        auto* r = static_cast<Rewithdraw*>(p);
        const auto now = r->host->notification_sends.find(r->id);
        // Say "a" was send 4 and is withdrawn, then sent anew as send 5: the timer finds 5 instead
        // of 4 and stops, so the new notification stays.
        if (now == r->host->notification_sends.end() || now->second != r->send) return G_SOURCE_REMOVE;
        g_application_withdraw_notification(G_APPLICATION(r->host->app), r->id.c_str());
        return --r->left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new Rewithdraw{&host, id, sent->second}, [](gpointer p) { delete static_cast<Rewithdraw*>(p); });
}

std::optional<Answer> notification_op(Host& host, std::string_view op, const Call& call) {
  // Notifying needs no permission on this desktop.
  if (op == "is_permission_granted") return json::Value(true);
  if (op == "request_permission" || op == "permission_state") return json::Value("granted");
  if (op == "check_permissions") return json::Value(json::Object{{"display", "granted"}});
  if (op == "notify" || op == "show") {
    const json::Value* options = call.request.args.find("options");
    // The fields may sit in an options object or directly in the arguments; both forms are
    // accepted.
    send_notification(host, options && options->is_object() ? *options : call.request.args);
    return json::Value();
  }
  if (op == "batch") {
    const json::Value* list = call.request.args.find("notifications");
    if (!list || !list->is_array()) return missing(call, "notifications");
    // Each entry is sent on its own, and those without an id get one from the counter.
    for (const auto& n : list->as_array()) send_notification(host, n);
    return json::Value();
  }
  if (op == "cancel" || op == "remove_active") {
    const json::Value* list = call.request.args.find("notifications");
    if (!list) {
      while (!host.notifications.empty()) withdraw(host, host.notifications.front().first);
    } else if (list->is_array()) {
      for (const auto& n : list->as_array()) {
        // An entry may be an object with an id or the bare id: {"id":7} and 7 both withdraw "7".
        // An object without an id is passed over.
        const json::Value* id = n.is_object() ? n.find("id") : &n;
        if (id) withdraw(host, id->get_string() ? *id->get_string() : json::write(*id));
      }
    }
    return json::Value();
  }
  // Nothing is scheduled for later: every notification shows at once.
  if (op == "get_pending") return json::Value(json::Array{});
  if (op == "get_active") {
    json::Array a;
    for (const auto& [id, n] : host.notifications) {
      json::Value entry = n;
      // Works on a copy of what the page sent and adds the id, so an id made by the counter is
      // visible to the page as well.
      if (auto* o = entry.get_object()) o->set("id", id);
      a.push_back(std::move(entry));
    }
    return json::Value(std::move(a));
  }
  // Actions and channels belong to other systems' notification centres.
  if (op == "register_action_types" || op == "register_listener" || op == "create_channel" || op == "delete_channel")
    return json::Value();
  if (op == "list_channels") return json::Value(json::Array{});
  return std::nullopt;
}

// ---- images ---------------------------------------------------------------------------

std::optional<std::string> byte_arg(const Call& call, std::string_view key, std::string& out) {
  // The result is the error text, and nullopt means that out is filled. A raw body comes before
  // the named argument, which is then not looked at.
  if (!call.request.body.empty()) {
    out = call.request.body;
    return std::nullopt;
  }
  const json::Value* v = call.request.args.find(key);
  if (!v || !v->is_array()) return call.name + ": missing argument " + std::string(key);
  out.clear();
  for (const auto& b : v->as_array()) {
    std::uint64_t u = 0;
    // The bytes read so far may remain in out, so callers must not use it after an error.
    if (!b.get_u64(u) || u > 255) return call.name + ": argument " + std::string(key) + " must be a list of bytes";
    out += static_cast<char>(u);
  }
  return std::nullopt;
}

// Null both for a missing rid and for an unknown one. The table keeps the reference, so the caller
// must not release the picture.
GdkPixbuf* image_of(Host& host, const Call& call) {
  const json::Value* rid = call.request.args.find("rid");
  std::uint64_t id = 0;
  if (!rid || !rid->get_u64(id)) return nullptr;
  for (const auto& [i, pixbuf] : host.images)
    if (i == id) return pixbuf;
  return nullptr;
}

// Takes over the caller's reference and returns the new resource id. The picture stays in the
// table until the page closes the resource.
json::Value keep_image(Host& host, GdkPixbuf* pixbuf) {
  // Always RGBA, 8 bits a channel.
  if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
    // This makes a new picture whose pixels are opaque, so the one handed in is released. The rgba
    // operation relies on the four channels when it walks the rows.
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    pixbuf = with_alpha;
  }
  const std::uint64_t id = host.next_id++;
  host.images.emplace_back(id, pixbuf);
  return json::Value(id);
}

// Encoded image bytes (PNG, JPEG, ...) as a picture; null with error set.
GdkPixbuf* decode_image(const std::string& data, GError** error) {
  GdkPixbuf* pixbuf = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Both steps have to succeed: data that breaks off early may not be noticed until the loader is
  // closed.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()), data.size(), error) &&
      gdk_pixbuf_loader_close(loader, error)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the picture, so a reference is taken before the loader goes.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // A loader must be closed before its last reference goes, even after a failed write. The first
    // error is the one worth keeping, so this call is given no place for another.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// A picture file, read only where the person chose it (as fs reads).
GdkPixbuf* image_file(Host& host, const Call& call, const std::string& path, GError** error, bool& refused) {
  const fs::path p = fs::path(path).lexically_normal();
  // Both a refusal and a failed read return null; the flag tells them apart for image_or_reason.
  refused = !host.chosen.may_read(p);
  return refused ? nullptr : gdk_pixbuf_new_from_file(p.c_str(), error);
}

// The picture, or why there is none.
std::expected<GdkPixbuf*, std::string> image_or_reason(GdkPixbuf* pixbuf, GError* error, bool refused,
                                                       const Call& call) {
  // Checked before the picture, since a refused file was not opened and has no GError to explain
  // it.
  if (refused) return std::unexpected("not allowed: " + call.name);
  if (pixbuf) return pixbuf;
  // The text is copied before the error is freed. A decoder can also end with no picture and no
  // error, for which there is a fixed reason.
  std::string why = error ? error->message : "not an image";
  g_clear_error(&error);
  return std::unexpected("the image could not be read: " + why);
}

std::optional<Answer> image_op(Host& host, std::string_view op, const Call& call) {
  if (op == "new") {
    std::string rgba;
    if (auto bad = byte_arg(call, "rgba", rgba)) return std::unexpected(*bad);
    std::uint64_t w = 0, h = 0;
    const json::Value* wv = call.request.args.find("width");
    const json::Value* hv = call.request.args.find("height");
    if (!wv || !wv->get_u64(w)) return missing(call, "width");
    if (!hv || !hv->get_u64(h)) return missing(call, "height");
    // Both sides are limited before the product is used: 16384 x 16384 x 4 is 2^30, so neither the
    // size nor a row's length overflows. The byte count must match exactly; a 2 x 3 picture takes
    // 24 bytes.
    if (w == 0 || h == 0 || w > 16384 || h > 16384 || rgba.size() != w * h * 4)
      return std::unexpected("the RGBA bytes do not make a " + std::to_string(w) + " x " + std::to_string(h) + " image");
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(w),
                                                  static_cast<int>(h), static_cast<int>(w * 4));
    g_bytes_unref(bytes);
    return keep_image(host, gdk_pixbuf_copy(pixbuf));
  }
  if (op == "from_bytes" || op == "from_path") {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = nullptr;
    bool refused = false;
    if (op == "from_path") {
      const std::string* path = text_arg(call, "path");
      if (!path) return missing(call, "path");
      // Files outside the person's choices are refused inside image_file; nothing is read for
      // them.
      pixbuf = image_file(host, call, *path, &error, refused);
    } else {
      std::string data;
      if (auto bad = byte_arg(call, "bytes", data)) return std::unexpected(*bad);
      pixbuf = decode_image(data, &error);
    }
    // Frees the GError when there is one, so error must not be used after this.
    auto image = image_or_reason(pixbuf, error, refused, call);
    if (!image) return std::unexpected(image.error());
    return keep_image(host, *image);
  }
  GdkPixbuf* pixbuf = image_of(host, call);
  if (!pixbuf) return std::unexpected(std::string("no such image"));
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  if (op == "size") return size(w, h);
  if (op == "rgba") {
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    json::Array a;
    a.reserve(static_cast<std::size_t>(w) * h * 4);
    // Rows are found through the stride, because a picture may carry padding after the w * 4 bytes
    // of a row. The padding is left out of the answer.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 4; ++x) a.emplace_back(static_cast<std::uint64_t>(px[y * stride + x]));
    return json::Value(std::move(a));
  }
  return std::nullopt;
}

Answer close_resource(Host& host, const Call& call) {
  const json::Value* rid = call.request.args.find("rid");
  std::uint64_t id = 0;
  if (!rid || !rid->get_u64(id)) return missing(call, "rid");
  // Images and line readers take their ids from the same counter, so an id is in at most one of
  // the two tables. An id found in neither is no error, which makes closing twice harmless.
  for (auto it = host.images.begin(); it != host.images.end(); ++it)
    if (it->first == id) {
      g_object_unref(it->second);
      host.images.erase(it);
      break;
    }
  std::erase_if(host.line_readers, [&](const auto& r) { return r.first == id; });
  return json::Value();
}

// ---- menus ----------------------------------------------------------------------------

Host::MenuNode* menu_node(Host& host, std::uint64_t rid) {
  // The pointer leads into the table. Adding a node can move the entries, so look the node up
  // again after new_menu_node or item_list.
  for (auto& [id, node] : host.menus)
    if (id == rid) return &node;
  return nullptr;
}

// A resource id given as itself or as [rid, kind]; 0 for none.
std::uint64_t rid_of(const json::Value* v) {
  std::uint64_t id = 0;
  if (v && v->is_array() && !v->as_array().empty()) v = &v->as_array().front();  // [rid, kind]
  return v && v->get_u64(id) ? id : 0;
}

// The default key names the menu or tray icon a call is about; other keys name an item or a menu
// given along with it.
std::uint64_t rid_arg(const Call& call, std::string_view key = "rid") { return rid_of(call.request.args.find(key)); }

// The tray icons show their menus as the table stands (the tray, below).
void refresh_tray_menus(Host& host);

// Declared ahead because the two functions call each other: item_list makes inline items, and each
// of those may hold items of its own.
std::uint64_t new_menu_node(Host& host, const std::string& kind, const json::Value& options);

// Items given inline ({kind, ...options}) are made; [rid, kind] pairs and
// bare rids name items made before.
std::vector<std::uint64_t> item_list(Host& host, const json::Value* items) {
  std::vector<std::uint64_t> out;
  if (!items || !items->is_array()) return out;
  for (const auto& it : items->as_array()) {
    std::uint64_t id = 0;
    // The three forms are tried in turn. A number or pair that names no node in the table is left
    // out without an error, as is an element of another type.
    if (it.get_u64(id) && menu_node(host, id)) {
      out.push_back(id);
    } else if (it.is_array() && !it.as_array().empty() && it.as_array()[0].get_u64(id) && menu_node(host, id)) {
      out.push_back(id);
    } else if (it.is_object()) {
      const json::Value* k = it.find("kind");
      // An object without a kind becomes a plain MenuItem.
      out.push_back(new_menu_node(host, k && k->get_string() ? *k->get_string() : "MenuItem", it));
    }
  }
  return out;
}

// Makes a node and, first, the nodes below it. Options of the wrong type are ignored and leave the
// node's default. With the counter at 5, a submenu with two plain items gets 5 and its items 6 and
// 7; the items enter the table before the submenu does.
std::uint64_t new_menu_node(Host& host, const std::string& kind, const json::Value& options) {
  Host::MenuNode node;
  node.kind = kind;
  if (const json::Value* v = options.find("id"); v && v->get_string()) node.id = *v->get_string();
  if (const json::Value* v = options.find("text"); v && v->get_string()) node.text = *v->get_string();
  if (const json::Value* v = options.find("enabled"); v && v->is_bool()) node.enabled = v->as_bool();
  if (const json::Value* v = options.find("checked"); v && v->is_bool()) node.checked = v->as_bool();
  if (const json::Value* v = options.find("accelerator"); v && v->get_string()) node.accelerator = *v->get_string();
  const std::uint64_t rid = host.next_id++;
  // Without an id from the page the number serves as one, so the "menu" event can still name the
  // item.
  if (node.id.empty()) node.id = std::to_string(rid);
  // The node is a local until its items are made, so the table can grow meanwhile without moving
  // it.
  node.items = item_list(host, options.find("items"));
  host.menus.emplace_back(rid, std::move(node));
  return rid;
}

// Declared ahead because a submenu is rendered from inside render.
void render_items(Host& host, GtkMenuShell* shell, const std::vector<std::uint64_t>& items);

// Builds a GTK item from the table's node, with its submenus below it. The widget is a snapshot:
// later changes to the node need a new rendering. Null when the rid names no node.
GtkWidget* render(Host& host, std::uint64_t rid) {
  Host::MenuNode* node = menu_node(host, rid);
  if (!node) return nullptr;
  GtkWidget* w = nullptr;
  // A predefined item with a text other than Separator goes on to the last branch and becomes an
  // ordinary labelled item.
  if (node->kind == "Predefined" && (node->text.empty() || node->text == "Separator")) {
    w = gtk_separator_menu_item_new();
  } else if (node->kind == "Check") {
    w = gtk_check_menu_item_new_with_label(node->text.c_str());
    // Set before the handler is connected, because GTK emits "activate" when the mark changes and
    // the page would get an event nobody caused.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), node->checked);
  } else {
    w = gtk_menu_item_new_with_label(node->text.c_str());
  }
  gtk_widget_set_sensitive(w, node->enabled);
  // A submenu opens its items and gets no handler, so it sends no event of its own.
  if (node->kind == "Submenu" || node->kind == "Menu") {
    GtkWidget* sub = gtk_menu_new();
    render_items(host, GTK_MENU_SHELL(sub), node->items);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
  } else {
    // An activated item reaches the page as the event "menu" with its id.
    auto* id = new std::string(node->id);
    // The handler has its own copy of the id, since the node can move or change while the widget
    // lives. GLib deletes the copy when the handler goes with the widget.
    g_signal_connect_data(
        w, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer p) {
          auto* h = static_cast<Host*>(g_object_get_data(G_OBJECT(item), "rez-host"));
          if (h && h->emit) h->emit("", "menu", json::Value(json::Object{{"id", *static_cast<std::string*>(p)}}));
        }),
        id, [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
    // The handler cannot capture, and its one data pointer carries the id, so the Host travels on
    // the item. It has to outlive the menus shown.
    g_object_set_data(G_OBJECT(w), "rez-host", &host);
  }
  return w;
}

void render_items(Host& host, GtkMenuShell* shell, const std::vector<std::uint64_t>& items) {
  // Items whose node is gone are skipped, and the others keep their order.
  for (auto rid : items)
    if (GtkWidget* w = render(host, rid)) gtk_menu_shell_append(shell, w);
}

// The window's menu bar shows the window menu as it stands now.
void refresh_menu_bar(Host& host) {
  // Without the window's box there is no place for a bar; the menu table is kept all the same.
  if (!host.box) return;
  if (host.menu_bar) {
    // The old bar is thrown away whole and built again, which spares comparing it with the table.
    gtk_widget_destroy(host.menu_bar);
    host.menu_bar = nullptr;
  }
  Host::MenuNode* menu = menu_node(host, host.window_menu);
  // A window menu that names no node leaves the window without a bar.
  if (!menu) return;
  host.menu_bar = gtk_menu_bar_new();
  render_items(host, GTK_MENU_SHELL(host.menu_bar), menu->items);
  gtk_box_pack_start(GTK_BOX(host.box), host.menu_bar, FALSE, FALSE, 0);
  // Packing puts the bar after the box's other children, so it is moved to the front to stand
  // above them.
  gtk_box_reorder_child(GTK_BOX(host.box), host.menu_bar, 0);
  gtk_widget_show_all(host.menu_bar);
}

// The short form in which the page sees a node, without its items or state. Null for a rid that
// names none.
json::Value node_value(Host& host, std::uint64_t rid) {
  Host::MenuNode* n = menu_node(host, rid);
  if (!n) return json::Value();
  return json::Value(json::Object{{"rid", rid}, {"id", n->id}, {"kind", n->kind}, {"text", n->text}});
}

std::optional<Answer> menu_op(Host& host, std::string_view op, const Call& call) {
  if (op == "new") {
    const std::string* kind = text_arg(call, "kind");
    const json::Value* options = call.request.args.find("options");
    // Making a menu comes before the lookup below, since there is no node yet for rid to name.
    const std::uint64_t rid = new_menu_node(host, kind ? *kind : "Menu", options ? *options : json::Value(json::Object{}));
    return json::Value(json::Array{json::Value(rid), json::Value(menu_node(host, rid)->id)});
  }
  if (op == "create_default") {
    // The text is a constant and well formed, so the result is used without a test. Choosing Quit
    // sends the "menu" event with the id quit, like other items; nothing is closed here.
    const json::Value quit = *json::parse(R"({"items":[{"kind":"Submenu","text":"File","items":[{"kind":"MenuItem","id":"quit","text":"Quit"}]}]})");
    const std::uint64_t rid = new_menu_node(host, "Menu", quit);
    return json::Value(json::Array{json::Value(rid), json::Value(menu_node(host, rid)->id)});
  }
  Host::MenuNode* node = menu_node(host, rid_arg(call));
  if (!node) return std::unexpected(std::string("no such menu or menu item"));
  const std::uint64_t self = rid_arg(call);
  // Widgets are copies of the table, and a changed node may sit deep inside a menu, so the
  // window's bar and the tray menus are rendered again after a change.
  auto changed = [&](json::Value v) -> Answer {
    if (host.window_menu) refresh_menu_bar(host);
    refresh_tray_menus(host);
    return v;
  };
  if (op == "append" || op == "prepend" || op == "insert") {
    const json::Value* items = call.request.args.find("items");
    json::Array single;
    // A single item is wrapped in a list, so that item and items take the same way from here.
    if (!items) {
      if (const json::Value* item = call.request.args.find("item")) single.push_back(*item);
      items = nullptr;
    }
    json::Value one(std::move(single));
    auto list = item_list(host, items ? items : &one);
    node = menu_node(host, self);  // the table may have grown
    std::size_t at = op == "append" ? node->items.size() : 0;
    if (op == "insert") {
      const json::Value* pos = call.request.args.find("position");
      std::uint64_t p = 0;
      if (!pos || !pos->get_u64(p)) return missing(call, "position");
      // A position past the end is moved to the end: with 3 items, position 9 inserts at 3.
      at = std::min<std::size_t>(p, node->items.size());
    }
    node->items.insert(node->items.begin() + static_cast<std::ptrdiff_t>(at), list.begin(), list.end());
    return changed(json::Value());
  }
  if (op == "remove") {
    const std::uint64_t item = rid_arg(call, "item");
    // Takes the item out of this menu's list; its node stays in the table, so the page can add it
    // again under the same rid.
    std::erase(node->items, item);
    return changed(json::Value());
  }
  if (op == "remove_at") {
    const json::Value* pos = call.request.args.find("position");
    std::uint64_t p = 0;
    if (!pos || !pos->get_u64(p)) return missing(call, "position");
    // A position past the end removes nothing and answers null, and the menus are not rendered
    // again.
    if (p >= node->items.size()) return json::Value();
    // Read before the erase, because the answer describes the item that was taken out.
    const std::uint64_t removed = node->items[p];
    node->items.erase(node->items.begin() + static_cast<std::ptrdiff_t>(p));
    changed(json::Value());
    return node_value(host, removed);
  }
  if (op == "items") {
    json::Array a;
    for (auto rid : std::vector<std::uint64_t>(node->items)) a.push_back(node_value(host, rid));
    return json::Value(std::move(a));
  }
  if (op == "get") {
    const std::string* id = text_arg(call, "id");
    if (!id) return missing(call, "id");
    // Looks at the menu's own items and not into submenus. The first with the id is answered.
    for (auto rid : node->items)
      if (Host::MenuNode* n = menu_node(host, rid); n && n->id == *id) return node_value(host, rid);
    return json::Value();
  }
  if (op == "text") return json::Value(node->text);
  if (op == "is_enabled") return json::Value(node->enabled);
  if (op == "is_checked") return json::Value(node->checked);
  if (op == "set_text") {
    const std::string* t = text_arg(call, "text");
    if (!t) return missing(call, "text");
    node->text = *t;
    return changed(json::Value());
  }
  if (op == "set_enabled" || op == "set_checked") {
    // One branch for both flags: the operation's name picks the argument here and the field below.
    const json::Value* v = call.request.args.find(op == "set_enabled" ? "enabled" : "checked");
    if (!v || !v->is_bool()) return missing(call, op == "set_enabled" ? "enabled" : "checked");
    (op == "set_enabled" ? node->enabled : node->checked) = v->as_bool();
    return changed(json::Value());
  }
  if (op == "set_accelerator") {
    const std::string* a = text_arg(call, "accelerator");
    node->accelerator = a ? *a : "";
    return changed(json::Value());
  }
  // Item icons are not shown in this desktop's menus.
  if (op == "set_icon") return json::Value();
  if (op == "set_as_app_menu" || op == "set_as_window_menu") {
    // Stored before the refresh, which renders whichever menu is noted here. From then on each
    // change to the table redraws the bar.
    host.window_menu = self;
    refresh_menu_bar(host);
    return json::Value();
  }
  // Menus of the macOS application menu bar.
  if (op == "set_as_help_menu" || op == "set_as_windows_menu") return json::Value();
  if (op == "popup") {
    // Rendered anew for each popup, so a change made while it is open shows the next time.
    // Attaching it ties it to the window it opens over.
    GtkWidget* menu = gtk_menu_new();
    render_items(host, GTK_MENU_SHELL(menu), node->items);
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(host.window), nullptr);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    return json::Value();
  }
  return std::nullopt;
}

// ---- tray ------------------------------------------------------------------------------

// A tray icon needs a status-notifier host on the session bus (a watcher
// with a host registered); without one (as under a bare X server) the calls
// say so instead of doing nothing.
bool tray_host_present() {
  // The property is read over the bus with the caller waiting, up to 2 seconds. No bus, no watcher
  // and a timeout all count as no tray.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  bool hosted = false;
  if (reply) {
    GVariant* v = nullptr;
    // The property's value comes as a variant inside the reply. Its type is checked before it is
    // read as a boolean, and both variants are released.
    g_variant_get(reply, "(v)", &v);
    hosted = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return hosted;
}

}  // namespace

// The item on the bus (libayatana-appindicator) and what the page set.
// Its icon is a PNG file of ours: status-notifier hosts load icons by path.
struct TrayIcon {
  // The page's name for the icon, unique among the Host's tray icons, by which get_by_id and
  // remove_by_id find it.
  std::string id;
  // The reference is owned here and released by the destructor.
  AppIndicator* indicator = nullptr;
  // Where the next icon file goes. Changing it does not move the file shown now.
  fs::path folder;
  // The file the host shows at present; empty until show_icon has succeeded once.
  fs::path icon_file;
  // Counts the icon files tried, so that each gets a new name.
  unsigned serial = 0;
  // The rid of a node in the menu table, 0 for none. The node is not owned and may be changed by
  // menu calls.
  std::uint64_t menu = 0;
  std::string title, tooltip;
  // Dropping the last reference takes the item off the bus and deletes its icon file. Erasing the
  // table's entry relies on this.
  ~TrayIcon() {
    if (indicator) g_object_unref(indicator);
    std::error_code ec;
    if (!icon_file.empty()) fs::remove(icon_file, ec);
  }
};

namespace {

// The program's private folder for icon files, made 0700.
fs::path default_tray_folder() {
  // Kept below the session's runtime folder. The path is just put together here; show_icon makes
  // the folder when it first needs it.
  return fs::path(g_get_user_runtime_dir()) / desktop::kIdentifier / "tray";
}

TrayIcon* tray_of(Host& host, std::uint64_t rid) {
  for (auto& [id, t] : host.trays)
    if (id == rid) return t.get();
  return nullptr;
}

// The picture an icon argument names: an image's resource id, a path (read
// where the person chose, as image:from_path), or encoded image bytes; none
// for the window's own icon.
std::expected<GdkPixbuf*, std::string> icon_pixbuf(Host& host, const desktop::Context& ctx, const Call& call,
                                                   const json::Value* icon) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  bool refused = false;
  std::uint64_t rid = 0;
  if (!icon || icon->is_null()) {
    const auto& rgba = ctx.window_icon;
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    // Takes 32 rows of 32 pixels of 4 bytes, 4096 in all, which the window icon must hold. The
    // picture keeps the bytes by a reference of its own.
    pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    return pixbuf;
  }
  // The table keeps its picture, so a further reference is handed out. Each success returns a
  // reference of the caller's own, which show_icon then uses up.
  if (icon->get_u64(rid)) {
    for (const auto& [i, p] : host.images)
      if (i == rid) return GDK_PIXBUF(g_object_ref(p));
    return std::unexpected(std::string("no such image"));
  }
  if (const std::string* path = icon->get_string()) {
    pixbuf = image_file(host, call, *path, &error, refused);
  } else if (icon->is_array()) {
    std::string data;
    for (const auto& b : icon->as_array()) {
      std::uint64_t u = 0;
      // One bad element refuses the whole list before decoding starts.
      if (!b.get_u64(u) || u > 255) return std::unexpected(call.name + ": argument icon must be an image");
      data += static_cast<char>(u);
    }
    pixbuf = decode_image(data, &error);
  } else {
    return std::unexpected(call.name + ": argument icon must be an image");
  }
  return image_or_reason(pixbuf, error, refused, call);
}

// Writes the picture whole under a new name (hosts cache icons by name)
// and shows it; the previous file goes.
std::optional<std::string> show_icon(TrayIcon& t, std::uint64_t rid, GdkPixbuf* pixbuf) {
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  // The caller's reference is used up here, before the result is looked at, so that success and
  // failure both release it.
  g_object_unref(pixbuf);
  if (!encoded) {
    std::string why = error ? error->message : "unknown failure";
    g_clear_error(&error);
    return "the tray icon could not be encoded: " + why;
  }
  const std::string bytes(png, size);
  g_free(png);
  if (auto ec = paths::create_private_dirs(t.folder)) return "create " + t.folder.string() + ": " + ec.message();
  // The process id keeps two running programs apart in one folder. For process 4711 and rid 3 the
  // first file is icon-4711-3-1.png and the next icon-4711-3-2.png.
  const fs::path file = t.folder / ("icon-" + std::to_string(::getpid()) + "-" + std::to_string(rid) + "-" +
                                    std::to_string(++t.serial) + ".png");
  if (auto written = paths::write_atomic(file, bytes, 0600); !written) return written.error().message;
  // The new file is shown before the old one is deleted, so the host is not left pointing at a
  // missing file. An earlier failure returns before this and keeps the old icon.
  app_indicator_set_icon_full(t.indicator, file.c_str(), t.tooltip.empty() ? t.id.c_str() : t.tooltip.c_str());
  std::error_code ec;
  if (!t.icon_file.empty()) fs::remove(t.icon_file, ec);
  t.icon_file = file;
  return std::nullopt;
}

// The tray's menu as the menu table stands now (an empty one without: the
// item needs a menu to be shown at all).
void show_tray_menu(Host& host, TrayIcon& t) {
  GtkWidget* menu = gtk_menu_new();
  // With menu 0 or a node that is gone the menu stays empty but is still handed over.
  if (Host::MenuNode* node = menu_node(host, t.menu)) render_items(host, GTK_MENU_SHELL(menu), node->items);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(t.indicator, GTK_MENU(menu));
}

void refresh_tray_menus(Host& host) {
  // Icons without a menu show an empty one, which a change to the table does not alter.
  for (auto& [rid, t] : host.trays)
    if (t->menu) show_tray_menu(host, *t);
}

void set_title(TrayIcon& t, const std::string& title) {
  // The title goes to the host twice, as the item's name and as the label beside the icon. An
  // empty text clears both.
  t.title = title;
  app_indicator_set_title(t.indicator, title.c_str());
  app_indicator_set_label(t.indicator, title.c_str(), "");
}

std::optional<Answer> tray_op(Host& host, const desktop::Context& ctx, std::string_view op, const Call& call) {
  // Asked anew for each tray call, since a host can come or go while the program runs. Each call
  // therefore waits for the bus.
  if (!tray_host_present()) return std::unexpected(std::string("no system tray is available on this desktop"));
  if (op == "new") {
    const json::Value* given = call.request.args.find("options");
    const json::Value options = given && given->is_object() ? *given : json::Value(json::Object{});
    const std::uint64_t rid = host.next_id++;
    // On an early return below this is the last reference, so the destructor clears away a
    // half-made indicator and its file.
    auto t = std::make_shared<TrayIcon>();
    const json::Value* id = options.find("id");
    t->id = id && id->get_string() ? *id->get_string() : std::to_string(rid);
    // The id has to stay unique, because looking up and removing by id stop at the first match.
    for (const auto& [other, existing] : host.trays)
      if (existing->id == t->id) return std::unexpected("a tray icon with the id " + t->id + " exists already");
    t->folder = default_tray_folder();
    // The bus object's name is ours; the page's id stays a label.
    const std::string name = std::string(desktop::kIdentifier) + ".tray" + std::to_string(rid);
    t->indicator = app_indicator_new(name.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Read before the icon is shown, as show_icon passes it on as the icon's description.
    if (const json::Value* v = options.find("tooltip"); v && v->get_string()) t->tooltip = *v->get_string();
    if (const json::Value* v = options.find("title"); v && v->get_string()) set_title(*t, *v->get_string());
    auto pixbuf = icon_pixbuf(host, ctx, call, options.find("icon"));
    if (!pixbuf) return std::unexpected(pixbuf.error());
    if (auto bad = show_icon(*t, rid, *pixbuf)) return std::unexpected(*bad);
    t->menu = rid_of(options.find("menu"));
    show_tray_menu(host, *t);
    // Made active when icon and menu are in place, so the item appears complete.
    app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
    // Entered last, so a creation that failed leaves nothing in the table.
    host.trays.emplace_back(rid, t);
    return json::Value(json::Array{json::Value(rid), json::Value(t->id)});
  }
  if (op == "get_by_id" || op == "remove_by_id") {
    const std::string* id = text_arg(call, "id");
    if (!id) return missing(call, "id");
    for (auto it = host.trays.begin(); it != host.trays.end(); ++it)
      if (it->second->id == *id) {
        if (op == "get_by_id") return json::Value(it->first);
        // Erasing the entry lets the destructor take the icon off the bus. An unknown id is
        // answered with null as well, so removing twice is no error.
        host.trays.erase(it);
        return json::Value();
      }
    return json::Value();
  }
  const std::uint64_t rid = rid_arg(call);
  TrayIcon* t = tray_of(host, rid);
  if (!t) return std::unexpected(std::string("no such tray icon"));
  if (op == "set_icon" || op == "set_icon_with_as_template") {
    auto pixbuf = icon_pixbuf(host, ctx, call, call.request.args.find("icon"));
    if (!pixbuf) return std::unexpected(pixbuf.error());
    // On an error the icon shown before stays.
    if (auto bad = show_icon(*t, rid, *pixbuf)) return std::unexpected(*bad);
    return json::Value();
  }
  // Template images are macOS's; left clicks are the host's to handle here.
  if (op == "set_icon_as_template" || op == "set_show_menu_on_left_click") return json::Value();
  if (op == "set_menu") {
    // A missing menu argument gives 0, which takes the menu away and leaves an empty one.
    t->menu = rid_arg(call, "menu");
    show_tray_menu(host, *t);
    return json::Value();
  }
  if (op == "set_title" || op == "set_tooltip") {
    const json::Value* v = call.request.args.find(op == "set_title" ? "title" : "tooltip");
    const std::string text = v && v->get_string() ? *v->get_string() : "";
    if (op == "set_title") {
      set_title(*t, text);
    } else {
      // The item's icon description is what the host shows for it.
      t->tooltip = text;
      // Sends the same file again with a new description; an empty tooltip falls back to the id.
      app_indicator_set_icon_full(t->indicator, t->icon_file.c_str(), text.empty() ? t->id.c_str() : text.c_str());
    }
    return json::Value();
  }
  if (op == "set_visible") {
    const json::Value* v = call.request.args.find("visible");
    if (!v || !v->is_bool()) return missing(call, "visible");
    // Passive hides the item but keeps its entry, file and menu, so it can be shown again.
    app_indicator_set_status(t->indicator, v->as_bool() ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return json::Value();
  }
  if (op == "set_temp_dir_path") {
    // Icon files go where the person chose a folder in this run's dialogs,
    // else to the program's own private folder.
    const json::Value* v = call.request.args.find("path");
    if (!v || v->is_null()) {
      // Null or no path goes back to the default; the icon shown now stays where it was written.
      t->folder = default_tray_folder();
      return json::Value();
    }
    const std::string* path = v->get_string();
    if (!path) return missing(call, "path");
    const fs::path folder = fs::path(*path).lexically_normal();
    if (!host.chosen.may_read(folder)) return std::unexpected("not allowed: " + call.name);
    // Takes effect with the next icon that is set.
    t->folder = folder;
    return json::Value();
  }
  return std::nullopt;
}

}  // namespace

// Returns at once; the program starts on another thread, and a failure is not passed back to the
// caller.
void open_url(std::string url) { spawn_quietly("xdg-open", {std::move(url)}); }

runtime_threads::Threads& threads() {
  static auto* t = new runtime_threads::Threads;  // a thread past the join may still end while the process does
  return *t;
}

void operate(Host& host, const desktop::Context& ctx, const Call& call, std::function<void(Answer)> done) {
  // For "menu:set_text" the component is menu and the operation set_text. Without a colon find
  // gives npos, and adding 1 wraps to 0, so both parts are the whole name: a call named app asks
  // app_op for "app" and ends in the error below.
  const auto colon = call.name.find(':');
  const std::string_view component = std::string_view(call.name).substr(0, colon);
  const std::string_view op = std::string_view(call.name).substr(colon + 1);
  std::optional<Answer> answer;
  if (component == "app")
    answer = app_op(op);
  else if (component == "event")
    answer = event_op(host, op, call);
  else if (component == "window")
    answer = window_op(host, op, call);
  else if (component == "webview")
    answer = webview_op(host, op, call);
  else if (component == "path")
    answer = path_op(op, call);
  else if (component == "opener")
    answer = opener_op(ctx, op, call);
  else if (component == "deep_link" && op == "get_current")
    answer = host.start_urls.empty() ? json::Value() : [&] {
      // The URLs the program was started with, in order; without one the answer is null, not an
      // empty list.
      json::Array a;
      for (const auto& u : host.start_urls) a.emplace_back(u);
      return json::Value(std::move(a));
    }();
  else if (component == "resources" && op == "close")
    answer = close_resource(host, call);
  else if (component == "fs")
    answer = fs_op(host, ctx, op, call);
  else if (component == "notification")
    answer = notification_op(host, op, call);
  else if (component == "image")
    answer = image_op(host, op, call);
  else if (component == "menu")
    answer = menu_op(host, op, call);
  else if (component == "tray")
    answer = tray_op(host, ctx, op, call);
  else if (component == "dialog" && op == "message")
    return message_box(host, call, std::move(done));
  else if (component == "dialog" && (op == "open" || op == "save"))
    return file_dialog(host, call, op == "save", std::move(done));
  // Reached by an unknown component as well as by an operation its component does not know.
  if (!answer) answer = std::unexpected(call.name + " is not built yet");
  // The dialog branches have moved done away and returned before this, so it is not called here a
  // second time.
  done(std::move(*answer));
}

}  // namespace rez::shell
