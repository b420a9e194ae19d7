/*
 * Tests the task loop from its small naming and text rules up to the stage machine, its stored
 * file, approval questions, screenshots, token usage, feature pass and stage grants. The machine
 * tests share one fixture that makes a temporary project, starts a loop in it and reports stage
 * outcomes. State passes between calls through the project's stored loops, so a test that needs
 * the effect of an update loads them again instead of trusting the copy it got earlier. Order
 * matters within such a test, as one call leaves the loop where the next expects it. The remaining
 * tests are mostly tables of inputs and exact answers.
 */
#include "orchestration/task_loop/task_loop.hpp"
#include "orchestration/task_loop/stage_grants.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "orchestration/task_loop/feature_pass.hpp"
#include "orchestration/task_loop/machine.hpp"
#include "orchestration/task_loop/usage.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "planning/questions/list.hpp"

namespace rez::task_loop {
namespace {

// A name is "loop-", the key, a dash and the part. The key is lower-cased and its other characters
// become dashes, so "Finding:A b/c" gives "finding-a-b-c".
TEST(TaskLoopNames, SeatAgentNamesStayWithin32Bytes) {
  struct Case {
    std::string key, part, name;
  };
  const Case cases[] = {
      {"t1", "research", "loop-t1-research"},
      {"Finding:A b/c", "fix", "loop-finding-a-b-c-fix"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_base_name(c.key, c.part), c.name);
  // 26 characters of key with "fix" would be 35 bytes: 23 digest characters.
  const std::string long_key = "finding:abcdefghijklmnopqr";
  // The fixed pieces take 5 + 1 + 3 = 9 of the 32 bytes, so a key too long to fit gives way to a
  // digest cut to the 23 that are left. The part stays readable at the end.
  const std::string name = agent_base_name(long_key, "fix");
  EXPECT_EQ(name.size(), 32u) << name;
  EXPECT_TRUE(name.starts_with("loop-") && name.ends_with("-fix")) << name;
  EXPECT_EQ(seat_agent_name("t1", "fix", 1), "loop-t1-fix");
  EXPECT_EQ(seat_agent_name("t1", "fix", 2), "loop-t1-fix-2");
  // With 26 bytes of part, 5 + 1 + 26 is already 32, so no room is left for the key and two dashes
  // meet.
  const std::string part26(26, 'a');
  EXPECT_EQ(agent_base_name(long_key, part26), "loop--" + part26);
  // The whole name would be 33 bytes, so the digest is used here too. It stops at 24 characters
  // even though 25 would fit: 5 + 24 + 1 + 1 = 31.
  EXPECT_EQ(agent_base_name(long_key, "a").size(), 31u);
  const std::string part40(40, 'b');
  // These parts are longer than a whole name and differ only in their last character. Cutting off
  // the end would give both seats the same name, so the shortened form has to depend on the full
  // part.
  const std::string a = agent_base_name(long_key, part40 + "-10"), b = agent_base_name(long_key, part40 + "-11");
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 32u);
}

// Task status may move ahead but not back, so a late report of "doing" cannot undo "review".
TEST(TaskLoopNames, RulesOfStatusFenceAndNotes) {
  EXPECT_TRUE(status_moves_forward("todo", "doing"));
  EXPECT_FALSE(status_moves_forward("review", "doing"));
  EXPECT_FALSE(status_moves_forward("done", "review"));
  // The fence must be longer than the longest run of backticks inside, or the text would close it
  // early: five inside give six outside. Trailing newlines are dropped, and three backticks are
  // the least used.
  EXPECT_EQ(fence_block("a ````` b\n\n\n", "text"), "``````text\na ````` b\n``````");
  EXPECT_EQ(fence_block("", ""), "```\n\n```");
  EXPECT_EQ(note_with_round("n", 1), "n");
  EXPECT_EQ(note_with_round("n", 2), "(round 2) n");
  EXPECT_EQ(clip("  a \n b  ", 10), "a b");
  // The limit counts the cut mark as one character, but the mark takes three bytes. A limit of 300
  // therefore keeps 299 bytes of text and yields 302 in all, so callers must not take the limit as
  // a byte size.
  EXPECT_EQ(clip(std::string(1000, 'x'), 300).size(), 299u + 3u);
}

// The last piece of each path is taken as a file name and left out, even when it equals a folder
// in the other path. So "a/b/c" and "a/b" share only "a", and two equal paths at the root share
// nothing. Counting stops at the first difference, which is why "x/b/c" scores 0 against "a/b/c".
TEST(TaskLoopNames, SharedFoldersCountOnlyFolders) {
  EXPECT_EQ(shared_folders("src/a/x.ts", "src/a/y.ts"), 2u);
  EXPECT_EQ(shared_folders("src/a", "src/b/c"), 1u);
  EXPECT_EQ(shared_folders("README.md", "README.md"), 0u);
  EXPECT_EQ(shared_folders("a/b/c", "a/b"), 1u);
  EXPECT_EQ(shared_folders("a/b/c", "x/b/c"), 0u);
}

TEST(TaskLoopRuns, ResetForRoundKeepsTenPastRuns) {
  StageRun r = StageRun::fresh("fix");
  // The past runs are numbered through their start time, "0" to "9", so the checks below can tell
  // which one was dropped.
  for (int i = 0; i < 10; ++i) r.history.push_back(PastRun{"done", std::to_string(i), {}, {}, {}, {}});
  r.base = 3;
  r.status = "done";
  r.started_at = "last";
  r.reset_for_round();
  EXPECT_EQ(r.history.size(), 10u);
  // The base is a position in the history, so it must move down when the oldest entry falls off.
  // Ten runs with base 3 leave 7 after it; adding one and dropping one gives base 2 and 8 after
  // it, so the new past run is still counted. Left at 3, it would hide one round.
  EXPECT_EQ(r.base, 2u);
  EXPECT_EQ(*r.history.front().started_at, "1");
  EXPECT_EQ(*r.history.back().started_at, "last");
  EXPECT_EQ(r.status, "pending");
  // A run that has not begun has nothing to keep, so resetting it must not add an empty entry to
  // the history.
  StageRun pending = StageRun::fresh("x");
  pending.reset_for_round();
  EXPECT_TRUE(pending.history.empty());
}

}  // namespace
}  // namespace rez::task_loop

namespace rez::task_loop {
namespace {

namespace lt = loop_templates;

// A project folder with a loop on a built-in template, no task record.
struct Machine {
  // Declared before the location below, which is built from its path; members are initialized in
  // the order of declaration.
  rez::testing::TempDir root;
  Where w{root.path(), "p1"};
  Machine() { rez::testing::write_file(root / "p1/project.json", "{}"); }
  // Starts a loop with the key "k", which the other helpers and tests rely on. A failure is
  // recorded with EXPECT, since ASSERT can't be used in a function that returns a value, and an
  // empty loop is returned.
  Loop start(const std::string& tpl, std::optional<std::string> from = std::nullopt, bool person = false) {
    StartTx tx;
    tx.key = "k";
    tx.tpl = *lt::builtin(tpl);
    tx.template_id = tpl;
    tx.from = std::move(from);
    tx.by_person = person;
    auto l = start_tx(w, tx);
    EXPECT_TRUE(l) << (l ? "" : l.error().message);
    return l ? *l : Loop{};
  }
  // Reports the current stage with the outcome; the loop after the move.
  Loop report(const std::string& stage, Outcome o) {
    // Held over the load, the move and the save, so that no other holder of the lock can write the
    // store in between and have its change overwritten.
    std::lock_guard lk(loop_lock());
    auto loops = load_loops(w.root, w.project);
    EXPECT_TRUE(loops);
    auto moved = advance(w, *loops, "k", StageReport{stage, {}, std::nullopt, o});
    EXPECT_TRUE(moved) << (moved ? "" : moved.error().message);
    EXPECT_TRUE(save_loops(w.root, w.project, *loops));
    return (*loops)["k"];
  }
  // The result refers into the loop passed in, so that loop must outlive it, and the stage must
  // exist there. It shows the given copy, not what is stored now.
  const StageRun& run(const Loop& l, const std::string& id) { return *find_stage_state(l, id); }
};

// Only a person may jump ahead: the stages before the chosen one are then marked as passed over,
// with a note that says so. Approval skips the improve stage with its own note, while asking for
// changes enters it.
TEST(TaskLoopMachine, ReviewApproveSkipsImproveAndChangesGoesOn) {
  Machine m;
  Loop l = m.start("task", "review", true);
  EXPECT_EQ(*l.current, "review");
  EXPECT_EQ(m.run(l, "research").note, "passed over: the loop was started from review by a person");
  l = m.report("review", Outcome::Approve);
  EXPECT_EQ(*l.current, "knowledge");
  EXPECT_EQ(m.run(l, "improve").status, "skipped");
  EXPECT_EQ(*m.run(l, "improve").note, "the review approved");
  Machine c;
  c.start("task", "review", true);
  EXPECT_EQ(*c.report("review", Outcome::Changes).current, "improve");
  // An agent starting from a later stage is sent to the first open one.
  Machine a;
  Loop agent = a.start("task", "review", false);
  EXPECT_EQ(*agent.current, "research");
  EXPECT_EQ(a.run(agent, "review").status, "pending");
}

TEST(TaskLoopMachine, FixRoundsRunOutAndAPersonRenewsThem) {
  Machine m;
  m.start("feature", "test", true);
  Loop l;
  // Each turn uses one fix round: a failed test leads to the fix, and the finished fix leads back
  // to the test. The fourth failure finds all three rounds used and goes to the "rounds" stage,
  // where a person decides.
  for (int round = 0; round < 3; ++round) {
    l = m.report("test", Outcome::Fail);
    ASSERT_EQ(*l.current, "fix") << round;
    EXPECT_EQ(m.run(l, "review").status, "skipped");
    l = m.report("fix", Outcome::Done);
    ASSERT_EQ(*l.current, "test");
  }
  l = m.report("test", Outcome::Fail);
  EXPECT_EQ(*l.current, "rounds");
  EXPECT_EQ(l.round, 3u);
  l = m.report("rounds", Outcome::Approve);
  EXPECT_EQ(*l.current, "fix");
  // Approval sets the base to the three fix runs already made, so they no longer count against the
  // limit. The agent's name still counts every run, which makes the next one number 4 and keeps it
  // apart from earlier seats.
  EXPECT_EQ(m.run(l, "fix").base, 3u);
  EXPECT_EQ(*m.run(l, "fix").agent, "loop-k-fix-4");
  Machine r;
  r.start("feature", "rounds", true);
  l = r.report("rounds", Outcome::Reject);
  EXPECT_EQ(l.status, "stopped");
  // A stopped loop keeps its current stage, which shows where it ended.
  EXPECT_EQ(*l.current, "rounds");
  // Going back from test to fix in bug-hunt resets fix and rounds, not test.
  Machine b;
  b.start("bug-hunt", "test", true);
  l = b.report("test", Outcome::Fail);
  EXPECT_EQ(l.round, 1u);
  EXPECT_EQ(*l.current, "fix");
  // The failed result stays on record while the fix is under way.
  EXPECT_EQ(b.run(l, "test").status, "failed");
}

TEST(TaskLoopMachine, AnUnreadableStoreFailsEveryCallAndIsNotRewritten) {
  Machine m;
  const auto path = m.root / "p1/.rez/task-loops.json";
  // The JSON is cut off in the middle. Treating it as an empty store would let the next save wipe
  // out whatever the file held, so both starting and stopping must give the same error and leave
  // the bytes alone.
  rez::testing::write_file(path, "{\"loops\": [");
  StartTx tx;
  tx.key = "k";
  tx.tpl = *lt::builtin("task");
  auto started = start_tx(m.w, tx);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message.starts_with(path.string() + " is not a loop document: "))
      << started.error().message;
  EXPECT_EQ(stop_tx(m.w, "k").error(), started.error());
  EXPECT_EQ(rez::testing::read_file(path), "{\"loops\": [");
  // A FIFO or a folder in the file's place fails every call too, without
  // holding it, and is left where it is.
  for (const char* what : {"fifo", "folder"}) {
    std::filesystem::remove_all(path);
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // hang this test. The kind of file has to be noticed without waiting on it.
    if (std::string_view(what) == "fifo") ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else std::filesystem::create_directories(path);
    auto held = start_tx(m.w, tx);
    ASSERT_FALSE(held) << what;
    EXPECT_EQ(held.error().message, "read " + path.string() + ": is not a plain file") << what;
    EXPECT_EQ(stop_tx(m.w, "k").error(), held.error()) << what;
    EXPECT_EQ(std::filesystem::status(path).type(),
              std::string_view(what) == "fifo" ? std::filesystem::file_type::fifo : std::filesystem::file_type::directory);
  }
  std::filesystem::remove_all(path);
  // A loop whose template is gone stays, and says why.
  rez::testing::write_file(path, R"({"loops":{"k":{"taskId":"","status":"running","current":"a","startedAt":"s",)"
                                 R"("updatedAt":"u","stages":[],"templateId":"gone"}}})");
  // Loading succeeds although the template is unknown; the problem belongs to this one loop and is
  // asked for separately. One bad entry thus doesn't make the whole store unreadable.
  auto loops = load_loops(m.w.root, m.w.project);
  ASSERT_TRUE(loops);
  EXPECT_EQ(template_error((*loops)["k"]).error().message,
            "this loop's template cannot be used: loop template 'gone' — accepted: task, feature, bug-hunt, "
            "quality-loop, feature-tdd, change-feature, fix-defect, refine-code");
  // Stopping must not need the template, or a loop that lost it could not be ended.
  EXPECT_TRUE(stop_tx(m.w, "k"));
}

TEST(TaskLoopMachine, DeployUpdatesApplyOnlyToTheirAttempt) {
  Machine m;
  Loop l = m.start("feature", "preview", true);
  // The start time tells one attempt at a stage from another. Deploy updates carry it, so a late
  // one from an earlier attempt cannot change the record of a newer one.
  const std::string began = *m.run(l, "preview").started_at;
  const DeployAttempt a{"k", "preview", began};
  EXPECT_EQ(*set_deploy_blocked(m.w, a, "no target", std::nullopt), DeployUpdate::Changed);
  EXPECT_EQ(*set_deploy_blocked(m.w, a, "no target", std::nullopt), DeployUpdate::Unchanged);
  EXPECT_EQ(*set_deploys(m.w, a, {DeployJob{"t", "app", "j1"}}), DeployUpdate::Replaced);
  EXPECT_EQ(*set_deploys(m.w, DeployAttempt{"k", "preview", "another start"}, {}), DeployUpdate::NoSuchAttempt);
  // Once the loop is stopped, even the matching start time is refused, as no attempt is running
  // any more.
  ASSERT_TRUE(stop_tx(m.w, "k"));
  EXPECT_EQ(*set_deploys(m.w, a, {}), DeployUpdate::NoSuchAttempt);
}

}  // namespace
}  // namespace rez::task_loop

namespace rez::task_loop {
namespace {

TEST(TaskLoopScreenshots, CheckedInsideTheRepositoryBeforeAnyUse) {
  rez::testing::TempDir base;
  const auto repo = base.path() / "repo";
  rez::testing::write_file(repo / "shots/a.png", "png");
  rez::testing::write_file(repo / "shots/A.JPG", "jpg");
  rez::testing::write_file(repo / "shots/empty.png", "");
  rez::testing::write_file(repo / "notes.txt", "x");
  // This picture does exist, so its refusal below is due to where it lies and not to a missing
  // file.
  rez::testing::write_file(base.path() / "outside.png", "png");
  std::filesystem::create_directories(repo / "dir.png");
  struct Case {
    std::vector<std::string> shots;
    std::string answer;
  };
  // The first row shows the clean-up: names are trimmed, blank ones dropped and repeats merged in
  // first-seen order, and the ending is matched in either case. The folder "dir.png" shows that a
  // picture's ending is not enough. The last row repeats one picture 13 times and is still
  // refused, so the limit applies before repeats are merged.
  const Case cases[] = {
      {{" shots/a.png ", "", "shots/A.JPG", "shots/a.png"}, "shots/a.png,shots/A.JPG,"},
      {{"  ", ""}, ""},
      {{"../outside.png"}, "the screenshot '../outside.png' is outside the project"},
      {{"shots/none.png"}, "the screenshot 'shots/none.png' is not a file (a path inside the project, from its root)"},
      {{"notes.txt"}, "the screenshot 'notes.txt' is not a picture (png, jpg, webp or gif)"},
      {{"dir.png"}, "the screenshot 'dir.png' is not a file"},
      {{"shots/empty.png"}, "the screenshot 'shots/empty.png' is 0 bytes: a picture of at most 10 MB"},
      {std::vector<std::string>(13, "shots/a.png"), "at most 12 screenshots, got 13"},
  };
  // Both outcomes are turned into text, the paths each followed by a comma or else the error, so
  // one column can hold either answer.
  for (const auto& c : cases) {
    auto got = check_screenshots(repo, c.shots);
    std::string text;
    if (got)
      for (const auto& s : *got) text += s + ",";
    else
      text = got.error().message;
    EXPECT_EQ(text, c.answer);
  }
  EXPECT_EQ(check_screenshots(std::nullopt, {"a.png"}).error().message,
            "the project has no repository folder for the screenshots to be in");
}

}  // namespace
}  // namespace rez::task_loop

namespace rez::task_loop {
namespace {

TEST(TaskLoopUpdates, SmallLockedUpdatesOfOneRun) {
  Machine m;
  Loop l = m.start("feature", "preview", true);
  // Longer than the 500 bytes that are stored. The second call with the same text must still
  // report no change, so the comparison has to allow for the shortening; comparing the full text
  // with the stored one would report a change each time.
  const std::string reason(600, 'r');
  EXPECT_TRUE(*set_blocked(m.w, "k", "preview", reason));
  EXPECT_FALSE(*set_blocked(m.w, "k", "preview", reason));
  EXPECT_FALSE(*set_blocked(m.w, "k", "test", "x"));  // not the current stage
  auto loops = load_loops(m.w.root, m.w.project);
  EXPECT_EQ(find_stage_state((*loops)["k"], "preview")->blocked->size(), 500u);
  // Blocking a stage that isn't current succeeds but leaves no mark, as the reload below shows. A
  // check run, by contrast, is recorded on that same stage.
  ASSERT_TRUE(block_stage(m.w, "k", "test", "y"));
  ASSERT_TRUE(record_check_run(m.w, "k", "test", "chk_001"));
  loops = load_loops(m.w.root, m.w.project);
  EXPECT_FALSE(find_stage_state((*loops)["k"], "test")->blocked);
  EXPECT_EQ(*find_stage_state((*loops)["k"], "test")->check_run, "chk_001");
  // True only for the call that sets the mark, so a caller can send one reminder per run. A stage
  // that is still pending gets none.
  EXPECT_TRUE(*mark_reminded(m.w, "k", "preview"));
  EXPECT_FALSE(*mark_reminded(m.w, "k", "preview"));
  EXPECT_FALSE(*mark_reminded(m.w, "k", "deploy"));  // pending
  // The deploy step finishes its own attempt through the machine.
  const DeployAttempt a{"k", "preview", *m.run(l, "preview").started_at};
  EXPECT_TRUE(*set_stage_deploys(m.w, a, {DeployJob{"t", "a", "j"}}, std::string("deploying")));
  EXPECT_TRUE(*complete_stage(m.w, a, Outcome::Done, {}));
  // The first call moved the loop on, so the same attempt no longer matches. Finishing twice gives
  // false and no error, and the loop doesn't advance a second time.
  EXPECT_FALSE(*complete_stage(m.w, a, Outcome::Done, {}));
  loops = load_loops(m.w.root, m.w.project);
  EXPECT_EQ(*(*loops)["k"].current, "deploy");
}

}  // namespace
}  // namespace rez::task_loop


namespace rez::task_loop {
namespace {

TEST(TaskLoopGate, CallersAtOneGateAskOneQuestion) {
  Machine m;
  Loop l = m.start("feature-tdd", "approve-plan", true);
  ASSERT_EQ(*l.current, "approve-plan");
  // Sized in advance so that each thread writes only its own slot and the vector is not resized
  // while they run.
  std::vector<std::string> ids(8);
  {
    // The inner block ends the life of these threads, and a jthread joins when destroyed, so every
    // answer is in place before it is read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&, i] {
        auto id = open_gate(m.w, "k");
        // An error or a missing question is stored as text in place of the id, so a failed caller
        // shows up in the comparison.
        if (id && *id) ids[i] = **id;
        else
          ids[i] = id ? "none" : id.error().message;
      });
  }
  // Equal answers alone would also pass if every caller failed in the same way; the single stored
  // question with this id rules that out.
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  auto all = questions::list_raw(m.w.root, m.w.project);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 1u);
  const auto& q = (*all)[0];
  EXPECT_EQ(q.id, ids[0]);
  EXPECT_EQ(q.title, "Approve the plan: k");
  EXPECT_TRUE(q.body && q.body->find("Loop: Feature, test first · Approve the plan · round 1") != std::string::npos) << *q.body;
  auto loops = load_loops(m.w.root, m.w.project);
  EXPECT_EQ(*find_stage_state((*loops)["k"], "approve-plan")->question, ids[0]);
  // Starting the stage again dismisses the question it no longer waits on
  // and asks a new one for the new entry.
  StartRequest again;
  again.key = "k";
  again.from = "approve-plan";
  again.by_person = true;
  auto restarted = start_request(m.w, again);
  ASSERT_TRUE(restarted) << restarted.error().message;
  all = questions::list_raw(m.w.root, m.w.project);
  ASSERT_EQ(all->size(), 2u);
  // The old question has to be closed, or a person could answer a gate entry that is over. The
  // stage's record must name the new one.
  EXPECT_EQ((*all)[0].status, "dismissed");
  EXPECT_EQ((*all)[1].status, "open");
  loops = load_loops(m.w.root, m.w.project);
  EXPECT_EQ(*find_stage_state((*loops)["k"], "approve-plan")->question, (*all)[1].id);
  // The gate's options say where each answer goes.
  auto view = gate_view(m.w, (*loops)["k"], **lt::builtin("feature-tdd"));
  ASSERT_TRUE(view);
  // Compared as exact text, so the order of the options and of their fields counts too. Skipping
  // leads to the same stage as approving; only rejecting stops the loop.
  EXPECT_EQ(json::write(*view->find("options")),
            R"([{"id":"approve","label":"Approve","detail":"goes to Failing tests"},{"id":"reject","label":"Reject","detail":"stops the loop here"},{"id":"skip","label":"Skip","detail":"goes to Failing tests"}])");
}

}  // namespace
}  // namespace rez::task_loop

namespace rez::task_loop {
namespace {

TEST(ModelUsageReading, EveryProvidersShape) {
  struct Case {
    std::vector<std::string> events;
    ModelUsage want;
  };
  // The wanted values are cost, model, uncached input, output, tokens read from the cache and
  // tokens written to it. Where the prompt count includes cached tokens they are taken out: 100
  // with 30 cached gives 70 and 30. Thinking tokens count as output, so 5 + 3 = 8. In the last row
  // 9 cached of 5 input is held to 5, which keeps the uncached count at 0 and not below. Costs of
  // 12000 and -1 are dropped.
  const Case cases[] = {
      {{R"({"model":"gpt","usage":{"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":30},"completion_tokens":7}})"},
       {std::nullopt, "gpt", 70, 7, 30, 0}},
      {{R"({"type":"message_start","message":{"model":"claude","usage":{"input_tokens":12,"cache_creation_input_tokens":4}}})",
        R"({"type":"message_delta","usage":{"output_tokens":9}})", R"({"model":"other"})"},
       {std::nullopt, "claude", 12, 9, 0, 4}},
      {{R"({"usage":{"cost":12000,"input_tokens":1}})", R"({"usage":{"cost":-1}})"}, {std::nullopt, std::nullopt, 1, 0, 0, 0}},
      {{R"({"usage":{"cost":0.25}})"}, {0.25, std::nullopt, 0, 0, 0, 0}},
      {{R"({"modelVersion":"gemini","usageMetadata":{"promptTokenCount":10,"cachedContentTokenCount":4,"candidatesTokenCount":5,"thoughtsTokenCount":3}})"},
       {std::nullopt, "gemini", 6, 8, 4, 0}},
      {{R"({"model":"","response":{"usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":9}}}})"},
       {std::nullopt, std::nullopt, 0, 0, 5, 0}},
  };
  for (const auto& c : cases) {
    ModelUsage u;
    // The events of one answer add to the same record, since input and output counts may arrive in
    // different events. The first model named is kept, so the later "other" doesn't replace
    // "claude".
    for (const auto& e : c.events) read_answer_usage(*json::parse(e), u);
    EXPECT_EQ(u, c.want) << c.events[0];
  }
  // A negative number is refused and not wrapped round to a huge unsigned one.
  EXPECT_FALSE(task_loop::u64_member(*json::parse(R"({"n":-1})"), "n"));
  EXPECT_EQ(*task_loop::u64_member(*json::parse(R"({"n":3})"), "n"), 3u);
}

// Which commits are a task's: a reference of 7 or more characters that
// begins the hash, or a `task` trailer naming it among others.
TEST(TaskLoopFeaturePass, TheTasksFilesComeFromItsCommits) {
  const std::vector<PassCommit> commits = {
      {"abcdef1234", {}, {"src/a.ts", "src/b.ts"}},
      {"1234567890", {"t2, t1"}, {"src/b.ts", "src/c.ts"}},
      {"fedcba9876", {"t10"}, {"src/d.ts"}},
      {"0000000000", {}, {"src/e.ts"}},
  };
  // Trailer names are split at commas and compared whole, so "t1" matches "t2, t1" but not "t10",
  // and "t" matches nothing. A file touched by two matching commits, such as "src/b.ts" in the
  // fifth row, is listed once.
  struct Case {
    std::vector<std::string> refs;
    std::string task;
    std::vector<std::string> files;
  } cases[] = {
      {{"abcdef1"}, "t9", {"src/a.ts", "src/b.ts"}},
      {{"abcdef"}, "t9", {}},  // six characters never match
      {{}, "t1", {"src/b.ts", "src/c.ts"}},
      {{}, "t2", {"src/b.ts", "src/c.ts"}},
      {{"abcdef12"}, "t1", {"src/a.ts", "src/b.ts", "src/c.ts"}},
      {{}, "t", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(task_files(commits, c.refs, c.task), c.files) << c.task;
}

TEST(TaskLoopFeaturePass, OnlySourceFilesBecomeParts) {
  // Tests, generated code, docs, fixtures, dotfiles and lock files are left out. Folder names are
  // matched exactly enough that "src/testing/util.ts" stays a part while "src/__tests__/x.ts" does
  // not.
  struct Case {
    const char* path;
    bool part;
  } cases[] = {{"src/app.ts", true},          {"src/app.test.ts", false},    {"src/app.spec.ts", false},
               {"src/api.gen.ts", false},     {"docs/setup.ts", false},      {"src/__tests__/x.ts", false},
               {"e2e/run.ts", false},         {"README.MD", false},          {"notes.md", false},
               {"src/.eslintrc.js", false},   {"Cargo.lock", false},         {"LICENSE", false},
               {"src/view.snap", false},      {"src/testing/util.ts", true}, {"fixtures/a.json", false}};
  for (const auto& c : cases) EXPECT_EQ(pass_part_file(c.path), c.part) << c.path;
}

}  // namespace
}  // namespace rez::task_loop

namespace rez::task_loop {
namespace {

// A stage seat's grant name is fixed by its seat; which loops work under a
// grant at all is decided without minting when only asked.
TEST(TaskLoopStageGrants, NamesAndWhoWorksUnderAGrant) {
  const std::string name = grant_name("loop-t3-a");
  EXPECT_EQ(name, grant_name("loop-t3-a"));
  EXPECT_NE(name, grant_name("loop-t3-b"));
  ASSERT_EQ(name.size(), 12u);
  EXPECT_TRUE(name.starts_with("aur-"));
  // The search starts after the four characters of the prefix, so the other eight must all be
  // lower-case hex digits.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 4), std::string::npos);

  Loop plain;
  // The last argument asks for the plan only. It is false here, and an ordinary loop still gets no
  // grant, so the decision rests on the loop itself.
  auto none = mint_stage_grant("p1", plain, "loop-t3-a", "worker", false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->under_grant);
  Loop automated;
  // An origin that names an automation is enough to put the loop under a grant.
  automated.origin = "automation:a1";
  auto planned = mint_stage_grant("p1", automated, "loop-t3-a", "worker", true);
  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->under_grant);
  EXPECT_FALSE(planned->token) << "plan only mints nothing";
  Loop carried;
  // A loop that already carries a grant hands on that same token, even when minting is allowed.
  carried.grant = "tok";
  auto given = mint_stage_grant("p1", carried, "loop-t3-a", "worker", false);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->token, "tok");
  EXPECT_EQ(stage_toolsets("tester").back(), "run");
}

}  // namespace
}  // namespace rez::task_loop
