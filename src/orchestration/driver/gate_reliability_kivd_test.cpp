// Clients answer, dismiss and reopen the gate questions of twenty loops
// from the window and as a tool while the service is killed once: each
// gate is decided at most once, a decided gate holds no reason to wait, and
// every loop file reads.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <random>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez::driver {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// Stage a leads straight to the human stage g, so one report of a, with the note its gate rule
// asks for, puts a loop at its gate.
const char* kGateReliabilityTemplate = R"({"id":"hm","label":"HM","description":"","stages":[
  {"id":"a","label":"A","kind":"seat","role":"worker","instructions":"do","gateRule":"note","next":"g"},
  {"id":"g","label":"G","kind":"human","instructions":"Look","gate":"ship it?"}]})";

// Gives 0 when no info turned up or the service did not become healthy. The callers assert on that
// 0 to show the child's error output, and the clients read it as nobody to call.
std::uint16_t gate_reliability_start(const kf::Home& home) {
  if (auto info = kf::wait_info(home.data())) {
    const auto p = kf::port_of(*info);
    if (kf::wait_healthy(p)) return p;
  }
  return 0;
}

TEST(DriverGateReliabilityKivd, AnsweredDismissedAndReopenedGatesDecideOnce) {
  kf::Home home;
  const fs::path R = home.root();
  // Port 0 lets the system choose a free port, so the second service may listen elsewhere and the
  // port is read again after each start.
  const std::vector<std::string> args{"--data-dir", home.data().string(), "--root", R.string(), "--port", "0"};
  const std::map<std::string, std::string> env{{"MACHINE_TOKEN", kf::kToken}};
  constexpr int kLoops = 20;
  std::vector<std::string> questions(kLoops);
  // Shared by the main thread and the eight clients; while it is 0 the clients idle instead of
  // calling.
  std::atomic<std::uint16_t> port{0};
  auto k = std::make_unique<kf::Child>(home, args, env);
  port = gate_reliability_start(home);
  ASSERT_NE(port.load(), 0) << k->err();
  ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})", "ui")->status, 200u);
  rez::testing::write_file(R / "p1/repo/.rez/loops/hm.json", kGateReliabilityTemplate);
  for (int i = 0; i < kLoops; ++i) {
    const std::string t = "g" + std::to_string(i);
    rez::testing::write_file(R / "p1/tasks" / (t + ".md"),
                             "---\nid: " + t + "\ntitle: " + t + "\nstatus: todo\ncreatedAt: 2026-01-01T00:00:00Z\n---\n");
    const std::string at = "/api/projects/p1/tasks/" + t + "/loop";
    ASSERT_EQ(kf::call(port, "POST", at + "/start", R"({"templateId":"hm","spawn":false})", "ui")->status, 200u);
    ASSERT_EQ(kf::call(port, "POST", at + "/done", R"({"stage":"a","note":"n","spawn":false})", "ui")->status, 200u);
    auto v = kf::call(port, "GET", at, "", "ui");
    ASSERT_TRUE(v);
    // Named so that it outlives gate, which points into it.
    const json::Value view = v->json();
    const json::Value* gate = view.find("gate");
    ASSERT_TRUE(gate && gate->is_object() && gate->find("questionId")) << v->body;
    // The ids are taken once and used through the restart. The clients only read the vector, so it
    // needs no lock.
    questions[static_cast<std::size_t>(i)] = kf::str(*gate, "questionId");
  }

  // Sixty seconds of clients, the service killed half-way.
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1u);
      while (!done) {
        // One copy for the whole turn, so the test for 0 and the call see the same port even when
        // the main thread changes it in between.
        const std::uint16_t p = port;
        if (p == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        const std::string& q = questions[rng() % kLoops];
        const std::string base = "/api/projects/p1/questions/" + q;
        // Draws 3 and 4 both reopen, so reopening comes up about twice as often as any other call.
        // Answers are dropped because a refused or broken call is expected here; the outcome is
        // judged after the load.
        switch (rng() % 5) {
          case 0: (void)kf::call(p, "POST", base + "/answer", R"({"optionIds":["approve"]})", "ui"); break;
          case 1: (void)kf::call(p, "POST", base + "/answer", R"({"optionIds":["reject"]})", "mcp"); break;
          case 2: (void)kf::call(p, "POST", base + "/dismiss", "", "ui"); break;
          default: (void)kf::call(p, "POST", base + "/reopen", "", "ui"); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
      }
    });
  std::this_thread::sleep_until(began + std::chrono::seconds(30));
  // Cleared before the kill, so a client starting a new turn waits; a call already under way may
  // fail, and its result is ignored.
  port = 0;
  k->signal(SIGKILL);
  k->wait();
  std::error_code ec;
  // SIGKILL leaves the service no chance to tidy up, so its file goes before the next start and
  // the wait cannot pick up the old one.
  fs::remove(home.data() / "kivd.json", ec);
  k = std::make_unique<kf::Child>(home, args, env);
  port = gate_reliability_start(home);
  ASSERT_NE(port.load(), 0) << k->err();
  std::this_thread::sleep_until(began + std::chrono::seconds(60));
  done = true;
  for (auto& t : clients) t.join();
  // The driver's last passes settle what the clients left.
  std::this_thread::sleep_for(std::chrono::seconds(7));

  const std::string text = rez::testing::read_file(R / "p1/.rez/task-loops.json");
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << "the loop file reads";
  auto log = kf::call(port, "GET", "/api/projects/p1/changelog?tool=task_loop_gate", "", "ui");
  ASSERT_TRUE(log && log->status == 200u);
  const json::Value logged = log->json();
  std::map<std::string, int> decided;
  // Decisions are counted from the changelog by the task in their args, apart from the loop state
  // read below. A task with no entry counts as 0.
  for (const auto& e : kf::member(logged, "entries").as_array()) ++decided[kf::str(kf::member(e, "args"), "task")];
  int moved = 0;
  for (int i = 0; i < kLoops; ++i) {
    const std::string t = "g" + std::to_string(i);
    EXPECT_LE(decided[t], 1) << t << " decided more than once";
    auto v = kf::call(port, "GET", "/api/projects/p1/tasks/" + t + "/loop", "", "ui");
    ASSERT_TRUE(v && v->status == 200u);
    const json::Value view = v->json();
    for (const auto& s : kf::member(kf::member(view, "loop"), "stages").as_array())
      if (kf::str(s, "id") == "g" && kf::str(s, "status") == "done") {
        ++moved;
        const json::Value* b = s.find("blocked");
        EXPECT_TRUE(!b || b->is_null()) << t << ": " << json::write(s);
      }
  }
  // Without this, a run in which no gate reached done would pass the blocked check above without
  // testing anything.
  EXPECT_GT(moved, 0) << "some gate was decided by a person's answer";
  k->signal(SIGINT);
  k->wait();
}

}  // namespace
}  // namespace rez::driver
