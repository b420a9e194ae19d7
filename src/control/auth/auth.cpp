/*
 * Narrows a raw header to a credential in steps: the value's bytes are checked, the scheme is
 * split off, and an empty token becomes an absent one. Trimming yields a view into its argument,
 * so that text must outlive the result.
 */
#include "control/auth/auth.hpp"

namespace rez::auth {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> visible_header(const http::Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v) return std::nullopt;
  for (char c : *v) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  return v;
}

std::optional<std::string_view> bearer_of(std::string_view v) {
  auto sp = v.find(' ');
  // Six is the length of "bearer", so a bare "Bearer" with no space (npos) stops here, before
  // substr(7) could throw.
  if (sp != 6) return std::nullopt;
  if (!http::iequals(v.substr(0, 6), "bearer")) return std::nullopt;
  return trim(v.substr(7));
}

std::optional<std::string_view> bearer_token(const http::Headers& h) {
  auto v = visible_header(h, "authorization");
  if (!v) return std::nullopt;
  auto t = bearer_of(*v);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

}  // namespace rez::auth
