// The exit policy: the decision table, the resume prompt, a coordinator's
// roster, the give-up card, the bounded queue, and the record file's writes
// on a real file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"

namespace rez::seat_supervisor {
namespace {

// The exit policy is tested from single decisions up to the record file and the exit queue. FileAt
// points REZ_SEAT_SUPERVISOR at a file in a temporary directory for as long as it lives, so tests
// that touch records declare one before their first write. The decision table needs no file, as
// decide_exit works from its arguments alone. The queue is shared by the whole process, so its
// test drains it and marks the loop as down again at the end.
struct FileAt {
  testing::TempDir t;
  FileAt() { rez::env::set_process("REZ_SEAT_SUPERVISOR", (t.path() / "s.json").c_str()); }
  ~FileAt() { rez::env::unset_process("REZ_SEAT_SUPERVISOR"); }
};

// The rows follow the order of the checks in decide_exit, and each is built to pass the checks
// before its own. Moving a check there can therefore change which verdict a row gets.
TEST(SeatExitPolicy, TheFirstMatchingRowDecides) {
  using K = SeatExitVerdict::Kind;
  Watched running;
  running.state = "running";
  const ExitCause signal = cause_of(-1, std::string("SIGKILL"));
  const ExitCause clean = cause_of(0, std::nullopt);
  SeatExitFacts live;
  live.still_registered = true;
  struct Case {
    const char* what;
    std::string state;
    std::uint32_t resumes;
    // Filled by position: worker state, stopping, runs again, still registered, handed off.
    // Swapping two flags compiles but tests another row.
    SeatExitFacts f;
    ExitCause exit;
    std::uint32_t limit;
    K want;
    // Only a resume carries a number: one earlier resume gives attempt 2. The other verdicts carry
    // 0.
    std::uint32_t attempt;
  } cases[] = {
      {"stopping", "running", 0, {std::nullopt, true, false, true, false}, signal, 2, K::NotSupervised, 0},
      {"runs again", "running", 0, {std::nullopt, false, true, true, false}, signal, 2, K::NotSupervised, 0},
      {"resuming", "resuming", 0, live, signal, 2, K::NotSupervised, 0},
      {"gone from the registry", "running", 0, {std::nullopt, false, false, false, false}, signal, 2, K::Stopped, 0},
      {"handed off", "running", 0, {std::nullopt, false, false, true, true}, signal, 2, K::Stopped, 0},
      {"reported done", "running", 0, {std::string("done"), false, false, true, false}, signal, 2, K::Finished, 0},
      {"clean exit", "running", 0, live, clean, 2, K::Ended, 0},
      {"a crash", "running", 1, live, signal, 2, K::Resume, 2},
      {"the limit", "running", 2, live, signal, 2, K::GiveUp, 0},
      {"limit 0", "running", 0, live, signal, 0, K::GiveUp, 0},
  };
  for (const auto& c : cases) {
    Watched w = running;
    w.state = c.state;
    w.resumes = c.resumes;
    const auto v = decide_exit(w, c.f, c.exit, c.limit);
    EXPECT_EQ(v.kind, c.want) << c.what;
    EXPECT_EQ(v.attempt, c.attempt) << c.what;
  }
  // The state is looked at before the registry, so a default record gives this reason and not a
  // Stopped verdict.
  EXPECT_EQ(decide_exit(Watched{}, SeatExitFacts{}, signal, 2).reason, "it was not running");
}

TEST(SeatExitPolicy, PromptRosterAndCard) {
  const ExitCause signal = cause_of(-1, std::string("SIGKILL"));
  EXPECT_EQ(resume_prompt(signal, 1, 2, std::nullopt),
            "[REZ] Your terminal ended (its terminal was ended by a signal (SIGKILL)) and REZ resumed this conversation "
            "in a new terminal (attempt 1 of 2). Nothing else was restarted. Carry on with your task where you left "
            "off, and report with rez_agent_done when it is finished.");
  // Out of order and with a worker of another coordinator, so both the sorting and the filter must
  // work for the roster below to match.
  const std::vector<MailWorker> workers{{"w2", "lead", "done"}, {"w1", "lead", "running"}, {"x", "other", "running"}};
  // Three of these count for lead: the delivered one and the one sent to x do not.
  const std::vector<MailMessage> messages{{"lead", "pending"}, {"lead", "pending"}, {"lead", "delivered"},
                                          {"lead", "pending"}, {"x", "pending"}};
  // No live state is known for w1, so although its mail state is "running" the roster calls it
  // "not running". w2 has reported and isn't looked up.
  auto roster = worker_roster(workers, messages, "lead", [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(roster, "your workers are w1 (not running), w2 (reported done); 3 message(s) wait in your inbox.");
  EXPECT_FALSE(worker_roster(workers, messages, "nobody", [](const std::string&) { return std::string("idle"); }));
  EXPECT_TRUE(resume_prompt(signal, 2, 2, roster).find("Reattach before you start anything: your workers are") !=
              std::string::npos);

  // Needed from here on, because give_up_card reads the deaths from the stored record. The title,
  // count and key come from the local w instead.
  FileAt f;
  Watched w;
  w.name = "w9";
  w.project = "p1";
  w.state = "running";
  w.resumes = 2;
  StartFacts facts{"w9", "p1", "claude", "claude"};
  register_seat(facts);
  // Seven deaths, t0 to t6, are stored, and the card must end with the newest five, t6 down to t2.
  for (int i = 0; i < 7; ++i) set_state("w9", "running", Death{"t" + std::to_string(i), "signal", "r" + std::to_string(i), -1, std::nullopt, std::nullopt, "resumed"});
  const auto card = give_up_card(w, signal, 2);
  EXPECT_EQ(card.title, "Seat w9 keeps dying (signal): left stopped");
  EXPECT_EQ(card.key, "seat-supervisor:w9:2");
  EXPECT_TRUE(card.body.ends_with("Its last deaths:\n- t6: r6 (resumed)\n- t5: r5 (resumed)\n- t4: r4 (resumed)\n- t3: "
                                  "r3 (resumed)\n- t2: r2 (resumed)"))
      << card.body;
  EXPECT_TRUE(card.body.starts_with("REZ resumed seat **w9** 2 time(s) and it died again: its terminal was ended by a "
                                    "signal (SIGKILL).\n\nIt is left stopped; lead was told by mail."));
}

// One record goes through its states in order, and each step relies on the state left by the one
// before, so the steps can't be reordered. The calls that return false show which state a change
// requires.
TEST(SeatSupervisorFile, WritesKeepTheirStatesAndTenDeaths) {
  FileAt f;
  register_seat(StartFacts{"a", "p1", "claude", "claude"});
  EXPECT_EQ(record("a")->state, "running");
  EXPECT_TRUE(is_kept_running("a"));
  // Moves the record from running to resuming, which is why the same call fails right after and
  // the seat no longer counts as kept running.
  EXPECT_TRUE(mark_resuming("a"));
  EXPECT_FALSE(mark_resuming("a")) << "only a running record";
  EXPECT_FALSE(is_kept_running("a"));
  EXPECT_EQ(resuming_names(), std::vector<std::string>{"a"});
  // The supervisor's own restart keeps the record's history.
  set_state("a", "resuming", Death{"t0", "signal", "r", -1, std::nullopt, std::nullopt, "resumed"});
  // Registered while resuming, so the death recorded above must survive. The same call at the end
  // of the test finds a stopped record and clears it.
  register_seat(StartFacts{"a", "p1", "claude", "claude"});
  EXPECT_EQ(record("a")->deaths.size(), 1u);
  record_resumed("a", true, "running", 1, Death{"t1", "signal", "r", -1, std::nullopt, std::nullopt, "resumed"});
  EXPECT_EQ(record("a")->resumes, 1u);
  // Twelve more deaths go past the cap of ten. The oldest are dropped and the newest, d11, stays
  // at the back, where why_ended looks.
  for (int i = 0; i < 12; ++i) set_state("a", "running", Death{"d" + std::to_string(i), "exit", "x", 1, std::nullopt, std::nullopt, "x"});
  EXPECT_EQ(record("a")->deaths.size(), 10u);
  EXPECT_EQ(record("a")->deaths.back().at, "d11");
  EXPECT_TRUE(note_stopped("a"));
  EXPECT_FALSE(note_stopped("a"));
  EXPECT_EQ(record("a")->state, "stopped");
  EXPECT_FALSE(give_up("a")) << "only a resuming record";
  // The reason stored with d11, found in the record because this test notes no unsupervised death
  // for the name.
  EXPECT_EQ(why_ended("a"), "x");
  EXPECT_FALSE(why_ended("nobody"));
  // A fresh start of the name starts over.
  register_seat(StartFacts{"a", "p1", "claude", "claude"});
  EXPECT_EQ(record("a")->resumes, 0u);
  EXPECT_TRUE(record("a")->deaths.empty());
}

// Of 300 reports the first 256, s0 to s255, are kept and the last 44 dropped: a full queue refuses
// new exits and doesn't push out old ones.
TEST(SeatExitQueue, TakesAtMost256AndDropsTheRest) {
  report_exit("early", 1, std::nullopt);
  EXPECT_TRUE(take_exits().empty()) << "nothing is queued while the loop is down";
  loop_up(true);
  for (int i = 0; i < 300; ++i) report_exit("s" + std::to_string(i), 1, std::nullopt);
  const auto taken = take_exits();
  ASSERT_EQ(taken.size(), 256u);
  EXPECT_EQ(taken.front().name, "s0");
  EXPECT_EQ(taken.back().name, "s255");
  // Draining made room, so the queue accepts exits again without loop_up being called anew.
  report_exit("later", 0, std::nullopt);
  EXPECT_EQ(take_exits().size(), 1u);
  loop_up(false);
}

}  // namespace
}  // namespace rez::seat_supervisor
