#pragma once
// Who is signed in at the hosted identity service, proven by a request's
// bearer token: a handler that acts for that person takes the claims, or
// answers the refusal (401 {"error": sentence}) without running. The
// verifier of the identity keys is installed by the composition; until
// then every token is refused as signed by an unknown key. A token is
// never logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::auth {

// In the order of their codes 0 to 4.
enum class Refusal : std::uint8_t { MissingBearer = 0, Malformed = 1, UnknownKey = 2, BadSignature = 3, Expired = 4 };
// "missing bearer token", "malformed token", "unknown signing key",
// "invalid token signature", "token expired".
std::string_view refusal_text(Refusal r);
// 401 with {"error": the sentence}.
http::Response refusal_answer(Refusal r);

struct Claims {
  std::string sub;
  std::optional<std::string> email;
  std::string role;
  std::int64_t exp = 0;
};

// The identity keys' verification of one token (blocking): the claims, or
// the refusal code 1 to 4.
using TokenVerifier = std::function<std::variant<Claims, Refusal>(std::string_view token)>;
// Installs the verifier of the loaded key set; an empty one stands for no
// key set loaded yet.
void set_token_verifier(TokenVerifier v);

// The signed-in person of a request: the bearer token read (missing or not
// visible ASCII: refusal 0), the key set taken (none: refusal 2) and the
// token verified (a verification that throws: refusal 1).
struct SignedIn {
  Claims claims;
  static Result<SignedIn, Refusal> of(const http::Headers& headers);
};

}  // namespace rez::auth
