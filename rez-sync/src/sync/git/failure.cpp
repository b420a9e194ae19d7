/*
 * Sorts git's error output into failure kinds, removes credentials from text, and computes the
 * wait before another attempt. Sorting lowercases the text and tries the phrase lists in a fixed
 * order, so that order decides when several lists match. Masking is a chain of three passes over
 * the text: known secrets, then header lines, then the user part of URLs. The functions keep no
 * state between calls and share nothing but the constant tables.
 */
#include "sync/git/failure.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text/text.hpp"

namespace rez::sync::git {

namespace {

// Indexed by the numeric value of GitFailureKind, so the order must follow the enum: StaleRef is 2
// and reads "stale-ref". A new kind needs its name at the same position here.
constexpr std::array<std::string_view, 9> kNames = {"offline", "auth",        "stale-ref",   "rate-limit", "server",
                                                     "timeout", "git-missing", "git-too-old", "local"};

// The phrases in these lists must be lower case, because they are searched for in text that was
// lowercased first.
constexpr std::string_view kRateLimit[] = {"error: 429", "http 429", "too many requests", "rate limit", "rate-limit",
                                           "slow down"};
// A refusal that names a protected branch counts as Auth even when the same output says
// non-fast-forward, because this list is tried before kStale.
constexpr std::string_view kAuth[] = {"authentication failed",  "could not read username",
                                      "could not read password", "terminal prompts disabled",
                                      "error: 401",              "error: 403",
                                      "http 401",                "http 403",
                                      "permission denied (publickey", "invalid credentials",
                                      "access denied",           "bad credentials",
                                      "repository not found",    "403 forbidden",
                                      "401 unauthorized",        "protected branch"};
constexpr std::string_view kStale[] = {"error: 409",  "http 409",        "non-fast-forward",   "fetch first",
                                       "stale info", "cannot lock ref", "failed to update ref"};
// Vetoes a kStale match. A push declined by a hook is not cured by fetching first, so such output
// goes on to the later lists.
constexpr std::string_view kHook[] = {"pre-receive hook declined", "protected branch"};
constexpr std::string_view kOffline[] = {"could not resolve host",
                                         "could not resolve hostname",
                                         "name or service not known",
                                         "temporary failure in name resolution",
                                         "failed to connect",
                                         "connection refused",
                                         "network is unreachable",
                                         "no route to host",
                                         "connection timed out",
                                         "operation timed out",
                                         "could not connect to server",
                                         "unable to connect",
                                         "ssh: connect to host",
                                         "proxy connect",
                                         "the remote end hung up unexpectedly"};
constexpr std::string_view kServer[] = {"error: 500",     "error: 502",          "error: 503",         "error: 504",
                                        "http 500",       "http 502",            "http 503",           "http 504",
                                        "internal server error", "bad gateway",  "service unavailable", "gateway timeout",
                                        "rpc failed",     "early eof",           "unexpected disconnect", "remote: error",
                                        "ssl_error",      "tls connection",      "gnutls_handshake"};

template <std::size_t N>
bool any_of(std::string_view text, const std::string_view (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list),
                     [&](std::string_view s) { return text.find(s) != std::string_view::npos; });
}

constexpr std::string_view kHeaders[] = {"authorization:", "proxy-authorization:", "x-api-key:", "cookie:",
                                         "set-cookie:"};

// Replaces the secrets one after another, each pass working on the result of the one before.
// Earlier entries therefore win where two secrets overlap.
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& s : secrets) {
    // Besides sparing short words, this keeps out the empty string, which would match at every
    // position without moving pos and so loop forever.
    if (s.size() < 4) continue;
    std::string next;
    std::size_t pos = 0;
    while (true) {
      const auto at = out.find(s, pos);
      if (at == std::string::npos) break;
      next.append(out, pos, at - pos);
      next += "***";
      pos = at + s.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// Works line by line and drops everything after the colon of the first credential header,
// including a second header on the same line. Text in front of the header name stays, such as the
// "< " of a trace.
std::string mask_headers(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(start, end - start);
    const std::string lower = text::ascii_lower(line);
    std::size_t first = std::string::npos;
    // npos is the largest size_t, so std::min keeps the earliest match and leaves npos when no
    // header occurs.
    for (auto h : kHeaders) first = std::min(first, lower.find(h));
    if (first == std::string::npos) {
      out += line;
    } else {
      // The listed names end in a colon, so one is found here. The offset comes from the lowered
      // copy and fits line because lowering ASCII letters keeps the length.
      const auto colon = line.find(':', first);
      out += line.substr(0, colon + 1);
      out += " ***";
      // The newline was cut off with the value and is put back so that the following line stays
      // separate; a carriage return before it is lost.
      if (!line.empty() && line.back() == '\n') out += '\n';
    }
    start = end;
  }
  return out;
}

std::string mask_user_info(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find("://", pos);
    if (at == std::string_view::npos) break;
    out += text.substr(pos, at + 3 - pos);
    std::size_t end = at + 3;
    // The authority ends at a slash, a quote or white space. Stepping by whole code points lets
    // non-ASCII spaces end it too, and the minimum step of 1 guarantees progress.
    while (end < text.size()) {
      const char c = text[end];
      if (c == '/' || c == '"' || c == '\'') break;
      const auto d = text::decode_step(text.substr(end));
      if (text::is_whitespace(d.cp)) break;
      end += std::max<std::size_t>(1, d.len);
    }
    const std::string_view authority = text.substr(at + 3, end - at - 3);
    // The last @ separates user from host, since a password may contain one itself: "u:p@q@host"
    // becomes "***@host".
    const auto last_at = authority.rfind('@');
    if (last_at == std::string_view::npos) {
      out += authority;
    } else {
      out += "***";
      out += authority.substr(last_at);
    }
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace

// The index is not checked, so k must be one of the declared enumerators.
std::string_view kind_name(GitFailureKind k) { return kNames[static_cast<std::size_t>(k)]; }

std::optional<GitFailureKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<GitFailureKind>(i);
  return std::nullopt;
}

std::string GitError::text() const {
  return "git " + command + " failed (" + std::string(kind_name(kind)) + "): " + message;
}

// Rate limits come before Auth because a 403 may also carry "rate limit", and waiting helps there
// while new credentials do not. Unmatched or empty text gives Local. GitMissing and GitTooOld do
// not come from here; they are set where git is looked up and its version is read.
GitFailureKind classify_failure(std::string_view stderr_text, bool timed_out) {
  if (timed_out) return GitFailureKind::Timeout;
  const std::string t = text::ascii_lower(stderr_text);
  if (any_of(t, kRateLimit)) return GitFailureKind::RateLimit;
  if (any_of(t, kAuth)) return GitFailureKind::Auth;
  if (any_of(t, kStale) && !any_of(t, kHook)) return GitFailureKind::StaleRef;
  if (any_of(t, kOffline)) return GitFailureKind::Offline;
  if (any_of(t, kServer)) return GitFailureKind::Server;
  return GitFailureKind::Local;
}

// The literal secrets go first, while the text is still intact; a secret partly cut by another
// pass would no longer match.
std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  return mask_user_info(mask_headers(mask_secrets(text, secrets)));
}

// A token can be printed without its scheme, so it gets a mask of its own. The whole value comes
// first, so mask_secrets replaces the long form before the shorter one inside it.
std::vector<std::string> credential_masks(std::string_view value) {
  std::vector<std::string> out;
  if (value.size() >= 8) out.emplace_back(value);
  for (std::string_view prefix : {"Bearer ", "Basic ", "token "}) {
    const auto at = value.find(prefix);
    if (at == std::string_view::npos) continue;
    const auto rest = text::trim(value.substr(at + prefix.size()));
    if (rest.size() >= 4) out.emplace_back(rest);
  }
  return out;
}

// Jitter is applied after the cap, so the result may pass the cap by almost a quarter. With base
// 500 ms, cap 15 s and attempt 5, the doubled 16 s is cut to 15 s, and jitter 0 makes it 11.25 s.
std::chrono::nanoseconds backoff(std::chrono::nanoseconds base, std::chrono::nanoseconds cap, std::uint32_t attempt,
                                 double jitter) {
  const double d = std::chrono::duration<double>(base).count() * std::pow(2.0, std::min<std::uint32_t>(attempt, 20));
  const double m = std::min(d, std::chrono::duration<double>(cap).count());
  double j = jitter;
  if (!(j > 0)) j = 0;  // negative values and NaN
  j = std::min(j, 0.999999);
  const double secs = m * (1 + (j - 0.5) * 0.5);
  // A zero base or cap ends here as no wait, and a non-finite product never reaches the integer
  // conversion.
  if (!(secs > 0) || !std::isfinite(secs)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

}  // namespace rez::sync::git
