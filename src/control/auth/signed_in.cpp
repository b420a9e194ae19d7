/*
 * Turns the outcome of verified_claims into a Result for handlers, and a refusal into its 401 JSON
 * answer.
 */
#include "control/auth/signed_in.hpp"

#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace rez::auth {

http::Response refusal_answer(Refused r) {
  return http::Response::json_text(
      401, json::write(json::Value(json::Object{{"error", json::Value(std::string(refusal_sentence(r)))}})));
}

Result<SignedIn, Refused> SignedIn::of(const http::Headers& headers) {
  std::variant<Identity, Refused> out = Refused::Malformed;
  try {
    out = verified_claims(headers);
  } catch (...) {
    // Whatever the check throws ends here as a refusal, so handlers see only a Result.
    return std::unexpected(Refused::Malformed);
  }
  if (auto* r = std::get_if<Refused>(&out)) return std::unexpected(*r);
  return SignedIn{std::move(std::get<Identity>(out))};
}

}  // namespace rez::auth
