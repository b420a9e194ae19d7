// The pipeline's follow-up job over a real projects root and file store:
// requests folded into an active job give one "watch" job after it, however
// many came, and a job nobody asked again for leaves no follow-up.
#include "kg/kg_jobs/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/testing.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg_engine/kg_engine.hpp"
#include "kg/triggers/triggers.hpp"
#include "project/project_store/project.hpp"

namespace rez::kg_jobs {
namespace {

TEST(KgPipeline, FoldedRequestsGiveOneFollowUpJob) {
  rez::testing::TempDir root;
  project::Project p;
  p.meta.id = "rr1";
  p.meta.title = "RR1";
  p.meta.domain = "coding";
  p.meta.difficulty = "beginner";
  ASSERT_TRUE(project::save(root.path(), p));
  triggers::set_job_runner({});  // started jobs wait in the table; this test runs them

  auto first = triggers::start_unless_running(root.path(), "rr1", std::vector<std::string>{"src/a.ts"}, "watch");
  ASSERT_TRUE(first) << first.error().message;
  for (int i = 0; i < 3; ++i) {
    auto folded = triggers::start_unless_running(root.path(), "rr1", std::vector<std::string>{"src/b.ts"}, "watch");
    ASSERT_TRUE(folded) << folded.error().message;
    EXPECT_EQ(folded->id, first->id);
  }
  // The pipeline runs on a thread of its own named "kg-index".
  std::atomic<bool> running{true}, seen{false};
  std::thread looker([&] {
    std::error_code ec;
    while (running && !seen)
      for (std::filesystem::directory_iterator t("/proc/self/task", ec), end; !ec && t != end; t.increment(ec))
        if (rez::testing::read_file(t->path() / "comm") == "kg-index\n") seen = true;
  });
  run_job(root.path(), *first);
  running = false;
  looker.join();
  EXPECT_TRUE(seen);
  auto jobs = kg::job_table().list_jobs("rr1");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].status, jobs::JobStatus::Done) << (jobs[0].error ? *jobs[0].error : "");
  const auto& next = jobs[1];
  EXPECT_EQ(next.status, jobs::JobStatus::Queued);
  EXPECT_EQ(next.trigger, "watch");
  EXPECT_EQ(next.mode, jobs::JobMode::Incremental);
  EXPECT_EQ(next.sources, triggers::repository_sources());
  EXPECT_FALSE(next.changed_paths);  // the folded requests' paths are not kept

  // Nobody asked while it ran: it ends without a follow-up.
  run_job(root.path(), next);
  jobs = kg::job_table().list_jobs("rr1");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].status, jobs::JobStatus::Done);
  kg_engine::forget("rr1");
}

}  // namespace
}  // namespace rez::kg_jobs
