/*
 * Runs the sweep against a grant store in a temporary config directory. Fixture helpers mint seat
 * grants, then the tests hand in made-up snapshots and look in the store for what was revoked.
 * Time is given as an offset from the creation of the first listed grant, so a grant has to be
 * minted before round or created is called. The state lives as long as the fixture, so the rounds
 * of one test build on each other.
 */
#include "governance/agent_grants/sweep.hpp"

#include <gtest/gtest.h>

#include "governance/agent_grants/store.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

namespace ag = agent_grants;
using V = std::vector<std::string>;

// GoogleTest builds a fresh fixture for each test, so dir and state start anew.
class GrantSweep : public ::testing::Test {
 protected:
  void SetUp() override { rez::env::set_process("XDG_CONFIG_HOME", dir.path().c_str()); }
  static std::string seat_grant(const std::string& seat, json::Object extra = {}) {
    extra.set("seat", seat);
    auto m = ag::mint("w-" + seat, {"git"}, {"p1"}, 86'400, {}, std::move(extra));
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? m->grant.id : std::string();
  }
  // The id must be in the store: the result of find_grant is read without a check.
  static bool revoked(const std::string& id) { return ag::find_grant(id)->revoked_at.has_value(); }
  std::vector<std::string> round(const ag::SeatSnapshot& s, std::int64_t after = 1) {
    // The default offset of 1 stays far below the grace of 120, so a revocation then has to come
    // from two misses.
    return ag::revoke_vanished_seat_grants(state, s, created() + after, 120);
  }
  static std::int64_t created() { return ag::list_all().front().created_at; }
  testing::TempDir dir;
  ag::VanishedSeatState state;
};

TEST_F(GrantSweep, ASeatSeenLiveMustBeMissedTwiceInARow) {
  const std::string id = seat_grant("s1");
  const ag::SeatSnapshot live{{"s1"}, {}, {}}, gone{};
  EXPECT_EQ(round(live), V{});
  EXPECT_EQ(round(gone), V{});
  EXPECT_FALSE(revoked(id));
  // Back after one miss: the count starts again.
  EXPECT_EQ(round(live), V{});
  // The live round before this cleared the earlier miss, so the two gone rounds from here count as
  // miss one and miss two, and the grant goes on the latter.
  EXPECT_EQ(round(gone), V{});
  EXPECT_FALSE(revoked(id));
  EXPECT_EQ(round(gone), V{"s1"});
  EXPECT_TRUE(revoked(id));
  EXPECT_TRUE(state.seen_live.empty() && state.missed_once.empty());
  // The supervisor's names count as live too; no snapshot changes nothing.
  const std::string kept = seat_grant("s2");
  EXPECT_EQ(round({{}, {}, {"s2"}}), V{});
  // The offset is far past the grace, yet nothing is revoked: a round without a snapshot ends
  // before any grant is looked at.
  EXPECT_EQ(ag::revoke_vanished_seat_grants(state, std::nullopt, created() + 10'000, 120), V{});
  EXPECT_FALSE(revoked(kept));
}

TEST_F(GrantSweep, AGrantNeverSeenLiveHasItsGrace) {
  const std::string id = seat_grant("ghost");
  EXPECT_EQ(round({}, 119), V{});
  EXPECT_FALSE(revoked(id));
  EXPECT_EQ(round({}, 120), V{"ghost"});
  EXPECT_TRUE(revoked(id));
  // A grant without a seat is never the sweep's.
  auto own = ag::mint("lead1", {"git"}, {"p1"}, std::nullopt, {}, {});
  ASSERT_TRUE(own);
  EXPECT_EQ(round({}, 100'000), V{});
  EXPECT_FALSE(revoked(own->grant.id));
}

TEST_F(GrantSweep, AGrantIsKeptWhileOneMadeFromItHasALiveSeat) {
  const std::string lead = seat_grant("lead");
  const std::string worker = seat_grant("worker", json::Object{{"parent", lead}});
  const std::string pane = seat_grant("pane-seat", json::Object{{"parent", lead}, {"paneSeat", true}, {"pane", "pane-1"}});
  const ag::SeatSnapshot worker_only{{"worker", "pane-seat"}, {}, {}};
  // worker is live and its parent link leads to lead. The pane seat names lead too but is not live
  // here, so it adds nothing.
  EXPECT_EQ(ag::ancestors_of_live_grants(ag::list_all(), worker_only, created()), std::set<std::string>{lead});
  EXPECT_TRUE(ag::grant_is_live(ag::SeatSnapshot{{}, {"pane-1"}, {}}, *ag::find_grant(pane)));
  EXPECT_FALSE(ag::grant_is_live(worker_only, *ag::find_grant(pane)));  // a pane seat lives by its pane only

  // At offset 200 the grace has run out, so lead is held by its live worker alone, and the pane
  // seat goes in the first round.
  for (int i = 0; i < 3; ++i) round(worker_only, 200);
  EXPECT_FALSE(revoked(lead));
  EXPECT_FALSE(revoked(worker));
  EXPECT_TRUE(revoked(pane));
}

TEST_F(GrantSweep, AnEarlierIncarnationsGrantGoesUnlessWhatWasMadeFromItLives) {
  // A coordinator seat "lead" restarted: its earlier grant is kept while a
  // worker made from it lives, and goes once nothing alive uses it. The
  // restarted seat's own name counts as gone.
  const std::string lead = seat_grant("lead");
  const std::string worker = seat_grant("worker", json::Object{{"parent", lead}});
  const std::string pane = seat_grant("pane-seat", json::Object{{"paneSeat", true}, {"pane", "pane-1"}});
  struct Case {
    const char* what;
    std::string id, seat;
    ag::SeatSnapshot live;
    bool revoked_now;
  } cases[] = {
      {"a worker made from it lives", lead, "lead", {{"lead", "worker"}, {}, {}}, false},
      {"the worker is held by the supervisor", lead, "lead", {{"lead"}, {}, {"worker"}}, false},
      {"a pane seat whose pane lives", pane, "pane-seat", {{}, {"pane-1"}, {}}, false},
      {"an unknown grant", "agr_nothing", "lead", {}, false},
      {"only the new incarnation of the seat lives", lead, "lead", {{"lead"}, {}, {"lead"}}, true},
      {"a grant revoked already", lead, "lead", {}, false},
  };
  // The cases share one store and their order matters: lead must stay unrevoked until the fifth
  // case, and the sixth relies on that revocation.
  for (const auto& c : cases) {
    auto done = ag::revoke_earlier_grant(c.id, c.seat, c.live, created());
    ASSERT_TRUE(done) << c.what << ": " << done.error().message;
    EXPECT_EQ(*done, c.revoked_now) << c.what;
  }
  EXPECT_TRUE(revoked(lead));
  EXPECT_TRUE(revoked(worker));  // made from it: it goes with it
  EXPECT_FALSE(revoked(pane));
}

TEST_F(GrantSweep, AStoppedSeatsGrantIsInUseWhileASeatMadeFromItLives) {
  const std::string lead = seat_grant("lead");
  seat_grant("worker", json::Object{{"parent", lead}});
  seat_grant("loner");
  struct Case {
    const char* what;
    std::string seat;
    ag::SeatSnapshot live;
    bool in_use;
  } cases[] = {
      {"its worker lives", "lead", {{"worker"}, {}, {}}, true},
      {"its worker is being resumed", "lead", {{}, {}, {"worker"}}, true},
      {"nothing made from it lives", "lead", {{"lead"}, {}, {"lead"}}, false},
      {"a seat nothing was made from", "loner", {{"loner", "worker"}, {}, {}}, false},
      {"a seat with no grant", "nobody", {{"worker"}, {}, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ag::seat_grant_in_use(c.seat, c.live, created()), c.in_use) << c.what;
  // The worker is still live in the snapshot, so the answer turns on the revocation alone: the
  // same snapshot gave true in the first case.
  ASSERT_TRUE(ag::revoke(lead));
  EXPECT_FALSE(ag::seat_grant_in_use("lead", {{"worker"}, {}, {}}, created())) << "a revoked grant is not in use";
}

}  // namespace
}  // namespace rez
