// Two clones editing the same records for many rounds through one bare
// remote: after each round's turns (A, B, A) all three stand on one commit,
// and every value either side wrote that round is live or kept in a
// conflict record.
#include <gtest/gtest.h>

#include <random>

#include "base/testing/testing.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/local/local.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/runner/turn.hpp"

namespace rez::sync::runner {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::string all_conflict_records(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder / "conflicts", ec)) all += read_file(e.path());
  return all;
}

TEST(SyncRounds, TwoClonesEndOnOneCommitAndLoseNoEdit) {
  testing::TempDir t;
  const SyncIdentity ann{"aaaaaaaa", "Ann", "p"}, bo{"bbbbbbbb", "Bo", "p"};
  const fs::path a = t / "ra/p", b = t / "rb/p";
  const std::string url = "file://" + (t / "remote.git").string();
  ASSERT_TRUE(git::exec_checked(git::GitCall(t.path()), {"init", "-q", "--bare", "--initial-branch=main", "remote.git"}));
  write_file(a / "rez.json", "{\"id\":\"p\"}\n");
  for (const char* id : {"t1", "t2", "t3"})
    write_file(a / "tasks" / (std::string(id) + ".md"), "---\nid: " + std::string(id) + "\ntitle: start\n---\n");
  const auto driver = testing::bin_dir() / "rez-merge";
  ASSERT_TRUE(repo::adopt(a, "p", ann, driver));
  auto turn = [&](const fs::path& f, const SyncIdentity& who) {
    SyncParams p;
    p.identity = who;
    p.clock = data_sync::store_clock(who.device);
    p.store_hooks = integrate::folder_lock_hooks(f);
    p.remote = url;
    p.tracking_ref = "refs/remotes/rez/main";
    p.sleeper = [](std::chrono::nanoseconds) {};
    auto r = sync_turn(f, p);
    EXPECT_TRUE(r) << r.error().text();
  };
  turn(a, ann);
  fs::create_directories(t / "rb");
  ASSERT_TRUE(git::exec_checked(git::GitCall(t / "rb"), {"clone", "-q", url, "p"}));
  ASSERT_TRUE(repo::adopt(b, "p", bo, driver));

  std::mt19937 rng(19);
  std::vector<std::string> written;
  for (int round = 0; round < 8; ++round) {
    for (const auto* side : {&a, &b}) {
      const std::string id = "t" + std::to_string(1 + rng() % 3);
      const std::string value = (side == &a ? "a" : "b") + std::to_string(round);
      written.push_back(value);
      write_file(*side / "tasks" / (id + ".md"), "---\nid: " + id + "\ntitle: " + value + "\n---\n");
    }
    turn(a, ann);
    turn(b, bo);
    turn(a, ann);
    const auto head = *git::exec_text(git::GitCall(a), {"rev-parse", "HEAD"});
    ASSERT_EQ(head, *git::exec_text(git::GitCall(b), {"rev-parse", "HEAD"})) << round;
    ASSERT_EQ(head, *git::exec_text(git::GitCall(t / "remote.git"), {"rev-parse", "main"})) << round;
    std::string live;
    for (const char* id : {"t1", "t2", "t3"}) live += read_file(a / "tasks" / (std::string(id) + ".md"));
    const std::string kept = all_conflict_records(a);
    for (const auto& v : written)
      EXPECT_TRUE(live.find("title: " + v + "\n") != std::string::npos || kept.find(v) != std::string::npos) << v;
    written.clear();
  }
}

}  // namespace
}  // namespace rez::sync::runner
