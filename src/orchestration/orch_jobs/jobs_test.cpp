#include "orchestration/orch_jobs/jobs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace oj = rez::orch_jobs;
namespace fs = std::filesystem;
using rez::testing::TempDir;

oj::Job job_orch_jobs_jobs(std::string dispatch, std::string seat, std::string state = "running") {
  oj::Job j;
  j.orch = "orc_1";
  j.node = "n";
  j.dispatch = std::move(dispatch);
  j.kind = "agent";
  j.seat = std::move(seat);
  j.state = std::move(state);
  return j;
}

TEST(JobList, ARowLeavesOutWhatItDoesNotHaveAndReadsBack) {
  const auto text = rez::json::write(rez::json::to_value(job_orch_jobs_jobs("dsp_1", "s1")));
  EXPECT_EQ(text,
            R"({"orch":"orc_1","node":"n","dispatch":"dsp_1","attempt":1,"kind":"agent","project":"","seat":"s1",)"
            R"("agent":"","title":"","orchTitle":"","profile":"","vendor":"","args":[],"preamble":"","promptSent":false,)"
            R"("state":"running","startedAt":0,"live":{"lastActivity":0,"lastHeartbeat":0,"nudges":0}})");
  TempDir d;
  const fs::path f = d / "a" / "jobs.json";
  EXPECT_TRUE(oj::read_file(f).empty());  // missing
  auto j = job_orch_jobs_jobs("dsp_1", "s1");
  j.owed = oj::Owed{"complete", rez::json::Value(rez::json::Object{{"outcome", "done"}})}.value();
  j.files = {"a.txt"};
  oj::upsert(f, j);
  const auto back = oj::read_file(f);
  ASSERT_EQ(back.size(), 1u);
  ASSERT_TRUE(back[0].owed);
  EXPECT_EQ(oj::Owed::of(*back[0].owed)->action, "complete");
  EXPECT_EQ(back[0].files, std::vector<std::string>{"a.txt"});
  oj::remove(f, "dsp_1");
  EXPECT_EQ(rez::testing::read_file(f), "[]\n");
}

TEST(JobList, TheFileIsTheEnvironmentsUnlessItIsBlank) {
  TempDir d;
  rez::env::set_process("REZ_ORCH_JOBS", (d / "x.json").c_str());
  EXPECT_EQ(oj::file_path(), d / "x.json");
  rez::env::set_process("REZ_ORCH_JOBS", "  ");
  EXPECT_EQ(oj::file_path().filename(), "orch-jobs.json");
  rez::env::unset_process("REZ_ORCH_JOBS");
  EXPECT_EQ(oj::path(d / "y.json"), d / "y.json");
}

TEST(JobList, ASaveKeepsTheHandOffsStateAndTheSeatsContinuing) {
  TempDir d;
  const fs::path f = d / "jobs.json";
  oj::upsert(f, job_orch_jobs_jobs("dsp_1", "s1"));
  oj::upsert(f, job_orch_jobs_jobs("dsp_2", "s2", "ended"));
  oj::upsert(f, job_orch_jobs_jobs("dsp_3", "s2"));
  EXPECT_TRUE(oj::set_continuing(f, "s2", "s9"));  // the second row of s2: the first has ended
  EXPECT_EQ(oj::read_file(f)[2].continuing, "s9");
  EXPECT_FALSE(oj::set_continuing(f, "nobody", "x"));
  // A save on the same seat without `continuing` keeps it; another seat drops it.
  auto j3 = job_orch_jobs_jobs("dsp_3", "s2");
  j3.title = "changed";
  oj::upsert(f, j3);
  EXPECT_EQ(oj::read_file(f)[2].continuing, "s9");
  EXPECT_EQ(oj::read_file(f)[2].title, "changed");
  // The hand-over moves the job; a save that still names the old seat keeps the new one's state.
  EXPECT_TRUE(oj::hand_over(f, "s1", "s1b", std::string("sess")));
  auto old = job_orch_jobs_jobs("dsp_1", "s1");
  old.title = "t2";
  old.live.nudges = 7;
  oj::upsert(f, old);
  const auto moved = oj::read_file(f)[0];
  EXPECT_EQ(moved.seat, "s1b");
  EXPECT_EQ(moved.session, "sess");
  EXPECT_EQ(moved.handed_from, "s1");
  EXPECT_TRUE(moved.prompt_sent);
  EXPECT_EQ(moved.live.nudges, 0u);
  EXPECT_EQ(moved.title, "t2");
  const auto all = oj::read_file(f);
  EXPECT_EQ(oj::of_seat(all, "s2")->dispatch, "dsp_2");
  EXPECT_EQ(oj::live_of_seat(all, "s2")->dispatch, "dsp_3");
  EXPECT_EQ(oj::continuing(all, "s9")->dispatch, "dsp_3");
  EXPECT_EQ(oj::next_unended(all, 1), 2u);
}

// The searches over a list: each takes the first row that passes, in list
// order. A seat's ended row comes before its running one, a `continuing`
// is held by an ended row and by a live one, and a row is "starting".
TEST(JobList, TheSearchesTakeTheFirstRowThatPassesInListOrder) {
  std::vector<oj::Job> list{job_orch_jobs_jobs("dsp_1", "s1", "ended"), job_orch_jobs_jobs("dsp_2", "s1", "running"),
                            job_orch_jobs_jobs("dsp_3", "s2", "starting"), job_orch_jobs_jobs("dsp_4", "s3", "ended"), job_orch_jobs_jobs("dsp_5", "s3")};
  list[0].continuing = "f1";
  list[2].continuing = "f1";
  list[4].continuing = "";
  auto dispatch_of = [](const oj::Job* j) { return j ? j->dispatch : std::string("-"); };
  struct Case {
    const char* search;
    std::string text, want;
  } cases[] = {
      {"of seat", "s1", "dsp_1"},  // any state: the ended row first
      {"live of seat", "s1", "dsp_2"},
      {"of seat", "s3", "dsp_4"},
      {"live of seat", "s3", "dsp_5"},
      {"live of seat", "s2", "dsp_3"},  // starting is live
      {"of seat", "S1", "-"},
      {"live of seat", "", "-"},
      {"continuing", "f1", "dsp_3"},  // the ended row's is passed over
      {"continuing", "", "dsp_5"},    // present and empty is present
      {"continuing", "f2", "-"},
      {"of dispatch", "dsp_4", "dsp_4"},
      {"of dispatch", "dsp_", "-"},
  };
  for (const auto& c : cases) {
    const std::string s = c.search;
    const oj::Job* got = s == "of seat"        ? oj::of_seat(list, c.text)
                         : s == "live of seat" ? oj::live_of_seat(list, c.text)
                         : s == "continuing"   ? oj::continuing(list, c.text)
                                               : oj::of_dispatch(list, c.text);
    EXPECT_EQ(dispatch_of(got), c.want) << c.search << " '" << c.text << "'";
  }
  EXPECT_EQ(dispatch_of(oj::any_live(list)), "dsp_2");
  EXPECT_EQ(oj::next_unended(list, 2), 2u);
  EXPECT_EQ(oj::next_unended(list, 3), 4u);
  EXPECT_EQ(oj::next_unended(list, 5), 5u);
  const std::vector<oj::Job> ended{job_orch_jobs_jobs("dsp_1", "s1", "ended")};
  EXPECT_EQ(oj::any_live(ended), nullptr);
  EXPECT_EQ(oj::any_live({}), nullptr);
}

// An id finds its job in the stored list: a seat's live job before its
// older rows, else a dispatch; anything else none.
TEST(JobList, AnIdFindsTheJobOfItsSeatOrDispatch) {
  TempDir dir;
  const fs::path file = dir.path() / "orch-jobs.json";
  oj::upsert(file, job_orch_jobs_jobs("dsp_1", "orc-ab-n1", "ended"));
  auto live = job_orch_jobs_jobs("dsp_2", "orc-ab-n1");
  live.node = "n1";
  live.task_refs = {"t9"};
  oj::upsert(file, live);
  oj::upsert(file, job_orch_jobs_jobs("dsp_3", "orc-ab-old", "ended"));
  struct Case {
    std::string id, want;
  } cases[] = {
      {"orc-ab-n1", "dsp_2"},   // the live row, not the ended one before it
      {"orc-ab-old", "dsp_3"},  // an ended seat still names its job
      {"dsp_1", "dsp_1"},
      {"orc-7", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) {
    const auto got = oj::find(c.id, file);
    EXPECT_EQ(got ? got->dispatch : std::string("-"), c.want) << "'" << c.id << "'";
  }
  EXPECT_EQ(oj::find("orc-ab-n1", file)->task_refs, std::vector<std::string>{"t9"});
  EXPECT_FALSE(oj::find("orc-ab-n1", dir.path() / "missing.json")) << "no file, no job";
}

TEST(JobList, AFileThatDoesNotParseIsMovedAsideWholeAndTheListStartsEmpty) {
  TempDir d;
  const fs::path f = d / "jobs.json";
  rez::testing::write_file(f, "[{\"dispatch\": oops");
  EXPECT_TRUE(oj::read_file(f).empty());
  EXPECT_EQ(rez::testing::read_file(f), "[{\"dispatch\": oops");  // a reader never writes
  oj::upsert(f, job_orch_jobs_jobs("dsp_1", "s1"));
  ASSERT_EQ(oj::read_file(f).size(), 1u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(d.path()))
    if (e.path().filename().string().starts_with("jobs.json.bad-")) {
      ++aside;
      EXPECT_EQ(rez::testing::read_file(e.path()), "[{\"dispatch\": oops");
    }
  EXPECT_EQ(aside, 1);
}

TEST(JobList, WritersAtOnceLoseNoRow) {
  TempDir d;
  const fs::path f = d / "jobs.json";
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) oj::upsert(f, job_orch_jobs_jobs("dsp_" + std::to_string(t) + "_" + std::to_string(i), "s"));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(oj::read_file(f).size(), 100u);
}

TEST(JobList, ASeatFindsItsJobThroughItsNameOrTheHandOffUnderWay) {
  TempDir d;
  rez::env::set_process("REZ_ORCH_JOBS", (d / "jobs.json").c_str());
  auto ended = job_orch_jobs_jobs("dsp_0", "orc-a", "ended");
  ended.orch = "orc_old";
  oj::upsert(std::nullopt, ended);
  auto j = job_orch_jobs_jobs("dsp_1", "orc-b");
  j.args = {"--model", "m"};
  j.parallel = rez::seats::SeatParallel{.mode = rez::seats::ParallelMode::Quality,
                                         .kind = rez::seats::ParallelKind::Team,
                                         .team_size = 3,
                                         .max_agents = 5};
  oj::upsert(std::nullopt, j);
  EXPECT_FALSE(oj::orchestration_by_id("orc-a"));  // its job has ended
  EXPECT_EQ(oj::orchestration_of_seat("orc-a"), "orc_old");
  EXPECT_FALSE(oj::orchestration_of_seat("x-orc-a"));
  EXPECT_EQ(oj::mark_continuing("orc-x", "orc-y").error().message,
            "no running orchestration job holds the seat 'orc-x'");
  ASSERT_TRUE(oj::mark_continuing("orc-b", "orc-c"));
  auto fresh = oj::orchestration_by_id("orc-c");  // the fresh seat finds the job it is about to take over
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->args, (std::vector<std::string>{"--model", "m"}));
  EXPECT_EQ(fresh->env, (std::vector<std::pair<std::string, std::string>>{
                            {"REZ_ORCH_ID", "orc_1"}, {"REZ_ORCH_NODE", "n"}, {"REZ_DISPATCH_ID", "dsp_1"}}));
  EXPECT_EQ(rez::json::to_json(*oj::orchestration_state_by_id("orc-c")),
            R"({"mode":"quality","kind":"team","fast":false,"teamSize":3,"maxAgents":5})");
  EXPECT_TRUE(oj::hand_over(std::nullopt, "orc-b", "orc-c", std::nullopt));
  EXPECT_EQ(oj::orchestration_by_id("orc-c")->env[2].second, "dsp_1");
  rez::env::unset_process("REZ_ORCH_JOBS");
}

}  // namespace

// A stored job's keys that every job has must be there.
TEST(JobList, RequiredKeysOfAStoredJob) {
  const auto whole = rez::json::to_value(job_orch_jobs_jobs("dsp_1", "s1"));
  auto back = rez::json::from_value<oj::Job>(whole);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(rez::json::write(rez::json::to_value(*back)), rez::json::write(whole));
  for (const std::string key : {"orch", "node", "dispatch", "attempt", "kind", "project", "title", "startedAt"}) {
    rez::json::Object kept;
    for (const auto& [k, e] : whole.as_object())
      if (k != key) kept.push_back(k, e);
    auto bad = rez::json::from_value<oj::Job>(rez::json::Value(std::move(kept)));
    EXPECT_EQ(bad ? std::string("read") : bad.error().text(), "missing field `" + key + "`");
  }
}

// A job of the eight required keys reads with every default, and writes back
// the keys always written; a state is one of three names.
TEST(JobList, AJobOfTheRequiredKeysAndItsStates) {
  const std::string eight =
      R"({"orch":"orc_1","node":"n1","dispatch":"dsp_1","attempt":2,"kind":"agent","project":"p1",)"
      R"("title":"Build it","startedAt":1700)";
  auto j = rez::json::read<oj::Job>(eight + "}");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->state, "starting");
  EXPECT_FALSE(j->prompt_sent);
  EXPECT_TRUE(j->args.empty());
  EXPECT_FALSE(j->parallel);
  EXPECT_EQ(rez::json::write(rez::json::to_value(*j)),
            R"({"orch":"orc_1","node":"n1","dispatch":"dsp_1","attempt":2,"kind":"agent","project":"p1","seat":"",)"
            R"("agent":"","title":"Build it","orchTitle":"","profile":"","vendor":"","args":[],"preamble":"",)"
            R"("promptSent":false,"state":"starting","startedAt":1700,"live":{"lastActivity":0,"lastHeartbeat":0,"nudges":0}})");
  struct Case {
    const char* state;
    const char* read;  // the state read, or the reader's message
  } cases[] = {
      {R"("running")", "running"},
      {R"("ended")", "ended"},
      {R"({"ended":null})", "ended"},
      {R"("paused")", "unknown variant `paused`, expected one of `starting`, `running`, `ended`"},
      {R"("Running")", "unknown variant `Running`, expected one of `starting`, `running`, `ended`"},
  };
  for (const Case& c : cases) {
    const std::string text = eight + R"(,"state":)" + c.state + "}";
    auto from_text = rez::json::read<oj::Job>(text);
    auto from_value = rez::json::from_value<oj::Job>(*rez::json::parse(text));
    for (const auto* r : {&from_text, &from_value}) {
      const std::string got = *r ? (*r)->state : r->error().message;
      EXPECT_EQ(got.substr(0, std::string(c.read).size()), c.read) << c.state;
    }
  }
  // A state that is no name is refused in both readings.
  const std::string number = eight + R"(,"state":1})";
  EXPECT_FALSE(rez::json::read<oj::Job>(number));
  auto number_value = rez::json::from_value<oj::Job>(*rez::json::parse(number));
  ASSERT_FALSE(number_value);
  EXPECT_EQ(number_value.error().message, "invalid type: integer `1`, expected string or map");
  // A list holding a job of another state does not read.
  TempDir d;
  rez::testing::write_file(d / "jobs.json", "[" + eight + R"(,"state":"paused"}])");
  EXPECT_TRUE(oj::read_file(d / "jobs.json").empty());
}

// `owed` is any JSON value: a row whose value names no action still reads,
// written back as it was, and only an {action, more} object is an action.
TEST(JobList, WhatARowOwesIsAnyJsonValue) {
  const std::string eight =
      R"({"orch":"orc_1","node":"n1","dispatch":"dsp_1","attempt":1,"kind":"agent","project":"p1",)"
      R"("title":"T","startedAt":1,"state":"ended","ended":"done","owed":)";
  const struct {
    const char* owed;
    const char* action;  // none: no action
  } cases[] = {
      {R"({"action":"complete","more":{"outcome":"done"}})", "complete"},
      {R"({"action":"fail"})", "fail"},
      {R"("complete")", nullptr},
      {R"({"more":{}})", nullptr},
      {R"({"action":7})", nullptr},
      {R"([1,2])", nullptr},
  };
  for (const auto& c : cases) {
    TempDir d;
    rez::testing::write_file(d / "jobs.json", "[" + eight + c.owed + "}]");
    const auto jobs = oj::read_file(d / "jobs.json");
    ASSERT_EQ(jobs.size(), 1u) << c.owed;
    ASSERT_TRUE(jobs[0].owed) << c.owed;
    EXPECT_EQ(rez::json::write(*jobs[0].owed), c.owed);
    const auto owed = oj::Owed::of(*jobs[0].owed);
    if (c.action) {
      ASSERT_TRUE(owed) << c.owed;
      EXPECT_EQ(owed->action, c.action);
    } else {
      EXPECT_FALSE(owed) << c.owed;
    }
  }
}
