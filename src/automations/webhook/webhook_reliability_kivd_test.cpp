// The webhook under load on the real program: sixteen clients post right,
// wrong and repeated deliveries for 30 seconds while the owner edits the
// automation five times (each edit arms it again). No answer is a 5xx, each
// delivery id starts at most one run, and health stays quick.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

TEST(WebhookReliabilityOnKivd, SixteenClientsWhileEditedFiveTimes) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  const fs::path repo = kf::new_repo(s.home.root() / "p1/repo");
  rez::testing::write_file(repo / ".rez/run.json", R"({"scripts":[{"id":"hello","command":"echo hello"}]})");
  // Only the name changes with n, so each edit is a real change that leaves the trigger, the guard
  // and the action as they were.
  auto doc = [](int n) {
    return R"({"name":"Load )" + std::to_string(n) +
           R"(","scope":{"project":"p1"},"trigger":{"kind":"webhook"},"guard":{"concurrency":"queue","maxPerDay":10000},)"
           R"("action":{"kind":"script","script":"hello"}})";
  };
  const kf::Answer made = s.call("POST", "/api/automations", doc(0));
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "automation"), "id");
  const std::string secret = kf::str(s.call("POST", "/api/automations/" + id + "/webhook/secret", "").json(), "secret");
  ASSERT_EQ(secret.size(), 50u);
  // The clients start only once the webhook listens. The result is not checked here; if it never
  // listened, the check for accepted calls at the end would fail.
  s.poll("/api/automations/" + id + "/webhook",
         [](const json::Value& v) { return json::write(kf::member(v, "listening")) == "true"; },
         std::chrono::seconds(20));

  std::atomic<bool> stop{false};
  // Shared by the sixteen clients and so atomic; the map below is guarded by mu instead.
  std::atomic<int> fivexx{0}, accepted{0}, calls{0};
  std::mutex mu;
  std::map<std::string, int> accepted_ids;
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        // Every seventh call, at i = 3, 10, 17 and so on, carries a wrong secret. Together these
        // soon pass the limit on refusals, so right calls are also tried while wrong ones are
        // being answered 429.
        const bool wrong = i % 7 == 3;
        // The clients share 300 ids and step through them from different places: client 0 at i =
        // 31 and client 1 at i = 0 both send d31. That gives repeats across threads as well as
        // within one once i passes 300. 300 ids stay under the 1,000 remembered for an automation,
        // so none is pushed out.
        const std::string delivery = "d" + std::to_string((c * 31 + i) % 300);
        auto a = kf::request(s.port, "POST", "/api/automations/" + id + "/hook", "127.0.0.1",
                             {{"Authorization", "Bearer " + (wrong ? std::string("whsec_wrong") : secret)},
                              {"webhook-id", delivery}},
                             R"({"n":)" + std::to_string(i) + "}");
        ++calls;
        // A call without an answer is counted in calls but is not held against the program as a
        // 5xx.
        if (!a) continue;
        if (a->status >= 500) ++fivexx;
        // A recognised repeat is answered 200, so 202 marks just the calls that may start a run.
        if (a->status == 202) {
          ++accepted;
          std::lock_guard lk(mu);
          ++accepted_ids[delivery];
        }
      }
    });
  // Health is timed beside an idle kivd's on the same machine: the slowest
  // answer within 100 ms, or 3 times the idle one's slowest where the machine
  // alone is that slow.
  kf::Served bare;
  ASSERT_TRUE(bare.healthy);
  kf::HealthTimes health_ms(s, bare);
  // Each of the first five rounds takes a little over 5.2 s, so the fifth edit starts waiting at
  // about 21 s and lands near 26 s; the rest of the time goes to health samples.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int edits = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (edits < 5) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      // Read again before each edit, because the PUT names the version it was based on.
      const json::Value now = kf::member(s.call("GET", "/api/automations/" + id).json(), "automation");
      // `{"name"` occurs once, at the start of the document, so this puts baseUpdatedAt in as its
      // first key.
      const std::string body = rez::testing::replace_all(doc(edits + 1), "{\"name\"",
                                                         "{\"baseUpdatedAt\":\"" + kf::str(now, "updatedAt") + "\",\"name\"");
      const kf::Answer put = s.call("PUT", "/api/automations/" + id, body);
      EXPECT_EQ(put.status, 200u) << put.body;
      ++edits;
    }
    EXPECT_EQ(health_ms.sample().status, 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The clients loop until this is set, so it must come before the joins; after them accepted_ids
  // can be read without the lock.
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(edits, 5);
  EXPECT_EQ(fivexx.load(), 0);
  EXPECT_GT(accepted.load(), 0);
  // The load lasts about 30 s, far less than the 600 s an id is remembered, so no second
  // acceptance can be excused by forgetting.
  for (const auto& [delivery, n] : accepted_ids) EXPECT_EQ(n, 1) << delivery << " was accepted twice";
  ASSERT_GT(health_ms.size(), 0u);
  EXPECT_LT(health_ms.busy(100), health_ms.bound(100, 100, 3)) << calls.load() << " calls; " << health_ms.summary();

  // Every run of the ledger names a distinct delivery.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  std::map<std::string, int> runs;
  std::string cursor;
  // With 300 ids and one run for each, a few pages of 100 are enough; the cap of 50 ends the loop
  // if the cursor never runs out.
  for (int page = 0; page < 50; ++page) {
    const json::Value p = s.call("GET", "/api/automations/" + id + "/runs?limit=100" + (cursor.empty() ? "" : "&cursor=" + cursor)).json();
    for (const auto& r : kf::member(p, "runs").as_array()) ++runs[kf::str(kf::member(r, "payload"), "deliveryId")];
    const json::Value& next = kf::member(p, "nextCursor");
    if (!next.is_string()) break;
    cursor = next.as_string();
  }
  for (const auto& [delivery, n] : runs) EXPECT_EQ(n, 1) << delivery << " has " << n << " runs";
  // At most, not equal: a run that has not reached the ledger yet is tolerated, while more runs
  // than accepted deliveries are not.
  EXPECT_LE(runs.size(), accepted_ids.size());
}
