#pragma once
// Signing this system in to the hosted identity service with a test
// identity kept in the vault (by default mossgate/owner), through the same
// native finish and code exchange the browser sign-in ends in. The password
// goes only to the identity service; it is never logged or answered. Every
// call blocks.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::test_identity {

// The application's own sign-in callback.
inline constexpr std::string_view kSignInRedirect = "app.mossgate.rez://auth/callback";

struct VaultSignIn {
  std::string email;  // as stored
  bool already = false;
};

// The native sign-in's steps, which live with the window's sign-in on a
// higher floor: the composition fills them in.
struct NativeSignIn {
  // The saved session: none when nobody is signed in; the keychain's sentence.
  std::function<Result<std::optional<std::string>>()> saved_session;
  // Records a pending sign-in: the authorize link and its state.
  struct Link {
    std::string url, state;
  };
  std::function<Result<Link>(const std::string& authorize_url, std::string_view redirect)> begin;
  std::function<void(const std::string& state)> forget;
  // The verifier of a pending sign-in, taken once.
  std::function<Result<std::string>(const std::string& state)> take_pending;
  // The session token for the code and verifier.
  std::function<Result<std::string>(const std::string& code, const std::string& verifier)> exchange_code;
  // Saves the new session after the former one's cached state is dropped.
  std::function<Status(const std::string& session)> replace_session;
  // After the save: a JWT asked for and the sign-in announced (outcome ignored).
  std::function<void(const std::string& session)> signed_in;
};
void set_native_sign_in(NativeSignIn steps);

// Signs in as the vault's <service>/<name>; `already` when the saved
// session is that address. A session of another address is never replaced.
Result<VaultSignIn> sign_in_from_vault(const std::string& service, const std::string& name);

// The HTTP status of a sign-in failure's sentence.
std::uint16_t sign_in_error_status(std::string_view sentence);

// The first code_challenge of an authorize link's query, form-decoded.
std::optional<std::string> code_challenge_of(std::string_view url);

}  // namespace rez::test_identity
