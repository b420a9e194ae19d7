// Live sessions under load while their server goes away again and again:
// uploads and downloads over SFTP and streams through an automatic local
// forward, with the sshd killed and started again at a steady beat. Every
// answer is a success or one of the failures an outage may give; a download
// after a successful upload gives its bytes; the service's descriptors and
// threads come back to where they were; the forward is up at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "sshlib/session/sshd_test.hpp"
#include "kivd_test_support.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// What each open descriptor of the process refers to, one line each. The
// service's own settings and ledgers (its configuration folder) are left
// out: loops the run does not own open and keep them when they first need
// them, which may fall inside the run.
std::multiset<std::string> descriptor_targets(pid_t pid) {
  std::multiset<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code rec;
    const std::string to = fs::read_symlink(it->path(), rec).string();
    if (!rec && to.find("/.config/rez-zevireru/") != std::string::npos) continue;
    out.insert(rec ? std::string("?") : to);
  }
  return out;
}

std::size_t open_descriptors(pid_t pid) { return descriptor_targets(pid).size(); }

std::string added_targets(const std::multiset<std::string>& before, const std::multiset<std::string>& after) {
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  std::string text;
  for (const auto& a : added) text += (text.empty() ? "" : ", ") + a;
  return text;
}

std::size_t threads_of(pid_t pid) {
  const std::string status = rez::testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("Threads:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 8));
}

struct Faults {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string f) {
    std::lock_guard l(mu);
    if (seen.size() < 20) seen.push_back(std::move(f));
  }
};

// What an answer under an outage may be: done, refused as it stands, or the
// server unreachable or too slow.
bool allowed(unsigned status) { return (status >= 200 && status < 300) || status == 409 || status == 502 || status == 504; }

}  // namespace

// A minute of clients with the server killed and started again every ten
// seconds (five restarts). The minute is not stretched by the time scale: a
// slower build does less work in it, and the run stays inside the suite's
// time budget; only the wait for everything to come back at the end is.
TEST(SshLiveReliability, SftpAndAForwardOutliveRestartsOfTheirServer) {
  namespace st = rez::ssh::testing_sshd;
  rez::ssh_kivd_test::SshdAndService rig;
  ASSERT_TRUE(rig.ready());
  auto& [t, sshd, key, pub, s] = rig;
  st::HelloServer hello;
  const std::string at = rez::ssh_kivd_test::trusted_web(s, sshd, t / "k");
  const kf::Answer added = s.call("POST", at + "/forwards",
                                  R"({"kind":"local","listenPort":0,"targetHost":"127.0.0.1","targetPort":)" +
                                      std::to_string(hello.port()) + "}");
  ASSERT_EQ(added.status, 201u) << added.body;
  // The port the forward listens on now (it may change when it comes back).
  auto forward_port = [&]() -> std::uint16_t {
    const kf::Answer a = s.call("GET", at + "/forwards");
    for (const auto& r : kf::member(kf::member(a.json(), "live"), "forwards").as_array())
      if (kf::member(r, "up").as_bool()) return static_cast<std::uint16_t>(kf::member(r, "port").as_uint());
    return 0;
  };
  const fs::path x = t / "remote";
  fs::create_directories(x);
  // Warmed: the session, one transfer each way, the forward carrying.
  ASSERT_EQ(s.call("PUT", at + "/sftp/file?overwrite=1&path=" + x.string() + "/warm.bin", "warm").status, 201u);
  ASSERT_EQ(s.call("GET", at + "/sftp/file?path=" + x.string() + "/warm.bin").body, "warm");
  ASSERT_EQ(st::ask(forward_port()), "hello-fwd");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const pid_t pid = s.k.pid();
  const std::size_t fds0 = open_descriptors(pid), threads0 = threads_of(pid);
  const auto targets0 = descriptor_targets(pid);

  Faults faults;
  std::atomic<bool> go{true};
  std::atomic<std::uint64_t> moved{0}, streamed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c + 1));
      const std::string file = at + "/sftp/file?path=" + x.string() + "/c" + std::to_string(c) + ".bin";
      while (go) {
        std::string bytes(1024 + rng() % (64 * 1024), '\0');
        for (char& b : bytes) b = static_cast<char>(rng());
        const kf::Answer up = s.call("PUT", file + "&overwrite=1", bytes);
        if (!allowed(up.status)) faults.add("PUT answered " + std::to_string(up.status) + " " + up.body.substr(0, 200));
        const kf::Answer down = s.call("GET", file);
        if (!allowed(down.status)) faults.add("GET answered " + std::to_string(down.status) + " " + down.body.substr(0, 200));
        if (up.status == 201 && down.status == 200) {
          if (down.body != bytes) faults.add("a download after an upload gave other bytes");
          else ++moved;
        }
      }
    });
  for (int c = 0; c < 2; ++c)
    clients.emplace_back([&] {
      std::uint16_t port = 0;
      while (go) {
        if (port == 0) port = forward_port();
        const std::string got = port ? st::ask(port) : "";
        if (got == "hello-fwd") ++streamed;
        else if (!got.empty()) faults.add("the forward carried " + got);
        else {
          port = 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });

  const auto beat = std::chrono::seconds(10);
  for (int restart = 0; restart < 5; ++restart) {
    std::this_thread::sleep_for(beat);
    sshd.drop_sessions();
    sshd.restart(false, true);
    ASSERT_TRUE(sshd.ok());
  }
  std::this_thread::sleep_for(beat);
  go = false;
  for (auto& c : clients) c.join();
  EXPECT_EQ(faults.seen, std::vector<std::string>{});
  EXPECT_GT(moved.load(), 4u);
  EXPECT_GT(streamed.load(), 4u);

  // The automatic forward is up at the end, and what the run took is given
  // back (idle pool threads leave after ten seconds).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30 * rez::testing::kTimeScale);
  std::uint16_t port = 0;
  while ((port == 0 || st::ask(port) != "hello-fwd") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    port = forward_port();
  }
  EXPECT_EQ(st::ask(port), "hello-fwd") << s.call("GET", at + "/forwards").body;
  std::size_t fds = 0, threads = 0;
  while (std::chrono::steady_clock::now() < until) {
    fds = open_descriptors(pid);
    threads = threads_of(pid);
    if (fds <= fds0 && threads <= threads0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_LE(fds, fds0) << "opened since the start: " << added_targets(targets0, descriptor_targets(pid));
  EXPECT_LE(threads, threads0);
}
