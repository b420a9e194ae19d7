/*
 * Checks the database job registry through its public functions: a job is started, optionally
 * marked running, logged to, and then finished or failed. Each test builds its own registry, so
 * numbering begins again at dbjob_000001 and the expected ids can be written out. Since a second
 * start is refused while a job is unfinished, tests that need several jobs must end each one
 * before starting the next. The last test reaches the registry through the shared state instead.
 */
#include "control/db_job_registry/db_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/write.hpp"
#include "control/state/state.hpp"

namespace rez::db_jobs {
namespace {

// Keeps the list's order, so a test can check which job would be dropped next as well as which are
// present.
std::vector<std::string> ids(const std::vector<DbJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.id);
  return out;
}

// Keeps the object's own order, so the comparisons below fix the order of the JSON fields and not
// just their presence.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

TEST(DbJobs, OneUnfinishedJobAtATimeAndARefusalUsesNoNumber) {
  auto r = make_registry();
  EXPECT_FALSE(any_running(*r));
  auto a = start(*r, "provision");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->id, "dbjob_000001");
  EXPECT_EQ(a->status, Status::Queued);
  EXPECT_TRUE(any_running(*r));

  // Queued, then running: either way a second start is refused, naming the first.
  for (bool running : {false, true}) {
    // The first pass leaves the job queued and the second moves it to running, so both unfinished
    // states are tried.
    if (running) ASSERT_TRUE(mark_running(*r, a->id));
    auto b = start(*r, "migrate");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message,
              "a database job (dbjob_000001, provision) is already running — wait for it to finish, or poll GET "
              "/api/db/jobs/dbjob_000001");
  }
  // The two refused starts left no entry behind.
  EXPECT_EQ(list(*r).size(), 1u);

  ASSERT_TRUE(append_log(*r, a->id, "pulling the image"));
  ASSERT_TRUE(fail(*r, a->id, "docker is not installed"));
  EXPECT_FALSE(any_running(*r));
  // A finished job is never changed again.
  EXPECT_FALSE(finish(*r, a->id, json::Value(true)));
  EXPECT_FALSE(append_log(*r, a->id, "late"));
  // An id that was never given out is refused in the same way as a finished job.
  EXPECT_FALSE(mark_running(*r, "dbjob_000009"));

  auto c = start(*r, "migrate");
  ASSERT_TRUE(c);
  // Number 2 follows directly after 1 although two starts were refused in between.
  EXPECT_EQ(c->id, "dbjob_000002");
  auto got = get(*r, "dbjob_000001");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::Error);
  EXPECT_EQ(got->log, std::vector<std::string>{"pulling the image"});
  EXPECT_FALSE(get(*r, "dbjob_000003"));
}

TEST(DbJobs, IdsKeepEveryDigit) {
  // Six digits are a minimum width: 1 is padded with zeros, while 1000000 keeps all seven digits
  // instead of being cut or wrapped.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1, "dbjob_000001"}, {999999, "dbjob_999999"}, {1000000, "dbjob_1000000"}, {123456789, "dbjob_123456789"}};
  for (const auto& [n, id] : cases) EXPECT_EQ(job_id(n), id);
}

TEST(DbJobs, JsonFormLeavesOutWhatIsUnset) {
  auto r = make_registry();
  auto a = start(*r, "provision");
  ASSERT_TRUE(a);
  // An empty log is still written, while result, error and finishedAt are absent until they have a
  // value.
  EXPECT_EQ(keys(job_json(*a)), (std::vector<std::string>{"id", "kind", "status", "log", "startedAt"}));
  // The start time differs on each run, so it is taken from the job itself; all other text must
  // match exactly, including the lack of spaces.
  EXPECT_EQ(json::write(job_json(*a)),
            R"({"id":"dbjob_000001","kind":"provision","status":"queued","log":[],"startedAt":")" + a->startedAt +
                R"("})");

  // The job goes straight from queued to done; mark_running is not required first.
  ASSERT_TRUE(finish(*r, a->id, json::Object{{"ok", true}}));
  auto done = get(*r, a->id);
  ASSERT_TRUE(done);
  EXPECT_EQ(keys(job_json(*done)),
            (std::vector<std::string>{"id", "kind", "status", "log", "result", "startedAt", "finishedAt"}));
  EXPECT_EQ(*job_json(*done).as_object().find("status"), json::Value("done"));

  auto b = start(*r, "pg-to-files");
  ASSERT_TRUE(b);
  // fail_crashed wraps the given reason in a longer sentence for the user, where the message
  // checked below shows the reason in parentheses.
  ASSERT_TRUE(fail_crashed(*r, b->id, "worker panicked"));
  auto failed = get(*r, b->id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(keys(job_json(*failed)),
            (std::vector<std::string>{"id", "kind", "status", "log", "error", "startedAt", "finishedAt"}));
  EXPECT_EQ(*failed->error,
            "the move stopped unexpectedly (worker panicked). Settings → Database says where Rez is working now; the "
            "dump taken first is in the backups folder");
}

// 16 finished jobs are kept; room for the next goes from the least recently
// registered or read one.
TEST(DbJobs, KeepsSixteenAndDropsTheLeastRecentlyUsed) {
  auto r = make_registry();
  // Each job is finished inside the loop, as the next start would be refused otherwise. This fills
  // the registry with numbers 1 to 16.
  for (int i = 0; i < 16; ++i) {
    auto j = start(*r, "provision");
    ASSERT_TRUE(j);
    ASSERT_TRUE(finish(*r, j->id, json::Value(i)));
  }
  ASSERT_EQ(list(*r).size(), 16u);
  ASSERT_TRUE(get(*r, "dbjob_000001"));  // read: now the most recent

  // After the read the order is 2, 3, ... 16, 1, so this start drops 2 and appends 17. That leaves
  // 3 in front, 1 second to last and 17 at the end.
  ASSERT_TRUE(start(*r, "migrate"));
  auto kept = ids(list(*r));
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front(), "dbjob_000003");
  EXPECT_EQ(kept[kept.size() - 2], "dbjob_000001");
  EXPECT_EQ(kept.back(), "dbjob_000017");
  EXPECT_FALSE(get(*r, "dbjob_000002"));
}

// A job's progress callback: every line kept in order, empty ones too;
// lines for a job no longer kept go nowhere.
TEST(DbJobs, ProgressLinesGoToTheirJobsLogUntilItIsGone) {
  auto r = make_registry();
  auto job = start(*r, "provision");
  ASSERT_TRUE(job);
  ASSERT_TRUE(mark_running(*r, job->id));
  // The callback is bound to the job's id and outlives the job's place in the registry, which the
  // late call below relies on.
  const auto say = log_line(*r, job->id);
  for (const char* line : {"pulling", "", "started"}) say(line);
  EXPECT_EQ(get(*r, job->id)->log, (std::vector<std::string>{"pulling", "", "started"}));
  ASSERT_TRUE(finish(*r, job->id, json::Value(true)));
  // Fifteen more jobs fill the sixteen places; the start of the sixteenth pushes out the first
  // job, which has not been read since it finished.
  for (int i = 0; i < 16; ++i) {
    auto other = start(*r, "migrate");
    ASSERT_TRUE(other);
    ASSERT_TRUE(finish(*r, other->id, json::Value(i)));
  }
  ASSERT_FALSE(get(*r, job->id));
  // The call must neither crash nor land in another job's log, so every remaining log is checked
  // for being empty.
  say("late");
  for (const auto& kept : list(*r)) EXPECT_TRUE(kept.log.empty()) << kept.id;

  // A job whose child prints without end keeps its last lines.
  auto chatty = start(*r, "provision");
  ASSERT_TRUE(chatty);
  ASSERT_TRUE(mark_running(*r, chatty->id));
  const auto talk = log_line(*r, chatty->id);
  for (std::size_t i = 0; i < kJobLogLines + 500; ++i) talk("line " + std::to_string(i));
  const auto kept = get(*r, chatty->id)->log;
  ASSERT_EQ(kept.size(), kJobLogLines);
  EXPECT_EQ(kept.front(), "line 500");
  EXPECT_EQ(kept.back(), "line " + std::to_string(kJobLogLines + 499));
}

// Many starts at one moment register exactly one job.
TEST(DbJobs, ConcurrentStartsRegisterOne) {
  auto r = make_registry();
  std::atomic<int> ok{0}, refused{0};
  // The threads spin on this flag until all have been created, so that their starts fall as close
  // together as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      (start(*r, "provision") ? ok : refused)++;
    });
  go = true;
  for (auto& t : threads) t.join();
  // The winning job is never finished, so the other seven are refused however the threads are
  // scheduled.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(ids(list(*r)), std::vector<std::string>{"dbjob_000001"});
}

TEST(DbJobs, TheSharedStateHoldsOneRegistry) {
  auto s = state::make("/tmp/root");
  // The state must arrive with its registry already made, as the next line dereferences it.
  ASSERT_TRUE(s->db_jobs);
  ASSERT_TRUE(start(*s->db_jobs, "provision"));
  EXPECT_TRUE(any_running(*s->db_jobs));
}

}  // namespace
}  // namespace rez::db_jobs
