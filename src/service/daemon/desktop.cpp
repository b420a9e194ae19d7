/*
 * Delivers events to the desktop window, either in this process or in the one that registered
 * itself. The registration sits in a single slot under its own mutex: store fills it, and it is
 * cleared by unregister, by a dead pid or by a failed connection. emit_to_window chooses the way:
 * in headless mode it posts the event to the registered port, otherwise it calls the emitter set
 * for this process. Neither mutex is held while an event is on its way.
 */
#include "service/daemon/desktop.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <cerrno>
#include <mutex>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "control/state/mode.hpp"

namespace rez::daemon {

namespace {

std::mutex g_slot_mu;
// Callers must hold g_slot_mu while they use the reference. The object is never destroyed, so a
// thread still running at exit can use it.
std::optional<DesktopRegistration>& slot() {
  static auto* s = new std::optional<DesktopRegistration>;  // lives as long as the process
  return *s;
}

std::mutex g_emit_mu;
InWindowEmitter& in_window() {
  static auto* e = new InWindowEmitter;  // lives as long as the process
  return *e;
}

// Signal 0 only asks whether the process exists, and EPERM means that it does under another user.
// Pid 0 is refused first, since kill would take it for the caller's own process group.
bool alive(std::uint32_t pid) {
  if (pid == 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  // Taking fewer bytes than offered makes curl end the transfer with an error, so an answer above
  // 1 MiB counts as not delivered.
  if (s->size() + size * n > (1u << 20)) return 0;  // a window's answer is small
  s->append(data, size * n);
  return size * n;
}

}  // namespace

std::optional<DesktopRegistration> read_desktop_slot() {
  std::lock_guard lk(g_slot_mu);
  return slot();
}

void forget_desktop(std::uint16_t port) {
  std::lock_guard lk(g_slot_mu);
  // The port is compared because another window may have registered since the caller took its
  // copy; that one must stay.
  if (slot() && slot()->port == port) slot().reset();
}

std::optional<DesktopRegistration> current_desktop() {
  auto d = read_desktop_slot();
  if (!d) return std::nullopt;
  if (alive(d->pid)) return d;
  forget_desktop(d->port);
  return std::nullopt;
}

// The secret is left out of this form.
json::Value desktop_json(const DesktopRegistration& d) {
  json::Object o;
  o.push_back("port", static_cast<std::uint64_t>(d.port));
  o.push_back("pid", static_cast<std::uint64_t>(d.pid));
  o.push_back("since", d.since);
  return json::Value(std::move(o));
}

bool deliver_to_desktop(const std::string& event, const json::Value& payload) {
  auto d = current_desktop();
  if (!d) return false;
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return false;
  json::Object body;
  body.push_back("event", event);
  body.push_back("payload", payload);
  const std::string text = json::write(json::Value(std::move(body)));
  const std::string url = "http://127.0.0.1:" + std::to_string(d->port) + "/api/desktop/emit";
  const std::string secret = "X-REZ-Desktop: " + d->secret;
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, secret.c_str());
  std::string answer;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // curl keeps only the pointer to the text, as it does with the header list, so both must live
  // until the transfer is over.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // Only these two results drop the registration. An error status or an unreadable answer still
  // comes from something that listens, so the slot stays.
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT) {
    forget_desktop(d->port);  // the window is gone
    return false;
  }
  if (rc != CURLE_OK || status < 200 || status > 299) return false;
  auto v = json::parse(answer);
  if (!v || !v->is_object()) return false;
  const auto* delivered = v->find("delivered");
  return delivered && delivered->is_bool() && delivered->as_bool();
}

void set_in_window_emitter(InWindowEmitter emit) {
  std::lock_guard lk(g_emit_mu);
  in_window() = std::move(emit);
}

bool emit_to_window(const std::string& event, const json::Value& payload) {
  constexpr std::string_view kPrefix = "center-tab://";
  const std::string name = event.starts_with(kPrefix) ? event.substr(kPrefix.size()) : event;
  if (mode::get() == mode::ProcessMode::Headless) return deliver_to_desktop(name, payload);
  InWindowEmitter emit;
  {
    std::lock_guard lk(g_emit_mu);
    // The emitter is copied and called after the mutex is free, so a slow one doesn't block
    // set_in_window_emitter.
    emit = in_window();
  }
  return emit ? emit(name, payload) : false;
}

namespace detail {
// The registration route's store (routes.cpp).
DesktopRegistration store(std::uint16_t port, std::uint32_t pid, std::string secret) {
  const auto now_ms = clock::now_unix_ms();
  const std::uint64_t now = now_ms > 0 ? static_cast<std::uint64_t>(now_ms / 1000) : 0;
  std::lock_guard lk(g_slot_mu);
  // The same window registering again keeps its first time, while its secret is replaced.
  const bool same = slot() && slot()->port == port && slot()->pid == pid;
  DesktopRegistration d{std::move(secret), same ? slot()->since : now, pid, port};
  slot() = d;
  return d;
}
bool unregister(std::optional<std::uint32_t> pid) {
  std::lock_guard lk(g_slot_mu);
  // Without a pid the slot is cleared whoever holds it; with one, only for that process. The
  // result tells whether a registration remains.
  if (slot() && (!pid || slot()->pid == *pid)) slot().reset();
  return slot().has_value();
}
}  // namespace detail

}  // namespace rez::daemon
