// Leases in a real folder: takes, releases, the judgement of what another
// taker left, and the sweep of stale git lock files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "sync/folder/folder.hpp"

namespace rez::sync::folder {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// Sets a path's modification time to `secs` seconds ago (negative: ahead).
void age(const fs::path& p, int secs) {
  timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= secs;
  ts[1] = ts[0];
  // Sets the time of a link itself, not of what it points to, matching the lstat that take_lease
  // and the sweep read ages with.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// Written by hand rather than by the lease code, so the tests also fix the field names other
// machines rely on.
std::string lease_json(const std::string& nonce, const std::string& by, std::int64_t expires, std::uint32_t pid) {
  return "{\"nonce\":\"" + nonce + "\",\"by\":\"" + by + "\",\"expiresMs\":" + std::to_string(expires) +
         ",\"pid\":" + std::to_string(pid) + "}";
}

// `t` must stay before `f`, whose initializer uses it. The holder "aaaaaaaa" is what "this
// machine" means in the cases below.
struct LeaseFolder {
  testing::TempDir t;
  FolderTarget f = *prepare(t / "usb", "USB", "aaaaaaaa", true);
  fs::path lease(const std::string& id = "p") const { return t / "usb/locks" / (id + ".lock"); }
  // Leaves a lease without registering its nonce, as another process would have.
  void plant(const std::string& json, const std::string& id = "p") const {
    fs::create_directories(lease(id));
    write_file(lease(id) / "lease.json", json);
  }
};

TEST(FolderLease, TakeAndRelease) {
  LeaseFolder d;
  // The expiry is now + 300,000 ms at some moment inside the call, so times read before and after
  // it bound the value.
  const auto before = clock::now_unix_ms();
  auto l = d.f.take_lease("p", 300s);
  ASSERT_TRUE(l) << l.error().message;
  ASSERT_TRUE(l->has_value());
  const std::string text = read_file(d.lease() / "lease.json");
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  EXPECT_EQ(o.find("by")->as_string(), "aaaaaaaa");
  EXPECT_EQ(o.find("nonce")->as_string().size(), 16u);
  EXPECT_EQ(o.find("pid")->as_uint(), static_cast<std::uint64_t>(getpid()));
  const auto expires = static_cast<std::int64_t>(o.find("expiresMs")->as_uint());
  EXPECT_GE(expires, before + 300'000);
  EXPECT_LE(expires, clock::now_unix_ms() + 300'000);
  // The lease is written on one line, unlike the indented marker.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The same process asking again: its own live lease, so busy.
  auto second = d.f.take_lease("p", 300s);
  // Holder and pid are this process's own, but the nonce is held, so the lease is not taken for an
  // abandoned one.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, SyncError::Kind::Busy);
  EXPECT_EQ(second.error().message,
            "another machine (aaaaaaaa) is syncing p with " + (d.t / "usb").string() + " right now");
  (*l)->release();
  EXPECT_FALSE(fs::exists(d.lease()));
  // _workspace is a lease too.
  auto ws = d.f.take_lease("_workspace", 300s);
  ASSERT_TRUE(ws);
  EXPECT_TRUE(fs::is_directory(d.lease("_workspace")));
  for (const char* bad : {"has space", "Caps"}) {
    auto r = d.f.take_lease(bad, 300s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string(bad) + " is not a project id");
  }
}

TEST(FolderLease, ReleaseLeavesATakenOverLeaseAlone) {
  LeaseFolder d;
  auto l = d.f.take_lease("p", 300s);
  ASSERT_TRUE(l);
  const std::string other = lease_json("ffffffffffffffff", "bbbbbbbb", clock::now_unix_ms() + 300'000, 1);
  // Stands in for a takeover while the first handle is still alive: the same path, another nonce.
  write_file(d.lease() / "lease.json", other);
  (*l)->release();
  EXPECT_EQ(read_file(d.lease() / "lease.json"), other);
}

TEST(FolderLease, JudgesWhatOthersLeft) {
  const std::uint32_t me = static_cast<std::uint32_t>(getpid());
  // A pid no process has: past the largest this machine hands out.
  const std::uint32_t dead = 4'000'000;
  // Each lease's expiry is counted from the moment it is planted, so a slow
  // start of a case (a loaded machine) does not move it past the grace.
  struct Case {
    // The two expiries lie on either side of the 30,000 ms grace: -29,000 leaves a second for a
    // slow run, -30,001 is just past it. The other cases are far from expiring, so only holder,
    // pid and nonce decide them.
    const char* what;
    const char* by;
    std::int64_t expires_in_ms;
    std::uint32_t pid;
    bool taken;
  } cases[] = {
      {"another machine, expired less than the grace ago", "bbbbbbbb", -29'000, 1, false},
      {"another machine, past the grace", "bbbbbbbb", -30'001, 1, true},
      {"another machine whose pid is not running here", "bbbbbbbb", 900'000, dead, false},
      {"this machine, a process that is gone", "aaaaaaaa", 900'000, dead, true},
      {"this machine, this pid, a nonce no take here holds", "aaaaaaaa", 900'000, me, true},
      {"this machine, pid 0", "aaaaaaaa", 900'000, 0, false},
  };
  for (const auto& c : cases) {
    LeaseFolder d;
    d.plant(lease_json("1111111111111111", c.by, clock::now_unix_ms() + c.expires_in_ms, c.pid));
    auto r = d.f.take_lease("p", 300s);
    EXPECT_EQ(r.has_value(), c.taken) << c.what << ": " << (r ? "" : r.error().message);
    if (r) {
      // A take must leave our own lease in place, not the planted one with its 1111111111111111.
      EXPECT_NE(read_file(d.lease() / "lease.json").find("\"by\":\"aaaaaaaa\""), std::string::npos) << c.what;
      EXPECT_EQ(read_file(d.lease() / "lease.json").find("1111111111111111"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(r.error().kind, SyncError::Kind::Busy) << c.what;
    }
    // Nothing moved aside stays behind.
    for (const auto& e : fs::directory_iterator(d.t / "usb/locks"))
      EXPECT_EQ(e.path().filename().string().find(".stale."), std::string::npos) << c.what;
  }
}

TEST(FolderLease, AFolderWithoutItsFileIsHeldTenSeconds) {
  LeaseFolder d;
  fs::create_directories(d.lease());
  // 9 s is still inside the 10 s allowed for writing lease.json, and 11 s is past it. Each age is
  // set just before the take it is meant for.
  age(d.lease(), 9);
  auto r = d.f.take_lease("p", 300s);
  ASSERT_FALSE(r);
  // With no readable file there is no holder to name, so the parentheses stay empty.
  EXPECT_EQ(r.error().message, "another machine () is syncing p with " + (d.t / "usb").string() + " right now");
  age(d.lease(), -60);  // a clock ahead of ours
  EXPECT_FALSE(d.f.take_lease("p", 300s));
  age(d.lease(), 11);
  EXPECT_TRUE(d.f.take_lease("p", 300s));
}

TEST(FolderLease, SweepsStaleGitLocks) {
  LeaseFolder d;
  ASSERT_TRUE(d.f.ensure_repo("p", false));
  const fs::path repo = d.t / "usb/repos/p.git";
  write_file(repo / "HEAD.lock", "");
  write_file(repo / "index.lock", "");
  write_file(repo / "refs/heads/main.lock", "");
  // f is the sixth level below the repository, the last one the sweep reads; g is one too deep, so
  // y.lock stays however old it is.
  const fs::path six = repo / "a/b/c/d/e/f";
  const fs::path seven = six / "g";
  write_file(six / "x.lock", "");
  write_file(seven / "y.lock", "");
  for (const auto& p : {repo / "HEAD.lock", repo / "refs/heads/main.lock", six / "x.lock", seven / "y.lock"}) age(p, 121);
  // 60 s is under the 120 s limit: a git still at work may own this lock.
  age(repo / "index.lock", 60);
  // Nothing calls the sweep here directly; it runs as part of a successful take.
  ASSERT_TRUE(d.f.take_lease("p", 300s));
  EXPECT_FALSE(fs::exists(repo / "HEAD.lock"));
  EXPECT_FALSE(fs::exists(repo / "refs/heads/main.lock"));
  EXPECT_TRUE(fs::exists(repo / "index.lock"));
  EXPECT_FALSE(fs::exists(six / "x.lock"));
  EXPECT_TRUE(fs::exists(seven / "y.lock"));
}

TEST(FolderLease, ManyTakersOneHolder) {
  LeaseFolder d;
  std::vector<FolderTarget> machines;
  // Eight holder names in one process. A name that differs from the lease's keeps the pid and
  // nonce rules out of play, so the takers treat each other as separate machines.
  for (int i = 0; i < 8; ++i) machines.push_back(*open(d.t / "usb", "USB", "m" + std::to_string(i)));
  // Each thread writes its own slot, and the winner's lease is kept past the joins so that no late
  // thread finds it released.
  std::vector<std::optional<TargetLease>> held(8);
  std::atomic<int> busy{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto r = machines[i].take_lease("p", 300s);
      if (r && *r) held[i] = std::move(**r);
      else if (!r && r.error().kind == SyncError::Kind::Busy) ++busy;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const auto& h) { return h.has_value(); }), 1);
  // The seven others must be told busy, including one that sees the folder before lease.json is in
  // it; any other failure would leave the count short.
  EXPECT_EQ(busy, 7);
}

TEST(FolderLease, ProcessRunning) {
  EXPECT_TRUE(process_running(static_cast<std::uint32_t>(getpid())));
  // Process 1 usually belongs to another user, so a process this one may not signal must still
  // count as running.
  EXPECT_TRUE(process_running(1));
  EXPECT_FALSE(process_running(0));
  EXPECT_FALSE(process_running(4'000'000));
}

}  // namespace
}  // namespace rez::sync::folder
