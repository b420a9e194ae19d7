// The watch on a hand-moved clock: probes that begin at once, a stall
// logged once with the threads and its recovery once, two stalls in a row.
#include "service/pool_watch/pool_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rez::pool_watch {
namespace {

// A watch whose clock is the now field. Async probes begin as they are sent, blocking ones when
// begin() is called. The hooks capture this, so the object must stay where it was built, and w
// comes last so that the fields its hooks use outlive it.
struct Driven {
  std::int64_t now = 0;
  std::vector<std::pair<Kind, std::shared_ptr<Reply>>> sent;
  std::vector<std::pair<bool, std::string>> log;
  Watch w{Watch::Hooks{[this] { return now; },
                       [this](Kind k, std::shared_ptr<Reply> r) {
                         // The runtime begins every probe at once.
                         if (k == Kind::Async) {
                           r->at = now;
                           r->given = true;
                         }
                         sent.emplace_back(k, std::move(r));
                       },
                       [this](bool error, std::string m, json::Value threads) {
                         if (error) EXPECT_TRUE(threads.is_array());
                         log.emplace_back(error, std::move(m));
                       }}};
  void begin(Kind k, std::int64_t at) {
    for (auto& [kind, r] : sent)
      if (kind == k && !r->given) {
        r->at = at;
        r->given = true;
      }
  }
};

TEST(PoolWatch, StallsAreLoggedOnceAndTheirRecoveryOnce) {
  Driven d;
  d.w.round();  // both probes sent at 0
  ASSERT_EQ(d.sent.size(), 2u);
  // The round at 5000 finds the blocking probe 5 s old, which is no stall; the one at 10000 finds
  // it 10 s old, above the limit of 9, and logs it.
  for (d.now = 5000; d.now <= 10000; d.now += 5000) d.w.round();
  EXPECT_EQ(d.w.reading(Kind::Async).lag_ms.load(), 0u);
  EXPECT_FALSE(d.w.reading(Kind::Async).stalled.load());
  EXPECT_TRUE(d.w.reading(Kind::Blocking).stalled.load());
  EXPECT_EQ(d.w.reading(Kind::Blocking).lag_ms.load(), 10000u);
  d.now = 15000;
  d.w.round();
  EXPECT_EQ(d.w.reading(Kind::Blocking).lag_ms.load(), 15000u) << "the lag grows while it stays stalled";
  // The probe begins between rounds, so the round at 20000 reports 17000 ms, logs the recovery and
  // sends the next probe at 20000.
  d.begin(Kind::Blocking, 17000);
  d.now = 20000;
  d.w.round();
  EXPECT_FALSE(d.w.reading(Kind::Blocking).stalled.load());
  EXPECT_EQ(d.w.reading(Kind::Blocking).lag_ms.load(), 17000u);
  // A second stall of the same pool: a second pair of entries.
  for (d.now = 25000; d.now <= 35000; d.now += 5000) d.w.round();
  // That probe is 5 s old at 25000, stalls at 30000 with 10 s and logs nothing more at 35000.
  // Beginning at 36000 makes its lag 16000 ms.
  d.begin(Kind::Blocking, 36000);
  d.now = 40000;
  d.w.round();
  const std::vector<std::pair<bool, std::string>> want{
      {true, "the blocking pool has not begun a task for 10 s: something holds its threads"},
      {false, "the blocking pool runs again: a task waited 17 s to begin"},
      {true, "the blocking pool has not begun a task for 10 s: something holds its threads"},
      {false, "the blocking pool runs again: a task waited 16 s to begin"},
  };
  EXPECT_EQ(d.log, want);
}

// Nothing here calls start(), so the process watch has run no round and its readings still hold
// their initial zero and false.
TEST(PoolWatch, AFreshProcessReportsItsPlaces) {
  const json::Value h = health_snapshot();
  EXPECT_EQ(h.find("asyncLagMs")->as_uint(), 0u);
  EXPECT_FALSE(h.find("blockingStalled")->as_bool());
  const json::Value* p = h.find("places");
  ASSERT_TRUE(p && p->is_object());
  EXPECT_EQ(p->find("running")->as_uint(), 0u);
  EXPECT_EQ(p->find("limit")->as_uint(), 384u);
  EXPECT_EQ(p->find("siteLimit")->as_uint(), 64u);
  EXPECT_TRUE(p->find("fullSites")->as_array().empty());
}

}  // namespace
}  // namespace rez::pool_watch
