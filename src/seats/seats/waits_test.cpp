// Seat waits over real terminals, on a monotonic clock the test moves: a
// wait its first look settles answers at once; waits parked on a seat share
// one look per beat and one timer between them all; a beat ends the waits
// whose seat went, whose client left or whose limit passed, with no real
// wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "seats/seats/seats.hpp"
#include "seats/seats/typing.hpp"
#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "control/api/adapter.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminals/screen.hpp"

namespace seats = rez::seats;
namespace pty = rez::pty;
using rez::clock::ManualMonotonic;
using namespace std::chrono_literals;

namespace {

// True once pred holds, false when it still does not after 10 s of real time.
bool soon(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 10s * rez::testing::kTimeScale;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A seat named `name` over a terminal running `cat`, once it is ready.
seats::SeatEntry seat_over_cat(const std::string& name) {
  pty::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "printf 'READY'; exec cat"};
  spec.cols = 80;
  spec.rows = 24;
  spec.no_shell_integration = true;
  const std::string id = "seat-" + name;
  EXPECT_TRUE(pty::spawn_terminal(id, spec, false)) << name;
  EXPECT_TRUE(soon([&] {
    auto r = rez::terminals::read_pane_text(id, rez::terminals::ReadSource::Visible, std::nullopt);
    return r && r->text.ends_with("READY");
  })) << name;
  seats::SeatEntry e{name, id, "claude", "/tmp", std::nullopt, std::nullopt, std::nullopt};
  seats::register_seat(e);
  return e;
}

// The answers of waits started by the test, as they come (kept alive by
// the waits too: a failed assertion may leave the test with waits parked).
class Answers {
 public:
  void start(rez::api::Async<seats::Answer> wait) {
    std::move(wait).start([got = got_](std::optional<seats::Answer> a, std::exception_ptr error) {
      std::lock_guard lk(got->mu);
      if (error || !a)
        got->texts.push_back("failed");
      else
        got->texts.push_back(*a ? rez::json::write(**a) : a->error());
    });
  }
  std::vector<std::string> texts() const {
    std::lock_guard lk(got_->mu);
    return got_->texts;
  }
  std::size_t size() const { return texts().size(); }

 private:
  struct Got {
    std::mutex mu;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Got> got_ = std::make_shared<Got>();
};

std::size_t count_of(const std::vector<std::string>& texts, const std::string& text) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t == text;
  return n;
}

}  // namespace

TEST(SeatWaits, ParkedWaitsShareOneLookPerSeatAndBeatAndEndOnTheClock) {
  const auto a = seat_over_cat("waits-a");
  const auto b = seat_over_cat("waits-b");
  const std::string now_state = seats::state_of(seats::status_json(a));
  const std::string never = now_state == "blocked" ? "done" : "blocked";
  ManualMonotonic mono;
  Answers answers;

  // Settled by its first look: no beat needed.
  answers.start(seats::wait_for_agent(a.name, {now_state}, 30000));
  ASSERT_TRUE(soon([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers.texts()[0].rfind(R"({"agent":{)", 0), 0u) << answers.texts()[0];

  // 20 waits on each seat park behind one timer.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 20; ++i) {
    answers.start(seats::wait_for_agent(a.name, {never}, 30000, i < 5 ? gone : nullptr));
    answers.start(seats::wait_for_agent(b.name, {never}, 30000));
  }
  ASSERT_TRUE(soon([] { return seats::wait_looks().parked == 40; }));
  EXPECT_EQ(mono.waiting(), 1u) << "one timer for every parked wait";
  EXPECT_EQ(answers.size(), 1u);

  // Each beat looks once at each seat, however many wait on it.
  auto looks = seats::wait_looks().looks;
  const auto beat = [&](std::uint64_t seats_looked) {
    const auto timers = mono.waiting();
    mono.advance(300);
    looks += seats_looked;
    return soon([&] { return seats::wait_looks().looks == looks && mono.waiting() == timers; });
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(beat(2)) << "beat " << i;
  EXPECT_EQ(answers.size(), 1u);

  // The seat goes: its waits end at the next beat.
  seats::stop(b.name);
  ASSERT_TRUE(beat(2));
  ASSERT_TRUE(soon([&] { return answers.size() == 21; }));
  EXPECT_EQ(count_of(answers.texts(), "agent_not_found: no live agent 'waits-b'"), 20u);

  // The client of five waits leaves: they end at the next beat, before it
  // looks.
  gone->store(true);
  ASSERT_TRUE(beat(1));
  ASSERT_TRUE(soon([&] { return answers.size() == 26; }));
  EXPECT_EQ(count_of(answers.texts(), "abandoned: the caller of 'waits-a' left; nothing more was typed"), 5u);
  EXPECT_EQ(seats::wait_looks().parked, 15u);

  // The limit: 30 s of the clock, no real wait.
  const auto started = std::chrono::steady_clock::now();
  mono.advance(30000);
  ASSERT_TRUE(soon([&] { return answers.size() == 41; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s * rez::testing::kTimeScale);
  EXPECT_EQ(count_of(answers.texts(), "timeout: 'waits-a' did not reach " + never + " within 30000ms"), 15u);
  EXPECT_EQ(seats::wait_looks().parked, 0u);
  seats::stop(a.name);
}
