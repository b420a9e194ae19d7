/*
 * Tests a path against one case-insensitive pattern.
 */
#include "ai/guards/sensitive.hpp"

#include <re2/re2.h>

namespace rez::guards {

bool sensitive_path(std::string_view path) {
  // Compiled once and shared read-only.
  static const RE2 pattern{
      R"((?i)(^|/)\.env[^/]*$|(^|/)migrations?/|(^|/)\.github/workflows/|(^|/)\.gitlab-ci|(^|[/_.-])(auth|oauth|authn|authz|payments?|billing|stripe|secrets?|credentials?)([/_.-]|$))"};
  // A match may start anywhere, but words need a separator or end: src/auth/x.cpp matches,
  // src/author.cpp does not.
  return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), pattern);
}

}  // namespace rez::guards
