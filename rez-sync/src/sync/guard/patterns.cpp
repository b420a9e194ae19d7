#include "sync/guard/patterns.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/fault/fault.hpp"

namespace rez::guard {
namespace {

// Effort limits of one match call, so that no text can hold a scan.
constexpr std::uint32_t kMatchLimit = 5'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;

// Each thread's match state, shared by every pattern of the guard.
struct Scratch {
  pcre2_match_data* md = pcre2_match_data_create(8, nullptr);
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  Scratch() {
    pcre2_set_match_limit(mc, kMatchLimit);
    pcre2_set_depth_limit(mc, kDepthLimit);
  }
  ~Scratch() {
    pcre2_match_data_free(md);
    pcre2_match_context_free(mc);
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The opening marker of a PEM private-key block (upper case only).
#define REZ_PEM_BEGIN "-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"
#define REZ_PEM_END "-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"

// The documented prefixes of well-known services' tokens, each with the
// body that follows it; the order decides which one reports a token.
constexpr const char* kTokenPrefix =
    R"(\b()"
    R"((?:sk_live|rk_live|whsec)_[A-Za-z0-9]{16,})"   // Stripe
    R"(|gh[pousr]_[A-Za-z0-9]{30,})"                  // GitHub classic tokens
    R"(|github_pat_[A-Za-z0-9_]{40,})"                // GitHub fine-grained
    R"(|(?:AKIA|ASIA)[A-Z0-9]{16})"                   // AWS access key ids
    R"(|xox[abprs]-[A-Za-z0-9\-]{10,})"               // Slack
    R"(|AIza[A-Za-z0-9_\-]{35})"                      // Google API keys
    R"(|sk-ant-[A-Za-z0-9_\-]{20,})"                  // Anthropic
    R"(|sk-(?:proj-)?[A-Za-z0-9_\-]{40,})"            // OpenAI
    R"(|glpat-[A-Za-z0-9_\-]{20,})"                   // GitLab
    R"(|npm_[A-Za-z0-9]{36})"                         // npm
    R"(|SG\.[A-Za-z0-9_\-]{22}\.[A-Za-z0-9_\-]{43})"  // SendGrid
    R"(|ya29\.[A-Za-z0-9_\-]{30,})"                   // Google OAuth access tokens
    R"(|hf_[A-Za-z0-9]{34,})"                         // Hugging Face
    R"())";

constexpr const char* kJwt = R"(\b(eyJ[A-Za-z0-9_\-]{10,}\.eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}))";
constexpr const char* kUrlPassword = R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s/:@]+:([^\s/@]{3,})@)";
constexpr const char* kEnvLine =
    R"re((?m)^\s*(?:export\s+)?[A-Z0-9_]*(?:SECRET|TOKEN|PASSWORD|PASSWD|API_?KEY|PRIVATE_?KEY|ACCESS_?KEY)[A-Z0-9_]*\s*=\s*["']?([^\s"'#$<>{}\[\]][^\s"'#]{6,}))re";
constexpr const char* kBearer = R"((?i)\bbearer\s+([A-Za-z0-9._~+/=\-]{20,}))";
constexpr const char* kKeywordEntropy =
    R"re((?i)(?:token|secret|passw(?:or)?d|passwd|api[_\- ]?key|apikey|auth[_\- ]?key|bearer|credential|private[_\- ]?key|access[_\- ]?key)[A-Za-z0-9_\-"']{0,20}\s*[:=]\s*["']?([A-Za-z0-9+/=_\-.]{20,}))re";

}  // namespace

Pattern::Pattern(std::string_view source, const char* stop_text) {
  int err = 0;
  PCRE2_SIZE at = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &at, nullptr);
  // A constant of the program that does not compile: a defect of the build.
  REZ_ASSERT(code, stop_text);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::optional<Pattern::Match> Pattern::find(std::string_view text, std::size_t from, unsigned group) const {
  if (from > text.size()) return std::nullopt;
  Scratch& s = scratch();
  const int rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                             text.size(), from, 0, s.md, s.mc);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.md);
  Match m{{ov[0], ov[1]}, std::nullopt};
  if (group > 0 && static_cast<unsigned>(rc) > group && ov[2 * group] != PCRE2_UNSET)
    m.group = Span{ov[2 * group], ov[2 * group + 1]};
  return m;
}

std::span<const CredentialKind> credential_kinds() {
  static constexpr const char* kStop = "a guard pattern compiles";
  static const Pattern private_key("(" REZ_PEM_BEGIN ")", kStop);
  static const Pattern token_prefix(kTokenPrefix, kStop);
  static const Pattern jwt(kJwt, kStop);
  static const Pattern url_password(kUrlPassword, kStop);
  static const Pattern env_line(kEnvLine, kStop);
  static const Pattern bearer(kBearer, kStop);
  static const Pattern keyword_entropy(kKeywordEntropy, kStop);
  static const std::array<CredentialKind, 7> kinds{{
      {"private-key", "a private key", &private_key, 1},
      {"token-prefix", "a token of a well-known service", &token_prefix, 1},
      {"jwt", "a JSON Web Token", &jwt, 1},
      {"url-password", "a password inside an address", &url_password, 1},
      {"env-line", "a setting whose name says it is a secret", &env_line, 1},
      {"bearer-header", "a bearer credential", &bearer, 1},
      {"keyword-entropy", "a long random-looking value next to a word like token or password", &keyword_entropy,
       1},
  }};
  return kinds;
}

const Pattern& pem_block_pattern() {
  static const Pattern p("(?s)" REZ_PEM_BEGIN ".*?(?:" REZ_PEM_END "|\\z)", "the PEM pattern compiles");
  return p;
}

}  // namespace rez::guard
