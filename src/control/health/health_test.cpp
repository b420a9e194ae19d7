/*
 * Checks the health answer in two parts: how the thread count is read from a status text, and the
 * members of the answer with their order and values. The second test changes the loop registry,
 * which the whole process shares, and then compares the cached text answer with the freshly built
 * object, so that stale text would show.
 */
#include "control/health/health.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/parse.hpp"
#include "control/state/mode.hpp"
#include "control/state/state.hpp"
#include "service/loops/registry.hpp"

namespace rez::health {
namespace {

// The first line naming the count decides; a count that is no unsigned
// number gives none, even when a later line holds one.
TEST(HealthRoute, TheThreadCountComesFromTheFirstThreadsLine) {
  // The largest 64-bit number is read and one more gives none instead of wrapping to 0. A plus
  // sign is accepted before digits, but not alone, and the name must start its line in this exact
  // case.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"Name:\tkivd\nThreads:\t17\nSigQ:\t0/1\n", 17},
      {"Threads:\t17", 17},
      {"Threads:  +9 \r\nx", 9},
      {"Threads:17\n", 17},
      {"Threads:\t18446744073709551615\n", UINT64_MAX},
      {"Threads:\t18446744073709551616\n", std::nullopt},
      {"Threads:\tmany\nThreads:\t4\n", std::nullopt},
      {"Threads:\t+\n", std::nullopt},
      {"Threads:\t-3\n", std::nullopt},
      {"Threads:\t\n", std::nullopt},
      {" Threads:\t4\n", std::nullopt},
      {"threads:\t4\n", std::nullopt},
      {"Name:\tkivd\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(threads_in_status(status), want) << status;
}

// The registry and the mode outlive a test, so both are set first. The root holds the byte 0xFF,
// which is not UTF-8 and must come out as U+FFFD.
TEST(HealthRoute, MembersInOrderWithTheRegistryAndItsVerdict) {
  loops::reset_for_tests();
  mode::set(mode::ProcessMode::Headless);
  auto st = state::make("/projects/\xff" "bad");
  loops::set_state("zavava", loops::LoopKind::Once, loops::LoopState::Done);
  auto h = health_json(*st);
  std::vector<std::string> keys;
  for (const auto& m : h.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "service", "version", "features", "projectsDir", "mode", "pid",
                                            "threads", "pool", "loops", "loopsOk"}));
  EXPECT_EQ(*h.find("service"), json::Value("rez-platform"));
  EXPECT_EQ(*h.find("version"), json::Value("0.5.4"));
  EXPECT_EQ(*h.find("projectsDir"), json::Value("/projects/\xEF\xBF\xBD" "bad"));
  EXPECT_EQ(*h.find("mode"), json::Value("headless"));
  EXPECT_EQ(*h.find("pid"), json::Value(static_cast<long long>(::getpid())));
  EXPECT_TRUE(h.find("threads")->is_integer());
  EXPECT_EQ(h.find("loops")->as_array().size(), 2u);  // zavava, then the remote listener
  EXPECT_EQ(*h.find("loopsOk"), json::Value(true));
  // The text answer is the same object, and follows a change of the registry.
  auto same = [&] {
    auto t = json::parse(health_text(*st));
    auto v = health_json(*st);
    ASSERT_TRUE(t);
    t->as_object().erase("pool");
    v.as_object().erase("pool");
    EXPECT_EQ(*t, v);
  };
  same();
  loops::set_state("seat-watch", loops::LoopKind::Loop, loops::LoopState::Failed);
  // The call before filled this thread's cache, so this one passes only if the changed registry
  // makes the text new.
  same();
  auto bad = json::parse(health_text(*st));
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad->find("loopsOk"), json::Value(false));
  EXPECT_EQ(bad->find("loops")->as_array().size(), 3u);
  // A failed loop turns loopsOk false but leaves ok true.
  EXPECT_EQ(*bad->find("ok"), json::Value(true));
}

}  // namespace
}  // namespace rez::health
