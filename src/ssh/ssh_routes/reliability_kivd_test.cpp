// The saved connections under many clients and two kills: the file always
// reads whole, no two names are the same in any case, and every connection
// answered 201 and not deleted is still there after each restart.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "ssh/store/file.hpp"
#include "sshlib/session/sshd_test.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The first name that occurs twice, ignoring ASCII case; empty when none.
std::string twice(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const auto& n : names)
    if (!seen.insert(lower(n)).second) return n;
  return "";
}

// What the clients know for sure: the ids they were answered 201 for and not
// since deleted (a delete whose answer was lost leaves the id unknown).
struct Ledger {
  std::mutex mu;
  std::set<std::string> kept;
  std::vector<std::string> faults;
  void fault(std::string f) {
    std::lock_guard l(mu);
    if (faults.size() < 20) faults.push_back(std::move(f));
  }
};

}  // namespace

TEST(SshRoutesReliability, ClientsAndTwoKillsKeepTheFileWholeNamesUniqueAndEverySavedConnection) {
  namespace st = rez::ssh::testing_sshd;
  rez::testing::TempDir t;
  st::Sshd sshd(t / "sshd");
  ASSERT_TRUE(sshd.ok());
  kf::Home home;
  const fs::path file = home.config() / "rez-zevireru/ssh/connections.json";
  std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kf::kToken},
                                            {"REZ_KEYCHAIN", "memory"},
                                            {"REZ_SSH_CONFIG", (t / "ssh_config").string()},
                                            {"REZ_SSH_USER_KNOWN_HOSTS", (t / "user_kh").string()}};
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const std::string port1 = std::to_string(sshd.port());
  // 30 s of clients in all, cut by the two kills; the same whatever the
  // build's time scale (a slower build does less in it, which the checks
  // below allow), so the run stays inside the suite's time limit.
  const auto phase = std::chrono::seconds(15);

  Ledger ledger;
  std::atomic<std::uint64_t> reads{0}, answered{0};
  std::atomic<bool> watching{true};
  // Reads the file as the store does, over and over, all along.
  std::thread watcher([&] {
    while (watching) {
      if (fs::exists(file)) {
        auto f = rez::ssh_store::load(file);
        if (!f) {
          ledger.fault("the file did not read: " + f.error().message);
        } else {
          std::vector<std::string> names;
          for (const auto& c : f->connections) names.push_back(c.name);
          if (auto n = twice(names); !n.empty()) ledger.fault("the file names " + n + " twice");
          ++reads;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });

  for (int round = 0; round < 3; ++round) {
    kf::Child k(home, args, env);
    auto info = kf::wait_info_of(home.data(), k.pid());
    ASSERT_TRUE(info);
    const std::uint16_t port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port, false));

    // After each restart: everything known to be saved is there.
    {
      auto a = kf::call(port, "GET", "/api/ssh/connections");
      ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
      std::set<std::string> listed;
      std::vector<std::string> names;
      for (const auto& c : kf::member(a->json(), "connections").as_array()) {
        listed.insert(kf::str(c, "id"));
        names.push_back(kf::str(c, "name"));
      }
      EXPECT_EQ(twice(names), "");
      std::lock_guard l(ledger.mu);
      for (const auto& id : ledger.kept) EXPECT_TRUE(listed.count(id)) << "round " << round << ": " << id << " is gone";
    }
    if (round == 2) {
      EXPECT_GT(ledger.kept.size(), 0u);
      k.signal(SIGINT);
      EXPECT_EQ(k.wait(), 0) << k.err();
      break;
    }

    std::atomic<bool> go{true};
    std::vector<std::thread> clients;
    for (int w = 0; w < 8; ++w)
      clients.emplace_back([&, w] {
        std::mt19937 rng(static_cast<unsigned>(round * 97 + w));
        std::vector<std::string> mine;
        auto pick = [&]() { return mine[rng() % mine.size()]; };
        // Names from a small pool in any case, so clients clash with each other.
        auto name = [&]() {
          std::string n = "Host " + std::to_string(rng() % 24);
          if (rng() % 2) n = lower(n);
          return n;
        };
        while (go) {
          const unsigned what = mine.empty() ? 0 : rng() % 5;
          const std::string at = mine.empty() ? "" : "/api/ssh/connections/" + pick();
          std::optional<kf::Answer> a;
          if (what == 0 || what == 1) {
            a = kf::call(port, "POST", "/api/ssh/connections",
                         R"({"name":")" + name() + R"(","host":"127.0.0.1","port":)" + port1 + R"(,"user":"root"})");
          } else if (what == 2) {
            a = kf::call(port, "PATCH", at,
                         rng() % 2 ? R"({"name":")" + name() + R"("})" : R"({"notes":"n)" + std::to_string(rng()) + R"("})");
          } else if (what == 3) {
            a = kf::call(port, "POST", at + "/duplicate", "{}");
          } else {
            const std::string id = at.substr(at.rfind('/') + 1);
            {
              std::lock_guard l(ledger.mu);
              ledger.kept.erase(id);  // unknown until the answer says
            }
            mine.erase(std::find(mine.begin(), mine.end(), id));
            a = kf::call(port, "DELETE", at);
            if (a && a->status != 200) ledger.fault("DELETE " + id + ": " + std::to_string(a->status) + " " + a->body);
          }
          if (!a) continue;  // the service went away under the request
          ++answered;
          const unsigned s = a->status;
          if (what <= 1 || what == 3) {
            if (s == 201) {
              const std::string id = kf::str(kf::member(a->json(), "connection"), "id");
              mine.push_back(id);
              std::lock_guard l(ledger.mu);
              ledger.kept.insert(id);
            } else if (s != 409 && !(what == 3 && s == 400)) {  // 400: a copy's name outgrew 80 characters
              ledger.fault("a create or copy answered " + std::to_string(s) + " " + a->body);
            }
          } else if (what == 2 && s != 200 && s != 400) {
            ledger.fault("PATCH answered " + std::to_string(s) + " " + a->body);
          }
        }
      });
    // Four clients check connections the others made (the key waits each time).
    for (int w = 0; w < 4; ++w)
      clients.emplace_back([&, w] {
        std::mt19937 rng(static_cast<unsigned>(round * 31 + w + 100));
        while (go) {
          std::string id;
          {
            std::lock_guard l(ledger.mu);
            if (!ledger.kept.empty()) id = *std::next(ledger.kept.begin(), rng() % ledger.kept.size());
          }
          if (id.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          auto a = kf::call(port, "POST", "/api/ssh/connections/" + id + "/ping", R"({"full":false})");
          if (a && a->status != 200 && a->status != 404)
            ledger.fault("ping answered " + std::to_string(a->status) + " " + a->body);
        }
      });
    std::this_thread::sleep_for(phase);
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    go = false;
    for (auto& c : clients) c.join();
  }
  watching = false;
  watcher.join();
  EXPECT_EQ(ledger.faults, std::vector<std::string>{});
  EXPECT_GT(reads.load(), 10u);
  EXPECT_GT(answered.load(), 100u);
}
