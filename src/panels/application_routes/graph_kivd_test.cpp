// The application graph's reads on the real program: reads waiting on a
// service that does not answer hold none of its threads, so the service
// goes on answering everything else, and each read is answered once the
// graph service answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "graph_stand_in_test.hpp"

namespace kf = rez::kivd_fixture;
using rez::application_routes::testing_stand_in::GraphStandIn;

namespace {

TEST(ApplicationGraphOnKivd, ReadsWaitingOnTheServiceHoldNoThread) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto owner = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return kf::call_as(s.port, kf::kToken, method, target, body, "ui");
  };
  ASSERT_EQ(owner("POST", "/api/projects", R"({"id":"app","title":"app"})").status, 200u);
  ASSERT_EQ(owner("PUT", "/api/projects/app/application", R"({"enabled":true})").status, 200u);
  GraphStandIn graph(s.home.root(), "graph-token");
  ASSERT_NE(graph.port(), 0);
  const std::string node = "/api/projects/app/application/graph/nodes/file%3Aa";
  const std::string answer = R"({"node":{"id":"/v1/projects/app/app/nodes/file%3Aa"}})";
  auto first = owner("GET", node);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, answer);

  // More waiting reads than the program has threads reading requests.
  graph.hold();
  const unsigned waiting = std::max(32u, 3 * std::thread::hardware_concurrency());
  std::vector<kf::Answer> answers(waiting);
  std::vector<std::thread> readers;
  for (unsigned i = 0; i < waiting; ++i) readers.emplace_back([&, i] { answers[i] = owner("GET", node); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20) * rez::testing::kTimeScale;
  while (graph.requests() < static_cast<int>(waiting) + 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(graph.requests(), static_cast<int>(waiting) + 1);

  // Every reader is let go and joined whatever these find.
  for (const char* target : {"/api/health", "/api/projects"}) {
    auto a = kf::call_within(std::chrono::seconds(5) * rez::testing::kTimeScale, s.port, "GET", target);
    EXPECT_TRUE(a && a->status == 200u) << target << " does not answer while the reads wait";
  }

  graph.let_go();
  for (auto& r : readers) r.join();
  for (unsigned i = 0; i < waiting; ++i) {
    EXPECT_EQ(answers[i].status, 200u) << i << " " << answers[i].body;
    EXPECT_EQ(answers[i].body, answer) << i;
  }
  EXPECT_EQ(graph.refused(), 0);
}

}  // namespace
