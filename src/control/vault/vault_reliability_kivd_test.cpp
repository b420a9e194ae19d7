// The vault under many writers and kills: kivd is killed while eight clients
// create and delete entries and the terminal tool adds its own in another
// process; after each kill vault.json parses, every acknowledged write is
// there (every acknowledged removal gone), and one master key opens every
// value, the tool's and the service's alike.
#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "hosted_sign_in.hpp"
#include "secrets/openbao/fake_openbao.hpp"

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
namespace json = rez::json;

namespace {

constexpr int kClients = 8;
constexpr int kRounds = 3;

// A set keeps one of each name, so entries that share a name would count once. as_array needs an
// array, which the caller asserts before it comes here.
std::set<std::string> names_in(const json::Value& file) {
  std::set<std::string> out;
  for (const auto& e : file.as_array()) out.insert(kf::str(e, "name"));
  return out;
}

TEST(VaultReliability, KillsAmongWritersLoseNoAcknowledgedEntryAndMakeOneKey) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  rez::testing::TempDir t;
  // Built once, ahead of the rounds, so the same keyring session outlives each killed kivd and
  // serves the tool as well.
  kf::HostedSignIn keyring(t / "kr");
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  kf::Home home;
  // Port 0 leaves the choice open; each round reads the port really taken from the running child's
  // info.
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kf::kToken},
                                                  {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}};
  const fs::path file = home.config() / "rez-zevireru/vault.json";
  // A command prefix that ends in a space, for the subcommand to follow. It shares the service's
  // config home and bus address, so both processes work on one vault.json and one keyring; -u
  // drops a REZ_KEYCHAIN inherited from the test's own environment.
  const std::string tool = "env -u REZ_KEYCHAIN XDG_CONFIG_HOME='" + home.config().string() +
                           "' DBUS_SESSION_BUS_ADDRESS='" + keyring.bus_address() + "' REZ_LOG_DIR='" +
                           (t / "tool-logs").string() + "' '" + (rez::testing::bin_dir() / "rez_vault").string() + "' ";

  std::mutex mu;
  // Both sets live across the rounds, so what round 0 wrote is checked again after the kills of
  // rounds 1 and 2. A name whose fate is unknown stands in neither set. mu guards both while the
  // writers run.
  std::set<std::string> present, absent;  // as acknowledged
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    kf::Child k(home, args, env);
    const auto info = kf::wait_info_of(home.data(), k.pid());
    ASSERT_TRUE(info);
    const std::uint16_t port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port, false));

    std::atomic<bool> go{true};
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        std::vector<std::string> ids;
        // Round, client and i make each name unique, as in R0C3N5, so a removed name is never
        // created again and absent stays true for the whole test.
        for (int i = 0; go; ++i) {
          const std::string name = "R" + std::to_string(round) + "C" + std::to_string(c) + "N" + std::to_string(i);
          auto made = kf::call(port, "POST", "/api/vault", R"({"name":")" + name + R"(","service":"rel","value":"v-)" +
                                                               name + R"("})");
          // Without an answer the entry may or may not have been stored, so its name is not
          // recorded and this client ends.
          if (!made || made->status != 200) return;
          {
            std::lock_guard lk(mu);
            present.insert(name);
          }
          ++acknowledged;
          // Id and name travel as one string and are parted at the first space, so the id must
          // hold none.
          ids.push_back(kf::str(made->json(), "id") + " " + name);
          // At i = 3 the list holds N0 to N3 and N0 goes; at i = 7 it holds N1 to N7 and N1 goes.
          // One create in four is thus followed by a removal, and the file keeps growing.
          if (i % 4 == 3) {  // the oldest of this client's goes
            const std::string victim = ids.front();
            ids.erase(ids.begin());
            const auto space = victim.find(' ');
            // Once the removal is asked for, the entry's fate is open until
            // the answer: a removal the kill cut off may have been made.
            {
              std::lock_guard lk(mu);
              present.erase(victim.substr(space + 1));
            }
            auto gone = kf::call(port, "DELETE", "/api/vault/" + victim.substr(0, space));
            if (!gone || gone->status != 200) return;
            std::lock_guard lk(mu);
            absent.insert(victim.substr(space + 1));
          }
        }
      });
    // The tool's writes do not count towards acknowledged. A failed run only moves on to the next
    // name, and go is read between runs, so a set under way at the kill is finished before the
    // join. The t- prefix tells its values from the service's v- ones.
    std::thread sets([&] {
      for (int i = 0; go; ++i) {
        const std::string name = "R" + std::to_string(round) + "T" + std::to_string(i);
        auto r = rez::testing::run_shell(tool + "set " + name + " --service rel", "t-" + name + "\n");
        if (r.code != 0) continue;
        std::lock_guard lk(mu);
        present.insert(name);
      }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20) * rez::testing::kTimeScale;
    // Waits for 60, 80 and then 100 acknowledged creates in rounds 0, 1 and 2, so each kill lands
    // on a busy service. When the time runs out first the kill comes all the same, and the check
    // below asks for just one.
    while (acknowledged.load() < 60 + round * 20 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The kill comes before go is cleared, so that it hits clients still sending; the other order
    // would let them finish their requests first.
    k.signal(SIGKILL);
    // A death by signal reads as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    go = false;
    // With every writer joined, the sets can be read without the lock and the file no longer
    // changes under the checks.
    for (auto& th : clients) th.join();
    sets.join();

    const std::string text = rez::testing::read_file(file);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed && parsed->is_array()) << text.substr(0, 400);
    const auto held = names_in(*parsed);
    for (const auto& n : present) EXPECT_TRUE(held.count(n)) << n << " was acknowledged and is missing";
    for (const auto& n : absent) EXPECT_FALSE(held.count(n)) << n << " was removed and is back";
    EXPECT_GE(acknowledged.load(), 1);
  }

  // One key: every value the file holds opens, whoever wrote it.
  auto listed = rez::testing::run_shell(tool + "list --service rel");
  ASSERT_EQ(listed.code, 0) << listed.err;
  std::lock_guard lk(mu);
  ASSERT_FALSE(present.empty());
  ASSERT_FALSE(absent.empty()) << "no removal was acknowledged";
  std::string by_tool, by_service;
  // Service names hold only R, C, N and digits, so a T marks the tool's. Each pass overwrites the
  // last, which leaves one sample per writer: the greatest in string order, so R2T9 wins over
  // R2T10.
  for (const auto& n : present) (n.find('T') != std::string::npos ? by_tool : by_service) = n;
  ASSERT_FALSE(by_tool.empty()) << "the tool wrote nothing";
  ASSERT_FALSE(by_service.empty());
  int opened = 0;
  for (const auto& n : {by_tool, by_service}) {
    auto got = rez::testing::run_shell(tool + "get " + n + " --service rel --reveal");
    EXPECT_EQ(got.code, 0) << n << ": " << got.err;
    EXPECT_TRUE(got.out == "v-" + n + "\n" || got.out == "t-" + n + "\n") << n << ": " << got.out;
    opened += got.code == 0;
  }
  EXPECT_EQ(opened, 2);
}

// An OpenBao that answers 503 and then hangs past the client's 10 s: each
// vault route answers 503 or 502 within that limit, and health stays quick
// all the while.
TEST(VaultReliability, AFailingThenHangingOpenBaoIsAnsweredWithinTheClientsLimit) {
  // Declared before the service, so it is destroyed after it and stays up for as long as kivd may
  // call it.
  rez::fake_openbao::FakeOpenBao bao;
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  // The contract is written while the service already runs, hence the recheck, which must report
  // ready before an entry is made.
  bao.write_contract(s.home.config());
  ASSERT_EQ(kf::str(s.call("POST", "/api/vault/backend/recheck").json(), "state"), "ready");
  auto made = s.call("POST", "/api/vault", R"({"name":"TOKEN","service":"github","value":"bao-1"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id = kf::str(made.json(), "id");

  // A reveal and a read of the stored entry, and the creation of a new one.
  const std::vector<std::tuple<std::string, std::string, std::string>> asked = {
      {"POST", "/api/vault/" + id + "/reveal", ""},
      {"POST", "/api/vault", R"({"name":"OTHER","service":"github","value":"bao-2"})"},
      {"GET", "/api/vault/" + id, ""}};
  auto failing = [&](const char* what) {
    for (const auto& [method, path, body] : asked) {
      const auto t0 = std::chrono::steady_clock::now();
      auto got = s.call(method, path, body);
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_TRUE(got.status == 503u || got.status == 502u) << what << " " << method << " " << path << ": "
                                                            << got.status << " " << got.body;
      // The bound leaves room above the client's 10 s and grows with the time scale of slow
      // builds.
      EXPECT_LT(took, std::chrono::seconds(15) * rez::testing::kTimeScale) << what << " " << path;
      // An error answer must not carry the stored value.
      EXPECT_EQ(got.body.find("bao-1"), std::string::npos);
    }
  };
  bao.fail_kv_with(503);
  failing("answering 503");
  bao.fail_kv_with(0);
  bao.hang_kv_for(std::chrono::seconds(12));
  std::atomic<bool> done{false};
  std::atomic<int> slow_health{0}, health_calls{0};
  // Polls health throughout the hang and only counts; the counts are judged after the join. An
  // answer that is not 200 or takes over 2 s, scaled, is slow.
  std::thread health([&] {
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      auto h = s.call("GET", "/api/health");
      if (h.status != 200u || std::chrono::steady_clock::now() - t0 > std::chrono::seconds(2) * rez::testing::kTimeScale)
        ++slow_health;
      ++health_calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // One request of each kind while the server hangs; each waits out the
  // client's limit, so they go at once.
  std::vector<std::thread> asks;
  std::atomic<int> bad{0};
  for (const auto& [method, path, body] : asked)
    asks.emplace_back([&, method, path, body] {
      const auto t0 = std::chrono::steady_clock::now();
      auto got = s.call(method, path, body);
      const bool in_time = std::chrono::steady_clock::now() - t0 < std::chrono::seconds(15) * rez::testing::kTimeScale;
      if (!(got.status == 503u || got.status == 502u) || !in_time) {
        ++bad;
        ADD_FAILURE() << "hanging: " << method << " " << path << ": " << got.status << " " << got.body;
      }
    });
  for (auto& a : asks) a.join();
  // Cleared for health only once all three requests are answered, so the polling spans the whole
  // hang.
  done = true;
  health.join();
  EXPECT_EQ(bad.load(), 0);
  // Guards against an empty pass: with no polls made, slow_health would be 0 too.
  EXPECT_GT(health_calls.load(), 5);
  EXPECT_EQ(slow_health.load(), 0);
  bao.hang_kv_for(std::chrono::milliseconds(0));
}

}  // namespace
