/*
 * Holds one process-wide token check and runs it on a request's bearer token. A request copies the
 * shared pointer under the mutex and calls the check after releasing it, so a slow check blocks
 * neither an install nor other requests, and a replaced check lives until its last call returns.
 */
#include "control/auth/claims.hpp"

#include <memory>
#include <mutex>

#include "base/json/record.hpp"
#include "control/auth/auth.hpp"

namespace rez::auth {

const json::Record<Identity>& Identity::json_record() {
  using R = Identity;
  // email is null, never left out, when the token carries none.
  static const auto r = json::record<R>("WhoAmI", json::field("sub", &R::sub), json::field("email", &R::email),
                                        json::field("role", &R::role));
  return r;
}

std::string_view refusal_sentence(Refused r) {
  switch (r) {
    case Refused::Missing: return "missing bearer token";
    case Refused::Malformed: return "malformed token";
    case Refused::UnknownKey: return "unknown signing key";
    case Refused::BadSignature: return "invalid token signature";
    case Refused::Expired: return "token expired";
  }
  return "malformed token";
}

namespace {

std::mutex g_mu;
std::shared_ptr<const TokenCheck> g_check;

}  // namespace

void install_token_check(TokenCheck check) {
  auto next = std::make_shared<const TokenCheck>(std::move(check));
  std::lock_guard lk(g_mu);
  g_check = std::move(next);
}

std::variant<Identity, Refused> verified_claims(const http::Headers& h) {
  auto token = bearer_token(h);
  if (!token) return Refused::Missing;
  std::shared_ptr<const TokenCheck> check;
  {
    std::lock_guard lk(g_mu);
    check = g_check;
  }
  // Covers both ways of having no check: nothing was ever installed, or an empty function was, as
  // install_token_check({}) does.
  if (!check || !*check) return Refused::UnknownKey;
  return (*check)(*token);
}

}  // namespace rez::auth

REZ_JSON_RECORD(rez::auth::Identity);
