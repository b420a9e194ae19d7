// The window shell on GTK 3 and WebKitGTK: the application (single
// instance through D-Bus), the main window and its web view, the "rez"
// scheme serving the embedded files, the bridge, window events and the
// shell's own operations.
#include "lib/shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/random/random.hpp"
#include "service/daemon/app_handle.hpp"
#include "lib/assets/assets.hpp"
#include "lib/shell/browser_views.hpp"
#include "lib/shell/desktop_entry.hpp"
#include "lib/shell/operations.hpp"
#include "lib/desktop/callback_links.hpp"
#include "lib/ipc/window_state.hpp"
#include "lib/ipc/window_terminals.hpp"
#include "sync/keys/keys.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::shell {
// The template open_window fills in with the key and the origins. A const object has internal
// linkage by default in C++, so extern is needed to name a definition in another source.
extern const char* const kBridgeScript;
}

namespace rez::shell {

namespace {

// Bounds the recursion of decode, which runs on the window's thread. The arguments themselves are
// depth 0, so depth 128 is still read and 129 is refused.
constexpr int kMaxDepth = 128;
// How long the window's end waits for the shell's own threads.
constexpr std::chrono::milliseconds kThreadsJoin{2000};
// A typed array inside the arguments becomes a list of numbers; large bytes
// travel as the whole body instead.
constexpr std::size_t kMaxNestedBytes = 1 << 20;

// The state of the one window, passed as user data to the signal handlers. It belongs to the
// window's thread, except that run_job reads opts.invoke from worker threads, so that member must
// not change once the loop runs.
struct Shell {
  desktop::Context* ctx = nullptr;
  Options opts;
  Host host;  // the window, its views and what the operations read
  WebKitWebView* view = nullptr;
  WebKitWebContext* web = nullptr;
  // Known to this process and to the injected bridge script; messages must carry it, and the name
  // of the page's delivery function ends with it.
  std::string key;
  // The window's origin comes first, which window_access relies on; a development build adds the
  // development server's.
  std::vector<std::string> origins;
  std::string outside;  // the last address sent away from the main view
  // Tells the first command line, which opens the window, from those of later starts.
  bool started = false;
};

// Gives 24 random bytes as 48 hexadecimal digits; the byte 0xa7 becomes "a7". Such text needs no
// escaping in the script or in a property name. There is no fallback: the loop repeats until the
// random source has filled the buffer.
std::string random_key() {
  std::uint8_t b[24];
  while (!random::random_bytes(b)) {}
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string origin_of(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos) return std::string(uri);
  const auto end = uri.find_first_of("/?#", sep + 3);
  return std::string(uri.substr(0, end));
}

bool own_origin(const Shell& s, std::string_view uri) {
  const std::string o = origin_of(uri);
  for (const auto& own : s.origins)
    if (o == own) return true;
  return false;
}

// ---- the "rez" scheme ------------------------------------------------------

// The path of a rez: URI as written (not decoded): what follows the
// authority, up to the query or fragment.
std::string raw_path(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos) return "/";
  const auto start = uri.find('/', sep + 3);
  if (start == std::string_view::npos) return "/";
  const auto end = uri.find_first_of("?#", start);
  return std::string(uri.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Sends one complete response. The request keeps what it needs by its own references, so the
// stream, the bytes and the response created here are released at the end; the message headers are
// not, since the response takes them over.
void answer_scheme(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                   std::string_view content_type, const std::optional<std::string>& csp) {
  // The body moves to the heap because WebKit reads the stream after this function has returned.
  // The bytes object owns the string and deletes it with its last reference.
  auto* holder = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace the response's own, its content type included.
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  // Keeps the answer out of caches, so a later load asks this handler again.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Serves each request for the scheme made in the shared web context, the further views' requests
// included. A file that cannot be served becomes a 404 whose body is the error text.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The scheme is registered as a whole, so addresses with another authority arrive here too and
  // are turned away before any lookup.
  if (origin_of(uri) != desktop::kWindowOrigin) {
    answer_scheme(request, 404, "Not Found", "asset not found: " + uri, "text/plain", std::nullopt);
    return;
  }
  auto served = assets::serve(s->ctx->assets, raw_path(uri), s->ctx->config.policy);
  if (!served) {
    answer_scheme(request, 404, "Not Found", served.error(), "text/plain", std::nullopt);
    return;
  }
  answer_scheme(request, 200, "OK", std::move(served->content), served->content_type, served->csp);
}

// ---- JavaScript values -------------------------------------------------------

struct Unref {
  // The JSC getters used here return a reference the caller owns. Holding it in ValuePtr releases
  // it on every early return, and unique_ptr does not call the deleter for null.
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ValuePtr = std::unique_ptr<JSCValue, Unref>;

// Takes over a string allocated by GLib: copies it, then frees it. Null gives an empty text.
std::string take_string(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

json::Value number_value(double d) {
  // JavaScript has one number kind: whole values in range read as integers
  // (the commands' argument checks look for integers), the rest as floats,
  // NaN and the infinities included.
  if (std::isfinite(d) && d == std::trunc(d)) {
    // The bound is 2^64 and is excluded, since converting it would overflow. So 3.0 reads as
    // unsigned 3, while 1e300 passes neither test and stays a float. Negative zero meets d >= 0
    // and becomes plain 0.
    if (d >= 0 && d < 18446744073709551616.0) return json::Value(static_cast<std::uint64_t>(d));
    // -2^63 has an exact double and fits the signed type, so this bound is included.
    if (d < 0 && d >= -9223372036854775808.0) return json::Value(static_cast<std::int64_t>(d));
  }
  return json::Value(d);
}

// Returns the error text, or nothing on success. Decoding in place works because the bytes are
// never longer than their Base64 text: "AQID" shrinks from four characters to three bytes, and the
// resize cuts off the rest. An empty text skips the decoder and gives no bytes.
std::optional<std::string> decode_bytes(JSCValue* text, std::string& out) {
  if (!text || !jsc_value_is_string(text)) return "malformed bridge message";
  std::string b64 = take_string(jsc_value_to_string(text));
  gsize size = 0;
  if (!b64.empty()) g_base64_decode_inplace(b64.data(), &size);
  b64.resize(size);
  out = std::move(b64);
  return std::nullopt;
}

// The arguments' tagged form (the bridge script's encode): plain numbers,
// texts, booleans and null; ["o", key, value, ...] an object, ["a", ...] a
// list, ["b", Base64] bytes.
std::optional<std::string> decode(JSCValue* v, json::Value& out, int depth) {
  // Like decode_bytes, returns an error text or nothing. The output is assigned only once a value
  // has been read completely, so a failure deep inside leaves the caller's value as it was.
  if (depth > kMaxDepth) return "the arguments nest too deeply";
  // JSON has no undefined, so it is read as null.
  if (jsc_value_is_undefined(v) || jsc_value_is_null(v)) {
    out = json::Value();
  } else if (jsc_value_is_boolean(v)) {
    out = json::Value(jsc_value_to_boolean(v) != FALSE);
  } else if (jsc_value_is_number(v)) {
    out = number_value(jsc_value_to_double(v));
  } else if (jsc_value_is_string(v)) {
    out = json::Value(take_string(jsc_value_to_string(v)));
  } else if (jsc_value_is_array(v)) {
    ValuePtr length(jsc_value_object_get_property(v, "length"));
    const double n = length ? jsc_value_to_double(length.get()) : 0;
    ValuePtr tag_value(jsc_value_object_get_property_at_index(v, 0));
    // Each array needs a tag at index 0, so an empty list travels as ["a"] and a bare [] is
    // refused. Writing the test as !(n >= 1) also catches a NaN length before it is converted to
    // an integer.
    if (!(n >= 1) || !tag_value || !jsc_value_is_string(tag_value.get())) return "malformed bridge message";
    const std::string tag = take_string(jsc_value_to_string(tag_value.get()));
    const auto count = static_cast<guint>(n);
    if (tag == "b") {
      if (count != 2) return "malformed bridge message";
      ValuePtr text(jsc_value_object_get_property_at_index(v, 1));
      std::string bytes;
      if (auto bad = decode_bytes(text.get(), bytes)) return bad;
      // The limit counts decoded bytes, because each of them becomes a JSON value of its own
      // below, which takes far more memory than the byte.
      if (bytes.size() > kMaxNestedBytes)
        return "a typed array inside the arguments may hold at most 1 MiB; send large bytes as the whole body";
      json::Array a;
      a.reserve(bytes.size());
      for (unsigned char c : bytes) a.emplace_back(static_cast<std::uint64_t>(c));
      out = json::Value(std::move(a));
    } else if (tag == "a") {
      json::Array a;
      for (guint i = 1; i < count; ++i) {
        ValuePtr e(jsc_value_object_get_property_at_index(v, i));
        json::Value item;
        if (!e) return "malformed bridge message";
        if (auto bad = decode(e.get(), item, depth + 1)) return bad;
        a.push_back(std::move(item));
      }
      out = json::Value(std::move(a));
    } else if (tag == "o") {
      // A tag plus whole pairs makes an odd count: ["o"] is the empty object and ["o", "x", 1] has
      // three entries. An even count means a key without its value.
      if (count % 2 != 1) return "malformed bridge message";
      json::Object o;
      for (guint i = 1; i + 1 < count; i += 2) {
        ValuePtr k(jsc_value_object_get_property_at_index(v, i));
        ValuePtr e(jsc_value_object_get_property_at_index(v, i + 1));
        if (!k || !jsc_value_is_string(k.get()) || !e) return "malformed bridge message";
        json::Value item;
        if (auto bad = decode(e.get(), item, depth + 1)) return bad;
        o.set(take_string(jsc_value_to_string(k.get())), std::move(item));
      }
      out = json::Value(std::move(o));
    } else {
      return "malformed bridge message";
    }
  } else {
    return "malformed bridge message";
  }
  return std::nullopt;
}

// A raw body: the arguments are bytes as a whole.
std::optional<std::string> raw_body(JSCValue* v, std::string& out, bool& is_body) {
  // Three outcomes: not a body (no error, is_body false), a decoded body, or an error with is_body
  // true. In the first case the caller goes on to decode, which reports malformed forms.
  is_body = false;
  if (!jsc_value_is_array(v)) return std::nullopt;
  ValuePtr length(jsc_value_object_get_property(v, "length"));
  ValuePtr tag(jsc_value_object_get_property_at_index(v, 0));
  if (!length || jsc_value_to_double(length.get()) != 2 || !tag || !jsc_value_is_string(tag.get()) ||
      take_string(jsc_value_to_string(tag.get())) != "b")
    return std::nullopt;
  // From here the message counts as a body, so bad Base64 content is an error and not a reason to
  // try decode. The size limit for nested bytes does not apply on this path.
  is_body = true;
  ValuePtr text(jsc_value_object_get_property_at_index(v, 1));
  return decode_bytes(text.get(), out);
}

// ---- the bridge ----------------------------------------------------------------

struct Pending {
  // Holds one reference to the reply and one to the context in which the answer's value is made.
  // Copies of the struct share these references, so just one copy may be passed to finish.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

// Answers the page and gives up both references, so it must run once for each message, on the
// window's thread where the JavaScript values live. The page gets the text of {"ok": value} or
// {"err": text}.
void finish(Pending p, const Answer& answer) {
  json::Object o;
  if (answer)
    o.push_back("ok", *answer);
  else
    o.push_back("err", answer.error());
  // The answer goes back as its JSON text: the channel would keep neither
  // the order of an object's keys nor its kinds of numbers.
  const std::string text = json::write(json::Value(std::move(o)));
  JSCValue* v = jsc_value_new_string(p.context, text.c_str());
  webkit_script_message_reply_return_value(p.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

// One command on its way from the window's thread to a worker and back. The task owns it. The
// worker writes the answer before it completes the task, and job_done reads it afterwards, so no
// lock is needed.
struct Job {
  Shell* shell;
  Pending pending;
  Call call;
  Answer answer;
};

// Runs on a worker thread and must not touch GTK or the JavaScript values. A standard exception
// becomes the call's error text, as it must not pass through GLib's C frames. The task's own
// result carries no news; the answer lies in the job.
void run_job(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<Job*>(data);
  try {
    job->answer = job->shell->opts.invoke(job->call);
  } catch (const std::exception& e) {
    job->answer = std::unexpected(std::string(e.what()));
  }
  g_task_return_boolean(task, TRUE);
}

// GTask calls this back in the main context the task was created in, so the reply is made on the
// window's thread.
void job_done(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  finish(job->pending, job->answer);
  // finish has given up the references; clearing the copies leaves no dangling pointers in the job
  // until the task deletes it.
  job->pending = {};
}

// The bridge's messages: {k: key, c: name, a: arguments, h: headers}.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* s = static_cast<Shell*>(data);
  // Both references are taken before any check, so a refusal and a real answer end alike in
  // finish, which releases them.
  Pending pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // Refusing still answers the page, so its promise settles. TRUE tells WebKit the message was
  // handled, and each path out of this function returns it.
  auto refuse = [&](std::string text) {
    finish(pending, std::unexpected(std::move(text)));
    return TRUE;
  };
  if (!jsc_value_is_object(message)) return refuse("malformed bridge message");
  ValuePtr key(jsc_value_object_get_property(message, "k"));
  // Checked before the name or the arguments are read, so a message without the key gets no
  // further.
  if (!key || !jsc_value_is_string(key.get()) || take_string(jsc_value_to_string(key.get())) != s->key)
    return refuse("the bridge is not available here");
  // The key lives only in the top frame of the main view at the program's
  // own origin; a page that has moved elsewhere keeps no bridge.
  const char* uri = webkit_web_view_get_uri(s->view);
  if (!uri || !own_origin(*s, uri)) return refuse("the bridge is not available here");
  ValuePtr name(jsc_value_object_get_property(message, "c"));
  if (!name || !jsc_value_is_string(name.get())) return refuse("malformed bridge message");

  Call call;
  call.name = take_string(jsc_value_to_string(name.get()));
  // The label is fixed because the message handler is registered just on the main view's content
  // manager.
  call.webview_label = "main";
  call.origin = origin_of(uri);
  ValuePtr args(jsc_value_object_get_property(message, "a"));
  if (args) {
    bool is_body = false;
    // Tried before decode, which would turn the same form into a list of numbers and refuse it
    // above 1 MiB.
    if (auto bad = raw_body(args.get(), call.request.body, is_body)) return refuse(std::move(*bad));
    call.request.raw = is_body;
    if (!is_body)
      if (auto bad = decode(args.get(), call.request.args, 0)) return refuse(std::move(*bad));
  }
  // Commands can look up arguments without a null check: a call with none, or with a raw body,
  // gets an empty object. A list or a plain text at the top is refused next.
  if (call.request.args.is_null()) call.request.args = json::Value(json::Object{});
  if (!call.request.args.is_object()) return refuse("malformed bridge message");
  // Headers as a list: name, value, ...
  ValuePtr headers(jsc_value_object_get_property(message, "h"));
  if (headers && jsc_value_is_array(headers.get())) {
    ValuePtr length(jsc_value_object_get_property(headers.get(), "length"));
    // Read in pairs: with five entries the loop takes 0-1 and 2-3 and ignores the last name, which
    // has no value. A pair that is not two texts is skipped without failing the call.
    const auto n = static_cast<guint>(length ? jsc_value_to_double(length.get()) : 0);
    for (guint i = 0; i + 1 < n; i += 2) {
      ValuePtr k(jsc_value_object_get_property_at_index(headers.get(), i));
      ValuePtr h(jsc_value_object_get_property_at_index(headers.get(), i + 1));
      if (k && h && jsc_value_is_string(k.get()) && jsc_value_is_string(h.get()))
        call.request.headers.emplace_back(take_string(jsc_value_to_string(k.get())),
                                          take_string(jsc_value_to_string(h.get())));
    }
  }

  if (call.name.find(':') != std::string::npos) {
    // One of the shell's own operations: the grant set decides.
    if (auto refused = s->ctx->authority.check(call.name, call.webview_label, call.origin))
      return refuse(std::move(*refused));
    // An operation may answer later, so the callback holds its own copy of pending; the references
    // stay alive until it calls finish.
    operate(s->host, *s->ctx, call, [pending](Answer a) { finish(pending, a); });
    return TRUE;
  }
  // Commands may block, for instance while the set-up is still running, so they go to a worker
  // thread. The call is moved into the job, and this function returns before the answer exists.
  auto* job = new Job{s, pending, std::move(call), {}};
  GTask* task = g_task_new(nullptr, nullptr, job_done, nullptr);
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, run_job);
  // The running task keeps its own reference until job_done has returned, so this one can go at
  // once.
  g_object_unref(task);
  return TRUE;
}

// ---- navigation ------------------------------------------------------------------

void open_outside(Shell& s, const std::string& uri) {
  // open_url expects its caller to have checked the address against the opener's scope. This is
  // that check for navigations; an address outside the scope is dropped without a message.
  if (!s.ctx->authority.opener_allows(uri)) return;
  open_url(uri);
}

// The main view never leaves the program's origin. The page's bridge
// script sends links and window.open elsewhere to the opener; a navigation
// that gets past it (a script setting location, a redirect) is stopped, its
// address handed to the opener, and the program's page loaded again.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return;
  if (own_origin(*s, uri)) {
    // The remembered address is forgotten only when an own page has loaded fully. Until then,
    // repeated attempts to reach the same address open it outside just once.
    if (event == WEBKIT_LOAD_FINISHED) s->outside.clear();
    return;
  }
  // A finished load has nothing left to stop, and acting here would start the program's page a
  // second time.
  if (event == WEBKIT_LOAD_FINISHED) return;
  // Copied because the view owns the text behind uri, which may change once the load is stopped
  // and another begins.
  const std::string target = uri;
  // One foreign load can report started, redirected and committed; the first opens the address,
  // and the others with the same address only repeat the stop and reload.
  if (target != s->outside) {
    s->outside = target;
    open_outside(*s, target);
  }
  webkit_web_view_stop_loading(view);
  const std::string start = std::string(desktop::kWindowOrigin) + "/" + s->ctx->config.windows.front().start_page;
  webkit_web_view_load_uri(view, start.c_str());
}

// Handles new windows only: the address goes to the opener and the request is ignored. FALSE
// leaves other decisions to WebKit's default, so navigation inside the view goes on and is watched
// by on_load_changed.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri) open_outside(*s, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Null tells WebKit that no view was made, so window.open yields no window; the address is still
// offered to the opener.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr) open_outside(*s, uri);
  return nullptr;
}

// Zoom shortcuts do nothing.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  // Returning TRUE ends the handling of the event before the web view sees it. Without Ctrl the
  // same keys are ordinary input and pass through.
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

// Ctrl with the wheel would zoom the page, so it is swallowed; plain scrolling passes.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}

// ---- events ------------------------------------------------------------------------

std::string js_text(std::string_view s) { return json::write(json::Value(std::string(s))); }

// A window event the page did not take is said on standard error.
void delivered(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the name that deliver allocated, so it is freed on each way out.
  std::unique_ptr<std::string> event(static_cast<std::string*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string why;
  if (!value)
    why = error ? error->message : "no answer";
  else if (!jsc_value_is_boolean(value) || !jsc_value_to_boolean(value))
    why = "the page has no event listener yet";
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  // Empty means the script returned true, which it does after calling the page's function. This
  // says nothing of whether a listener used the event.
  if (why.empty()) return;
  const std::string line = "[tab_bridge] " + *event + ": emit failed: " + why + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Builds a script that looks up the page's delivery function by its keyed name and calls it, or
// returns false when the page has not installed it. The arguments are inserted as JSON, which
// JavaScript reads as literals, so quotes in a payload cannot end the text early. Must run on the
// window's thread; without a view it does nothing.
void deliver(Shell& s, std::string_view kind, const json::Value& target, const json::Value& payload) {
  if (!s.view) return;
  const std::string js = "(() => { const d = window[" + js_text("__REZ_DELIVER_" + s.key) + "]; if (!d) return false; d(" +
                         js_text(kind) + ", " + json::write(target) + ", " + json::write(payload) + "); return true; })()";
  // Only events ask for the script's result, with a heap copy of the name that delivered frees.
  // Channel messages go without a callback, so a lost one is not reported.
  if (kind == "event" && target.is_string())
    webkit_web_view_evaluate_javascript(s.view, js.c_str(), -1, nullptr, nullptr, nullptr, delivered,
                                        new std::string(target.as_string()));
  else
    webkit_web_view_evaluate_javascript(s.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// For callbacks that carry no user data, such as the channel sink and the emit functions. Set
// while run is active; the jobs test it because it is null outside that time.
Shell* g_shell = nullptr;

// Atomic because emit and the channel sink may read it from other threads. True from the opening
// of the window until its destruction.
std::atomic<bool> g_main_open{false};

// Gives the rest of the program its way to the window without handing out the Shell. emit and
// reload pass their work to the window's thread, so they can be called from others.
WindowAccess window_access() {
  WindowAccess a;
  if (g_shell && !g_shell->origins.empty()) a.origin = g_shell->origins.front();
  a.emit = [](const std::string& event, const json::Value& payload) {
    // False means the window is not open. True means only that the event was queued: the page may
    // still miss it, and delivered then reports that.
    if (!g_main_open.load()) return false;
    // The event and the payload are captured by value, as the caller's references may be gone when
    // the job runs.
    on_window_thread([event, payload] {
      if (g_shell) deliver(*g_shell, "event", json::Value(event), payload);
    });
    return true;
  };
  a.views = [] { return browser_views(); };
  a.view = [](const desktop::ViewCall& c) { return browser_view(c); };
  a.reload = [] {
    on_window_thread([] {
      if (g_shell && g_shell->view)
        webkit_web_view_evaluate_javascript(g_shell->view, "window.location.reload()", -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
  };
  return a;
}

// The flag falls first, so events sent from other threads during the shutdown work below are
// turned away instead of queued for a window that is going.
void on_main_destroyed(GtkWidget*, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  g_main_open = false;
  forget_browser_place();
  if (s->opts.on_destroyed) s->opts.on_destroyed();
}

// ---- the window --------------------------------------------------------------------

WebKitSettings* view_settings(const Shell& s) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, s.opts.console_to_stdout);
  return settings;
}

// Needs s.web, so setup_context has to run first. The context and the content manager can be set
// only at construction, hence g_object_new. The view takes its own reference to the settings, so
// ours is released.
WebKitWebView* new_view(Shell& s, WebKitUserContentManager* content) {
  WebKitSettings* settings = view_settings(s);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  return view;
}

// Comes before any view is made, since a view keeps the context it was built with and must find
// the scheme registered at its first load. Marking the scheme secure gives its pages a secure
// context, and the CORS mark lets cross-origin requests to it be made.
void setup_context(Shell& s) {
  s.web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(s.web, "rez", on_scheme_request, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "rez");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "rez");
}

// Accepts exactly 32 by 32 pixels of four bytes, 4096 in all, as the fixed row length of 128 bytes
// requires; for other sizes it returns null and the window gets no icon. The pixbuf does not copy
// its pixels, so it is given a heap copy that its callback deletes.
GdkPixbuf* window_icon(const desktop::Context& ctx) {
  if (ctx.window_icon.size() != 32 * 32 * 4) return nullptr;
  auto* copy = new std::vector<std::uint8_t>(ctx.window_icon);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
      [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
}

// The order matters: the context, then the content manager with handler and script, then the
// views, the window around them, and the first load last, so the page finds the bridge in place
// when it starts.
void open_window(Shell& s) {
  const desktop::WindowConfig& wc = s.ctx->config.windows.front();
  setup_context(s);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "rez", nullptr);
  // The part after "::" must equal the handler name registered above, or the messages reach no
  // one.
  g_signal_connect(content, "script-message-with-reply-received::rez", G_CALLBACK(on_bridge_message), &s);
  std::string script = kBridgeScript;
  json::Array origins;
  for (const auto& o : s.origins) origins.emplace_back(o);
  // Replaces the first occurrence of a mark only, and leaves the script unchanged if the mark is
  // missing.
  const auto put = [&](std::string_view mark, const std::string& value) {
    if (auto at = script.find(mark); at != std::string::npos) script.replace(at, mark.size(), value);
  };
  put("@KEY@", s.key);
  put("@ORIGINS@", json::write(json::Value(std::move(origins))));
  std::vector<std::string> allow_text;
  for (const auto& o : s.origins) allow_text.push_back(o + "/*");
  // Points into the strings of allow_text, so that list must be complete first: growing it later
  // could move the strings. The closing null marks the end for WebKit.
  std::vector<const gchar*> allow;
  for (const auto& a : allow_text) allow.push_back(a.c_str());
  allow.push_back(nullptr);
  // The top-frame choice keeps the key out of embedded frames, and starting at document start puts
  // the bridge there before the page's own scripts run.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  s.view = new_view(s, content);
  // The view holds its own reference to the content manager by now.
  g_object_unref(content);
  s.host.views.emplace_back(wc.label, s.view);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(s.view, "create", G_CALLBACK(on_create), &s);
  g_signal_connect(s.view, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(s.view, "scroll-event", G_CALLBACK(on_scroll), nullptr);

  // A window made this way belongs to the application, which ends its loop once its last window is
  // gone; closing the main window therefore ends run.
  GtkWidget* window = gtk_application_window_new(s.host.app);
  s.host.window = GTK_WINDOW(window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_main_destroyed), &s);
  gtk_window_set_title(s.host.window, wc.title.c_str());
  gtk_window_set_default_size(s.host.window, static_cast<int>(wc.width), static_cast<int>(wc.height));
  gtk_window_set_resizable(s.host.window, wc.resizable);
  gtk_window_set_decorated(s.host.window, wc.decorations);
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(wc.min_width);
  hints.min_height = static_cast<int>(wc.min_height);
  gtk_window_set_geometry_hints(s.host.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = window_icon(*s.ctx)) {
    gtk_window_set_icon(s.host.window, icon);
    g_object_unref(icon);
  }

  // The main view is the overlay's base child and fills it; the further views float above it in
  // the bottom end corner, 320 by 200 at least.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(s.view));
  for (const auto& [label, url] : s.opts.extra_webviews) {
    // Further views carry no bridge: a content manager of their own, with
    // no message handler and no script.
    WebKitUserContentManager* plain = webkit_user_content_manager_new();
    WebKitWebView* extra = new_view(s, plain);
    g_object_unref(plain);
    gtk_widget_set_size_request(GTK_WIDGET(extra), 320, 200);
    gtk_widget_set_halign(GTK_WIDGET(extra), GTK_ALIGN_END);
    gtk_widget_set_valign(GTK_WIDGET(extra), GTK_ALIGN_END);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(extra));
    s.host.views.emplace_back(label, extra);
    webkit_web_view_load_uri(extra, url.c_str());
  }
  set_browser_place(&s.host, GTK_OVERLAY(overlay), s.web);
  // A column: the menu bar the page may set, then the views.
  s.host.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end, so a menu bar added later at the start of the column takes the space
  // above.
  gtk_box_pack_end(GTK_BOX(s.host.box), overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), s.host.box);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(s.view));

  const std::string start = std::string(desktop::kWindowOrigin) + "/" + wc.start_page;
  // Last, once the handlers and the script are in place; an earlier load could run the page
  // without its bridge.
  webkit_web_view_load_uri(s.view, start.c_str());
}

// The session's handler for the program's scheme: the desktop entry, then
// the default handler; failures change nothing for the window.
void register_scheme(const Options& opts) {
  // Without the program's path there is nothing for the desktop entry to start, so registration is
  // skipped as if it were turned off.
  if (!opts.register_scheme || opts.program_path.empty()) return;
  // File writing and the external program would stall the window, so they run on one of the
  // shell's threads, which run joins at the end. The path is copied for that reason.
  threads().start("rez-scheme", [path = opts.program_path] {
    auto written = write_desktop_entry(path);
    if (!written) {
      std::fprintf(stderr, "[rez] the desktop entry was not written: %s\n", written.error().c_str());
      return;
    }
    // Comes after the entry is written, as xdg-mime makes that entry, by name, the default for the
    // scheme.
    launch::Command cmd("xdg-mime", {"default", desktop_entry_name(),
                                     "x-scheme-handler/" + std::string(desktop::kIdentifier)});
    cmd.out = launch::Stdio::Null;
    cmd.err = launch::Stdio::Null;
    if (auto spawned = launch::spawn_in_job_blocking(cmd)) {
      launch::release_job(spawned->job);
      (void)spawned->child.wait();
    }
  });
}

json::Value string_list(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& i : items) a.emplace_back(i);
  return json::Value(std::move(a));
}

// A second start hands its command line to the first: its deep links to the
// deep-link listeners, then the whole list as "deep-link-received".
void on_second_instance(Shell& s, const std::vector<std::string>& args) {
  // Static, so one object sees the links of all later starts. A link of a single start passes
  // through it twice, in on_new_urls and again in on_received as part of the whole list.
  static desktop::CallbackLinks callbacks;
  auto to_sign_in = [&s](const std::string& url) {
    if (s.opts.on_sign_in_link) s.opts.on_sign_in_link(url);
  };
  const auto links = deep_links(args);
  if (!links.empty()) {
    const json::Value urls = string_list(links);
    deliver(s, "event", json::Value("deep-link://new-url"), urls);
    for (const auto& url : callbacks.on_new_urls(urls)) to_sign_in(url);
  }
  const json::Value all = string_list(args);
  deliver(s, "event", json::Value("deep-link-received"), all);
  if (auto url = callbacks.on_received(all)) to_sign_in(*url);
  // Raises the window already open, which is what the person sees of the second start.
  if (s.host.window) gtk_window_present(s.host.window);
}

// Runs in the first process, for its own start and for each later one that D-Bus hands over. The
// return value is the exit status of the process that was started, so a second start ends with 0.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (s->started) {
    on_second_instance(*s, args);
    return 0;
  }
  s->started = true;
  // Kept for the page to ask for, since no page is loaded yet that could receive them as events.
  s->host.start_urls = deep_links(args);
  open_window(*s);
  // Set before on_window, because that hook may start threads that emit at once and would
  // otherwise be turned away.
  g_main_open = true;
  register_scheme(s->opts);
  if (s->opts.on_window) s->opts.on_window(window_access());
  return 0;
}

// GLib calls this from the main loop and not inside the signal handler, so quitting here is an
// ordinary call. The source stays installed because run removes it by its id; a source that had
// already removed itself would make that removal fail.
gboolean on_stop_signal(gpointer data) {
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The job moves to the heap because it may run after this returns. Called on the thread that runs
// the loop, it is executed at once, before the return; from another thread it is queued for the
// loop.
void on_window_thread(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<std::function<void()>*>(p);
        (*j)();
        delete j;
        // Runs the job once; the source must not fire again, as the function has just been
        // deleted.
        return G_SOURCE_REMOVE;
      },
      heap);
}

std::expected<int, std::string> run(desktop::Context& context, Options options, int argc, char** argv) {
  // Checked before anything else because the rest of the shell takes windows.front() without a
  // test.
  if (context.config.windows.empty()) return std::unexpected("the configuration names no window");
  // Unlike gtk_init, this form reports a missing display and does not end the process, so the
  // caller can print the reason.
  if (!gtk_init_check(&argc, &argv)) {
    return std::unexpected("cannot open display: " + env::raw("DISPLAY").value_or(""));
  }
  // Static because handlers and jobs keep a plain pointer to it, and a worker may still be
  // answering a call after this function has returned.
  static Shell shell;
  shell.ctx = &context;
  shell.opts = std::move(options);
  // A handler given by the caller is kept.
  if (!shell.opts.invoke) {
    // How the window serves, as the desktop set-up settled it; a call made
    // while the set-up runs waits for it.
    shell.opts.invoke = [](const Call& c) { return ipc::dispatch(c.name, c.request, ipc::current_state()); };
  }
  // The key and the origins must be set before the application runs, since open_window writes both
  // into the bridge script.
  shell.key = random_key();
  shell.origins = {std::string(desktop::kWindowOrigin)};
  if (shell.opts.dev_build) shell.origins.emplace_back(desktop::kDevServerOrigin);
  g_shell = &shell;
  // The window's terminal streams write to the page's channels.
  ipc::set_channel_sink([](std::uint64_t channel, const ipc::ChannelMessage& m) {
    if (!g_main_open.load()) return;
    json::Value payload;
    // JSON cannot carry raw bytes, so binary data goes as Base64 under the kind "channel-bytes",
    // which tells the page to decode it. Other data is sent as a value if it parses as JSON, so
    // {"a":1} arrives as an object, and as plain text if not.
    if (m.binary) {
      payload = json::Value(keys::base64(m.data, true));
    } else if (auto v = json::parse(m.data)) {
      payload = std::move(*v);
    } else {
      payload = json::Value(m.data);
    }
    // The message is converted on the calling thread, and only the delivery waits for the window's
    // loop. The payload is moved into the job, so it does not depend on the caller's message.
    on_window_thread([channel, binary = m.binary, payload = std::move(payload)] {
      if (g_shell) deliver(*g_shell, binary ? "channel-bytes" : "channel", json::Value(channel), payload);
    });
  });
  shell.host.emit = [](std::string_view target, std::string_view event, const json::Value& payload) {
    // Events go to every listener of the page, or to the one target named.
    if (!g_shell || (!target.empty() && target != "main")) return;
    // Delivers directly, without passing to another thread, so the operations must call emit on
    // the window's thread.
    deliver(*g_shell, "event", json::Value(std::string(event)), payload);
  };

  // This flag makes starts arrive through the "command-line" signal in the first process, which
  // on_command_line depends on.
  GtkApplication* app = gtk_application_new(std::string(desktop::kIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  shell.host.app = app;
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &shell);
  const guint term = g_unix_signal_add(SIGTERM, on_stop_signal, app);
  const guint intr = g_unix_signal_add(SIGINT, on_stop_signal, app);
  // Returns when the last window is closed or a stop signal quits the loop. In a second process no
  // window is opened: the call hands over the command line and returns the status the first
  // process gave.
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_source_remove(term);
  g_source_remove(intr);
  // What the window started off its thread ends with it; a program that
  // keeps the opener waiting is left to the process's end.
  (void)threads().join(kThreadsJoin);
  // Cleared after the join, so late callers find no shell. The widgets went with the window, and
  // the pointers to them are dropped so that nothing uses them again.
  g_shell = nullptr;
  shell.view = nullptr;
  shell.host.window = nullptr;
  shell.host.views.clear();
  // The web context and the application stay until the process ends: the
  // web processes end with it.
  return status;
}

}  // namespace rez::shell
