/*
 * Steps the job-watch state machine by hand: each test feeds it a made-up clock and screen, then
 * checks the actions and the state that come back. No terminal or real time is involved, so a wait
 * of minutes is just a larger number. The state returned by one step must be passed to the next,
 * since that is where the idle clock, reminders, block and loop key live between calls.
 */
#include "orchestration/orch_exec/fsm.hpp"

#include <gtest/gtest.h>

namespace {

namespace fsm = rez::orch_exec::fsm;
using K = fsm::Action::Kind;

std::vector<K> kinds_fsm(const fsm::Step& s) {
  std::vector<K> k;
  for (const auto& a : s.actions) k.push_back(a.kind);
  return k;
}

fsm::Input at_fsm(std::int64_t now, fsm::Screen screen, bool started = true) {
  fsm::Input in;
  in.now = now;
  in.screen = screen;
  in.started = started;
  return in;
}

TEST(JobWatch, AnIdleAgentIsRemindedTwiceThenStalled) {
  const fsm::Limits l;
  fsm::State s;
  s.last_activity = 1;
  // Keeps the returned state in s, so successive calls form one history.
  auto step = [&](std::int64_t now) {
    auto r = fsm::step(s, at_fsm(now, fsm::Screen::Prompt), l);
    s = r.state;
    return r;
  };
  // The first sight of the prompt starts the idle clock at 1000, not at last_activity. Reminders
  // follow 120000 and 240000 ms later, and the stall comes 600000 ms after the second one; 599999
  // is still too early.
  EXPECT_TRUE(step(1000).actions.empty());
  EXPECT_EQ(kinds_fsm(step(1000 + 120000)), std::vector<K>{K::Nudge});
  EXPECT_TRUE(step(1000 + 200000).actions.empty());
  EXPECT_EQ(kinds_fsm(step(1000 + 240000)), std::vector<K>{K::Nudge});
  EXPECT_EQ(s.nudges, 2u);
  EXPECT_TRUE(step(1000 + 240000 + 599999).actions.empty());
  auto stalled = step(1000 + 240000 + 600000);
  ASSERT_EQ(kinds_fsm(stalled), std::vector<K>{K::Block});
  EXPECT_EQ(stalled.actions[0].reason, "stalled");
  EXPECT_EQ(stalled.actions[0].message, "stalled: idle for 10 minutes after it was reminded to report");
  EXPECT_TRUE(step(1000 + 240000 + 700000).actions.empty());  // stays stalled without fresh activity
}

TEST(JobWatch, FirstPromptDialogsSilenceAndTheEnd) {
  const fsm::Limits l;
  fsm::State s;
  EXPECT_EQ(kinds_fsm(fsm::step(s, at_fsm(10, fsm::Screen::Prompt, false), l)), std::vector<K>{K::SendFirstPrompt});
  s.blocked = "dialog";
  EXPECT_EQ(kinds_fsm(fsm::step(s, at_fsm(10, fsm::Screen::Prompt, false), l)), (std::vector<K>{K::Unblock, K::SendFirstPrompt}));
  auto d = fsm::step(fsm::State{}, at_fsm(10, fsm::Screen::Dialog, false), l);
  EXPECT_EQ(d.actions[0].message, "its terminal waits on a dialog before it can start: answer it there");
  EXPECT_EQ(d.state.blocked, "dialog");
  fsm::State w;
  w.last_activity = 1;
  // Exactly 20 minutes after last_activity, which was 1.
  auto quiet = fsm::step(w, at_fsm(1 + 1200000, fsm::Screen::Working), l);
  ASSERT_EQ(kinds_fsm(quiet), std::vector<K>{K::Block});
  EXPECT_EQ(quiet.actions[0].message, "stalled: no output for 20 minutes");
  auto in = at_fsm(1 + 1300000, fsm::Screen::Working);
  in.output_at = 1 + 1300000;
  EXPECT_EQ(kinds_fsm(fsm::step(quiet.state, in, l)), (std::vector<K>{K::Unblock, K::Heartbeat}));
  // Starts from a blocked state, yet completion comes alone, with no Unblock before it.
  auto end = fsm::step(quiet.state, at_fsm(5, fsm::Screen::Ended), l);
  ASSERT_EQ(kinds_fsm(end), std::vector<K>{K::Complete});
  EXPECT_EQ(end.actions[0].reason, "failure");
  EXPECT_EQ(end.actions[0].message, "the agent's terminal ended without a report");
  // The agent has been idle far longer than the first reminder needs, but the hold suppresses it
  // and clears the idle clock.
  auto held = at_fsm(500000, fsm::Screen::Prompt);
  held.hold = fsm::Hold::Ask;
  fsm::State idle;
  idle.idle_since = 1;
  auto h = fsm::step(idle, held, l);
  EXPECT_TRUE(h.actions.empty());
  EXPECT_FALSE(h.state.idle_since);
}

TEST(JobWatch, LoopsMailOnceAndReleaseOnTheirWay) {
  const fsm::Limits l;
  auto in = at_fsm(100, fsm::Screen::Working);
  in.loop_key = "k1";
  in.loop_detail = "the same edit 5 times";
  auto first = fsm::step(fsm::State{}, in, l);
  EXPECT_EQ(kinds_fsm(first), (std::vector<K>{K::Block, K::Mail}));
  EXPECT_EQ(first.actions[0].message, "stalled: the same edit 5 times");
  // The same key again is silent; a new key lifts the old block, then blocks and mails anew.
  EXPECT_TRUE(fsm::step(first.state, in, l).actions.empty());
  in.loop_key = "k2";
  EXPECT_EQ(kinds_fsm(fsm::step(first.state, in, l)), (std::vector<K>{K::Unblock, K::Block, K::Mail}));
  auto gone = at_fsm(100, fsm::Screen::Prompt);
  auto released = fsm::step(first.state, gone, l);
  EXPECT_EQ(released.actions.front().kind, K::Unblock);
  EXPECT_FALSE(released.state.mailed);
}

TEST(JobWatch, MinutesText) {
  // Rounds to the nearest minute: 89999 ms is just under one and a half.
  EXPECT_EQ(fsm::minutes_text(89999), "a minute");
  EXPECT_EQ(fsm::minutes_text(90000), "2 minutes");
  EXPECT_EQ(fsm::minutes_text(-5), "a minute");
}

}  // namespace
