// The knowledge-graph routes under load on the real kivd while the real
// doz_irodaz is killed and started again: 16 clients for 60 s asking who
// calls a symbol, what a change reaches, a context pack, writing graph
// nodes, asking a share's questions and reindexing. Every answer is one of
// the statuses these routes give under load (a 503 only as the graph
// service's own sentence), no ask program outlives its job and health stays
// quick.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "graph_service_child.hpp"
#include "proc/launch/spawn.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace rez;
using namespace std::chrono_literals;
using graph_api_test::GraphService;

void git_graph_reliability(const fs::path& repo, std::vector<std::string> args) {
  // The name and email are passed with -c, so commit works on a machine with no git identity set
  // up; -C runs git in the repo without changing this process's directory.
  std::vector<std::string> all{"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = launch::run(launch::Command("git", all));
  ASSERT_TRUE(r) << r.error();
}

// $FAKE/claude: leaves its pid in $FAKE/pids, takes a moment, answers.
struct FakeAgent {
  rez::testing::TempDir dir;
  FakeAgent() {
    fs::create_directories(dir / "pids");
    const std::string f = dir.path().string();
    // Each run writes a file named after its own pid, which started counts. It reads its input to
    // the end before answering, so whoever writes the question doesn't meet a closed pipe.
    rez::testing::write_file(dir / "claude", "#!/bin/sh\nF='" + f +
                                                 "'\necho $$ > \"$F/pids/$$\"\ncat > /dev/null\nsleep 0.2\n"
                                                 "printf '{\"type\":\"result\",\"result\":\"in src/config.ts\","
                                                 "\"session_id\":\"s\"}'\n");
    ::chmod((dir / "claude").c_str(), 0755);
  }
  std::map<std::string, std::string> env() const {
    // The fake's folder comes first, so its program is found there; the rest of PATH stays for the
    // script's cat and sleep. getenv may give null, which then counts as empty.
    const char* path = ::getenv("PATH");
    return {{"PATH", dir.path().string() + ":" + (path ? path : "")}};
  }
  // The agent programs started that still run (a zombie has ended).
  std::vector<std::string> running() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "pids")) {
      const std::string pid = e.path().filename().string();
      const std::string stat = rez::testing::read_file(fs::path("/proc") / pid / "stat");
      // In a /proc stat file the program name stands in parentheses and may itself hold a ')', so
      // the last one is taken; the state letter is two places on. In "12 (a) b) S" the last ')' is
      // at 8 and the S at 10.
      const auto close = stat.rfind(')');
      if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) continue;
      if (stat[close + 2] != 'Z' && stat.find("(sh)") != std::string::npos) out.push_back(pid);
    }
    return out;
  }
  std::size_t started() const {
    std::size_t n = 0;
    // A finished run's file stays, so this counts ended runs as well as live ones.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "pids")) ++n;
    return n;
  }
};

TEST(KgReliabilityKivd, SixteenClientsWhileTheGraphServiceIsKilledAndStartedAgain) {
  FakeAgent fake;
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false,"watch":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const fs::path repo = s.home.dir.path() / "repos/p1";
  rez::testing::write_file(repo / "src/config.ts",
                           "export function parseConfigFile(p: string) {\n  return p.trim();\n}\n");
  rez::testing::write_file(repo / "src/main.ts",
                           "import { parseConfigFile } from './config';\nexport function main() {\n"
                           "  return parseConfigFile('x');\n}\n");
  git_graph_reliability(repo, {"init", "-q"});
  git_graph_reliability(repo, {"add", "."});
  git_graph_reliability(repo, {"commit", "-qm", "one"});
  // The path goes through json::write to be quoted and escaped; the repo already has its commit
  // when the project is pointed at it.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}")
                .status,
            200u);
  auto first = s.call("POST", "/api/projects/p1/kg/reindex", "{}");
  ASSERT_EQ(first.status, 202u) << first.body;
  const std::string job = "/api/projects/p1/kg/jobs/" + kf::str(first.json(), "id");
  // Waits for any end, good or bad; the next check then tells done from the others and prints the
  // whole job.
  auto ended = s.poll(
      job, [](const json::Value& v) { return kf::str(v, "status") != "queued" && kf::str(v, "status") != "running"; },
      60s);
  ASSERT_EQ(kf::str(ended, "status"), "done") << json::write(ended);
  auto made = s.call("POST", "/api/projects/p1/kg/shares", R"({"name":"Docs","ratePerMin":120})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string sid = kf::str(kf::member(made.json(), "share"), "id"), token = kf::str(made.json(), "token");

  // Optional because GraphService can't be copied or moved: it's built in place here, killed by
  // reset() and started anew by emplace().
  std::optional<GraphService> graph(std::in_place, s.home.root());
  ASSERT_TRUE(GraphService::wait_port(s.home.root()));

  kf::Served bare;
  ASSERT_TRUE(bare.healthy) << bare.k.err();
  kf::HealthTimes health_ms(s, bare);
  // Atomic because the 16 client threads count in them; odd and asks are plain containers, so
  // clients touch them only under mu.
  std::atomic<int> unanswered{0}, unexpected{0}, unavailable{0}, answered{0};
  std::mutex mu;
  std::vector<std::string> odd;
  std::set<std::string> asks;
  // A 503 is only the graph service's own sentence.
  const auto note = [&](const std::string& what, const kf::Answer& a, std::initializer_list<unsigned> ok) {
    // Status 0 stands for no reply. It's in no list of accepted statuses, so such a call counts as
    // unexpected too.
    if (a.status == 0) ++unanswered;
    // A 503 with any other body falls through to the list below; no caller lists 503, so it counts
    // as unexpected.
    if (a.status == 503) {
      const json::Value v = a.json();
      const json::Value* e = v.is_object() ? v.find("error") : nullptr;
      if (e && e->is_object() && kf::str(*e, "code") == "zavava_unavailable") {
        ++unavailable;
        return;
      }
    }
    for (auto st : ok)
      if (a.status == st) return;
    ++unexpected;
    std::lock_guard lk(mu);
    // Only the first ten are kept, their bodies cut to 200 bytes, while unexpected counts them
    // all.
    if (odd.size() < 10) odd.push_back(what + " -> " + std::to_string(a.status) + " " + a.body.substr(0, 200));
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      // A fixed seed per client (3 for client 0, 7922 for client 1) gives each its own sequence of
      // choices, the same in every run; the timing still varies.
      std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 3u);
      for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        switch (rng() % 6) {
          case 0:
            note("callers", s.call("GET", "/api/projects/p1/kg/callers?symbol=parseConfigFile"), {200});
            break;
          case 1:
            note("impact", s.call("POST", "/api/projects/p1/kg/impact", R"({"paths":["src/config.ts"]})"), {200});
            break;
          case 2: note("context", s.call("POST", "/api/projects/p1/kg/context", R"({"q":"parseConfigFile"})"), {200}); break;
          case 3: {
            // Client and round make the id unique, such as task:c3_17, so clients don't write the
            // same node.
            const std::string id = "task:c" + std::to_string(c) + "_" + std::to_string(n);
            auto w = kf::call(s.port, "POST", "/api/projects/p1/graph/node",
                              R"({"id":")" + id + R"(","kind":"task","title":"Fix"})", "ui");
            note("graph/node", w ? *w : kf::Answer{}, {200});
            break;
          }
          case 4: {
            auto a = kf::request(s.port, "POST", "/api/public/ask/" + sid, "127.0.0.1",
                                 {{"authorization", "Bearer " + token}}, R"({"q":"where is parseConfigFile?"})");
            const kf::Answer got = a ? *a : kf::Answer{};
            // One question at a time a share: another's in progress is 409.
            note("ask", got, {200, 409, 429});
            // The answer waits for the job; one that outlived that wait is asked after below.
            if (got.status == 200 && json::write(kf::member(got.json(), "done")) == "true") {
              ++answered;
            } else if (got.status == 200) {
              // Kept for the check after the join: the job may still be running when this client
              // ends.
              std::lock_guard lk(mu);
              asks.insert(kf::str(got.json(), "jobId"));
            }
            break;
          }
          case 5: note("reindex", s.call("POST", "/api/projects/p1/kg/reindex", "{}"), {202, 409}); break;
        }
        note("health", health_ms.sample(), {200});
      }
    });
  }
  // The graph service goes a third of the way in and comes back at half.
  std::this_thread::sleep_until(until - 40s);
  // 20 s into the run. Only this thread touches graph, so it needs no lock although clients are
  // still sending requests.
  graph.reset();
  std::this_thread::sleep_until(until - 30s);
  graph.emplace(s.home.root());
  EXPECT_TRUE(GraphService::wait_port(s.home.root()));
  // After the joins no client thread is left, so odd and asks are read below without mu.
  for (auto& t : clients) t.join();

  EXPECT_EQ(unanswered.load(), 0);
  // gtest evaluates the streamed text only on failure, so the samples and the service's error log
  // are gathered just then.
  EXPECT_EQ(unexpected.load(), 0) << [&] {
    std::string all;
    for (const auto& o : odd) all += o + "\n";
    return all + GraphService::errors(s.home.root());
  }();
  // Refusals with 409 or 429 are accepted above, so without this a run with no answered question
  // would pass.
  EXPECT_GT(answered.load(), 0);
  // Every ask job ends, and with it its agent program.
  for (const auto& id : asks) {
    kf::Answer a;
    // Up to 300 times 100 ms, about 30 s, for each job; an answer other than 200 ends the wait
    // early and fails the check below.
    for (int i = 0; i < 300; ++i) {
      auto got = kf::request(s.port, "GET", "/api/public/ask/" + sid + "/" + id, "127.0.0.1",
                             {{"authorization", "Bearer " + token}});
      a = got ? *got : kf::Answer{};
      if (a.status != 200 || json::write(kf::member(a.json(), "done")) == "true") break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(a.status, 200u) << id << " " << a.body;
    EXPECT_EQ(json::write(kf::member(a.json(), "done")), "true") << id << " " << a.body;
  }
  std::vector<std::string> left;
  for (int i = 0; i < 50; ++i) {
    left = fake.running();
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " of " << fake.started() << " ask programs still run";
  ASSERT_GT(health_ms.size(), 0u);
  EXPECT_LT(health_ms.busy(95), health_ms.bound(95, 100, 3)) << health_ms.summary();
  EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
  // The questions are those answered at once plus the jobs followed up; refused ones aren't
  // counted.
  std::cout << "health " << health_ms.summary() << "; " << answered.load() + asks.size() << " questions, " << fake.started()
            << " ask programs, " << unavailable.load() << " answers of the stopped graph service\n";
}

}  // namespace
