// The service supervisor on the real kivd, with the build's doz_irodaz as
// the copy it carries (installed into the test's home and started for its
// projects folder). There is no user session here: systemctl is a stand-in
// first on PATH that says so. Every daemon seen is ended by its pid.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "kg/zavava/test_service.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoUserSession = "#!/bin/sh\necho \"Failed to connect to bus: No medium found\" >&2\nexit 1\n";

struct Rig_supervisor {
  kf::Home home;
  rez::testing::TempDir fakes;
  std::uint16_t zport = kf::free_port();
  std::vector<pid_t> pids;  // every daemon seen, ended at the end
  std::map<std::string, std::string> more;  // added to the service's environment

  std::map<std::string, std::string> env() {
    rez::testing::write_file(fakes / "bin/systemctl", kNoUserSession);
    fs::permissions(fakes / "bin/systemctl", fs::perms::owner_all);
    fs::create_directories(fakes / "carried");
    fs::copy_file(rez::testing::bin_dir() / "doz_irodaz", fakes / "carried/doz-irodaz");
    const char* path = std::getenv("PATH");
    auto vars = more;
    vars.merge(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken},
            {"PATH", (fakes / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"DOZ_IRODAZ_BUNDLED", (fakes / "carried/doz-irodaz").string()},
            {"DOZ_IRODAZ_PORT", std::to_string(zport)},
            {"REZ_ZUZARO_PORT", std::to_string(kf::free_port())}});
    return vars;
  }
  // The daemon's pid file, once it names a live process other than `not`.
  std::optional<pid_t> daemon(std::optional<pid_t> not_this, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      try {
        const long pid = std::strtol(rez::testing::read_file(home.root() / ".rez/zavava/pid").c_str(), nullptr, 10);
        if (pid > 1 && pid != not_this && rez::testing::process_alive(static_cast<pid_t>(pid))) {
          if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(static_cast<pid_t>(pid));
          return static_cast<pid_t>(pid);
        }
      } catch (...) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  ~Rig_supervisor() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 250 && rez::testing::process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(pid, SIGKILL);
    }
  }
};

struct Kivd_supervisor {
  kf::Child child;
  std::uint16_t port = 0;
  bool healthy = false;
  Kivd_supervisor(Rig_supervisor& rig)
      : child(rig.home, {"--data-dir", rig.home.data().string(), "--root", rig.home.root().string(), "--port", "0"},
              rig.env()) {
    auto info = kf::wait_info(rig.home.data());
    if (!info) return;
    port = kf::port_of(*info);
    healthy = kf::wait_healthy(port, false).has_value();
  }
  kf::Answer call(const std::string& method, const std::string& target) const {
    return kf::call_as(port, kf::kToken, method, target);
  }
  // Whether the service log's rows of `scope` come to hold `message`.
  bool logged(const std::string& scope, const std::string& message, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      auto rows = call("GET", "/api/logs?scope=" + scope + "&limit=500");
      if (rows.body.find(json::write(json::Value(message))) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  int stop() {
    kf::settle();
    child.signal(SIGINT);
    return child.wait(std::chrono::seconds(30));
  }
};

// kivd.json's graph service part, once it names `port`.
std::optional<json::Value> recorded_zavava(const fs::path& data, std::uint16_t port, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    try {
      auto v = json::parse(rez::testing::read_file(data / "kivd.json"));
      if (v && kf::num(kf::member(*v, "zavava"), "port") == port) return kf::member(*v, "zavava");
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

}  // namespace

TEST(SupervisorOnKivd, TheGraphDaemonEndedByForceComesBackAndKivdJsonSaysWhereItListens) {
  Rig_supervisor rig;
  // A port file left by an earlier daemon: kivd.json names that port at
  // first, and the daemon's real one once it answers.
  rez::testing::write_file(rig.home.root() / ".rez/zavava/port", "1\n");
  Kivd_supervisor k(rig);
  ASSERT_TRUE(k.healthy) << k.child.err();
  const auto first = rig.daemon(std::nullopt, std::chrono::seconds(30));
  ASSERT_TRUE(first) << k.child.err();
  const std::string up = "zavava: up (Answering on 127.0.0.1:" + std::to_string(rig.zport) + ".)";
  EXPECT_TRUE(k.logged("supervisor", up, std::chrono::seconds(30)));
  auto z = recorded_zavava(rig.home.data(), rig.zport, std::chrono::seconds(30));
  ASSERT_TRUE(z);
  EXPECT_EQ(json::write(*z), R"({"root":)" + json::write(json::Value(rig.home.root().string())) + R"(,"port":)" +
                                 std::to_string(rig.zport) + R"(,"socket":null})");
  auto info = json::parse(rez::testing::read_file(rig.home.data() / "kivd.json"));
  ASSERT_TRUE(info);
  EXPECT_EQ(kf::num(*info, "pid"), k.child.pid());
  EXPECT_EQ(kf::num(*info, "port"), k.port);

  // Ended by force: the next look finds it down, and one second later it
  // is started again as a detached process for the same folder.
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  const auto second = rig.daemon(first, std::chrono::seconds(60));
  ASSERT_TRUE(second) << k.child.err();
  EXPECT_TRUE(k.logged("supervisor", "zavava: starting (Not running. REZ starts it again in 1 s.)",
                       std::chrono::seconds(10)));
  EXPECT_TRUE(k.logged("supervisor", "zavava stopped and was started again (1 in ten minutes)",
                       std::chrono::seconds(10)));
  EXPECT_TRUE(k.logged("supervisor", "zavava: starting (Started again after it stopped (restart 1 of at most 5 in "
                                     "ten minutes).)",
                       std::chrono::seconds(10)));
  auto st = k.call("GET", "/api/zavava/service");
  for (int i = 0; i < 200 && kf::member(st.json(), "answering") != json::Value(true); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st = k.call("GET", "/api/zavava/service");
  }
  EXPECT_EQ(kf::member(st.json(), "answering"), json::Value(true)) << st.body;
  EXPECT_EQ(kf::num(st.json(), "pid"), *second);
  // Back on the same port: kivd.json still says so, whole.
  EXPECT_TRUE(recorded_zavava(rig.home.data(), rig.zport, std::chrono::seconds(1)));

  // kivd stops cleanly and takes its record with it; the daemon it started
  // detached keeps running for the next one.
  EXPECT_EQ(k.stop(), 0) << k.child.err().substr(0, 2000);
  EXPECT_FALSE(fs::exists(rig.home.data() / "kivd.json"));
  EXPECT_TRUE(rez::testing::process_alive(*second));
}

TEST(SupervisorOnKivd, ADaemonThePersonStoppedStaysStoppedUntilTheyStartIt) {
  Rig_supervisor rig;
  Kivd_supervisor k(rig);
  ASSERT_TRUE(k.healthy) << k.child.err();
  const auto first = rig.daemon(std::nullopt, std::chrono::seconds(30));
  ASSERT_TRUE(first) << k.child.err();
  const std::string up = "zavava: up (Answering on 127.0.0.1:" + std::to_string(rig.zport) + ".)";
  ASSERT_TRUE(k.logged("supervisor", up, std::chrono::seconds(30)));

  auto stopped = k.call("POST", "/api/zavava/service/stop");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_EQ(kf::str(stopped.json(), "message"), "Stopped.");
  EXPECT_TRUE(k.logged("supervisor", "zavava: down (Not running. You stopped it; Start runs it again.)",
                       std::chrono::seconds(30)));
  EXPECT_FALSE(rez::testing::process_alive(*first));

  auto started = k.call("POST", "/api/zavava/service/start");
  ASSERT_EQ(started.status, 200u) << started.body;
  const auto second = rig.daemon(first, std::chrono::seconds(30));
  ASSERT_TRUE(second);
  // Seen up again, and the person's Start cleared the stop: ended by force
  // now, it comes back by itself.
  ASSERT_EQ(::kill(*second, SIGKILL), 0);
  EXPECT_TRUE(rig.daemon(second, std::chrono::seconds(60))) << k.child.err();
  EXPECT_TRUE(k.logged("supervisor", "zavava stopped and was started again (1 in ten minutes)",
                       std::chrono::seconds(10)));
  EXPECT_EQ(k.stop(), 0) << k.child.err().substr(0, 2000);
}

// A kivd that found no graph daemon at its start keeps the knowledge graph
// on its old stores; once a daemon of its folder answers, the supervisor's
// look moves the graph onto it and kivd.json learns where it listens.
TEST(SupervisorOnKivd, ADaemonThatComesUpLaterTakesTheKnowledgeGraph) {
  kf::Home home;
  kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
              {{"MACHINE_TOKEN", kf::kToken}});
  auto first = kf::wait_info(home.data());
  ASSERT_TRUE(first);
  const auto port = kf::port_of(*first);
  ASSERT_TRUE(kf::wait_healthy(port, false)) << k.err();
  EXPECT_EQ(kf::member(*first, "zavava"), json::Value(nullptr));
  auto logged = [&](const std::string& scope, const std::string& message) {
    for (int i = 0; i < 300; ++i) {
      auto rows = kf::call_as(port, kf::kToken, "GET", "/api/logs?scope=" + scope + "&limit=500");
      if (rows.body.find(json::write(json::Value(message))) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(logged("zavava", "the knowledge graph stays on its old stores until the daemon answers: doz-irodaz is "
                               "not installed at " +
                                   (home.dir / "home/.local/bin/doz-irodaz").string() +
                                   " and this copy of REZ carries none: install the REZ tools (Settings › Agents › "
                                   "Install tools, or `install.sh --tools-only`), which put it there."));

  rez::zavava::testing_service::RealService daemon(home.root());
  ASSERT_TRUE(daemon.up());
  EXPECT_TRUE(logged("zavava", "the graph daemon answers now: the knowledge graph reads and writes through it from "
                               "here on"));
  const auto zport = static_cast<std::uint16_t>(
      std::strtoul(rez::testing::read_file(home.root() / ".rez/zavava/port").c_str(), nullptr, 10));
  EXPECT_TRUE(recorded_zavava(home.data(), zport, std::chrono::seconds(30)));
  // The service status finds it answering for this folder.
  auto status = kf::call_as(port, kf::kToken, "GET", "/api/zavava/service");
  EXPECT_EQ(kf::member(status.json(), "answering"), json::Value(true)) << status.body;

  daemon.stop();
  kf::settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(std::chrono::seconds(30)), 0) << k.err().substr(0, 2000);
}

// The latest supervisor log row of each service, once every one of `ids`
// has one or 15 s passed.
std::map<std::string, std::string> supervisor_rows(const Kivd_supervisor& k, const std::vector<std::string>& ids) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15) * rez::testing::kTimeScale;
  std::map<std::string, std::string> seen;
  do {
    const auto answer = k.call("GET", "/api/logs?limit=200").json();
    const auto& rows = kf::member(answer, "entries");
    for (const auto& row : rows.is_array() ? rows.as_array() : json::Array{}) {
      if (kf::str(row, "scope") != "supervisor") continue;
      const auto message = kf::str(row, "message");
      for (const auto& id : ids)
        if (message.starts_with(id + ": ")) seen[id] = message;
    }
    if (seen.size() == ids.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  return seen;
}

// Every start lists the agent daemon after the graph daemon, and the memory
// engine, whose switch is off by default, as switched off.
TEST(SupervisorOnKivd, TheAgentDaemonAndTheMemoryEngineAreOnTheList) {
  Rig_supervisor rig;
  Kivd_supervisor k(rig);
  ASSERT_TRUE(k.healthy) << k.child.err();
  auto rows = supervisor_rows(k, {"zuzaro", "memory"});
  ASSERT_TRUE(rows.contains("zuzaro")) << k.call("GET", "/api/logs?limit=200").body;
  // Nothing of the agent daemon is installed in this home.
  EXPECT_EQ(rows["zuzaro"], "zuzaro: down (Not installed.)");
  EXPECT_EQ(rows["memory"], "memory: off (Switched off for this run.)");
  EXPECT_EQ(k.stop(), 0) << k.child.err().substr(0, 2000);
}

// With the memory switch on, the memory engine is watched through its
// managed service, which is not installed in this home.
TEST(SupervisorOnKivd, TheMemoryEngineIsWatchedThroughItsManagedServiceWhenOn) {
  Rig_supervisor rig;
  rig.more = {{"DODEZIDOV_API_KEY", "tenant-key"},
              {"DODEZIDOV_API_URL", "http://127.0.0.1:" + std::to_string(kf::free_port())},
              {"REZ_DODEZIDOV_HOME", (rig.fakes / "engine").string()},
              {"REZ_DODEZIDOV_API_PORT", std::to_string(kf::free_port())}};
  Kivd_supervisor k(rig);
  ASSERT_TRUE(k.healthy) << k.child.err();
  auto rows = supervisor_rows(k, {"memory"});
  EXPECT_EQ(rows["memory"], "memory: down (Not installed.)") << k.call("GET", "/api/logs?limit=200").body;
  EXPECT_EQ(k.stop(), 0) << k.child.err().substr(0, 2000);
}

// With the graph service switched off for the run, the keep-up installs and
// starts nothing and says why, as a success.
TEST(SupervisorOnKivd, EnsureZavavaHonoursTheGraphServiceSwitch) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string reason;
  };
  const Case cases[] = {
      {{{"DOZ_IRODAZ", " Off "}}, "DOZ_IRODAZ is off: this run keeps the knowledge graph on its old stores."},
      {{{"REZ_DEV", "yes"}},
       "A development run (REZ_DEV) keeps the knowledge graph on its old stores; DOZ_IRODAZ=on gives it the daemon."},
  };
  for (const auto& c : cases) {
    Rig_supervisor rig;
    auto env = rig.env();
    env.insert(c.env.begin(), c.env.end());
    kf::Child z(rig.home, {"--ensure-zavava", "--root", rig.home.root().string()}, env);
    EXPECT_EQ(z.wait(std::chrono::seconds(30)), 0) << z.err();
    EXPECT_EQ(z.out(), "doz-irodaz: not started: " + c.reason + "\n");
    EXPECT_FALSE(fs::exists(rig.home.dir / "home/.local/bin/doz-irodaz"));
    EXPECT_FALSE(fs::exists(rig.home.root() / ".rez/zavava/pid"));
  }
}
