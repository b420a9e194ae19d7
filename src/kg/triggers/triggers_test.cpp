// The reindex triggers against the process's job table and runtime, with
// the deferred waits shortened.
#include "kg/triggers/triggers.hpp"

#include "kg/triggers/rev_poller.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/testing.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg/settings.hpp"
#include "kg/kg_engine/kg_engine.hpp"
#include "project/changelog/changelog.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::triggers {
namespace {

using namespace std::chrono_literals;

// Waits up to 5 s for the project's jobs to reach a count.
std::vector<jobs::Job> jobs_of_triggers(const std::string& project, std::size_t want) {
  for (int i = 0; i < 500; ++i) {
    auto listed = kg::job_table().list_jobs(project);
    if (listed.size() >= want) return listed;
    std::this_thread::sleep_for(10ms);
  }
  return kg::job_table().list_jobs(project);
}

void finish(const std::string& job_id) { kg::job_table().update_job(job_id, [](jobs::Job& j) { jobs::mark_done(j); }); }

class Triggers : public ::testing::Test {
 protected:
  void SetUp() override {
    Timing t;
    t.scope_wait = 100ms;
    t.scope_retry = 20ms;
    t.reconcile_step = 5ms;
    t.reconcile_steps = 4;
    set_timing(t);
    // Runs may still arrive after a test ends: they keep the tally alive.
    set_job_runner([ran = ran_](const fs::path&, const jobs::Job& j) { ran->fetch_add(1); });
  }
  void TearDown() override {
    set_job_runner({});
    set_timing(Timing{});
  }
  std::size_t ran() { return ran_->load(); }
  rez::testing::TempDir root_;
  std::shared_ptr<std::atomic<std::size_t>> ran_ = std::make_shared<std::atomic<std::size_t>>(0);
};

TEST_F(Triggers, AutoIndexStartsOneFullJobUnlessSwitchedOff) {
  auto_index(root_.path(), "auto-a", "create");
  auto_index(root_.path(), "auto-a", "create");  // one job per project at a time
  auto listed = jobs_of_triggers("auto-a", 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].trigger, "create");
  EXPECT_EQ(listed[0].mode, jobs::JobMode::Full);
  EXPECT_FALSE(listed[0].sources);
  for (int i = 0; i < 200 && ran() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran(), 1u);

  auto settings = kg::load_settings(root_.path());
  settings.autoIndex = false;
  ASSERT_TRUE(kg::save_settings(root_.path(), settings));
  auto_index(root_.path(), "auto-b", "create");
  scope_reindex(root_.path(), "auto-b");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(kg::job_table().list_jobs("auto-b").empty());
  // The poller's trigger does not look at the switch.
  rev_reindex(root_.path(), "auto-b", std::vector<std::string>{"history"}, "rev");
  listed = jobs_of_triggers("auto-b", 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].mode, jobs::JobMode::Incremental);
  EXPECT_EQ(listed[0].sources, std::vector<std::string>{"history"});
}

TEST_F(Triggers, BootIndexesOnceAndOnlyAnEmptyGraph) {
  EXPECT_FALSE(boot_index(root_.path(), "boot-a", false));
  EXPECT_FALSE(boot_index(root_.path(), "boot-a", true));  // the first open decided
  EXPECT_TRUE(kg::job_table().list_jobs("boot-a").empty());
  EXPECT_TRUE(boot_index(root_.path(), "boot-b", true));
  EXPECT_FALSE(boot_index(root_.path(), "boot-b", true));
  auto listed = jobs_of_triggers("boot-b", 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].trigger, "boot");
}

TEST_F(Triggers, ScopeRequestsCoalesceAndWaitForARunningJob) {
  scope_reindex(root_.path(), "scope-a");
  scope_reindex(root_.path(), "scope-a");
  auto listed = jobs_of_triggers("scope-a", 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].trigger, "scope");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(kg::job_table().list_jobs("scope-a").size(), 1u);

  // A job is active: the deferred job waits for it to end, then starts.
  scope_reindex(root_.path(), "scope-a");
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(kg::job_table().list_jobs("scope-a").size(), 1u);
  finish(listed[0].id);
  listed = jobs_of_triggers("scope-a", 2);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].trigger, "scope");
}

TEST_F(Triggers, ReconcileAsksForWatchJobsAndStops) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  runtime_threads::Threads threads;
  threads.start("rez-kg-reconcile", [this, stop] { reconcile_loop(root_.path(), "recon-a", stop); });
  auto listed = jobs_of_triggers("recon-a", 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].trigger, "watch");
  EXPECT_EQ(listed[0].mode, jobs::JobMode::Incremental);
  EXPECT_EQ(listed[0].sources, repository_sources());
  // While that job is active the loop's further asks come to nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kg::job_table().list_jobs("recon-a").size(), 1u);
  auto folded = start_unless_running(root_.path(), "recon-a", std::nullopt, "watch");
  ASSERT_TRUE(folded) << folded.error().message;
  EXPECT_EQ(folded->id, listed[0].id);  // the active job answers
  stop->store(true);
  EXPECT_EQ(threads.join(1000ms), 0u);
}

// The loop's tick over a real projects root: an open project's changelog
// moving between two ticks is one "rev" job of the project-data sources.
TEST_F(Triggers, APollTickAsksForTheOpenProjectsWhoseChangelogMoved) {
  std::filesystem::create_directories(root_ / "rev-a");
  std::filesystem::create_directories(root_ / "rev-b");
  ASSERT_TRUE(kg_engine::cached_graph(root_.path(), "rev-a"));
  auto poller = rev_poller(root_.path());
  rev_poll_pass(root_.path(), poller, 0);
  ASSERT_TRUE(changelog::append(root_.path(), "rev-a", "task_create", json::Value(json::Object{})));
  ASSERT_TRUE(changelog::append(root_.path(), "rev-b", "task_create", json::Value(json::Object{})));  // not open
  rev_poll_pass(root_.path(), poller, 20000);
  auto listed = jobs_of_triggers("rev-a", 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].trigger, "rev");
  EXPECT_EQ(listed[0].mode, jobs::JobMode::Incremental);
  EXPECT_EQ(listed[0].sources, rev_sources());
  EXPECT_TRUE(kg::job_table().list_jobs("rev-b").empty());
  kg_engine::forget("rev-a");
}

TEST(RevPoller, FirstReadingRememberedThenRevisionOrHistoryAsks) {
  std::vector<std::pair<std::string, std::vector<std::string>>> asked;
  RevPoller poller([&](const std::string& p, std::vector<std::string> s) { asked.emplace_back(p, std::move(s)); });
  poller.poll({{"a", 1, true}}, 0);
  EXPECT_TRUE(asked.empty());
  poller.poll({{"a", 2, false}}, 20000);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].second, rev_sources());
  // Within 10 s of the last ask nothing more; the change is taken later.
  poller.poll({{"a", 3, false}}, 25000);
  EXPECT_EQ(asked.size(), 1u);
  poller.poll({{"a", 3, false}}, 31000);
  ASSERT_EQ(asked.size(), 2u);
  poller.poll({{"a", 3, true}}, 51000);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].second, std::vector<std::string>{"history"});
  poller.poll({{"a", 3, false}}, 71000);
  EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace rez::triggers
