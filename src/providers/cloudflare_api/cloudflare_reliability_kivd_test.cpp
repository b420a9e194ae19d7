// The account's routes under load on the real kivd against the real
// stand-in for Cloudflare's API: sixteen clients at once, four of them
// uploading 100 MiB objects and the rest moving, listing and querying D1.
// Every answer is a success, a refusal or Cloudflare's failure; the
// service's resident memory stays under 1 GiB and its health answers at
// once throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "providers/cloudflare/cloudflare_stub.hpp"

namespace {

namespace kf = rez::kivd_fixture;
using namespace rez;

// The client number modulo four picks the role: 0, 4, 8 and 12 upload, 1, 5, 9 and 13 move, 2, 6,
// 10 and 14 list, and the rest query D1. A separate watcher thread samples health and memory while
// they run.
TEST(CloudflareAccountReliability, SixteenClientsFourOfThemUploading) {
  cloudflare_stub::Stub stub;
  stub.database("db1", "main",
                "create table t(id integer primary key, name text); insert into t(name) values('a'),('b'),('a');");
  // The stub is declared first, so it has an address to hand over here and is destroyed only after
  // the service that calls it.
  kf::Served s({{"CLOUDFLARE_API_TOKEN", "cf-load-token"},
                {"CLOUDFLARE_ACCOUNT_ID", "acct1"},
                {"REZ_CLOUDFLARE_API_BASE", stub.base()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  // Each mover has its own object, moved between two folders of its own.
  for (int c = 1; c < 16; c += 4)
    ASSERT_EQ(s.call("PUT", "/api/cloud/r2/b1/object?key=mv" + std::to_string(c) + "/a", std::to_string(c)).status, 200u);

  // Exactly the size the upload route names as its limit in its 413 answer. The uploaders share
  // this one string by reference.
  const std::string big(104857600, 'x');
  // The deadline is read only between rounds, so a call begun just before it still runs to its end
  // and is judged.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  std::atomic<int> answers{0}, uploads{0};
  std::atomic<bool> done{false};
  std::mutex odd_mutex;
  std::vector<std::string> odd;
  // Runs on all client threads: the counter is atomic and the list is guarded by the mutex. A 500
  // or 504, for instance, is recorded, with the body cut to 200 characters.
  auto judge = [&](const std::string& what, const kf::Answer& a) {
    ++answers;
    if (a.status == 200 || (a.status >= 400 && a.status < 500) || a.status == 502) return;
    std::lock_guard lock(odd_mutex);
    odd.push_back(what + " -> " + std::to_string(a.status) + " " + a.body.substr(0, 200));
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c)
    clients.emplace_back([&, c] {
      for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        switch (c % 4) {
          case 0: {
            // Clients 0 and 8 both write big0, and 4 and 12 both write big4, so uploads to the
            // same key also overlap.
            const std::string target = "/api/cloud/r2/b1/object?key=big" + std::to_string(c % 8);
            auto a = s.call("PUT", target, big);
            uploads += a.status == 200;
            judge("PUT " + target, a);
            break;
          }
          case 1: {
            const std::string here = "mv" + std::to_string(c) + "/", there = "mw" + std::to_string(c) + "/";
            // Even rounds move mv1/ to mw1/ and odd rounds move it back. The direction follows the
            // round and not the last answer, so after a failed move the next round may start from
            // the folder without the object.
            const std::string& from = round % 2 ? there : here;
            const std::string& to = round % 2 ? here : there;
            judge("move", s.call("POST", "/api/cloud/r2/b1/move", R"J({"from":")J" + from + R"J(","to":")J" + to + R"J("})J"));
            break;
          }
          case 2:
            judge("list", s.call("GET", "/api/cloud/r2/b1/objects?prefix=mv1/"));
            break;
          default:
            judge("query", s.call("POST", "/api/cloud/d1/db1/query",
                                  R"J({"sql":"select count(*) as n from t where name = ?","params":["a"],"readOnly":true})J"));
        }
      }
    });
  // Only the watcher writes these two, and they are read after it is joined, so they need no lock.
  std::vector<double> health_ms;
  std::size_t most_kb = 0;
  std::thread watcher([&] {
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto h = s.call("GET", "/api/health");
      health_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (h.status != 200) {
        std::lock_guard lock(odd_mutex);
        odd.push_back("health -> " + std::to_string(h.status));
      }
      most_kb = std::max(most_kb, kf::rss_kb(s.k.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The clients end first, so the samples cover the whole load. The flag must be set before the
  // second join, or the watcher would never leave its loop.
  for (auto& t : clients) t.join();
  done = true;
  watcher.join();

  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(odd.empty()) << odd.size() << " unexpected answers, the first: " << odd.front();
  EXPECT_GT(uploads.load(), 0) << "some 100 MiB upload went through";
  EXPECT_GT(answers.load(), 16);
  if (kf::kResidentSizesMeanSomething) EXPECT_LT(most_kb, 1024u * 1024u) << "resident " << most_kb << " KiB";
  ASSERT_FALSE(health_ms.empty());
  std::sort(health_ms.begin(), health_ms.end());
  // With an even number of samples this takes the upper of the two middle ones. A single slow
  // answer does not fail the test.
  const double median = health_ms[health_ms.size() / 2];
  EXPECT_LT(median, 100.0 * rez::testing::kTimeScale) << "the median health answer took " << median << " ms";
  for (int c = 1; c < 16; c += 4) {
    const std::string n = std::to_string(c);
    auto here = s.call("GET", "/api/cloud/r2/b1/object?key=mv" + n + "/a");
    auto there = s.call("GET", "/api/cloud/r2/b1/object?key=mw" + n + "/a");
    // The sum is 0 if the object was lost and 2 if it was left in both folders.
    EXPECT_EQ((here.status == 200) + (there.status == 200), 1) << "mover " << n << "'s object is in one place";
    EXPECT_EQ(here.status == 200 ? here.body : there.body, n) << "and whole";
  }
}

// Cloudflare accepting a request and never answering: the call gives up
// with 502 "could not reach Cloudflare: …" before 35 s, and the service
// answers its health meanwhile.
TEST(CloudflareAccountReliability, ASilentCloudflareHoldsNoCallPastItsTime) {
  cloudflare_stub::Stub stub;
  kf::Served s({{"CLOUDFLARE_API_TOKEN", "cf-load-token"},
                {"CLOUDFLARE_ACCOUNT_ID", "acct1"},
                {"REZ_CLOUDFLARE_API_BASE", stub.base()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  // Stalled only once the service is healthy, so its start is not affected.
  stub.stall(true);
  const auto started = std::chrono::steady_clock::now();
  std::thread health([&] {
    // The wait lets the buckets call below get under way, so that health is asked while that call
    // hangs.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1) * rez::testing::kTimeScale);
  });
  auto a = s.call("GET", "/api/cloud/r2/buckets");
  // Taken before the join, so the health thread's time is not counted.
  const auto took = std::chrono::steady_clock::now() - started;
  health.join();
  stub.stall(false);
  EXPECT_EQ(a.status, 502u) << a.body;
  EXPECT_TRUE(kf::str(a.json(), "error").starts_with("could not reach Cloudflare: ")) << a.body;
  EXPECT_LT(took, std::chrono::seconds(35) * rez::testing::kTimeScale);
}

}  // namespace
