// The project search under sixteen clients for a minute on three projects
// whose tasks keep changing: every search, reindex and find answers 200,
// and at the end each project's index holds every task made meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
using Clock = std::chrono::steady_clock;

// Each client loops over six operations until a shared deadline, and the checks after the join
// compare the counted creations with what the index reports.
TEST(ProjectSearchReliability, SixteenClientsAMinuteOnThreeChangingProjects) {
  kf::Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const std::string projects[] = {"p1", "p2", "p3"};
  for (const auto& p : projects)
    ASSERT_LT(svc.call("POST", "/api/projects", R"({"id":")" + p + R"(","title":"Shop )" + p + R"(","repo":false})")
                  .status,
              300u);

  std::mutex mu;
  std::vector<std::string> unexpected;
  // Clients with the same remainder share a project and so a counter, which is why these are
  // atomic.
  std::atomic<int> made[3] = {0, 0, 0};
  std::atomic<int> answered{0};
  // The deadline is read only between requests, so one already under way at the minute's end still
  // finishes and is counted.
  const auto until = Clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c)
    clients.emplace_back([&, c] {
      // Sixteen clients over three projects gives p1 six of them and p2 and p3 five each.
      const int pi = c % 3;
      const std::string base = "/api/projects/" + projects[pi];
      for (int turn = 0; Clock::now() < until; ++turn) {
        std::string method = "GET", target, body;
        unsigned want = 200;
        // Adding c staggers the clients: in turn 0 client 2 reindexes while client 3 creates a
        // task, so reads, rebuilds and writes overlap from the start.
        switch ((turn + c) % 6) {
          case 0:
            target = base + "/search?q=deploy+task";
            break;
          case 1:
            target = base + "/search?q=deploy&engine=legacy&sources=tasks&limit=100";
            break;
          case 2:
            method = "POST", target = base + "/search/reindex";
            break;
          case 3:
            method = "POST", target = base + "/c/tasks";
            // Client and turn together make each title distinct.
            body = R"({"title":"Deploy task )" + std::to_string(c) + "-" + std::to_string(turn) + R"("})";
            want = 201;
            break;
          case 4:
            method = "POST", target = base + "/find", body = R"({"q":"deploy task","scope":"self"})";
            break;
          default:
            target = base + "/search?q=";
            break;
        }
        auto a = kf::call(svc.port, method, target, body);
        ++answered;
        // Only an answered creation is counted, so the count is a lower bound on the tasks stored.
        if (a && want == 201 && a->status < 300) {
          ++made[pi];
          continue;
        }
        if (a && a->status == want) continue;
        std::lock_guard lock(mu);
        unexpected.push_back(method + " " + target + " -> " + (a ? std::to_string(a->status) + " " + a->body.substr(0, 200)
                                                                 : std::string("no answer")));
      }
    });
  // Joining first lets the lines below read the vector without the mutex.
  for (auto& t : clients) t.join();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected, the first: " << unexpected.front();
  EXPECT_GT(answered.load(), 16 * 6) << "every client went round its operations";

  // The keyword index of each project, rebuilt now, holds every task made.
  for (int pi = 0; pi < 3; ++pi) {
    // The explicit rebuild keeps a cached index from before the last creations from answering the
    // search below.
    ASSERT_EQ(svc.call("POST", "/api/projects/" + projects[pi] + "/search/reindex").status, 200u);
    const auto got = svc.call("GET", "/api/projects/" + projects[pi] + "/search?q=&engine=legacy");
    ASSERT_EQ(got.status, 200u);
    const auto stats = json::parse(got.body);
    ASSERT_TRUE(stats);
    const json::Value* per = stats->find("stats")->find("perSource");
    // At least, not equal: a creation whose answer was lost may still have been stored.
    EXPECT_GE(per->find("tasks")->as_uint(), static_cast<std::uint64_t>(made[pi].load())) << projects[pi];
    EXPECT_GT(made[pi].load(), 0) << projects[pi];
  }
}

}  // namespace
