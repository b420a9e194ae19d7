// The built-in browser's views: child web views of the main window, laid
// over the page's slot in the window's overlay, each under its window label
// in the shell's registry of views. Every operation runs on the window's
// thread; callers on other threads wait for its answer.
#include "lib/shell/browser_views.hpp"

#include <glib.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json/write.hpp"
#include "bridge/browser_api/view.hpp"

namespace rez::shell {

namespace {

using desktop::ViewAnswer;
using desktop::ViewCall;
using desktop::ViewOp;
using Status = ViewAnswer::Status;

// Marks the registry entries that belong to the browser; a label without it counts as not found
// here, even when the registry holds it.
constexpr std::string_view kPrefix = "browser::";

// Borrowed pointers: nothing here references or frees them. All are null until set_browser_place
// runs and again after forget_browser_place, so code that uses them tests for null first.
struct Place {
  Host* host = nullptr;
  GtkOverlay* overlay = nullptr;
  WebKitWebContext* web = nullptr;
};
Place g_place;  // touched only on the window's thread

// One answer handed from the window's thread to the caller waiting for it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ViewAnswer answer;
  // The first answer wins and later ones are dropped. The flag is set under the mutex, so a caller
  // that starts waiting after the answer came still sees it.
  void give(ViewAnswer a) {
    std::lock_guard lk(mu);
    if (done) return;
    answer = std::move(a);
    done = true;
    cv.notify_all();
  }
};

// Null covers three cases alike: no window set, a label without the prefix, and a label not in the
// registry. The pointer is only good on the window's thread and until the view is closed.
WebKitWebView* find(const std::string& label) {
  if (!g_place.host || !label.starts_with(kPrefix)) return nullptr;
  for (auto& [l, v] : g_place.host->views)
    if (l == label) return v;
  return nullptr;
}

void place(WebKitWebView* view, const desktop::ViewRect& r) {
  GtkWidget* w = GTK_WIDGET(view);
  // With start alignment the margins act as the offset from the overlay's top left corner.
  // Fractions are cut and negative offsets become 0: x 40.9 gives 40, x -12.5 gives 0, while the
  // width stays as asked.
  gtk_widget_set_halign(w, GTK_ALIGN_START);
  gtk_widget_set_valign(w, GTK_ALIGN_START);
  gtk_widget_set_margin_start(w, static_cast<int>(r.x < 0 ? 0 : r.x));
  gtk_widget_set_margin_top(w, static_cast<int>(r.y < 0 ? 0 : r.y));
  gtk_widget_set_size_request(w, static_cast<int>(r.width), static_cast<int>(r.height));
}

// A view's page goes only to http and https pages other than the window's
// own, and to about:blank; it opens no window.
gboolean view_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit the decision is made; FALSE would pass it on to the default handling.
    return TRUE;
  }
  // Must come before the cast below, which holds only for navigation decisions; the other kinds
  // keep WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  // The rule of the addresses the tools open: http or https, never the
  // window's own origins.
  if (uri == "about:blank" || browser_api::check_url(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Answers WebKit's request for a new web view with none, so a script that opens a window gets
// nothing.
GtkWidget* no_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

ViewAnswer open_view(const ViewCall& c) {
  // A label already open is reused: the same view is moved, loaded with the new address and shown,
  // so a label never gets a second entry through here.
  if (WebKitWebView* v = find(c.label)) {
    place(v, c.rect);
    webkit_web_view_load_uri(v, c.text.c_str());
    gtk_widget_show(GTK_WIDGET(v));
    return {};
  }
  if (!g_place.overlay || !g_place.host || !g_place.host->window) return {Status::NoMain, ""};
  // A content manager of its own, so scripts and message handlers registered on another view's
  // manager are absent from the pages shown here.
  WebKitUserContentManager* plain = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The web context and the content manager can be set only while the view is constructed, hence
  // g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_place.web, "user-content-manager",
                                            plain, "settings", settings, nullptr));
  // The view holds its own references by now, so the local ones are released whether or not it was
  // made.
  g_object_unref(settings);
  g_object_unref(plain);
  if (!view) return {Status::NoView, "the web view could not be made"};
  // Both handlers are connected before the first load, so the policy is already in place for it.
  g_signal_connect(view, "decide-policy", G_CALLBACK(view_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(no_window), nullptr);
  place(view, c.rect);
  // The overlay takes over the new widget's floating reference and keeps it alive; the registry
  // only holds the pointer.
  gtk_overlay_add_overlay(g_place.overlay, GTK_WIDGET(view));
  g_place.host->views.emplace_back(c.label, view);
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, c.text.c_str());
  return {};
}

// The entry leaves the registry before the widget is destroyed, so no lookup, even from a handler
// run during destruction, can return a dying view.
void close_view(const std::string& label, WebKitWebView* v) {
  auto& views = g_place.host->views;
  for (auto it = views.begin(); it != views.end(); ++it)
    if (it->first == label) {
      views.erase(it);
      // Erasing invalidates the iterator, so the loop has to stop here.
      break;
    }
  gtk_widget_destroy(GTK_WIDGET(v));
}

// The view takes the keyboard focus, as a click into it would give it.
void focus(WebKitWebView* v) {
  GtkWidget* w = GTK_WIDGET(v);
  if (g_place.host && g_place.host->window) gtk_window_present(g_place.host->window);
  gtk_widget_grab_focus(w);
  if (GdkWindow* window = gtk_widget_get_window(w)) {
    // The focus event is sent by hand so the widget takes on the focused state without waiting for
    // the window system to report it.
    GdkEvent* fe = gdk_event_new(GDK_FOCUS_CHANGE);
    // gdk_event_free drops a reference to the event's window, so each event built here must be
    // given one of its own.
    fe->focus_change.window = GDK_WINDOW(g_object_ref(window));
    fe->focus_change.send_event = TRUE;
    fe->focus_change.in = TRUE;
    gtk_widget_send_focus_change(w, fe);
    gdk_event_free(fe);
  }
}

struct Key {
  guint keyval = 0;
  GdkModifierType mods = GdkModifierType(0);
};

// A real key event to the view's window, as the X server would bring it.
std::optional<std::string> send_key(WebKitWebView* v, const Key& k) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(v));
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), k.keyval, &keys, &n) || n == 0) {
    g_free(keys);
    return std::string("no key");
  }
  GdkModifierType mods = k.mods;
  // Level 1 is a key's shifted symbol. On a layout where "A" is the shifted "a", asking for "A"
  // with Ctrl sends Ctrl and Shift together, though the caller named only Ctrl.
  if (keys[0].level == 1) mods = GdkModifierType(mods | GDK_SHIFT_MASK);
  // Keys go to the top-level window, and GTK passes them on to the widget in focus.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
  GdkWindow* window = gtk_widget_get_window(top);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(window));
    ev->key.send_event = FALSE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.state = type == GDK_KEY_PRESS ? mods : GdkModifierType(mods);
    ev->key.keyval = k.keyval;
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    ev->key.group = static_cast<guint8>(keys[0].group);
    const gunichar ch = gdk_keyval_to_unicode(k.keyval);
    // g_unichar_to_utf8 writes at most six bytes and no terminator, so the zeroed buffer always
    // ends the text. A key without a character, such as an arrow, gets an empty string of length
    // 0.
    gchar text[8] = {0};
    const gint len = ch ? g_unichar_to_utf8(ch, text) : 0;
    ev->key.string = g_strndup(text, static_cast<gsize>(len));
    ev->key.length = len;
    if (keyboard) gdk_event_set_device(ev, keyboard);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  g_free(keys);
  return std::nullopt;
}

// A real primary click at a point of the view, as the X server would bring it.
ViewAnswer click_at(WebKitWebView* v, double x, double y) {
  GtkWidget* w = GTK_WIDGET(v);
  GdkWindow* window = gtk_widget_get_window(w);
  // The widget has no GDK window until it is realized, and without one there is nothing to aim the
  // events at.
  if (!window) return {Status::Failed, "the view has no window yet"};
  GdkDisplay* display = gtk_widget_get_display(w);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  focus(v);
  // Takes over the event: sets the pointer device, dispatches it in place, then frees it, so it
  // must not be used afterwards.
  auto with = [&](GdkEvent* ev) {
    if (pointer) gdk_event_set_device(ev, pointer);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  };
  gint root_x = 0, root_y = 0;
  gdk_window_get_root_coords(window, static_cast<gint>(x), static_cast<gint>(y), &root_x, &root_y);
  // The root conversion takes whole pixels, so the fraction is added back: x 10.75 in a window
  // starting at 200 gives 210, then 210.75.
  const double rx = root_x + (x - static_cast<gint>(x)), ry = root_y + (y - static_cast<gint>(y));
  // The pointer moves to the point first, so the page can update what is hovered before the press
  // arrives.
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.window = GDK_WINDOW(g_object_ref(window));
  motion->motion.time = GDK_CURRENT_TIME;
  motion->motion.x = x;
  motion->motion.y = y;
  motion->motion.x_root = rx;
  motion->motion.y_root = ry;
  with(motion);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->button.window = GDK_WINDOW(g_object_ref(window));
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.x = x;
    ev->button.y = y;
    ev->button.x_root = rx;
    ev->button.y_root = ry;
    ev->button.button = 1;
    // The state describes the buttons just before the event: none for the press, button 1 held for
    // the release.
    ev->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    with(ev);
  }
  // Where the click went on the screen, written as JSON numbers.
  auto number = [](double d) {
    char buf[32];
    // Formats with a point in every locale, since a decimal comma would break the JSON; 17 digits
    // keep a double exact and fit the buffer.
    g_ascii_formatd(buf, sizeof buf, "%.17g", d);
    return std::string(buf);
  };
  return {Status::Done, "{\"x\":" + number(rx) + ",\"y\":" + number(ry) + "}"};
}

// Names match exactly, case included: "Enter" is found, "enter" is not.
const std::pair<std::string_view, guint> kNamedKeys[] = {
    {"Enter", GDK_KEY_Return},   {"Tab", GDK_KEY_Tab},        {"Escape", GDK_KEY_Escape},
    {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete}, {"ArrowUp", GDK_KEY_Up},
    {"ArrowDown", GDK_KEY_Down}, {"ArrowLeft", GDK_KEY_Left}, {"ArrowRight", GDK_KEY_Right},
    {"Home", GDK_KEY_Home},      {"End", GDK_KEY_End},        {"PageUp", GDK_KEY_Page_Up},
    {"PageDown", GDK_KEY_Page_Down}, {"Space", GDK_KEY_space}, {"Shift", GDK_KEY_Shift_L},
    {"Control", GDK_KEY_Control_L}, {"Alt", GDK_KEY_Alt_L},
};

// The key's symbol: a named key, F1–F35, or one character (a line break
// is Enter, a tab Tab); 0 for anything else.
guint keyval_of(const std::string& key) {
  for (const auto& [name, keyval] : kNamedKeys)
    if (key == name) return keyval;
  // The text is validated first because the GLib calls after it assume valid UTF-8. Characters are
  // counted, not bytes, so a two-byte "é" qualifies.
  if (!key.empty() && g_utf8_validate(key.c_str(), static_cast<gssize>(key.size()), nullptr) &&
      g_utf8_strlen(key.c_str(), -1) == 1) {
    const gunichar u = g_utf8_get_char(key.c_str());
    return u == '\n' ? GDK_KEY_Return : u == '\t' ? GDK_KEY_Tab : gdk_unicode_to_keyval(u);
  }
  // The length limit leaves at most two digits. "F12" gives 12 and so GDK_KEY_F1 + 11, as the
  // symbols are consecutive; "F0" and "F36" fall through to 0.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' &&
      key.find_first_not_of("0123456789", 1) == std::string::npos) {
    const guint n = static_cast<guint>(std::atoi(key.c_str() + 1));
    if (n >= 1 && n <= 35) return GDK_KEY_F1 + n - 1;
  }
  return 0;
}

// Each key checked against the keyboard layout before any is pressed, then
// pressed and released in order with its modifiers held.
ViewAnswer press_keys(WebKitWebView* v, const std::vector<desktop::KeyPress>& presses) {
  std::vector<Key> keys;
  keys.reserve(presses.size());
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(GTK_WIDGET(v)));
  for (const desktop::KeyPress& p : presses) {
    const guint keyval = keyval_of(p.key);
    GdkKeymapKey* entries = nullptr;
    gint n = 0;
    // An unknown name has symbol 0 and skips the lookup, leaving entries null, which g_free
    // accepts.
    const bool has = keyval && gdk_keymap_get_entries_for_keyval(keymap, keyval, &entries, &n) && n > 0;
    g_free(entries);
    if (!has) return {Status::Failed, "'" + p.key + "' is not a key this keyboard layout has"};
    // Modifiers travel only as state bits on the key's events; no separate press of Ctrl or Shift
    // is sent.
    GdkModifierType mods = GdkModifierType(0);
    if (p.ctrl) mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    if (p.shift) mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    if (p.alt) mods = GdkModifierType(mods | GDK_MOD1_MASK);
    if (p.meta) mods = GdkModifierType(mods | GDK_SUPER_MASK);
    keys.push_back(Key{keyval, mods});
  }
  focus(v);
  for (const Key& k : keys)
    if (auto failed = send_key(v, k)) return {Status::Failed, *failed};
  return {};
}

struct Png {
  std::string bytes;
};

// Cairo delivers the image in pieces, so each one is appended to the Png behind the closure.
cairo_status_t png_write(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<Png*>(closure)->bytes.append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Owns the heap-held shared pointer made in carry_out and deletes it on both paths. That pointer
// keeps the waiter alive after its caller has timed out; the answer then goes unread.
void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<std::shared_ptr<Waiter>*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    (*w)->give({Status::Failed, error ? error->message : "the script gave no value"});
    if (error) g_error_free(error);
  } else {
    // A string comes back as its bare text, anything else as JSON, and a value with no JSON form
    // as "null". The string "null" and a null value therefore look the same to the caller.
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    (*w)->give({Status::Done, text ? text : "null"});
    g_free(text);
    g_object_unref(value);
  }
  delete w;
}

// Follows the same ownership rule as evaluated; the image is answered as a PNG data URL.
void snapshotted(GObject* source, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<std::shared_ptr<Waiter>*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    (*w)->give({Status::Failed, error ? error->message : "no image"});
    if (error) g_error_free(error);
  } else {
    Png png;
    cairo_surface_write_to_png_stream(surface, png_write, &png);
    cairo_surface_destroy(surface);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png.bytes.data()), png.bytes.size());
    (*w)->give({Status::Done, std::string("data:image/png;base64,") + b64});
    g_free(b64);
  }
  delete w;
}

// Runs the call on the window's thread; the answer reaches the waiter now
// or, for the asynchronous ones, from WebKit's callback.
void carry_out(const ViewCall& c, const std::shared_ptr<Waiter>& w) {
  WebKitWebView* v = find(c.label);
  // Open is the one operation that may name a view not yet there, so it is handled before the null
  // check.
  if (c.op == ViewOp::Open) return w->give(open_view(c));
  if (!v) return w->give({Status::NoView, ""});
  switch (c.op) {
    case ViewOp::Open: break;
    case ViewOp::SetBounds: place(v, c.rect); return w->give({});
    case ViewOp::Navigate: webkit_web_view_load_uri(v, c.text.c_str()); return w->give({});
    case ViewOp::Run:
      // With no callback the script's result and errors are dropped, and the answer means only
      // that it was started.
      webkit_web_view_evaluate_javascript(v, c.text.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      return w->give({});
    case ViewOp::Evaluate:
      // The callback carries a plain pointer, so a heap copy of the shared pointer goes with it,
      // and evaluated deletes it.
      webkit_web_view_evaluate_javascript(v, c.text.c_str(), -1, nullptr, nullptr, nullptr, evaluated,
                                          new std::shared_ptr<Waiter>(w));
      return;
    case ViewOp::Show: gtk_widget_show(GTK_WIDGET(v)); return w->give({});
    case ViewOp::Hide: gtk_widget_hide(GTK_WIDGET(v)); return w->give({});
    case ViewOp::Close: close_view(c.label, v); return w->give({});
    case ViewOp::Url: {
      // WebKit gives null while nothing has been loaded, which is answered as an empty address.
      const char* uri = webkit_web_view_get_uri(v);
      return w->give({Status::Done, uri ? uri : ""});
    }
    case ViewOp::Snapshot:
      webkit_web_view_get_snapshot(v, c.text == "full" ? WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT : WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                   WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshotted, new std::shared_ptr<Waiter>(w));
      return;
    case ViewOp::Keys: return w->give(press_keys(v, c.keys));
    // Only the rectangle's x and y count here, as the point inside the view; width and height are
    // ignored.
    case ViewOp::Click: return w->give(click_at(v, c.rect.x, c.rect.y));
  }
  // Reached only by a value outside the cases above; answering spares the caller a wait for the
  // timeout.
  w->give({Status::Failed, "unknown operation"});
}

}  // namespace

void set_browser_place(Host* host, GtkOverlay* overlay, WebKitWebContext* web) {
  g_place = Place{host, overlay, web};
}

void forget_browser_place() { g_place = Place{}; }

// Evaluate and Snapshot must not be called from the window's thread: their callbacks arrive
// through its main loop, which this wait would hold up.
desktop::ViewAnswer browser_view(const desktop::ViewCall& call) {
  auto w = std::make_shared<Waiter>();
  // The call and the waiter are captured by value because the caller may time out and return
  // first. The mutex is taken only afterwards, since give locks it too.
  on_window_thread([call, w] { carry_out(call, w); });
  std::unique_lock lk(w->mu);
  // The shell's own steps are quick; a script or a capture may take its time.
  const auto limit = call.timeout + std::chrono::milliseconds(500);
  // A timeout of 2000 ms waits up to 2500 ms but is reported as 2000. Running out of time does not
  // cancel the operation, which may still take effect.
  if (!w->cv.wait_for(lk, limit, [&] { return w->done; }))
    return {Status::Failed, "the view did not answer within " + std::to_string(call.timeout.count()) + "ms"};
  return w->answer;
}

std::vector<desktop::BrowserView> browser_views() {
  auto w = std::make_shared<Waiter>();
  // Shared with the queued step, which may run after this function has given up and returned.
  auto list = std::make_shared<std::vector<desktop::BrowserView>>();
  on_window_thread([w, list] {
    if (g_place.host)
      for (auto& [label, v] : g_place.host->views) {
        if (!label.starts_with(kPrefix)) continue;
        const char* uri = webkit_web_view_get_uri(v);
        const char* title = webkit_web_view_get_title(v);
        list->push_back({label, uri ? uri : "", title ? title : "", gtk_widget_get_visible(GTK_WIDGET(v)) != FALSE});
      }
    w->give({});
  });
  std::unique_lock lk(w->mu);
  // The list is read only once done is seen under the mutex, when the window's thread has finished
  // filling it. A timeout returns an empty list, the same as having no views.
  if (!w->cv.wait_for(lk, std::chrono::seconds(5), [&] { return w->done; })) return {};
  return *list;
}

}  // namespace rez::shell
