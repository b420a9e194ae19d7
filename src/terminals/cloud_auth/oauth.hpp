#pragma once
// The start of the browser sign-in: the authorization link with its PKCE
// proof (S256), and the process-wide table of sign-ins started and not yet
// finished, from which the finish takes the verifier back. Entries older
// than 600 s are stale: pruned whenever a link is made, never honoured.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::cloud_auth {

using SignInClock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kPendingLife{600};

struct AuthorizeLink {
  std::string url;
  std::string state;
};

// The link to open and its state, after recording the pending sign-in.
// Fails "oauth: the OS random source failed" (nothing recorded) when the
// random source does.
Result<AuthorizeLink> authorize_link(std::string_view authorize_url, std::string_view redirect_uri,
                                     const std::optional<std::string>& provider,
                                     SignInClock::time_point now = SignInClock::now());
// Drops the pending sign-in of this state, if any.
void forget_pending(std::string_view state);
// Takes the pending sign-in of this state back: its verifier. Fails "sign-in
// state expired" (the entry goes) or "unknown or already-consumed sign-in
// state".
Result<std::string> take_pending(std::string_view state, SignInClock::time_point now = SignInClock::now());
// How many sign-ins are pending (stale ones included until pruned).
std::size_t pending_count();

// Every byte but ASCII letters, digits, '-', '.', '_' and '~' as %XX
// (upper-case hex); a space is %20, never '+'.
std::string percent_encode(std::string_view text);

// The random source the proof values come from: fills the bytes, false on
// failure. The operating system's unless replaced (tests).
using RandomSource = bool (*)(std::span<std::uint8_t> out);
void set_random_source(RandomSource source);
bool os_random(std::span<std::uint8_t> out);

}  // namespace rez::cloud_auth
