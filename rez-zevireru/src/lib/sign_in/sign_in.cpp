/*
 * Runs the sign-in and sign-out flows and answers the page's questions about providers and the
 * JWT. A sign-in either waits on a loopback listener in a thread or leaves a pending state for a
 * later scheme callback; both meet in `finish`, which trades the code for a session and saves it.
 * Results of background work travel as events through the hook in `g_emit`, while a command's own
 * failure is its return value. The hooks and the keychain pointer are process-wide, so they are
 * set before a flow starts and stay valid while its threads run.
 */
#include "lib/sign_in/sign_in.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "bridge/remote/owner.hpp"
#include "net/http/http.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"
#include "service/daemon/http_client.hpp"
#include "service/runtime_threads/threads.hpp"
#include "terminals/cloud_auth/cloud_auth.hpp"
#include "terminals/cloud_auth/oauth.hpp"

namespace rez::sign_in {

namespace {

// Guards `g_emit` and `g_opener`, which sign-in threads read while another thread may replace
// them; the keychain pointer is atomic and needs no lock.
std::mutex g_hooks_lock;
Emit g_emit;
Opener g_opener;
std::atomic<keychain::Keychain*> g_keychain{nullptr};

// Built anew for each use, so a keychain given by `set_keychain` counts from the next save, load
// or clear on.
cloud_auth::SessionStore session_store() { return cloud_auth::SessionStore(g_keychain.load()); }

runtime_threads::Threads& threads() {
  // Threads still waiting at the process's end are left to it.
  static auto* t = new runtime_threads::Threads;
  return *t;
}

void emit(const std::string& event, const json::Value& payload) {
  Emit e;
  {
    // The hook is copied under the lock and called outside it: a hook that itself calls
    // `set_events` would otherwise block on this non-recursive mutex. A call already under way can
    // therefore outlast `set_events(nullptr)`; join the threads before what the hook captures goes
    // away.
    std::lock_guard lock(g_hooks_lock);
    e = g_emit;
  }
  if (e) e(event, payload);
}

void emit_error(std::string_view code, std::optional<std::string> description) {
  json::Object o;
  o.push_back("code", std::string(code));
  // The member is there even without a text, as null: a timeout sends
  // {"code":"sign_in_timed_out","description":null}.
  o.push_back("description", description ? json::Value(std::move(*description)) : json::Value());
  emit("sign-in-error", json::Value(std::move(o)));
}

Result<void> open_browser(const std::string& url) {
  Opener o;
  {
    std::lock_guard lock(g_hooks_lock);
    o = g_opener;
  }
  return o ? o(url) : open_with_xdg(url);
}

// Runs the finishing steps on a thread of its own; a failure is told as
// "exchange_failed".
void finish_in_background(std::string code, std::string state) {
  threads().start("sign-in-finish", [code = std::move(code), state = std::move(state)] {
    if (auto done = finish(code, state); !done) emit_error("exchange_failed", done.error().message);
  });
}

// The sign-in thread: the loopback way, else the URL-scheme way.
void run_loopback(const std::optional<std::string>& provider) {
  auto prepared = prepare_loopback(authorize_endpoint(), provider);
  if (auto* err = std::get_if<LoopbackError>(&prepared)) {
    // Without a link there is nothing to open, so this failure ends the sign-in; the other kinds
    // only rule out the listener and go on to the scheme.
    if (err->kind == LoopbackError::Kind::no_link) {
      emit_error("exchange_failed", err->text);
      return;
    }
    std::fprintf(stderr, "[sign-in] loopback not used (%s); using the custom scheme\n", err->text.c_str());
    std::fflush(stderr);
    auto link = cloud_auth::authorize_link(authorize_endpoint(), kSchemeRedirect, provider);
    if (!link) {
      emit_error("exchange_failed", link.error().message);
      return;
    }
    if (auto opened = open_browser(link->url); !opened) {
      // No callback can come for a link that never opened, so its verifier is dropped. After a
      // successful opening the state stays pending and this thread ends; `handle_callback_url`
      // picks the sign-in up.
      cloud_auth::forget_pending(link->state);
      emit_error("browser_unavailable", opened.error().message);
    }
    return;
  }
  auto& setup = std::get<LoopbackSetup>(prepared);
  if (auto opened = open_browser(setup.url); !opened) {
    cloud_auth::forget_pending(setup.state);
    // Frees the port before the page hears of the failure, rather than when `prepared` goes out of
    // scope.
    setup.close();
    emit_error("browser_unavailable", opened.error().message);
    return;
  }
  const std::string state = setup.state;
  auto outcome = wait_for_callback(setup);
  if (auto* got = std::get_if<CodeReceived>(&outcome)) {
    // Success needs no event here, since `finish` sends "signed-in" itself. It also takes the
    // pending state, which is why this way out skips the `forget_pending` below.
    if (auto done = finish(got->code, got->state); !done) emit_error("exchange_failed", done.error().message);
    return;
  }
  cloud_auth::forget_pending(state);
  // The last branch takes whatever is left to be `ListenFailed`; a new alternative in
  // `CallbackOutcome` needs its own branch, or `std::get` throws on this thread.
  if (auto* denied = std::get_if<Denied>(&outcome))
    emit_error(denied->error, denied->description);
  else if (std::holds_alternative<TimedOut>(outcome))
    emit_error("sign_in_timed_out", std::nullopt);
  else
    emit_error("exchange_failed", std::get<ListenFailed>(outcome).text);
}

// The keys of the outer object of a JSON text that parsed as one, as
// written (a key that comes twice is listed twice; escapes left as they are).
std::vector<std::string_view> outer_keys(std::string_view body) {
  // Walks the text once, counting open braces and brackets. In {"a":{"b":1},"a":"c"} both "a" are
  // listed: "b" sits at depth 2, and "c" is at depth 1 but no colon follows it. Strings are
  // skipped whole, so a brace inside one does not change the depth.
  std::vector<std::string_view> keys;
  int depth = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const std::size_t start = i + 1;
      for (++i; i < body.size() && body[i] != '"'; ++i)
        if (body[i] == '\\') ++i;
      const std::string_view str = body.substr(start, i - start);
      std::size_t j = i + 1;
      while (j < body.size() && (body[j] == ' ' || body[j] == '\t' || body[j] == '\n' || body[j] == '\r')) ++j;
      if (depth == 1 && j < body.size() && body[j] == ':') keys.push_back(str);
    }
  }
  return keys;
}

std::optional<daemon::HttpClient> identity_client() {
  return daemon::HttpClient::make(std::chrono::seconds(15), std::chrono::seconds(15), 1 << 20, daemon::TlsSettings{});
}

}  // namespace

void set_keychain(keychain::Keychain* k) { g_keychain.store(k); }

void set_events(Emit e) {
  std::lock_guard lock(g_hooks_lock);
  g_emit = std::move(e);
}

void set_opener(Opener o) {
  std::lock_guard lock(g_hooks_lock);
  g_opener = std::move(o);
}

Result<void> open_with_xdg(const std::string& url) {
  const auto program = launch::resolve_program("xdg-open", env::raw("PATH").value_or(""));
  if (!program) return fail("xdg-open: no such program on the search path");
  launch::RunLimits limits;
  // The opener's thread waits for the program to end, so the limit bounds how long a hanging
  // xdg-open can hold up a sign-in.
  limits.timeout = std::chrono::seconds(15);
  limits.max_output = 64 << 10;
  auto ran = launch::run(launch::Command(*program, {url}), limits);
  if (!ran) return fail("xdg-open: " + ran.error());
  if (!ran->status.success()) {
    const std::string said(text::trim(text::lossy_utf8(ran->err)));
    return fail(said.empty() ? "xdg-open could not open the browser" : "xdg-open: " + said);
  }
  return {};
}

// An unset variable compares unequal to "0" and so leaves the loopback on, as do "" and "00".
bool loopback_enabled() { return env::raw("REZ_SIGNIN_LOOPBACK") != "0"; }

std::string authorize_endpoint() { return cloud_auth::identity_base_url() + "/native/authorize"; }

Result<void> start_with_scheme(const std::optional<std::string>& provider) {
  auto link = cloud_auth::authorize_link(authorize_endpoint(), kSchemeRedirect, provider);
  if (!link) return fail(link.error().message);
  if (auto opened = open_browser(link->url); !opened) {
    cloud_auth::forget_pending(link->state);
    return fail(opened.error().message);
  }
  return {};
}

Result<json::Value> start(const std::optional<std::string>& provider) {
  if (!loopback_enabled()) {
    if (auto done = start_with_scheme(provider); !done) return fail(done.error().message);
    return json::Value();
  }
  try {
    // The provider is captured by value because the thread outlives this call. Null says only that
    // the thread started; how the sign-in went comes as an event.
    threads().start("sign-in", [provider] { run_loopback(provider); });
  } catch (const std::exception& e) {
    return fail(std::string("sign-in: ") + e.what());
  }
  return json::Value();
}

Result<void> finish(const std::string& code, const std::string& state) {
  // Taking the verifier consumes the state, so a second callback with it fails here, and a failed
  // exchange needs a new sign-in. The event comes last because its receivers may read the saved
  // session at once, as `rezdev signin wait` does. A failed identity refresh does not undo the
  // sign-in.
  auto verifier = cloud_auth::take_pending(state);
  if (!verifier) return fail(verifier.error().message);
  auto token = cloud_auth::exchange_code(code, *verifier);
  if (!token) return fail(token.error().message);
  if (auto saved = session_store().save(*token); !saved) return fail(saved.error().message);
  cloud_auth::reset_cached_identity();
  (void)cloud_auth::refresh_identity(*token);
  emit("signed-in", json::Value());
  return {};
}

void handle_callback_url(const std::string& url) {
  if (url.size() < kSchemeRedirect.size() || !url.starts_with(kSchemeRedirect)) return;
  const auto q = url.find('?');
  const CallbackQuery query = read_query(q == std::string::npos ? std::string_view() : std::string_view(url).substr(q + 1));
  // An error wins over a code in the same query; an empty "error=" counts as none. Its state is
  // forgotten, since no code will follow for it.
  if (query.error && !query.error->empty()) {
    if (query.state) cloud_auth::forget_pending(*query.state);
    emit_error(*query.error, query.error_description);
    return;
  }
  if (!query.code || !query.state) {
    emit_error("callback_malformed", "sign-in callback was missing its code or state");
    return;
  }
  try {
    finish_in_background(*query.code, *query.state);
  } catch (const std::exception& e) {
    emit_error("exchange_failed", std::string("sign-in: ") + e.what());
  }
}

Result<json::Value> sign_out() {
  const auto store = session_store();
  auto saved = store.load();
  // A store that cannot be read counts as no token here; whether the sign-out is refused is
  // decided by `clear` below. Nothing is sent or reset before that succeeds, so a locked store
  // leaves the session as it was.
  const std::optional<std::string> token = saved ? *saved : std::nullopt;
  if (auto cleared = store.clear(); !cleared) return fail(cleared.error().message);
  if (token) {
    const std::string base = cloud_auth::identity_base_url();
    const std::string url = base + "/api/auth/sign-out";
    try {
      // Each thread owns a copy of the token, as the store no longer has it. Their results are not
      // awaited: the sign-out is answered even when the service cannot be reached.
      threads().start("directory-leave", [base, token = *token] { remote::leave_directory(base, token); });
      threads().start("sign-out", [url, token = *token] {
        auto client = identity_client();
        if (!client) return;
        daemon::HttpExchange x;
        x.method = "POST";
        x.url = url;
        x.headers = {{"authorization", "Bearer " + token}};
        (void)client->send(x);
      });
    } catch (const std::exception&) {
      // The hosted session then ends on its own; this computer holds no token.
    }
  }
  remote::set_owner_sub(std::nullopt);
  cloud_auth::reset_cached_identity();
  emit("signed-out", json::Value());
  return json::Value();
}

Result<json::Value> providers_of(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail(v.error().text());
  if (!v->is_object()) return fail("invalid type: expected struct SignInProviders");
  static constexpr std::string_view kKeys[] = {"google", "github", "cloudflare", "password"};
  bool seen[4] = {false, false, false, false};
  // Duplicates are looked for in the text itself, as `find` on the parsed value yields one member
  // per name. Unknown keys are passed over.
  for (const std::string_view k : outer_keys(body))
    for (std::size_t i = 0; i < 4; ++i) {
      if (k != kKeys[i]) continue;
      if (seen[i]) return fail("duplicate field `" + std::string(kKeys[i]) + "`");
      seen[i] = true;
    }
  bool value[4] = {false, false, false, false};
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Value* member = v->find(kKeys[i]);
    if (!member) continue;
    if (!member->is_bool()) return fail("invalid type for `" + std::string(kKeys[i]) + "`: expected a boolean");
    value[i] = member->as_bool();
  }
  json::Object o;
  // The answer holds the four members in the order of `kKeys`, whatever the body's order:
  // {"google":true,"extra":1} gives google true and the other three false.
  for (std::size_t i = 0; i < 4; ++i) o.push_back(std::string(kKeys[i]), value[i]);
  return json::Value(std::move(o));
}

Result<json::Value> auth_providers() {
  auto client = identity_client();
  if (!client) return fail("could not set up the HTTP client");
  daemon::HttpExchange x;
  x.url = cloud_auth::identity_base_url() + "/native/providers";
  auto got = client->send(x);
  if (!got) return fail(got.error().text);
  if (got->status < 200 || got->status > 299) {
    const auto reason = http::reason_phrase(static_cast<http::StatusCode>(got->status));
    return fail("could not read sign-in providers: HTTP " + std::to_string(got->status) +
                (reason.empty() ? std::string() : " " + std::string(reason)));
  }
  // A body that did not arrive whole is replaced by empty text, so a cut list is not read as an
  // answer.
  return providers_of(got->body_whole ? got->body : std::string());
}

Result<json::Value> current_jwt() {
  auto id = cloud_auth::current_identity();
  if (!id) return fail(id.error().message);
  return *id ? json::Value(std::move(**id)) : json::Value();
}

std::size_t join_threads(std::chrono::milliseconds limit) { return threads().join(limit); }

}  // namespace rez::sign_in
