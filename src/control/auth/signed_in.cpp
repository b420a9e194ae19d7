#include "control/auth/signed_in.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "control/auth/auth.hpp"

namespace rez::auth {

namespace {

struct VerifierSlot {
  std::shared_mutex m;
  std::shared_ptr<const TokenVerifier> verifier;
};
VerifierSlot& verifier_slot() {
  static VerifierSlot s;
  return s;
}

}  // namespace

std::string_view refusal_text(Refusal r) {
  switch (r) {
    case Refusal::MissingBearer: return "missing bearer token";
    case Refusal::Malformed: return "malformed token";
    case Refusal::UnknownKey: return "unknown signing key";
    case Refusal::BadSignature: return "invalid token signature";
    case Refusal::Expired: return "token expired";
  }
  return "malformed token";
}

http::Response refusal_answer(Refusal r) {
  return http::Response::json_text(
      401, json::write(json::Value(json::Object{{"error", json::Value(std::string(refusal_text(r)))}})));
}

void set_token_verifier(TokenVerifier v) {
  auto& s = verifier_slot();
  std::unique_lock lk(s.m);
  s.verifier = v ? std::make_shared<const TokenVerifier>(std::move(v)) : nullptr;
}

Result<SignedIn, Refusal> SignedIn::of(const http::Headers& headers) {
  const auto token = bearer_token(headers);
  if (!token) return std::unexpected(Refusal::MissingBearer);
  std::shared_ptr<const TokenVerifier> verifier;
  {
    auto& s = verifier_slot();
    std::shared_lock lk(s.m);
    verifier = s.verifier;
  }
  if (!verifier) return std::unexpected(Refusal::UnknownKey);
  std::variant<Claims, Refusal> out = Refusal::Malformed;
  try {
    out = (*verifier)(*token);
  } catch (...) {
    return std::unexpected(Refusal::Malformed);
  }
  if (auto* r = std::get_if<Refusal>(&out)) return std::unexpected(*r);
  return SignedIn{std::move(std::get<Claims>(out))};
}

}  // namespace rez::auth
