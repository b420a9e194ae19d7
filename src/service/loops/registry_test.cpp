// The loop registry and the runner's back-off rule: no runtime needed.
#include <gtest/gtest.h>

#include "base/clock/clock.hpp"
#include "service/loops/registry.hpp"
#include "service/loops/spawn.hpp"

using namespace rez;
using namespace rez::loops;

TEST(LoopRegistry, RowsKeepTheirPlaceAndNamesAreExactBytes) {
  reset_for_tests();
  // The clock counts milliseconds and the rows seconds: 5,000,000 plus the 7,000 added below gives
  // a since of 5007.
  clock::ManualClock clk(5'000'000);
  EXPECT_TRUE(all_ok());
  set_state("a", LoopKind::Loop, LoopState::Running);
  set_state("A", LoopKind::Once, LoopState::Done);
  note_restart("a");
  note_restart("a");
  clk.advance(7000);
  // Changing kind and state keeps the row first and keeps its two restarts. "A" is a separate row
  // throughout, and "nobody" adds none.
  set_state("a", LoopKind::Once, LoopState::Idle);
  note_restart("nobody");
  auto rs = rows();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].name, "a");
  EXPECT_EQ(rs[0].kind, LoopKind::Once);
  EXPECT_EQ(rs[0].state, LoopState::Idle);
  EXPECT_EQ(rs[0].restarts, 2u);
  EXPECT_EQ(rs[0].since, 5007);
  EXPECT_EQ(rs[1].name, "A");
  EXPECT_TRUE(all_ok());
  for (auto bad : {LoopState::Exited, LoopState::Failed}) {
    set_state("A", LoopKind::Once, bad);
    EXPECT_FALSE(all_ok());
  }
  // Five seconds before 1970, which the registry stores as 0.
  clk.set(-5000);
  set_state("A", LoopKind::Once, LoopState::Done);
  EXPECT_EQ(rows()[1].since, 0);
}

TEST(LoopRegistry, SnapshotRowsThenTheRemoteListener) {
  // The names are not in alphabetical order, so finding seat-watch second shows that the snapshot
  // keeps the order given. Neither row has a detail, and the key is then left out instead of being
  // written as null.
  std::vector<LoopEntry> rs{{"zavava", LoopKind::Once, LoopState::Done, 12, 0},
                            {"seat-watch", LoopKind::Loop, LoopState::Failed, 13, 3}};
  auto off = snapshot_with(rs, std::nullopt).as_array();
  ASSERT_EQ(off.size(), 3u);
  const auto& first = off[0].as_object().members();
  std::vector<std::string> keys;
  for (const auto& m : first) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "state", "since", "restarts"}));
  EXPECT_EQ(off[1], json::Value(json::Object{{"name", "seat-watch"}, {"kind", "loop"}, {"state", "failed"},
                                             {"since", 13}, {"restarts", 3u}}));
  EXPECT_EQ(off[2], json::Value(json::Object{{"name", "remote-listener"},
                                             {"kind", "loop"},
                                             {"state", "idle"},
                                             {"detail", "serving is off (Settings, Serve)"}}));
  // Without any rows the listener's object is still there, now running and with the address as its
  // detail.
  auto on = snapshot_with({}, std::string("[::1]:7500")).as_array();
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(*on[0].find("state"), json::Value("running"));
  EXPECT_EQ(*on[0].find("detail"), json::Value("[::1]:7500"));
}

TEST(LoopRunner, BackoffDoublesFromOneSecondUpToAMinute) {
  std::vector<long> got;
  // The argument is the number of panics, counted from 1. The seventh step would double 32000 to
  // 64000, so it is held at 60000, and the eighth stays there.
  for (std::size_t n = 1; n <= 8; ++n) got.push_back(static_cast<long>(backoff(n).count()));
  EXPECT_EQ(got, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
}
