#pragma once
// The seat-watch loop: one round every REZ_SEAT_WATCH_SECS seconds (30) on
// the blocking pool, revoking the grants of seats that went away after a
// grace of REZ_SEAT_GRACE_SECS seconds (120) for grants never seen live,
// and the gateway tokens of those seats with them.
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/loops/supervise.hpp"

namespace rez::seat_watch {

inline constexpr std::int64_t kDefaultWatchSecs = 30;
inline constexpr std::int64_t kDefaultGraceSecs = 120;

// Decimal digits only, above zero, within a signed 64-bit number.
std::optional<std::int64_t> positive_whole(std::string_view text);
// The two settings, each its default when unset or not a positive whole number.
std::int64_t watch_secs();
std::int64_t grace_secs();

// The loop's body: rounds until the process stops. A round that throws is
// logged and the next one runs.
loops::Body body();

}  // namespace rez::seat_watch
