#pragma once
// Reading a JSON Web Token without verifying it: its three parts, and the
// URL-safe Base64 they are written in.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::cloud_auth {

// URL-safe Base64 without padding (padding tolerated); none on any other
// character.
std::optional<std::string> b64url_decode(std::string_view text);

struct JwtParts {
  std::string_view header, claims, signature;  // as written
  std::string_view signed_text;                // header "." claims
};
// None unless the token has exactly three parts.
std::optional<JwtParts> jwt_split(std::string_view token);
// A part decoded and read as a JSON object; none otherwise.
std::optional<json::Value> jwt_json(std::string_view part);

}  // namespace rez::cloud_auth
