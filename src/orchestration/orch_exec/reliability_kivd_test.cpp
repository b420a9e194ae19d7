// The executor's job list through kills: kivd is SIGKILLed at random
// moments while agent nodes start and end against the daemon stub, round
// after round; after each restart the list still parses, each dispatch has
// one row, the recovery released each cut row at most once, and no worker
// seat runs without its row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "bin/kivd/fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
using namespace std::chrono_literals;

const fs::path kStub_orch_exec_reliability = rez::testing::source_dir() / "src/orchestration/tab_agents/testdata/daemon-stub.py";

TEST(ExecutorReliability, KilledMidWorkTheJobListHoldsAndRecoveryActsOnce) {
  rez::testing::TempDir w;
  const fs::path agents = w / "agents";
  fs::create_directories(agents);
  const fs::path bin = fa::install(w.path());
  kf::Home home;
  // REZ_AGENTS_ROOT names the same directory that the stub gets as its first argument, so kivd and
  // the stub meet there.
  const std::map<std::string, std::string> env{{"MACHINE_TOKEN", kf::kToken},
                                               {"PATH", fa::path_with(bin)},
                                               {"REZ_AGENTS_ROOT", agents.string()},
                                               {"REZ_RESTORE", "0"}};
  const fs::path jobs_file = home.config() / "rez-zevireru" / "orch-jobs.json";
  const fs::path log = w / "log";
  // The fixed seed repeats the same series of waits on each run; where a kill lands in kivd's work
  // still depends on scheduling.
  std::mt19937 rng(20261228);

  pid_t stub = ::fork();
  // If the exec fails, _exit ends the child without running the parent's destructors or exit
  // handlers in the copy.
  if (stub == 0) {
    ::execlp("python3", "python3", kStub_orch_exec_reliability.c_str(), agents.c_str(), (w / "answers.json").c_str(), log.c_str(), "0",
             nullptr);
    ::_exit(127);
  }
  // Ends the stub on any way out, including an early return from an ASSERT. It is declared after
  // the temporary directory, so it is destroyed first and the stub is gone before its files are
  // removed.
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0); }
  } reap{stub};

  // Offers ten agent nodes whose ids carry the round, such as r2n0 to r2n9 in round 2, so each
  // round has nodes that no earlier round has seen.
  auto answer = [&](int round) {
    std::string nodes;
    for (int i = 0; i < 10; ++i)
      nodes += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(round) + "n" + std::to_string(i) +
               R"(","title":"N","kind":"agent","profile":"claude"})";
    std::ofstream(w / "answers.tmp") << R"({"orch_dispatch_states":{"ok":true,"result":{"states":[]}},)"
                                     << R"("orch_ready":{"ok":true,"result":{"orchestrations":[{"id":"orc_0123456789ab",)"
                                     << R"("project":"p1","title":"T","running":0,"spentUsd":0,"nodes":[)" << nodes
                                     << R"(]}]}},"orch_claim":{"ok":true,"result":{"task":"Write hello"}},)"
                                     << R"("orch_exec":{"ok":true,"result":{}}})";
    // The rename swaps the whole file in at once, so the stub can't read a half-written answer.
    // The temporary stream has closed by the end of its own statement, so the text is complete by
    // now.
    fs::rename(w / "answers.tmp", w / "answers.json");
  };
  // Round 0's answers are in place before the wait, which lasts up to 200 steps of 25 ms, about 5
  // seconds, for the stub's daemon.json.
  answer(0);
  for (int i = 0; i < 200 && !fs::exists(agents / ".zuzaro" / "daemon.json"); ++i) std::this_thread::sleep_for(25ms);

  // A missing file counts as an empty list, since a kill may come before the first write. A file
  // that doesn't parse to an array fails the test but still returns, so the later checks run.
  auto check_list = [&](const char* when) {
    if (!fs::exists(jobs_file)) return std::vector<json::Value>{};
    auto parsed = json::parse(rez::testing::read_file(jobs_file));
    EXPECT_TRUE(parsed && parsed->is_array()) << when;
    std::vector<json::Value> rows;
    if (!parsed || !parsed->is_array()) return rows;
    std::set<std::string> dispatches;
    for (const auto& r : parsed->as_array()) {
      // insert reports false for a dispatch already in the set, which is how a second row for it
      // shows up.
      EXPECT_TRUE(dispatches.insert(kf::str(r, "dispatch")).second) << when << ": " << kf::str(r, "dispatch");
      rows.push_back(r);
    }
    return rows;
  };

  constexpr int kRounds = 4;
  int seats_seen = 0;
  std::size_t rows_seen = 0;
  // The home directory and the stub outlive the rounds, so each new kivd starts from the job list
  // its killed predecessor left.
  for (int round = 0; round < kRounds; ++round) {
    answer(round);
    // A killed kivd can't tidy up its info file. Left in place, wait_info could return the dead
    // process's port, and port 0 lets the port change each round.
    fs::remove(home.data() / "kivd.json");
    kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"}, env);
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port)) << k.err();
    // Sent once only: later rounds rely on the project and the settings being kept in the home
    // directory. The limits of 10 match the ten nodes offered per round.
    if (round == 0) {
      ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})")->status, 200u);
      ASSERT_EQ(kf::call(port, "PUT", "/api/orchestrations/executor",
                         R"({"tickMs":500,"closeAfterMs":0,"maxPerOrchestration":10,"maxRunning":10,)"
                         R"("perVendor":{"claude":10},"minFreeMb":0,"maxMemoryPressure":0})")
                    ->status,
                200u);
    }
    // After the restart: the recovery has had its pass once the first tick is in.
    for (int i = 0; i < 100; ++i) {
      auto st = kf::call(port, "GET", "/api/orchestrations/executor");
      if (st && kf::num(json::parse(st->body).value_or(json::Value()), "lastTick") > 0) break;
      std::this_thread::sleep_for(50ms);
    }
    const auto rows = check_list("after the restart");
    rows_seen += rows.size();
    // No worker seat runs without a row that has not ended.
    std::set<std::string> live_seats;
    // Ended rows are left out, so a seat still running after its row has ended fails the check
    // below just like one with no row.
    for (const auto& r : rows)
      if (kf::str(r, "state") != "ended") live_seats.insert(kf::str(r, "seat"));
    if (auto list = kf::call(port, "GET", "/api/agents"))
      if (auto v = json::parse(list->body); v && kf::member(*v, "agents").is_array())
        for (const auto& seat : kf::member(*v, "agents").as_array()) {
          const std::string name = kf::str(seat, "name");
          ++seats_seen;
          if (name.starts_with("orc-") && kf::str(seat, "agent_status") != "done")
            EXPECT_TRUE(live_seats.count(name)) << "round " << round << ": " << name << " runs without a row";
        }
    // With a tick of 500 ms, the kill falls anywhere from before the next tick to about five ticks
    // later.
    std::uniform_int_distribution<int> wait_ms(300, 2500);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
    k.signal(SIGKILL);
    // Waiting for the process to be gone means the list is read exactly as the kill left it,
    // before any recovery has touched it.
    k.wait();
    check_list("after the kill");
  }
  // Each dispatch was released at most once.
  std::map<std::string, int> releases;
  // One stub serves all the rounds, so its log covers them together and a release repeated after a
  // later restart is counted too.
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (auto v = json::parse(line); v && kf::str(*v, "op") == "orch_exec" &&
                                    kf::str(kf::member(*v, "args"), "action") == "release")
      ++releases[kf::str(kf::member(*v, "args"), "dispatchId")];
  for (const auto& [d, n] : releases) EXPECT_LE(n, 1) << d;
  // The rounds did work: nodes were claimed, rows and seats were there.
  EXPECT_NE(rez::testing::read_file(log).find("orch_claim"), std::string::npos);
  // Without these, a run in which nothing was dispatched would pass, because the checks above loop
  // over empty lists.
  EXPECT_GT(rows_seen, 0u);
  EXPECT_GT(seats_seen, 0);
}

}  // namespace
