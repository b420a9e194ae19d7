// The start-up pass over the seats that were resuming when the service
// stopped: each given up once, told and released, tried again on failure.
#include <gtest/gtest.h>

#include <deque>

#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "service/logs/logs.hpp"

namespace sup = rez::seat_supervisor;
namespace logs = rez::logs;

namespace {

// The steps over names whose records are all resuming; `tells` holds the
// answers of the tell-and-release calls in turn (true once they run out).
struct Steps {
  std::vector<std::string> names;
  bool names_fail = false;
  std::set<std::string> give_up_fails, gone;
  std::deque<bool> tells;
  std::vector<std::string> given_up, told;
  sup::StartupSteps steps() {
    return sup::StartupSteps{
        [this]() -> std::optional<std::vector<std::string>> {
          if (names_fail) return std::nullopt;
          return names;
        },
        [this](const std::string& n) -> std::optional<std::optional<sup::Watched>> {
          if (give_up_fails.contains(n)) return std::nullopt;
          given_up.push_back(n);
          if (gone.contains(n)) return std::optional<sup::Watched>();
          sup::Watched w;
          w.name = n;
          w.state = "gave-up";
          return std::optional<sup::Watched>(w);
        },
        [this](const sup::Watched& w) {
          told.push_back(w.name);
          if (tells.empty()) return true;
          const bool ok = tells.front();
          tells.pop_front();
          if (!ok && w.name == "throws") throw std::runtime_error("mail store down");
          return ok;
        }};
  }
};

std::vector<std::string> supervisor_errors() {
  std::vector<std::string> out;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "seat-supervisor" && e.level == logs::Level::Error) out.push_back(e.message);
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(SeatSupervisorStartup, EachResumingSeatIsGivenUpOnceAndToldUntilItIsSettled) {
  struct Case {
    const char* what;
    V names;
    std::set<std::string> gone;
    std::deque<bool> tells;
    bool first_pass;  // whether the first pass went through every name
    V given_up, told;  // over two passes
    std::size_t errors;
  } cases[] = {
      {"all told at once", {"w1", "w2"}, {}, {}, true, {"w1", "w2"}, {"w1", "w2"}, 0},
      {"a record no longer resuming is settled untold", {"w1", "w2"}, {"w1"}, {}, true, {"w1", "w2"}, {"w2"}, 0},
      // The first failure ends the pass; the next pass keeps the record it
      // took out and does not give it up again.
      {"a telling that fails once", {"w1", "w2"}, {}, {false}, false, {"w1", "w2"}, {"w1", "w1", "w2"}, 0},
      // Twice: logged, left as it is, and the pass goes on.
      {"a telling that fails twice", {"w1", "w2"}, {}, {false, false}, false, {"w1", "w2"}, {"w1", "w1", "w2"}, 1},
      {"a telling that throws", {"throws"}, {}, {false}, false, {"throws"}, {"throws", "throws"}, 0},
  };
  for (const auto& c : cases) {
    logs::clear_ring();
    Steps st;
    st.names = c.names;
    st.gone = c.gone;
    st.tells = c.tells;
    sup::StartupPass pass;
    EXPECT_EQ(sup::startup_pass(pass, st.steps()), c.first_pass) << c.what;
    EXPECT_EQ(pass.done, c.first_pass) << c.what;
    // Names added later are not this process's pass: the list is kept.
    st.names.push_back("late");
    if (!pass.done) {
      EXPECT_TRUE(sup::startup_pass(pass, st.steps())) << c.what;
    }
    EXPECT_TRUE(pass.done) << c.what;
    EXPECT_EQ(st.given_up, c.given_up) << c.what;
    EXPECT_EQ(st.told, c.told) << c.what;
    EXPECT_TRUE(pass.pending.empty()) << c.what;
    const auto errors = supervisor_errors();
    ASSERT_EQ(errors.size(), c.errors) << c.what;
    if (c.errors) {
      EXPECT_EQ(errors[0],
                "seat 'w1' was left stopped after REZ's restart, but telling its coordinator or releasing it failed 2 "
                "times: left as it is");
    }
  }
}

TEST(SeatSupervisorStartup, APassThatKeepsFailingIsTriedThreeTimesThenTheLoopGoesOn) {
  logs::clear_ring();
  Steps st;
  st.names = {"w1"};
  st.give_up_fails = {"w1"};
  sup::StartupPass pass;
  int pauses = 0;
  EXPECT_FALSE(sup::settle_at_start(pass, st.steps(), [&] { ++pauses; }));
  EXPECT_EQ(pauses, 2);
  EXPECT_FALSE(pass.done);
  EXPECT_EQ(supervisor_errors(),
            V{"the seats that were resuming when REZ started could not all be dealt with in 3 tries: those left keep "
              "their record until REZ starts again (or this loop restarts after a panic)"});
  // A later run (the loop restarted) finds the record file readable: done,
  // and never run again.
  st.give_up_fails.clear();
  EXPECT_TRUE(sup::settle_at_start(pass, st.steps(), [&] { ++pauses; }));
  EXPECT_TRUE(pass.done);
  st.names_fail = true;
  EXPECT_TRUE(sup::settle_at_start(pass, st.steps(), [&] { ++pauses; }));
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(st.told, V{"w1"});
  // A record file that cannot be read is a failed try too.
  sup::StartupPass unread;
  EXPECT_FALSE(sup::startup_pass(unread, st.steps()));
  EXPECT_FALSE(unread.names);
}
