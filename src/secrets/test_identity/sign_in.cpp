/*
 * Signs the system in to the hosted identity service with an email and password held in the vault,
 * and maps failure sentences to HTTP statuses. The sign-in reads the account, asks the service
 * whose session is already saved, posts the credentials, and trades the code in the returned
 * callback link for a session, which it saves. The pending sign-in, the code exchange and the
 * session storage run through callbacks behind a mutex-guarded shared pointer, so they must be set
 * before a sign-in can succeed. The wording of the sentences matters, since the status is found by
 * searching them.
 */
#include "secrets/test_identity/sign_in.hpp"

#include <sodium.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/form.hpp"
#include "base/text/text.hpp"
#include "secrets/test_accounts/accounts.hpp"
#include "secrets/test_identity/identity.hpp"
#include "service/daemon/http_client.hpp"
#include "service/logs/logs.hpp"

namespace rez::test_identity {

namespace {

// Guards g_steps and is held just to copy or replace the pointer, not while a step runs.
std::mutex g_steps_mu;
// Null until set_native_sign_in has run; sign_in_from_vault then refuses.
std::shared_ptr<const NativeSignIn> g_steps;

std::shared_ptr<const NativeSignIn> steps() {
  std::lock_guard lk(g_steps_mu);
  return g_steps;
}

// An absent field reads as an empty string, so the caller's one emptiness check covers both a
// missing and a blank field.
std::string field_of(const test_accounts::StoredTestAccount& a, const char* key) {
  auto it = a.fields.find(key);
  return it == a.fields.end() ? std::string() : it->second;
}

// Who the saved session belongs to: an address, nobody (none), or why it
// cannot be told.
struct Unknown {
  // Ends up in parentheses inside the "could not check who" sentence.
  std::string reason;
};
Result<std::optional<std::string>, Unknown> signed_in_as(const std::string& base, const std::string& session) {
  auto client = daemon::HttpClient::make(std::chrono::seconds(10), std::chrono::seconds(10), 1 << 20,
                                         daemon::TlsSettings{});
  if (!client) return std::unexpected(Unknown{"could not set up the HTTP client"});
  daemon::HttpExchange x;
  x.url = base + "/api/auth/get-session";
  x.headers = {{"Authorization", "Bearer " + session}};
  auto got = client->send(x);
  if (!got) return std::unexpected(Unknown{"the identity service is unreachable: " + got.error().text});
  // A session the service rejects counts as nobody, so the caller goes on to sign in; other
  // statuses outside 200 to 299 are Unknown and stop it.
  if (got->status == 401 || got->status == 403) return std::optional<std::string>();
  if (got->status < 200 || got->status > 299)
    return std::unexpected(Unknown{"the identity service answered " + std::to_string(got->status)});
  const std::string body(text::trim(got->body));
  // A success with an empty body, or with JSON that holds no user email, also means nobody. Text
  // that does not parse is Unknown instead.
  if (body.empty()) return std::optional<std::string>();
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(Unknown{"the identity service answered something unreadable"});
  const json::Value* user = parsed->is_object() ? parsed->find("user") : nullptr;
  const json::Value* email = user && user->is_object() ? user->find("email") : nullptr;
  if (!email || !email->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(email->as_string());
}

// A query parameter of a URL, form-decoded: the first of that name.
std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(q + 1);
  // The fragment is cut off first, or it would become part of the last value.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (true) {
    const auto amp = rest.find('&');
    // Without a further '&', amp is npos and substr takes the rest. For "?x=1&code=a%20b#f" the
    // pairs are "x=1" and "code=a%20b", and asking for "code" gives "a b". A name without '='
    // gives an empty value, not none.
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return text::form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

void set_native_sign_in(NativeSignIn s) {
  // The new steps are allocated before the lock is taken. A sign-in already running keeps the
  // steps it copied.
  auto p = std::make_shared<const NativeSignIn>(std::move(s));
  std::lock_guard lk(g_steps_mu);
  g_steps = std::move(p);
}

std::optional<std::string> code_challenge_of(std::string_view url) { return query_param(url, "code_challenge"); }

// Matches fragments of the sentences built in sign_in_from_vault and of the vault's own errors,
// first match first. Changing a sentence there can turn its status into the default 400.
std::uint16_t sign_in_error_status(std::string_view s) {
  if (s.starts_with("vault backend unavailable")) return 503;
  if (s.find("is not in the vault") != std::string_view::npos) return 404;
  if (s.find("is already signed in as") != std::string_view::npos) return 409;
  if (s.find("refused that email and password") != std::string_view::npos) return 401;
  if (s.find("throttling") != std::string_view::npos) return 429;
  if (s.find("could not check who") != std::string_view::npos) return 502;
  if (s.find("unreachable") != std::string_view::npos) return 502;
  return 400;
}

Result<VaultSignIn> sign_in_from_vault(const std::string& service, const std::string& name) {
  const std::string id = service + "/" + name;
  if (service != "mossgate")
    return fail("only a mossgate identity account can sign Rez Zevireru in — '" + id + "' is not one");
  auto account = test_accounts::reveal_account(service, name);
  if (!account) return std::unexpected(account.error());
  if (!*account) return fail(id + " is not in the vault — add the seed bundle or make the test account first");
  const std::string email = field_of(**account, "email");
  std::string password = field_of(**account, "password");
  // Declared right after the password is read, so each later return overwrites that string. It
  // holds a reference, so password must outlive it, which the declaration order ensures.
  struct Wipe {
    std::string& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{password};
  const std::string wanted(text::trim(email));
  if (wanted.empty() || password.empty()) return fail(id + " has no email and password to sign in with");

  // This copy keeps the steps alive to the end of the call, even if they are replaced meanwhile.
  auto native = steps();
  if (!native) return fail("signing in from the vault is not served by this program");
  const std::string base = identity_base_url();
  // The password and the session go in the clear only to this machine.
  if (!base.starts_with("https://") && !(base.starts_with("http://") && daemon::is_loopback_url(base)))
    return fail("the identity service address " + base + " is not https, and plain http is only for this machine");

  if (auto saved = native->saved_session(); saved && *saved) {
    auto who = signed_in_as(base, **saved);
    if (!who)
      return fail("could not check who Rez Zevireru is signed in as (" + who.error().reason +
                  ") — try again when the identity service answers, or sign out first");
    if (*who) {
      if (text::ascii_iequals(text::trim(**who), wanted)) return VaultSignIn{email, true};
      return fail("Rez Zevireru is already signed in as " + **who +
                  " — sign out first (Settings, Account), then sign in from the vault");
    }
  }

  auto link = native->begin(base + "/native/authorize", kSignInRedirect);
  if (!link) return std::unexpected(link.error());
  // begin hands back just the link and its state, so the challenge that the finish request needs
  // is read out of the link.
  const auto challenge = code_challenge_of(link->url);
  if (!challenge) {
    // begin has recorded a pending sign-in, so the failures from here to the callback's error
    // check drop it before returning.
    native->forget(link->state);
    return fail("could not build the sign-in request");
  }
  auto client = daemon::HttpClient::make(std::chrono::seconds(20), std::chrono::seconds(20), 1 << 20,
                                         daemon::TlsSettings{});
  if (!client) {
    native->forget(link->state);
    return fail("could not set up the HTTP client");
  }
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = base + "/native/finish";
  x.headers = {{"Content-Type", "application/json"}};
  json::Object body;
  body.push_back("email", email);
  body.push_back("password", password);
  body.push_back("state", link->state);
  body.push_back("code_challenge", *challenge);
  body.push_back("redirect_uri", std::string(kSignInRedirect));
  x.body = json::write(json::Value(std::move(body)));
  auto got = client->send(x);
  // The serialized body contains the password. It is overwritten before the result is looked at,
  // so a failed send clears it too.
  sodium_memzero(x.body->data(), x.body->size());
  if (!got) {
    native->forget(link->state);
    return fail("the identity service is unreachable: " + got.error().text);
  }
  // The outcome is read from a location header that starts with the application's own redirect;
  // one pointing elsewhere is ignored.
  std::optional<std::string> callback;
  for (const auto& [k, v] : got->headers)
    if (k == "location" && header_is_visible(v) && v.starts_with(kSignInRedirect)) callback = v;
  if (!callback) {
    native->forget(link->state);
    // Without a callback, even a 200 counts as refused credentials.
    if (got->status == 400 || got->status == 401 || got->status == 200)
      return fail("the identity service refused that email and password");
    if (got->status == 429) return fail("the identity service is throttling sign-in attempts — wait a minute and try again");
    return fail("the identity service did not complete the sign-in (" + std::to_string(got->status) + ")");
  }

  // The service can also report a refusal inside the callback:
  // error=denied&error_description=No+access becomes "denied: No access".
  if (auto error = query_param(*callback, "error")) {
    native->forget(link->state);
    const auto description = query_param(*callback, "error_description");
    return fail("the identity service refused the sign-in: " +
                (description && !description->empty() ? *error + ": " + *description : *error));
  }
  const auto code = query_param(*callback, "code");
  const auto state = query_param(*callback, "state");
  if (!code || !state) return fail("the identity service answered with a malformed sign-in callback");
  // The verifier is looked up by the state the callback carries, not by link->state, and can be
  // taken once.
  auto verifier = native->take_pending(*state);
  if (!verifier) return std::unexpected(verifier.error());
  auto session = native->exchange_code(*code, *verifier);
  if (!session) return std::unexpected(session.error());
  // The session is saved before signed_in announces it; when the save fails, nothing is announced.
  if (auto saved = native->replace_session(*session); !saved) return std::unexpected(saved.error());
  native->signed_in(*session);
  logs::info_with_details("account", "signed in from the vault entry " + id);
  return VaultSignIn{email, false};
}

}  // namespace rez::test_identity
