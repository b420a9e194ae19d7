// The spend meter under many writers and a kill: every key is booked once,
// the report's sums are the rows', and the caps file is always whole.
#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::spend {
namespace {

namespace kf = rez::kivd_fixture;

// 32 writers with 200 keys each could send 6400 posts, so each key is posted many times over and
// the kill after 1500 answers lands among them.
constexpr int kKeys = 200;
constexpr int kWriters = 32;

// Multiples of one eighth, from 0 to 0.75, are exact in binary, so they compare equal after a trip
// through JSON and the database. Key 9 costs 2 * 0.125 = 0.25.
double cost_of(int key) { return (key % 7) * 0.125; }

// Each key belongs to one of five orchestrations, so the calls summed over them count each row
// once.
std::string usage_of(int key) {
  return R"({"key":"r)" + std::to_string(key) + R"(","source":"acp","costUsd":)" + json::write(json::Value(cost_of(key))) +
         R"(,"orchestration":"o)" + std::to_string(key % 5) + R"("})";
}

TEST(SpendReliability, ConcurrentWritersAndAKillLeaveOneRowPerKeyAndWholeCaps) {
  kf::Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const auto caps_file = home.config() / "rez-zevireru/spend-caps.json";
  {
    kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info);
    const std::uint16_t port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port));
    std::atomic<bool> go{true};
    std::atomic<int> posted{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; go && i < kKeys; ++i) {
          // 7 and 200 share no factor, so a writer's 200 steps visit each key once. Writer 1
          // starts 13, 20, 27; the offset makes writers meet on the same keys at different times.
          auto a = kf::call(port, "POST", "/api/spend/usage", usage_of((i * 7 + w * 13) % kKeys));
          if (!a || a->status != 200) return;
          ++posted;
        }
      });
    // Rewrites the caps file without pause, so that the kill may fall in the middle of a write.
    writers.emplace_back([&] {
      for (int i = 0; go; ++i)
        if (!kf::call(port, "PUT", "/api/spend/caps", R"({"dailyUsd":)" + std::to_string(100 + i % 50) + "}", "ui")) return;
    });
    while (posted.load() < 1500) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // SIGKILL cannot be caught, so the program gets no chance to flush or clean up. The writers
    // end when their calls fail.
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    go = false;
    for (auto& t : writers) t.join();
  }
  auto caps = json::parse(testing::read_file(caps_file));
  ASSERT_TRUE(caps && caps->is_object()) << testing::read_file(caps_file);
  EXPECT_TRUE(caps->find("dailyUsd"));

  // The same home and data directory, so the second run must cope with whatever the first one
  // left.
  kf::Child again(home, args, {{"MACHINE_TOKEN", kf::kToken}});
  std::optional<json::Value> info;
  // The info file of the killed run may still be there with its old port. Waiting for the new
  // child's pid keeps the calls below from going to the dead one.
  for (int i = 0; i < 2000; ++i) {
    info = kf::wait_info(home.data());
    if (info && info->find("pid") && info->find("pid")->as_uint() == static_cast<std::uint64_t>(again.pid())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(info);
  const std::uint16_t port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port));
  // Every key once more: those the first run booked answer their own row.
  double expected = 0;
  int already = 0;
  for (int key = 0; key < kKeys; ++key) {
    auto a = kf::call(port, "POST", "/api/spend/usage", usage_of(key));
    ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    const json::Value v = a->json();
    EXPECT_EQ(v.find("costUsd")->as_float(), cost_of(key));
    // recorded false means the row outlived the kill. At least one must have, or the run has shown
    // nothing about the ledger.
    already += v.find("recorded")->as_bool() ? 0 : 1;
    expected += cost_of(key);
  }
  EXPECT_GT(already, 0);
  auto report = kf::call(port, "GET", "/api/spend?days=1");
  ASSERT_TRUE(report);
  const json::Value r = report->json();
  // Lost rows were filled in by the second posting, so a higher sum here would mean a key booked
  // twice.
  EXPECT_NEAR(r.find("today")->find("usd")->as_float(), expected, 1e-9);
  std::uint64_t calls = 0;
  for (const auto& row : r.find("byOrchestration")->as_array()) calls += row.find("calls")->as_uint();
  EXPECT_EQ(calls, static_cast<std::uint64_t>(kKeys));
  kf::settle();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

}  // namespace
}  // namespace rez::spend
