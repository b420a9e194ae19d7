// Questions under load through the real kivd: clients ask, answer, wait
// and dismiss on four projects while kivd is killed once; after a restart
// every question reads, each has exactly one task row (none left without
// its question), settled ones are done, and no wait outlived its time.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

TEST(QuestionsUnderLoad, KilledOnceThenEveryQuestionHasOneTaskRow) {
  Home home;
  // Port 0 lets the system pick a free port, so the test reads the real one back through wait_info
  // before it sends a request.
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const char* projects[] = {"p1", "p2", "p3", "p4"};
  // Shared by the 16 client threads: the two counts are atomic, while first_long is a string and
  // is written under mu.
  std::atomic<int> asked = 0, long_waits = 0;
  std::mutex mu;
  std::string first_long;
  {
    // Lives in this inner block so that the first kivd is gone before the second one starts on the
    // same home.
    Child k(home, args, {{"MACHINE_TOKEN", kToken}});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const std::uint16_t port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port)) << k.err();
    for (const char* p : projects) {
      auto made = request(port, "POST", "/api/projects", "127.0.0.1", {{"x-rez-token", kToken}},
                          std::string(R"({"id":")") + p + R"(","title":")" + p + R"("})");
      ASSERT_TRUE(made);
      ASSERT_EQ(made->status, 200u) << made->body;
    }
    std::atomic<bool> stop = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c)
      clients.emplace_back([&, c] {
        // A fixed seed per client (client 2 gets 2 * 7919 + 1 = 15839) repeats its random draws
        // from run to run; the timing between clients still varies.
        std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1);
        // The questions this client got a 200 for. It answers, dismisses and waits on these alone,
        // so it acts under the agent name that asked them. A question whose reply was lost in the
        // kill is missing here but may still be stored.
        std::vector<std::pair<std::string, std::string>> mine;
        const Fields who = {{"x-rez-token", kToken}, {"x-rez-client", c % 2 ? "ui" : "cli"},
                            {"x-rez-agent", "agent" + std::to_string(c)}};
        for (int n = 0; !stop; ++n) {
          const std::string p = projects[rng() % 4];
          const int op = static_cast<int>(rng() % 4);
          // With nothing asked yet the other operations have no target, so a client's first step
          // is an ask whatever op was drawn.
          if (op == 0 || mine.empty()) {
            auto a = request(port, "POST", "/api/projects/" + p + "/questions", "127.0.0.1", who,
                             R"({"question":"c)" + std::to_string(c) + "-" + std::to_string(n) +
                                 R"(","options":["Yes","No"]})");
            if (a && a->status == 200) {
              auto v = a->json();
              mine.emplace_back(p, str(member(v, "question"), "id"));
              ++asked;
            }
            continue;
          }
          // These are references into mine. They stay valid because mine grows only in the ask
          // branch, which has already continued the loop.
          const auto& [qp, qid] = mine[rng() % mine.size()];
          const std::string base = "/api/projects/" + qp + "/questions/" + qid;
          if (op == 1) {
            (void)request(port, "POST", base + "/answer", "127.0.0.1", who, R"({"optionIds":["o1"]})");
          } else if (op == 2) {
            (void)request(port, "POST", base + "/dismiss", "127.0.0.1", who);
          } else {
            const int s = 1 + static_cast<int>(rng() % 2);
            const auto t0 = std::chrono::steady_clock::now();
            (void)request(port, "GET", base + "/wait?s=" + std::to_string(s), "127.0.0.1", who);
            const auto took = std::chrono::steady_clock::now() - t0;
            // Three seconds of grace on top of the time asked for: a wait of s=2 counts as too
            // long after 5 seconds. A wait cut off by the kill is measured too.
            if (took > std::chrono::seconds(s + 3)) {
              ++long_waits;
              std::lock_guard lk(mu);
              if (first_long.empty()) first_long = base + " waited " + std::to_string(s);
            }
          }
        }
      });
    // The test goes on at 300 questions or gives up after a minute, stretched by the time scale
    // for slow builds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60) * rez::testing::kTimeScale;
    while (asked.load() < 300 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(asked.load(), 300) << "the askers were not answered in time";
    // The clients are still sending here, so the kill can land in the middle of their writes.
    // Setting stop first would let the load drain away. A death by signal is expected as 128 plus
    // its number, 137 for SIGKILL.
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    stop = true;
    // The threads use stop, port and the counters by reference, so they must be joined before this
    // block ends.
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(long_waits.load(), 0) << first_long;

  // A killed process cannot tidy up after itself. Its kivd.json is removed so that what wait_info
  // finds comes from the second start and not from the dead one.
  std::filesystem::remove(home.data() / "kivd.json");
  Child again(home, args, {{"MACHINE_TOKEN", kToken}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << again.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << again.err();
  std::size_t total = 0;
  for (const char* p : projects) {
    auto listed = request(port, "GET", std::string("/api/projects/") + p + "/questions?status=all&limit=1000",
                          "127.0.0.1", {{"x-rez-token", kToken}});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200u) << listed->body;
    const json::Value l = listed->json();
    std::map<std::string, std::string> status;
    for (const auto& q : member(l, "questions").as_array()) status[str(q, "id")] = str(q, "status");
    total += status.size();
    auto tasks = request(port, "GET", std::string("/api/projects/") + p + "/c/tasks", "127.0.0.1",
                         {{"x-rez-token", kToken}});
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->status, 200u) << tasks->body;
    const json::Value t = tasks->json();
    std::map<std::string, int> rows;
    for (const auto& r : member(t, "records").as_array()) {
      const json::Value& f = member(r, "fields");
      if (str(f, "kind") != "question") continue;
      const std::string id = str(r, "id");
      ++rows[id];
      ASSERT_TRUE(status.contains(id)) << p << ": task row " << id << " has no question";
      const bool settled = status[id] == "answered" || status[id] == "dismissed";
      EXPECT_EQ(str(f, "status"), settled ? "done" : "todo") << p << " " << id << " " << status[id];
    }
    // The other direction of the check: operator[] gives 0 for a question without a row, so a
    // missing row fails as 0 and a doubled one as 2.
    for (const auto& [id, s] : status) EXPECT_EQ(rows[id], 1) << p << ": question " << id << " rows";
  }
  // Keeps the test from passing on empty lists, where the loops above would check nothing.
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace rez
