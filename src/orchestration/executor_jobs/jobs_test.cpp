/*
 * Exercises the job list through its public functions: the JSON a job is written as, what the
 * reader accepts, where the file is found, and how changes treat existing rows. Tests that change
 * the list hold a JobsFile, which points REZ_EXECUTOR_JOBS at a temporary folder, so the calls
 * that take no path work on that file. The reader tests pass a path directly and touch no
 * environment. The environment variable is shared by the whole process, so each test that sets it
 * also unsets it.
 */
#include "orchestration/executor_jobs/jobs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace ej = rez::executor_jobs;
namespace fs = std::filesystem;
using rez::testing::TempDir;

// Only the pair and the agent vary, so a job built with the same pair and another agent shows
// whether a row was replaced or appended.
ej::Job job_executor_jobs_jobs(std::string wf, std::string node, std::string agent = "wf-a-b") {
  ej::Job j;
  j.workflow_id = std::move(wf);
  j.node_id = std::move(node);
  j.project_id = "p1";
  j.agent_name = std::move(agent);
  j.claimed_at = 1700000000000;
  return j;
}

// The file of this test, through REZ_EXECUTOR_JOBS.
struct JobsFile {
  TempDir dir;
  fs::path file = dir / "cfg" / "executor-jobs.json";
  // The folder `cfg` is not created here, so the first write has to make it. The destructor's body
  // runs before the members go, so the variable is unset before the folder is deleted.
  JobsFile() { rez::env::set_process("REZ_EXECUTOR_JOBS", file.c_str()); }
  ~JobsFile() { rez::env::unset_process("REZ_EXECUTOR_JOBS"); }
};

TEST(ExecutorJobs, AJobIsWrittenWithEveryKeyInOrderAndAbsentTimesLeftOut) {
  auto j = job_executor_jobs_jobs("w", "n");
  EXPECT_EQ(rez::json::write(rez::json::to_value(j)),
            R"({"workflowId":"w","nodeId":"n","projectId":"p1","agentName":"wf-a-b","claimedAt":1700000000000,)"
            R"("fsm":{"blocked":false},"reported":false,"historyRef":null,"startSha":null})");
  // Absent values are written in two ways: a time missing from `fsm` loses its key, as
  // `lastHeartbeatAt` does here, while `historyRef` and `startSha` stay as null.
  j.fsm.idle_since = 5;
  j.history_ref = "mg:run/x";
  EXPECT_EQ(rez::json::write(rez::json::to_value(j.fsm)), R"({"blocked":false,"idleSince":5})");
}

TEST(ExecutorJobs, TheReaderTakesDefaultsAndRefusesTheWholeFileForOneBadJob) {
  // A count of 0 means an empty list or a refused one. `claimedAt` is required and may be
  // negative, but 1.7e12 is refused although it is a whole number. A null `fsm` is refused, a null
  // `historyRef` is not, and the unknown key `x` is ignored. A job may also be an array in field
  // order: four items lack `claimedAt`, five are enough, and a sixth is `fsm`, itself an array.
  struct Case {
    const char* text;
    std::size_t jobs;
  } cases[] = {
      {"[]", 0},
      {"{}", 0},
      {"not json", 0},
      {R"([{"workflowId":"w","nodeId":"n","projectId":"p","agentName":"a","claimedAt":-4}])", 1},
      {R"([{"workflowId":"w","nodeId":"n","projectId":"p","agentName":"a"}])", 0},
      {R"([{"workflowId":"w","nodeId":"n","projectId":"p","agentName":"a","claimedAt":1.7e12}])", 0},
      {R"([{"workflowId":"w","nodeId":"n","projectId":"p","agentName":"a","claimedAt":1,"fsm":null}])", 0},
      {R"([{"workflowId":"w","nodeId":"n","projectId":"p","agentName":"a","claimedAt":1,"historyRef":null,"x":[1]}])", 1},
      {R"([["w","n","p","a"]])", 0},
      {R"([["w","n","p","a",1]])", 1},
      {R"([["w","n","p","a",1,[true]]])", 1},
  };
  TempDir d;
  for (const auto& c : cases) {
    rez::testing::write_file(d / "j.json", c.text);
    EXPECT_EQ(ej::read(d / "j.json").size(), c.jobs) << c.text;
  }
  rez::testing::write_file(d / "j.json", R"([["w","n","p","a",1,[true]]])");
  const auto one = ej::read(d / "j.json");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].fsm.blocked);
  EXPECT_FALSE(one[0].reported);
  EXPECT_EQ(one[0].history_ref, std::nullopt);
  EXPECT_TRUE(ej::read(d / "missing.json").empty());
}

TEST(ExecutorJobs, ThePathIsTheEnvironmentsUnlessItIsBlank) {
  TempDir d;
  rez::env::set_process("REZ_EXECUTOR_JOBS", (d / "x.json").c_str());
  EXPECT_EQ(ej::jobs_path(), d / "x.json");
  rez::env::set_process("REZ_EXECUTOR_JOBS", "   ");
  // Only the file name is compared, because the configuration folder depends on the environment.
  EXPECT_EQ(ej::jobs_path().filename(), "executor-jobs.json");
  rez::env::unset_process("REZ_EXECUTOR_JOBS");
}

TEST(ExecutorJobs, ChangesKeepPlacesAndADamagedFileIsSetAside) {
  JobsFile f;
  ASSERT_TRUE(ej::upsert(job_executor_jobs_jobs("w1", "n")));
  ASSERT_TRUE(ej::upsert(job_executor_jobs_jobs("w2", "n")));
  auto again = job_executor_jobs_jobs("w1", "n", "other");
  ASSERT_TRUE(ej::upsert(again));
  auto list = ej::load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].agent_name, "other");  // replaced in place
  EXPECT_EQ(list[1].workflow_id, "w2");

  ASSERT_TRUE(ej::mark_reported("w2", "n"));
  EXPECT_TRUE(ej::find("w2", "n")->reported);
  rez::executor_jobs::JobFsm fsm;
  fsm.blocked = true;
  // The result has two layers: the outer one says whether the call failed, the inner one whether
  // the pair was found. An unknown pair such as `nope` is therefore a success holding no job.
  auto stored = ej::store_fsm("w1", "n", fsm);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->fsm.blocked);
  auto none = ej::store_fsm("nope", "n", fsm);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const std::string before = rez::testing::read_file(f.file);
  ASSERT_TRUE(ej::remove("absent", "n"));
  // Removing an absent pair still writes the list, so equal bytes show that reading and writing
  // again changes nothing.
  EXPECT_EQ(rez::testing::read_file(f.file), before);
  ASSERT_TRUE(ej::remove("w1", "n"));
  EXPECT_EQ(ej::load().size(), 1u);

  // A file that does not read is moved aside whole; the list starts empty.
  rez::testing::write_file(f.file, "[{\"broken\"");
  ::testing::internal::CaptureStderr();
  // The damaged file is moved by the change, not by a plain read, so the new job lands in a fresh
  // list while the old bytes survive under another name.
  ASSERT_TRUE(ej::upsert(job_executor_jobs_jobs("w3", "n")));
  const std::string said = ::testing::internal::GetCapturedStderr();
  list = ej::load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].workflow_id, "w3");
  int aside = 0;
  // The end of the new name is not fixed, so the folder is searched by prefix, and the count
  // proves that one copy was made.
  for (const auto& e : fs::directory_iterator(f.file.parent_path()))
    if (e.path().filename().string().starts_with("executor-jobs.json.bad-")) {
      ++aside;
      EXPECT_EQ(rez::testing::read_file(e.path()), "[{\"broken\"");
      // The line names where the file went.
      EXPECT_NE(said.find("[executor-host] " + f.file.string() + " does not read as a job list; it was moved aside to " +
                          e.path().string() + "\n"),
                std::string::npos)
          << said;
    }
  EXPECT_EQ(aside, 1);
}

}  // namespace
