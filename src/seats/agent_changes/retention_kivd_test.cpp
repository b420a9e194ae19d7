// The retention sweep on the real program: at start it removes the patch
// only a 100-day-old event names and the day-old orphan, and says so; with
// capture switched off no sweep runs.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <csignal>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

constexpr std::int64_t kDayRetentionKivd = 86'400'000;

// Writes a blob of the given size under the first two characters of its name, then sets its
// modification time back by age_ms. The time is cut to whole seconds, which is fine for ages of
// zero or two days.
fs::path blob_at_retention_kivd(const fs::path& store, char c, std::size_t size, std::int64_t age_ms) {
  const std::string hash(64, c);
  const fs::path p = store / "blobs" / hash.substr(0, 2) / hash;
  rez::testing::write_file(p, std::string(size, 'p'));
  const std::int64_t at = (rez::clock::now_unix_ms() - age_ms) / 1000;
  const struct timeval tv[2] = {{at, 0}, {at, 0}};
  ::utimes(p.c_str(), tv);
  return p;
}

// The logs route's text once it holds `said`, within 10 s.
std::string logs_holding_retention_kivd(std::uint16_t port, const std::string& said) {
  std::string logs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10) * rez::testing::kTimeScale;
  // Polls because the line may reach the log some time after the server reports healthy. On a
  // timeout the last text fetched is returned, so the caller's failed check can print it.
  while (std::chrono::steady_clock::now() < until) {
    auto a = kf::call(port, "GET", "/api/logs?limit=2000");
    logs = a ? a->body : "";
    if (logs.find(said) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return logs;
}

std::uint16_t started_retention_kivd(const kf::Home& home) {
  if (auto info = kf::wait_info(home.data())) {
    const auto p = kf::port_of(*info);
    if (kf::wait_healthy(p)) return p;
  }
  // Port 0 stands for a start that failed, and the tests assert against it.
  return 0;
}

TEST(AgentChangesRetentionKivd, TheStartSweepsAndTheSwitchStopsIt) {
  kf::Home home;
  const fs::path store = home.root() / "p1/.rez/history/changes";
  const std::int64_t now = rez::clock::now_unix_ms();
  const std::string ha(64, 'a'), hb(64, 'b');
  const fs::path day = store / "2026/01/01.jsonl";
  // Event a is 100 days old and event b one day old, so only the patch of a is past the retention.
  rez::testing::write_file(day, R"({"ts_ms":)" + std::to_string(now - 100 * kDayRetentionKivd) + R"(,"patch_ref":")" + ha +
                                    "\"}\n" + R"({"ts_ms":)" + std::to_string(now - kDayRetentionKivd) +
                                    R"(,"patch_ref":")" + hb + "\"}\n");
  const fs::path pa = blob_at_retention_kivd(store, 'a', 100, 0), pb = blob_at_retention_kivd(store, 'b', 200, 0);
  // Neither c nor d is named by an event; c is two days old and goes, while d is new and stays.
  const fs::path pc = blob_at_retention_kivd(store, 'c', 300, 2 * kDayRetentionKivd), pd = blob_at_retention_kivd(store, 'd', 400, 0);
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(),
                                         "--port", "0"};
  {
    kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_IDS", "counter"}});
    const std::uint16_t port = started_retention_kivd(home);
    ASSERT_NE(port, 0) << k.err();
    // The 400 bytes are the 100 of blob a plus the 300 of blob c; both event lines count as kept.
    const std::string said = "retention: removed 1 patch(es) and 1 orphan(s), 400 bytes; 2 events kept";
    const std::string logs = logs_holding_retention_kivd(port, said);
    EXPECT_NE(logs.find(said), std::string::npos) << logs.substr(0, 3000);
    EXPECT_FALSE(fs::exists(pa));
    EXPECT_FALSE(fs::exists(pc));
    EXPECT_TRUE(fs::exists(pb));
    EXPECT_TRUE(fs::exists(pd));
    EXPECT_TRUE(fs::exists(day));
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0);
  }
  // The inner scope has ended the first run. Its kivd.json is cleared before the second start, and
  // the error code overload keeps a missing file from throwing.
  std::error_code ec;
  fs::remove(home.data() / "kivd.json", ec);
  // The same kind of orphan as c, which the first run removed, so its survival shows that no sweep
  // ran.
  const fs::path pe = blob_at_retention_kivd(store, 'e', 10, 2 * kDayRetentionKivd);
  // The spaces around off are deliberate: the value must still switch capture off.
  kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}, {"REZ_AGENT_CHANGES", " off "}});
  const std::uint16_t port = started_retention_kivd(home);
  ASSERT_NE(port, 0) << k.err();
  const std::string off = "REZ_AGENT_CHANGES is off: agent edits are not captured";
  const std::string logs = logs_holding_retention_kivd(port, off);
  EXPECT_NE(logs.find(off), std::string::npos) << logs.substr(0, 3000);
  // That nothing happens cannot be polled for, so a sweep is given one second to show itself.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(fs::exists(pe)) << "no sweep while capture is off";
  k.signal(SIGINT);
  k.wait();
}

}  // namespace
