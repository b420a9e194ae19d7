#pragma once
// Who a caller holding a sign-in token of the hosted identity service is.
// The verifier lives far above the control plane; start-up installs the
// check here, and until it does every token is refused as unknown.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record_fwd.hpp"
#include "net/http/http.hpp"

namespace rez::auth {

// What a verified token tells; only these three members are ever answered.
struct Identity {
  std::string sub;
  std::optional<std::string> email;
  std::string role;
  static const json::Record<Identity>& json_record();
};

// Why a token was refused.
enum class Refused : std::uint8_t { Missing = 0, Malformed = 1, UnknownKey = 2, BadSignature = 3, Expired = 4 };
// "missing bearer token", "malformed token", "unknown signing key",
// "invalid token signature", "token expired".
std::string_view refusal_sentence(Refused r);

// Blocking (it may fetch the key set).
using TokenCheck = std::function<std::variant<Identity, Refused>(std::string_view token)>;
void install_token_check(TokenCheck check);

// The bearer token of the request verified by the installed check.
std::variant<Identity, Refused> verified_claims(const http::Headers& h);

}  // namespace rez::auth
