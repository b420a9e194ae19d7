#include "ai/spend/ledger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ai/spend/filter.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

TEST(SpendLedger, RecordsOnceRefusesBadRowsAndSumsByPurpose) {
  testing::TempDir t;
  rez::env::set_process("REZ_SPEND_DB", (t.path() / "sub/spend.sqlite").c_str());
  spend::UsageBody b;
  b.key = "sidecall:a";
  b.source = "sdk";
  b.purpose = "judge";
  b.mechanism = "loopguard";
  b.cost_usd = 0.25;
  auto first = spend::record_usage(b);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->recorded);
  EXPECT_EQ(first->priced_by, "agent");
  b.cost_usd = 9;
  auto again = spend::record_usage(b);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->recorded);
  EXPECT_EQ(again->cost_usd, 0.25);
  b.key = "sidecall:b";
  b.cost_usd.reset();
  b.purpose = "summary";
  b.mechanism.reset();
  auto unpriced = spend::record_usage(b);
  ASSERT_TRUE(unpriced);
  EXPECT_EQ(unpriced->priced_by, "unpriced");
  struct Bad {
    void (*change)(spend::UsageBody&);
    const char* sentence;
  } bad[] = {
      {[](spend::UsageBody& x) { x.key = " "; }, "a usage row needs a key of 1 to 200 characters"},
      {[](spend::UsageBody& x) { x.source = "SDK"; }, "source is acp, gateway or sdk"},
      {[](spend::UsageBody& x) { x.purpose = "fun"; },
       "purpose is one of work, judge, proposer, handoff, scan, summary, graphify"},
      {[](spend::UsageBody& x) { x.mechanism = "x"; }, "mechanism is none or one of loopguard, facts, pruning, cache"},
      {[](spend::UsageBody& x) { x.cost_usd = 10000; }, "costUsd is 0 to 10000"},
  };
  for (const auto& c : bad) {
    spend::UsageBody x = b;
    x.key = "k";
    c.change(x);
    auto r = spend::record_usage(x);
    ASSERT_FALSE(r) << c.sentence;
    EXPECT_EQ(r.error().message, c.sentence);
  }
  auto l = spend::ensure_schema();
  ASSERT_TRUE(l) << l.error().message;
  std::string sql = "SELECT SUM(cost_usd) FROM usage WHERE purpose = ?1";
  EXPECT_EQ(spend::query_sum(*l, sql, "judge").value_or(-1), 0.25);
  EXPECT_EQ(spend::query_sum(*l, sql, "proposer").value_or(-1), 0.0);
  rez::env::unset_process("REZ_SPEND_DB");
}

}  // namespace
}  // namespace rez
