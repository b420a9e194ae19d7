// Sync turns between two real clones through a real bare remote. A stand-in
// git first on PATH (forwarding everything else to the real one) is used
// only to make the remote refuse pushes as a moving remote does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/local/local.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/runner/turn.hpp"
#include "sync/guard/allow.hpp"
#include "sync/synclock/synclock.hpp"

namespace rez::sync::runner {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

fs::path driver_turn() { return testing::bin_dir() / "rez-merge"; }

SyncParams params(const fs::path& folder, const std::string& remote, const SyncIdentity& who,
                  std::vector<std::chrono::nanoseconds>* waits = nullptr) {
  SyncParams p;
  p.identity = who;
  p.clock = data_sync::store_clock(who.device);
  p.store_hooks = integrate::folder_lock_hooks(folder);
  p.remote = remote;
  p.tracking_ref = "refs/remotes/rez/main";
  p.sleeper = [waits](std::chrono::nanoseconds d) {
    if (waits) waits->push_back(d);
  };
  return p;
}

struct Two {
  testing::TempDir t;
  fs::path a = t / "ra/p", b = t / "rb/p", remote = t / "remote.git";
  SyncIdentity ann{"aaaaaaaa", "Ann", "p"}, bo{"bbbbbbbb", "Bo", "p"};
  std::string url = "file://" + (t / "remote.git").string();
  Two() {
    EXPECT_TRUE(git::exec_checked(git::GitCall(t.path()), {"init", "-q", "--bare", "--initial-branch=main", remote.string()}));
    write_file(a / "rez.json", "{\"id\":\"p\"}\n");
    write_file(a / "tasks/t1.md", "---\nid: t1\ntitle: One\nstatus: open\n---\nbody\n");
    EXPECT_TRUE(repo::adopt(a, "p", ann, driver_turn()));
  }
  Result<SyncOutcome, RunError> turn(const fs::path& f, const SyncIdentity& who) { return sync_turn(f, params(f, url, who)); }
  std::string head(const fs::path& f) { return *git::exec_text(git::GitCall(f), {"rev-parse", "HEAD"}); }
};

TEST(SyncTurn, CreatesTheRemoteThenMergesBothSides) {
  Two s;
  auto first = s.turn(s.a, s.ann);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->remote_missing);
  EXPECT_TRUE(first->pushed);
  EXPECT_EQ(first->attempts, 1u);
  fs::create_directories(s.t / "rb");
  ASSERT_TRUE(git::exec_checked(git::GitCall(s.t / "rb"), {"clone", "-q", s.url, "p"}));
  auto adopted = repo::adopt(s.b, "p", s.bo, driver_turn());
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(adopted->skipped);
  EXPECT_FALSE(adopted->head);

  write_file(s.a / "tasks/t1.md", "---\nid: t1\ntitle: Uno\nstatus: open\n---\nbody\n");
  write_file(s.b / "tasks/t1.md", "---\nid: t1\ntitle: One\nstatus: done\n---\nbody\n");
  write_file(s.b / "tasks/t3.md", "---\nid: t3\n---\n");
  ASSERT_TRUE(s.turn(s.a, s.ann));
  const std::string a_head = s.head(s.a);
  auto b = s.turn(s.b, s.bo);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->pushed);
  ASSERT_TRUE(s.turn(s.a, s.ann));
  EXPECT_EQ(s.head(s.a), s.head(s.b));
  EXPECT_EQ(s.head(s.a), *git::exec_text(git::GitCall(s.remote), {"rev-parse", "main"}));
  EXPECT_EQ(s.head(s.a), *git::exec_text(git::GitCall(s.a), {"rev-parse", "refs/remotes/rez/main"}));
  const auto t1 = read_file(s.a / "tasks/t1.md");
  EXPECT_NE(t1.find("title: Uno"), std::string::npos);
  EXPECT_NE(t1.find("status: done"), std::string::npos);
  EXPECT_TRUE(fs::exists(s.a / "tasks/t3.md"));
  const git::GitCall bc(s.b);
  const std::string parents = *git::exec_text(bc, {"log", "-1", "--format=%P"});
  EXPECT_EQ(std::count(parents.begin(), parents.end(), ' '), 1);
  EXPECT_EQ(*git::exec_text(bc, {"log", "-1", "--format=%s"}), "sync: merge " + a_head.substr(0, 10) + " (0 conflicts)");
  // Nothing new on either side: no push.
  auto idle = s.turn(s.a, s.ann);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->pushed);
}

TEST(SyncTurn, RefusedAddressBusyLockAndGuard) {
  Two s;
  auto refused = s.turn(s.a, s.ann);
  ASSERT_TRUE(refused);
  auto dash = sync_turn(s.a, params(s.a, "-oProxyCommand=x", s.ann));
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().kind, RunError::Kind::Integrate);
  {
    auto held = synclock::acquire(s.a, std::chrono::seconds(0));
    const auto start = std::chrono::steady_clock::now();
    auto busy = s.turn(s.a, s.ann);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "another sync of this project is running");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  }
  const auto before = *git::exec_text(git::GitCall(s.remote), {"rev-parse", "main"});
  write_file(s.a / "notes/key.md", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n-----END OPENSSH PRIVATE KEY-----\n");
  auto held = s.turn(s.a, s.ann);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_FALSE(held->pushed);
  ASSERT_FALSE(held->findings.empty());
  EXPECT_EQ(held->findings[0].path, "notes/key.md");
  EXPECT_EQ(held->findings[0].line, 1u);
  EXPECT_EQ(*git::exec_text(git::GitCall(s.remote), {"rev-parse", "main"}), before);
  ASSERT_TRUE(guard::allow(s.a, held->findings[0].fingerprint));
  auto allowed = s.turn(s.a, s.ann);
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->pushed);
}

TEST(SyncTurn, GivesUpOnARemoteThatKeepsMoving) {
  Two s;
  ASSERT_TRUE(s.turn(s.a, s.ann));
  write_file(s.a / "tasks/t2.md", "x");
  // The stand-in: every push is refused as if another machine had pushed first.
  const auto bin = s.t / "bin";
  fs::create_directories(bin);
  const std::string real_git = "/usr/bin/git";
  write_file(bin / "git", "#!/bin/sh\nfor a; do if [ \"$a\" = push ]; then echo ' ! [rejected] main -> main (fetch first)' >&2; exit 1; fi; done\nexec " + real_git + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  const std::string old_path = std::getenv("PATH");
  rez::env::set_process("PATH", (bin.string() + ":" + old_path).c_str());
  std::vector<std::chrono::nanoseconds> waits;
  auto r = sync_turn(s.a, params(s.a, s.url, s.ann, &waits));
  rez::env::set_process("PATH", old_path.c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the remote kept moving; REZ gave up after five tries and will try again later");
  using std::chrono::milliseconds;
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                                          milliseconds(4000), milliseconds(8000)}));
}

}  // namespace
}  // namespace rez::sync::runner
