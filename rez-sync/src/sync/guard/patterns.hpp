#pragma once
// The credential kinds the guard looks for: an ordered table of seven
// compiled patterns, each with its id, a phrase for people and the capture
// group that spans the credential, and apart from it the pattern of a whole
// private-key block. Both are built once per process on first use and are
// shared read-only by every thread (each thread matches with its own
// scratch space).
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace rez::guard {

// One compiled PCRE2 pattern (UTF and Unicode properties on, invalid UTF-8
// in a subject tolerated, a match limit on every call).
class Pattern {
 public:
  explicit Pattern(std::string_view source, const char* stop_text);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  struct Span {
    std::size_t begin = 0, end = 0;
  };
  struct Match {
    Span whole;
    std::optional<Span> group;  // none: the group took no part
  };
  // The first match at or after `from`, with the span of capture group
  // `group` (0: no group asked for); none when there is none (a match that
  // runs into the effort limit counts as none).
  std::optional<Match> find(std::string_view text, std::size_t from, unsigned group = 0) const;

 private:
  void* code_ = nullptr;
};

struct CredentialKind {
  std::string_view id;
  std::string_view description;
  const Pattern* pattern;
  unsigned group;
};

// The seven kinds in the order the guard applies them: "private-key",
// "token-prefix", "jwt", "url-password", "env-line", "bearer-header",
// "keyword-entropy".
std::span<const CredentialKind> credential_kinds();
// A whole private-key block, from its opening marker through its closing
// marker, or through the end of the text when none follows.
const Pattern& pem_block_pattern();

}  // namespace rez::guard
