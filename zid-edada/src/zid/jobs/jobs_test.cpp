/*
 * Exercises the registry as a build run would: start a job, change it through update_job, read it
 * back. The tests pin the JSON form, the rule of one active job per project, the order in which
 * finished jobs leave, and the hard limit.
 */
#include "zid/jobs/jobs.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::jobs {
namespace {

TEST(KgJobs, RequestDefaultsAndTheJobsJsonForm) {
  auto r = json::read<ReindexRequest>("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, JobMode::Full);
  EXPECT_FALSE(r->sources);
  EXPECT_TRUE(r->embed);
  EXPECT_EQ(r->trigger, "manual");
  EXPECT_FALSE(r->deep);
  // An unknown mode word fails the read and does not fall back to the default.
  EXPECT_FALSE(json::read<ReindexRequest>("{\"mode\":\"partial\"}"));

  JobRegistry reg;
  auto j = reg.start_job("p1", *json::read<ReindexRequest>("{\"trigger\":\"x\"}"));
  ASSERT_TRUE(j);
  std::string text = json::write(json::to_value(*j));
  // "sources", "error" and "finishedAt" are absent here because they are empty; the lines below
  // check that the last two appear once the job has failed.
  EXPECT_EQ(text, "{\"id\":\"kgjob_000001\",\"projectId\":\"p1\",\"mode\":\"full\",\"status\":\"queued\","
                  "\"progress\":{\"phase\":\"\",\"done\":0,\"total\":0},\"counts\":{\"nodes\":0,\"edges\":0,"
                  "\"chunks\":0,\"embedded\":0,\"deleted\":0},\"warnings\":[],\"startedAt\":\"" +
                      j->startedAt + "\",\"trigger\":\"x\"}");
  reg.update_job(j->id, [](Job& x) { mark_error(x, "boom"); });
  auto e = reg.get_job(j->id);
  ASSERT_TRUE(e);
  auto v = json::to_value(*e);
  EXPECT_EQ(json::write(*v.get_object()->find("error")), "\"boom\"");
  EXPECT_TRUE(v.get_object()->find("finishedAt"));
  // The width of six is a minimum, so a seventh digit is kept.
  EXPECT_EQ(job_id(1000000), "kgjob_1000000");
}

TEST(KgJobs, OneActiveJobPerProjectAndARefusalTakesNoNumber) {
  JobRegistry reg;
  auto a = reg.start_job("p1", {});
  ASSERT_TRUE(a);
  auto again = reg.start_job("p1", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "a kg reindex job (kgjob_000001) is already running for this project \u2014 wait for it to finish or poll "
            "it");
  auto other = reg.start_job("p2", {});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->id, "kgjob_000002");
  EXPECT_EQ(reg.find_job("p1")->id, "kgjob_000001");
  reg.update_job(a->id, [](Job& x) {
    mark_running(x);
    add_counts(x, 3, 2, 5, 1);
    add_embedded(x, 5);
    mark_done(x);
  });
  EXPECT_FALSE(reg.find_job("p1"));
  auto done = reg.get_job(a->id);
  // Order of the fields: nodes, edges, chunks, embedded, deleted. The second 5 comes from
  // add_embedded.
  EXPECT_EQ(done->counts, (JobCounts{3, 2, 5, 5, 1}));
  // Number 3 follows directly on p2's 2, which shows that the refused start took none.
  EXPECT_EQ(reg.start_job("p1", {})->id, "kgjob_000003");
  EXPECT_FALSE(reg.get_job("kgjob_999999"));
  reg.update_job("kgjob_999999", [](Job& x) { mark_done(x); });  // dropped
}

TEST(KgJobs, FinishedJobsLeaveLeastRecentlyUsedFirstOnceThirtyTwoAreKept) {
  JobRegistry reg;
  std::vector<std::string> ids;
  for (int i = 0; i < 31; ++i) {
    auto j = reg.start_job("p" + std::to_string(i), {});
    ASSERT_TRUE(j);
    ids.push_back(j->id);
    reg.update_job(j->id, [](Job& x) { mark_done(x); });
  }
  // The start finds 31 on record, below the threshold, so nothing is dropped.
  ASSERT_TRUE(reg.start_job("q0", {}));  // 32 on record, none left
  for (const auto& id : ids) EXPECT_TRUE(reg.get_job(id)) << id;  // all kept (and read, oldest first)
  // Reading the oldest moved it to the newest end: the second one leaves next.
  ASSERT_TRUE(reg.get_job(ids[0]));
  // By now the list runs q0, p1, p2 and so on to p30, then p0. q0 is still queued and is passed
  // over, so p1 leaves.
  ASSERT_TRUE(reg.start_job("q1", {}));
  EXPECT_TRUE(reg.get_job(ids[0]));
  EXPECT_FALSE(reg.get_job(ids[1]));
  EXPECT_TRUE(reg.get_job(ids[2]));
  EXPECT_EQ(reg.list_jobs("p0").size(), 1u);
}

TEST(KgJobs, AFullRegistryRefusesWithTheLimit) {
  JobRegistry reg;
  // These jobs all stay queued, so none can be dropped and the limit is reached.
  for (std::size_t i = 0; i < kMaxJobs; ++i) ASSERT_TRUE(reg.start_job("p" + std::to_string(i), {}));
  auto full = reg.start_job("one-more", {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "1024 kg jobs are queued or running \u2014 wait for some to finish");
}

}  // namespace
}  // namespace rez::jobs
