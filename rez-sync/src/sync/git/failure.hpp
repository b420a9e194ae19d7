#pragma once
// What went wrong in one git run, and the pure helpers around it: the
// failure kind read from git's error output, the masking of credentials in
// any text git printed, the masks a credential value needs, and the wait
// between attempts of a retried push.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::sync::git {

enum class GitFailureKind : std::uint8_t {
  Offline,     // "offline": the remote could not be reached
  Auth,        // "auth": credentials missing, refused or not allowed
  StaleRef,    // "stale-ref": the remote moved meanwhile
  RateLimit,   // "rate-limit"
  Server,      // "server": the remote or the transport failed
  Timeout,     // "timeout": stopped at the time limit
  GitMissing,  // "git-missing"
  GitTooOld,   // "git-too-old"
  Local,       // "local": anything else
};

std::string_view kind_name(GitFailureKind k);
// The kind of a name; none for an unknown one.
std::optional<GitFailureKind> kind_from_name(std::string_view name);

struct GitError {
  std::string command;  // the label of the failing call
  std::string message;  // git's error output already masked, or our sentence
  std::optional<std::int32_t> code;  // only when git ended with a non-zero status
  GitFailureKind kind = GitFailureKind::Local;

  // "git {command} failed ({kind}): {message}"
  std::string text() const;
  bool operator==(const GitError&) const = default;
};

// The kind of git's error output; a time-out wins over what the text says.
GitFailureKind classify_failure(std::string_view stderr_text, bool timed_out);

// The text with every secret (4 bytes or longer), the values of credential
// header lines and the user part of network addresses replaced by "***".
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

// The texts to mask for a credential value: the value itself (8 bytes or
// more) and what follows "Bearer ", "Basic " or "token " (4 bytes or more).
std::vector<std::string> credential_masks(std::string_view value);

// base * 2^min(attempt, 20), capped, times a factor from 0.75 to under 1.25
// chosen by jitter (0.5 gives exactly 1).
std::chrono::nanoseconds backoff(std::chrono::nanoseconds base, std::chrono::nanoseconds cap, std::uint32_t attempt,
                                 double jitter);

}  // namespace rez::sync::git
