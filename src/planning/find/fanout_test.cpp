// The fan-out over a scope: six searches at once, the budget, failures and
// a search that throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "planning/find/find.hpp"

namespace rez::find {
namespace {

using namespace std::chrono_literals;

// Twelve projects: nine answer, one returns an error, one throws, and one sleeps 2 s against a
// budget of 800 ms.
TEST(FanOut, SixAtOnceFailuresPanicsAndTheBudget) {
  // The slow search outlives the find: what it touches is shared.
  struct Counts {
    std::atomic<int> running{0}, most{0};
  };
  auto counts = std::make_shared<Counts>();
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back("p" + std::to_string(i));
  ids.push_back("bad");
  ids.push_back("boom");
  ids.push_back("slow");
  ProjectSearch search = [counts](const std::string& id, std::size_t order) -> Result<ProjectHits> {
    const int now = ++counts->running;
    int seen = counts->most.load();
    // Keeps the peak without a lock: a failed exchange reloads seen, and the loop stops once the
    // stored peak is at least now.
    while (now > seen && !counts->most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(id == "slow" ? 2s : 30ms);
    // Lowered before the error and the throw, so those exits do not leave the count too high.
    --counts->running;
    if (id == "bad") return std::unexpected(Error("index unreadable"));
    if (id == "boom") throw std::runtime_error("kaput");
    ProjectHits h;
    h.order = order;
    FindHit hit;
    hit.project_id = id;
    hit.id = "t";
    hit.kind = "task";
    hit.source = "search";
    h.hits.push_back(hit);
    return h;
  };
  FanOut out = find_across(ids, search, 100, 800ms);
  EXPECT_LE(counts->most.load(), 6);
  // Only some overlap is required, since how many pool threads run together depends on the
  // machine.
  EXPECT_GE(counts->most.load(), 2);
  EXPECT_EQ(out.projects.size(), 9u);
  EXPECT_EQ(out.unindexed, out.projects);
  EXPECT_EQ(out.hits.size(), 9u);
  // "boom" is listed although it ended early, because a search that throws is not marked finished;
  // "bad" did answer, so it appears only among the errors.
  EXPECT_EQ(out.timed_out, (std::vector<std::string>{"boom", "slow"}));
  ASSERT_EQ(out.errors.size(), 2u);
  // Errors come in arrival order, which varies from run to run.
  std::sort(out.errors.begin(), out.errors.end());
  EXPECT_EQ(out.errors[0], (std::pair<std::string, std::string>{"", "a project search panicked: kaput"}));
  EXPECT_EQ(out.errors[1], (std::pair<std::string, std::string>{"bad", "index unreadable"}));
}

}  // namespace
}  // namespace rez::find
