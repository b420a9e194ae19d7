/*
 * Checks a session's tag and commit byte by byte before a release workflow is dispatched with
 * them, and answers with one fixed message whichever of the two fails.
 */
#include "pipeline/session_release/session_release.hpp"

#include <string>

namespace rez::session_release {

namespace {

constexpr std::size_t kMaxTagBytes = 80;
constexpr std::size_t kShaDigits = 40;

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Status check_dispatchable(std::string_view tag, std::string_view sha) {
  // Both loops can only turn ok to false, so a length refused here stays refused.
  bool ok = !tag.empty() && tag.size() <= kMaxTagBytes && sha.size() == kShaDigits;
  for (char c : tag) ok = ok && tag_char(c);
  for (char c : sha) ok = ok && hex_digit(c);
  if (!ok) return fail(std::string(kNotDispatchable));
  return {};
}

}  // namespace rez::session_release
