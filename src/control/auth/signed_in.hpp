#pragma once
// Who is signed in at the hosted identity service, proven by a request's
// bearer token: a handler that acts for that person takes the identity, or
// answers the refusal (401 {"error": sentence}) without running. The token
// is verified by the check start-up installs (claims.hpp); until then every
// token is refused as signed by an unknown key. A token is never logged.
#include "base/result/result.hpp"
#include "control/auth/claims.hpp"
#include "net/http/http.hpp"

namespace rez::auth {

// 401 with {"error": the refusal's sentence}.
http::Response refusal_answer(Refused r);

// The signed-in person of a request: the bearer token read (missing or not
// visible ASCII: Missing), the installed check asked (none: UnknownKey; a
// check that throws: Malformed).
struct SignedIn {
  Identity identity;
  static Result<SignedIn, Refused> of(const http::Headers& headers);
};

}  // namespace rez::auth
