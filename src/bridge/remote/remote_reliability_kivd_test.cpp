// remote.json while kivd is killed in the middle of its changes: clients
// mint, revoke and pair as fast as they can, kivd is SIGKILLed twice, and
// after each start the file parses, every grant whose mint was answered is
// in it, and no token is in the clear anywhere under the program's folders.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "serving_config.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

// Runs three generations of kivd over one home folder. Generations 0 and 1 are loaded by six
// client threads and killed; generation 2 starts, is checked and leaves the loop, so each kill is
// followed by a check of what it left.
TEST(RemoteReliabilityOnKivd, KilledWhileChangingTheFileLosesNoAnsweredGrant) {
  kf::Home home;
  const fs::path file = home.config() / "rez-zevireru/remote.json";
  std::set<std::string> answered;  // grant ids whose mint answered 200
  std::set<std::string> tokens;
  std::mutex lock;
  const std::map<std::string, std::string> env{{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}};
  for (int generation = 0; generation < 3; ++generation) {
    // A killed kivd leaves its record behind: the next start writes its own.
    fs::remove(home.data() / "kivd.json");
    // Port 0 asks for a free port at each start, so the port has to be read anew from the info of
    // this generation.
    kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"}, env);
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const std::uint16_t port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port, false)) << k.err();
    // What the last generation left is whole.
    if (generation > 0) {
      auto v = json::parse(rez::testing::read_file(file));
      ASSERT_TRUE(v) << "remote.json does not parse after a kill";
      std::set<std::string> stored;
      for (const auto& g : v->find("grants")->as_array()) stored.insert(g.find("id")->as_string());
      std::lock_guard lk(lock);
      // The check goes one way: a stored grant that was not answered is fine, since the kill can
      // land between the write and the answer. Revoked ids are expected too, so a revoke has to
      // mark the record and not drop it.
      for (const auto& id : answered) EXPECT_TRUE(stored.contains(id)) << id << " was answered and is gone";
    }
    if (generation == 2) break;
    // The client threads hold references to stop, port and the sets, so they must be joined before
    // this scope ends.
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          auto a = kf::call_within(std::chrono::seconds(5), port, "POST", "/api/remote/grants",
                                   R"({"name":"c)" + std::to_string(c) + "-" + std::to_string(i) + R"("})");
          // A call cut off by the kill has no answer, so its grant is not counted as promised.
          if (!a || a->status != 200) continue;
          const json::Value m = a->json();
          const std::string id = m.find("grant")->find("id")->as_string();
          {
            std::lock_guard lk(lock);
            answered.insert(id);
            tokens.insert(m.find("token")->as_string());
          }
          // Every second grant is revoked at once, which mixes revokes into the mints.
          if (i % 2 == 0) (void)kf::call_within(std::chrono::seconds(5), port, "DELETE", "/api/remote/grants/" + id);
        }
      });
    for (int c = 0; c < 2; ++c)
      clients.emplace_back([&] {
        // These two threads rewrite the serve settings in the same file, so that a lost update
        // between settings and grants would show as a missing grant.
        for (int i = 0; !stop; ++i)
          (void)kf::call_within(std::chrono::seconds(5), port, "PUT", "/api/remote/serve",
                                R"({"hostName":"host-)" + std::to_string(i) + R"("})");
      });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The kill comes before stop is set, so that requests are still under way when kivd dies.
    k.signal(SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
    (void)k.wait();
  }
  std::lock_guard lk(lock);
  // Without a fair number of answered mints the checks above would pass while proving nothing.
  EXPECT_GT(answered.size(), 10u);
  for (const auto& e : fs::recursive_directory_iterator(home.dir.path())) {
    if (!e.is_regular_file()) continue;
    const std::string text = rez::testing::read_file(e.path());
    // The tokens of both loaded generations are searched for, those of revoked grants included.
    for (const auto& t : tokens) ASSERT_EQ(text.find(t), std::string::npos) << e.path();
  }
}

// Opens 200 connections to the serve listener that send nothing, then times health calls made
// through the fixture while they are held open.
TEST(RemoteReliabilityOnKivd, IdleConnectionsOnTheServeListenerLeaveHealthQuick) {
  const rez::remote_testing::ServingConfig serving;
  const std::uint16_t sp = serving.port;
  kf::Served s({{"XDG_CONFIG_HOME", serving.home()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_TRUE(s.k.err_has("[remote] serving on http://127.0.0.1:" + std::to_string(sp) + "\n")) << s.k.err();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(sp);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  std::vector<long> ms;
  for (int i = 0; i < 11; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(s.call("GET", "/api/health").status, 200u);
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 11 samples this is index 5 of the sorted times, so up to five slow answers do not fail
  // the test.
  EXPECT_LT(ms[ms.size() / 2], 100) << "median of " << ms.size();
  for (int fd : idle) ::close(fd);
}
