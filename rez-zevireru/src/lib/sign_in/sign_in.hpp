#pragma once
// The window's sign-in to the hosted identity service: an OAuth 2.0 code
// flow with PKCE in the person's default browser, which comes back either to
// a one-shot listener on 127.0.0.1 (preferred) or to the program's URL
// scheme; the outcome reaches the page as the events "signed-in" and
// "sign-in-error". Also the sign-out, the list of ways to sign in and the
// JWT of the saved sign-in. The window never sees a password and no session
// token is logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::keychain {
class Keychain;
}

namespace rez::sign_in {

inline constexpr std::string_view kSchemeRedirect = "app.mossgate.rez://auth/callback";
inline constexpr std::chrono::seconds kWaitLimit{600};

// Where events go (every web view of the window) and how a URL reaches the
// default browser. Unset: events are dropped, URLs go to xdg-open.
using Emit = std::function<void(const std::string& event, const json::Value& payload)>;
using Opener = std::function<Result<void>(const std::string& url)>;
void set_events(Emit emit);
void set_opener(Opener opener);
// xdg-open with the URL: its failure's sentence when it cannot start or ends
// non-zero.
Result<void> open_with_xdg(const std::string& url);

// The saved session's store the sign-in, the sign-out and the finish use:
// the process's keychain unless one is given (tests).
void set_keychain(keychain::Keychain* keychain);

// Off only when REZ_SIGNIN_LOOPBACK is exactly "0".
bool loopback_enabled();
// The identity service's authorization address.
std::string authorize_endpoint();

// A prepared loopback sign-in: the listener (non-blocking, 127.0.0.1) and
// the pending sign-in its link belongs to. Closes its listener when it goes.
struct LoopbackSetup {
  std::string url;
  std::string state;
  int fd = -1;
  std::uint16_t port = 0;
  LoopbackSetup() = default;
  LoopbackSetup(LoopbackSetup&& o) noexcept;
  LoopbackSetup& operator=(LoopbackSetup&& o) noexcept;
  ~LoopbackSetup();
  void close();
};
struct LoopbackError {
  enum class Kind : std::uint8_t { switched_off, cannot_listen, not_accepted, no_answer, no_link };
  Kind kind;
  std::string text;
};
// Binds the listener, asks the identity service (one GET, 6 s, no
// redirects) whether it takes the loopback redirect for that port, then
// makes the link.
std::variant<LoopbackSetup, LoopbackError> prepare_loopback(std::string_view endpoint,
                                                            const std::optional<std::string>& provider);

struct CodeReceived {
  std::string code, state;
};
struct Denied {
  std::string error;
  std::optional<std::string> description;
};
struct TimedOut {};
struct ListenFailed {
  std::string text;
};
using CallbackOutcome = std::variant<CodeReceived, Denied, TimedOut, ListenFailed>;
// Serves the listener until a callback with the expected state brings a code
// or an error, or `limit` passes; other requests are answered (or dropped)
// and the wait goes on. The listener is closed on every way out.
CallbackOutcome wait_for_callback(LoopbackSetup& setup, std::chrono::milliseconds limit = kWaitLimit);

// '%' and two hex digits become their byte; everything else stays ('+'
// too); read as UTF-8 with invalid sequences replaced.
std::string percent_decode(std::string_view text);
// The query's "code", "state", "error" and "error_description", decoded (a
// later one replaces an earlier one).
struct CallbackQuery {
  std::optional<std::string> code, state, error, error_description;
};
CallbackQuery read_query(std::string_view query);

// sign_in_start: the loopback way on a thread of its own (null at once), or
// with the loopback off the URL-scheme way here (the opener's failure is
// the answer).
Result<json::Value> start(const std::optional<std::string>& provider);
// The URL-scheme way: the link with the scheme's redirect, opened.
Result<void> start_with_scheme(const std::optional<std::string>& provider);
// A URL the system handed the program: a callback of the scheme finishes
// (on a thread of its own) or fails its sign-in; any other URL is ignored.
void handle_callback_url(const std::string& url);
// The code and state of a callback: the verifier taken back, the code
// exchanged, the session saved, the identity renewed, "signed-in" sent.
Result<void> finish(const std::string& code, const std::string& state);

// sign_out: the saved session removed (its failure is the answer), the
// identity service told in the background, the caches reset, "signed-out".
Result<json::Value> sign_out();
// auth_providers: {google, github, cloudflare, password}, a missing member
// false.
Result<json::Value> auth_providers();
// The four members from the identity service's body; the reader's sentence.
Result<json::Value> providers_of(std::string_view body);
// current_jwt: a fresh JWT of the saved sign-in, or null.
Result<json::Value> current_jwt();

// Joins the sign-in's threads that end within `limit`; how many still run.
std::size_t join_threads(std::chrono::milliseconds limit);

}  // namespace rez::sign_in
