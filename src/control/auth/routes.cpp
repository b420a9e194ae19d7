#include "control/auth/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/auth/claims.hpp"

namespace rez::auth {

namespace {

// The token is never written anywhere; a refusal names only its kind.
Result<Identity, api::Failure> whoami(api::Context& cx) {
  auto r = verified_claims(cx.request().headers);
  if (auto* who = std::get_if<Identity>(&r)) return std::move(*who);
  return std::unexpected(api::error_body(401, std::string(refusal_sentence(std::get<Refused>(r)))));
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/whoami", &whoami); }

}  // namespace rez::auth
