// The deployment and pipeline-run sources' events: keys that name one run
// and status, finished runs only, each project's refusal its own, and the
// failures-only default of a pipeline trigger without a condition.
#include "automations/event_sources/records.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::event_sources {
namespace {

using pipeline_events::PipelineRun;

// The values follow the order of the struct's fields, with the run id and the index last. The
// index is the id plus 100, so run 42 has index 142 and a mix-up of the two would show in the
// payload.
PipelineRun pipeline_run(std::int64_t id, std::string status) {
  return PipelineRun{"ci.yml",
                     "Fix it",
                     "push",
                     "refs/heads/main",
                     std::string(40, 'a'),
                     std::move(status),
                     "http://git.local/o/r/actions/runs/" + std::to_string(id),
                     "2027-01-03T04:00:00Z",
                     id,
                     id + 100};
}

TEST(EventRecords, PipelineRunsFinishedOncePerStatus) {
  // The refused project comes first, so the events of p1 also prove that the poll goes on after a
  // refusal.
  const std::vector<WatchTarget> targets{{"p0", "/nowhere"}, {"p1", "/repo"}};
  auto client = [](const WatchTarget& t) -> Result<std::vector<PipelineRun>> {
    if (t.project == "p0")
      return fail(
          "this project's repository has no remote on the machine's Git server; add the `rez-os` remote and push");
    // Runs 42 and 44 become events. Run 43 is unfinished, and run 45 is left out because the
    // status is compared exactly, capital letters included.
    return std::vector<PipelineRun>{pipeline_run(42, "failure"), pipeline_run(43, "running"),
                                    pipeline_run(44, "success"), pipeline_run(45, "Failure")};
  };
  const PollBatch b = pipeline_events::poll(client, targets);
  ASSERT_EQ(b.notes.size(), 1u);
  EXPECT_EQ(b.notes[0].first, "p0");
  // A refusal of one project belongs in the notes and must not turn into a warning for the whole
  // batch.
  EXPECT_FALSE(b.warning);
  ASSERT_EQ(b.events.size(), 2u);
  EXPECT_EQ(b.events[0].id, "p1:42:failure");
  EXPECT_EQ(b.events[1].id, "p1:44:success");
  EXPECT_EQ(b.events[0].project, std::optional<std::string>("p1"));
  EXPECT_EQ(b.events[0].names, std::vector<std::string>{"ci.yml"});
  // Comparing the written text also fixes the order of the keys and that runId and index are
  // numbers, not strings.
  EXPECT_EQ(
      json::write(b.events[0].payload),
      R"({"project":"p1","runId":42,"index":142,"workflow":"ci.yml","title":"Fix it","event":"push",)"
      R"("ref":"refs/heads/main","sha":")" +
          std::string(40, 'a') +
          R"(","status":"failure","url":"http://git.local/o/r/actions/runs/42","created":"2027-01-03T04:00:00Z"})");
  // With no targets the client is not called, so p0's refusal plays no part.
  EXPECT_TRUE(pipeline_events::poll(client, {}).events.empty());

  for (const char* s : {"success", "failure", "cancelled", "skipped"})
    EXPECT_TRUE(pipeline_events::is_finished(s)) << s;
  for (const char* s : {"running", "queued", "Failure", "", "waiting"})
    EXPECT_FALSE(pipeline_events::is_finished(s)) << s;

  struct Match {
    const char* payload;
    bool fires;
  };
  // Besides a plain match and a plain mismatch, the table has a status that is a number, an object
  // without a status, and an array. The last three must give false without failing.
  for (const auto& m : {Match{R"({"status":"failure"})", true}, Match{R"({"status":"success"})", false},
                        Match{R"({"status":1})", false}, Match{R"({})", false}, Match{R"(["failure"])", false}})
    EXPECT_EQ(pipeline_events::default_match(*json::parse(m.payload)), m.fires) << m.payload;
}

TEST(EventRecords, DeployStatesAsEvents) {
  // The three empty values are the finish time, the error and the version of a deployment still
  // under way. The payload below must show them as null.
  deploy_events::DeployState s{
      "p1",         "box",        "web",        "deploy",          "running", "2027-01-03T04:00:00.000Z",
      std::nullopt, std::nullopt, std::nullopt, {"building", "up"}};
  const SourceEvent running = deploy_events::event_of(s);
  EXPECT_EQ(running.id, "p1:box:2027-01-03T04:00:00.000Z:running");
  EXPECT_EQ(
      json::write(running.payload),
      R"({"project":"p1","targetId":"box","app":"web","kind":"deploy","status":"running",)"
      R"("startedAt":"2027-01-03T04:00:00.000Z","finishedAt":null,"error":null,"version":null,"lines":["building","up"]})");
  // The target and the start time stay as they were, so the id changes in its last part alone,
  // from running to failed.
  s.status = "failed";
  s.finished_at = "2027-01-03T04:01:00.000Z";
  s.error = "the build failed";
  const PollBatch b = deploy_events::poll({s});
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_NE(b.events[0].id, running.id) << "a new status is a new event";
  EXPECT_EQ(json::write(*b.events[0].payload.find("error")), R"("the build failed")");
  EXPECT_TRUE(b.notes.empty());
}

}  // namespace
}  // namespace rez::event_sources
