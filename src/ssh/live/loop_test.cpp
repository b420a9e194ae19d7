// When a monitored connection's check falls due.
#include <gtest/gtest.h>

#include "ssh/live/loop.hpp"

namespace rez::ssh_live {
namespace {

TEST(SshLiveLoop, AMonitoredCheckFallsDueByItsInterval) {
  struct Case {
    bool monitor;
    std::optional<std::uint64_t> secs;
    std::optional<std::int64_t> checked_ago_ms;  // none: never checked
    bool due;
  };
  const std::int64_t now = 10'000'000;
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, false},  // monitor off: never
      {true, std::nullopt, std::nullopt, true},    // never checked: at once
      {true, std::nullopt, 299'000, false},        // unset: every 300 s
      {true, std::nullopt, 300'000, true},
      {true, 10, 29'000, false},                   // below 30: raised to 30
      {true, 10, 30'000, true},
      {true, 120, 119'999, false},
      {true, 120, 120'000, true},
      {true, 60, -5'000, false},                   // the clock went back
  };
  for (const auto& c : cases) {
    ssh_store::Connection conn;
    conn.monitor = c.monitor;
    conn.monitor_secs = c.secs;
    if (c.checked_ago_ms) {
      conn.health.emplace();
      conn.health->at = static_cast<std::uint64_t>(now - *c.checked_ago_ms);
    }
    EXPECT_EQ(check_due(conn, now), c.due) << c.monitor << " " << c.secs.value_or(0) << " "
                                           << c.checked_ago_ms.value_or(-1);
  }
}

}  // namespace
}  // namespace rez::ssh_live
