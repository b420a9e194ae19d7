#include "seats/seat_watch/seat_watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "ai/ai_gateway/ai_gateway.hpp"
#include "governance/agent_grants/sweep.hpp"
#include "seats/seats/snapshot.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/fault/fault.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::seat_watch {
namespace {

std::int64_t setting_or(const char* name, std::int64_t fallback) {
  const auto raw = env::raw(name);
  if (!raw) return fallback;
  return positive_whole(*raw).value_or(fallback);
}

void one_round(agent_grants::VanishedSeatState& state) {
  try {
    const auto snapshot = seats::live_snapshot();
    const auto gone = agent_grants::revoke_vanished_seat_grants(state, snapshot, clock::now_unix_secs(), grace_secs());
    // The gateway tokens of a seat whose grant went: after a kill of the
    // service nothing else ends them, and they would be good for days. A
    // seat of that name live again holds tokens of its own, so it is left.
    const std::set<std::string> seats_gone(gone.begin(), gone.end());
    for (const auto& seat : seats_gone)
      if (!snapshot.seats.contains(seat) && !snapshot.supervised.contains(seat))
        (void)ai_gateway::revoke_tokens_of(seat);
  } catch (...) {
    logs::warn("seat-watch", "the round over vanished seats panicked: " + fault::caught("seat-watch round"));
  }
}

}  // namespace

std::optional<std::int64_t> positive_whole(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return std::nullopt;
  return n;
}

std::int64_t watch_secs() { return setting_or("REZ_SEAT_WATCH_SECS", kDefaultWatchSecs); }
std::int64_t grace_secs() { return setting_or("REZ_SEAT_GRACE_SECS", kDefaultGraceSecs); }

loops::Body body() {
  return []() -> boost::asio::awaitable<void> {
    auto state = std::make_shared<agent_grants::VanishedSeatState>();
    const auto stopped = [] { return runtime::global().stop_signal().is_set(); };
    const auto interval = std::chrono::milliseconds(watch_secs() * 1000);
    for (;;) {
      // The stop signal is looked at every half second of the wait.
      for (auto left = interval; left.count() > 0; left -= std::chrono::milliseconds(500)) {
        co_await runtime::sleep_for(std::min(left, std::chrono::milliseconds(500)));
        if (stopped()) co_return;
      }
      // Named first: a temporary inside the co_await would not outlive the wait.
      auto round = [state] { one_round(*state); };
      co_await runtime::run_blocking(std::move(round));
    }
  };
}

}  // namespace rez::seat_watch
