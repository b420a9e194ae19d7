/*
 * Takes a JWT apart and reads its parts: jwt_split cuts the token at its dots, and jwt_json
 * decodes one part with b64url_decode and parses it. Malformed input gives an empty optional.
 */
#include "terminals/cloud_auth/jwt.hpp"

#include "base/json/parse.hpp"

namespace rez::cloud_auth {

std::optional<std::string> b64url_decode(std::string_view t) {
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  std::string out;
  out.reserve(t.size() * 3 / 4);
  std::uint32_t buf = 0;
  int bits = 0;
  for (char c : t) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // Six bits enter per character and a byte leaves once eight are waiting: "aGk" yields "h"
    // after the second character and "i" after the third, and the two bits left over are dropped.
    buf = (buf << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  if (bits >= 6) return std::nullopt;  // one lone character is no byte
  return out;
}

std::optional<JwtParts> jwt_split(std::string_view token) {
  const std::size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  // Exactly two dots are required, but pieces may be empty; "a.b.c" gives a, b, c and the signed
  // text "a.b".
  return JwtParts{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1), token.substr(0, b)};
}

std::optional<json::Value> jwt_json(std::string_view part) {
  auto bytes = b64url_decode(part);
  if (!bytes) return std::nullopt;
  auto v = json::parse(*bytes);
  // Valid JSON that is not an object, such as a list, is refused too, so callers can look up
  // members directly.
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

}  // namespace rez::cloud_auth
