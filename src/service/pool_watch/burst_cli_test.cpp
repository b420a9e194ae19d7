// rezdev pool burst as a child process: bursts of sleeping jobs through the
// permits, and the log rows the first full spells write.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/parse.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "base/testing/time_scale.hpp"

namespace {

namespace json = rez::json;

TEST(PoolBurstCli, APlaceAndThePoolRunFullAndSaySoOnce) {
  REZ_NEED_REZDEV();
  // Each job sleeps long enough that the burst's threads have all started
  // before the first ones end, however slowly threads start here.
  const std::string sleep_ms = std::to_string(1000 * rez::testing::kTimeScale);
  struct Case {
    std::string args;
    const char* most;  // the figure that reaches its limit
    std::uint64_t limit;
    const char* row;   // the one log row, as a pattern
  } cases[] = {
      {"pool burst 70 1 " + sleep_ms, "maxSite", 64,
       "^64 blocking jobs from src/service/pool_watch/rezdev\\.cpp:[0-9]+ are still running: later ones wait, the "
       "rest of the pool is kept$"},
      {"pool burst 400 7 " + sleep_ms, "maxPool", 384,
       "^384 blocking jobs are running from all places together: later ones wait, the rest of the pool is kept$"},
  };
  for (const auto& c : cases) {
    auto ran = rez::testing::rezdev(c.args);
    ASSERT_EQ(ran.code, 0) << c.args << ": " << ran.err;
    auto out = json::parse(ran.out);
    ASSERT_TRUE(out) << ran.out;
    EXPECT_EQ(out->find(c.most)->as_uint(), c.limit) << c.args;
    const auto& log = out->find("log")->as_array();
    ASSERT_EQ(log.size(), 1u) << ran.out;
    EXPECT_TRUE(rez::testing::matches(log[0].find("message")->as_string(), c.row)) << ran.out;
    const auto* detail = log[0].find("detail");
    ASSERT_TRUE(detail && detail->find("threads"));
    EXPECT_LE(detail->find("threads")->as_array().size(), 8u);
    // The threads as texts, "<count> <name> <state>", larger counts first.
    long long before = -1;
    for (const auto& t : detail->find("threads")->as_array()) {
      ASSERT_TRUE(t.is_string()) << ran.out;
      EXPECT_TRUE(rez::testing::matches(t.as_string(), "^[1-9][0-9]* .* [^ ]+$")) << t.as_string();
      EXPECT_FALSE(t.as_string().ends_with(" 0")) << t.as_string();
      const long long n = std::stoll(t.as_string());
      if (before >= 0) EXPECT_LE(n, before) << ran.out;
      before = n;
    }
    if (const auto* full = detail->find("fullSites")) EXPECT_TRUE(full->as_array().empty()) << ran.out;
  }
}

}  // namespace
