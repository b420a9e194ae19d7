// A reindex of every project: the jobs registered one turn at a time.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "kg/kg_api/reindex_all.hpp"

namespace {

using namespace rez;

project::Meta meta_reindex_all(const std::string& id, bool archived = false) {
  project::Meta m;
  m.id = id;
  m.title = id;
  m.archived = archived;
  return m;
}

TEST(KgReindexAll, TurnsRegisterTheirJobOnlyWhenTheyComeAndPassOverAManualOne) {
  jobs::JobRegistry reg;
  auto busy = reg.start_job("p4", {});  // already running when the run is asked for
  ASSERT_TRUE(busy);
  std::vector<std::string> seen;  // what the projects held while each job ran
  std::string manual_p2;
  kg_api::RunJob run = [&](const jobs::Job& j) {
    std::string s = j.projectId + ":";
    for (const char* other : {"p1", "p2", "p3"})
      if (other != j.projectId)
        if (auto o = reg.find_job(other); o && o->status == jobs::JobStatus::Queued) s += std::string(other) + " ";
    seen.push_back(s);
    if (j.projectId == "p1") {
      // A manual reindex of p2 meanwhile gets its own job, never p1's.
      auto m = reg.start_job("p2", {});
      ASSERT_TRUE(m) << m.error().message;
      manual_p2 = m->id;
    }
    reg.update_job(j.id, [](jobs::Job& x) { jobs::mark_done(x); });
  };
  std::thread worker;
  auto out = kg_api::reindex_all(reg, {meta_reindex_all("p1"), meta_reindex_all("p2"), meta_reindex_all("p3", true), meta_reindex_all("p4")}, jobs::JobMode::Full, run,
                                 [&](std::function<void()> f) { worker = std::thread(std::move(f)); });
  worker.join();
  EXPECT_EQ(json::write(json::to_value(out)), R"({"started":["p1","p2"],"skipped":["p4"]})");
  EXPECT_EQ(seen, (std::vector<std::string>{"p1:"}));  // nobody else queued while p1 ran; p2's turn found its job
  EXPECT_EQ(reg.list_jobs("p1").size(), 1u);
  ASSERT_EQ(reg.list_jobs("p2").size(), 1u);  // one new job each
  EXPECT_EQ(reg.list_jobs("p2")[0].id, manual_p2);
  EXPECT_TRUE(reg.list_jobs("p3").empty());
  EXPECT_EQ(reg.list_jobs("p4").size(), 1u);
}

TEST(KgReindexAll, NoProjectsNothingStarted) {
  jobs::JobRegistry reg;
  bool ran = false;
  auto out = kg_api::reindex_all(reg, {}, jobs::JobMode::Incremental, [&](const jobs::Job&) { ran = true; },
                                 [](std::function<void()> f) { f(); });
  EXPECT_EQ(json::write(json::to_value(out)), R"({"started":[],"skipped":[]})");
  EXPECT_FALSE(ran);
}

}  // namespace
