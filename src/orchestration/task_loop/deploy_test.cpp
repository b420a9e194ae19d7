/*
 * Checks the deploy stage's rules as plain functions, then its visits against a loop stored in a
 * temporary project. A typical test starts the loop at a deploy stage, visits once to start the
 * jobs, ends them by hand, visits again and reads the stored run back. No deploy really runs: the
 * fixture drops the jobs' threads and supplies its own starter. The job registry, starter and
 * grant cache belong to the whole process, so when a test builds a second fixture, the first may
 * no longer be visited.
 */
#include "orchestration/task_loop/deploy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "governance/agent_grants/store.hpp"
#include "orchestration/task_loop/machine.hpp"
#include "providers/deployments/jobs.hpp"
#include "service/logs/logs.hpp"

namespace rez::task_loop {
namespace {

namespace lt = loop_templates;
using project::DeployTarget;

// `id` is copied and not moved because the name is built from it afterwards.
DeployTarget deploy_target_of(std::string id, std::string kind, std::optional<std::string> env = std::nullopt) {
  DeployTarget t;
  t.id = id;
  t.kind = std::move(kind);
  t.name = "app-" + id;
  t.env = std::move(env);
  return t;
}

TEST(TaskLoopDeployRules, EnvironmentsSplitAndTexts) {
  struct Case {
    std::optional<std::string> env;
    bool preview;
  };
  // The less plain rows: "live_test" splits at the underscore and the production word wins,
  // "previews" is no whole-word match, and "QA" is unknown and so not a preview.
  const Case cases[] = {{std::nullopt, false},   {"Staging-EU", true}, {"prod-preview", false}, {"dev", true},
                        {"QA", false},           {"live_test", false}, {"development", true},   {"previews", false},
                        {"my.testing.env", true}};
  for (const auto& c : cases)
    EXPECT_EQ(deploy::is_preview_target(deploy_target_of("x", "worker", c.env)), c.preview) << c.env.value_or("(none)");

  // One target for each mix of environment and kind; "c" has no env and so has to land among the
  // production ones.
  const std::vector<DeployTarget> all{deploy_target_of("a", "this-machine", "preview"), deploy_target_of("b", "worker", "staging"),
                                      deploy_target_of("c", "this-machine"), deploy_target_of("d", "pages", "production")};
  auto preview = deploy::split_targets(all, false);
  ASSERT_EQ(preview.machine.size(), 1u);
  EXPECT_EQ(preview.machine[0].id, "a");
  ASSERT_EQ(preview.other.size(), 1u);
  EXPECT_EQ(deploy::target_list(preview.other), "app-b (worker)");
  auto production = deploy::split_targets(all, true);
  ASSERT_EQ(production.machine.size(), 1u);
  EXPECT_EQ(production.machine[0].id, "c");
  EXPECT_EQ(deploy::target_list(production.other), "app-d (pages)");

  EXPECT_EQ(deploy::short_reason("build  failed\n on step 3 | details follow"), "build failed on step 3");
  // The 200 characters include the mark that shows the cut.
  EXPECT_EQ(text::char_count(deploy::short_reason(std::string(300, 'y'))), 200u);

  rez::testing::ScopedEnv home("HOME", "/home/someone");
  // USERPROFILE is looked at before HOME, so a value from the machine running the test would hide
  // the folder set above.
  rez::testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  // The repository lies inside the home folder, so this fails if home is replaced first: the path
  // would begin with "~/src/shop".
  EXPECT_EQ(deploy::scrub_text("/home/someone/src/shop/x.js and /home/someone/.cache", fs::path("/home/someone/src/shop")),
            "<project>/x.js and ~/.cache");
  // Without the lower limit on the path's length, "a/b" would become "a<project>b".
  EXPECT_EQ(deploy::scrub_text("a/b", fs::path("/")), "a/b");

  // Log lines as the note shows them: scrubbed, one line, at most 200 characters.
  const std::optional<fs::path> repo = fs::path("/home/someone/src/shop");
  EXPECT_EQ(deploy::item_summary(repo, "built\t/home/someone/src/shop/dist\n\n  in 3s"), "built <project>/dist in 3s");
  EXPECT_EQ(deploy::item_summary(std::nullopt, "/home/someone/x"), "~/x");
  const std::string exact = std::string(198, 'a') + "\u00e9";  // 199 characters, 200 bytes
  // 200 characters but 201 bytes: left whole, which shows that the limit counts characters.
  EXPECT_EQ(deploy::item_summary(repo, exact + "b"), exact + "b");
  // At 201 characters one has to go: 199 stay and the ellipsis is the 200th.
  const std::string long_line = deploy::item_summary(repo, exact + "bc");
  EXPECT_EQ(text::char_count(long_line), 200u);
  EXPECT_EQ(long_line, exact + "\u2026");
}

// A project with a feature loop standing at one of its deploy stages, the
// job registry's threads held (jobs stay running until a test ends them)
// and a starter that refuses the targets named in `refuse`.
struct DeployFixture {
  rez::testing::TempDir root;
  rez::testing::TempDir config;
  // Takes its value from `config`, so it is declared after it. Grants minted by a test then stay
  // out of the user's own configuration folder.
  rez::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  Where w{root.path(), "p1"};
  std::set<std::string> refuse;
  // Every target the starter was asked for, in order, refused ones included.
  std::vector<std::string> started;

  // `targets_json` goes into the project file as it is, so it has to be a JSON array.
  explicit DeployFixture(const std::string& targets_json) {
    rez::testing::write_file(root / "p1/project.json",
                             R"({"meta":{"id":"p1","title":"P","deploy":{"targets":)" + targets_json + "}}}");
    machine_jobs::clear_for_tests();
    // Throws the work away instead of running it, which leaves each job "running" until
    // `finish_job` ends it.
    machine_jobs::set_thread_starter_for_tests([](std::string, std::function<void()>) {});
    // Captures `this`, so the destructor has to take the starter out before the fixture is gone.
    // The job itself goes through the real registry, where the code under test looks it up.
    deploy::set_starter_for_tests([this](const Where& at, const std::string& tid) -> Result<json::Value> {
      started.push_back(tid);
      if (refuse.contains(tid)) return fail("an app called 'app-" + tid + "' from another project runs here");
      auto job = machine_jobs::start("deploy", at.project, tid, "app-" + tid, [](const auto&, auto) {});
      if (!job) return fail(job.error().message);
      return machine_jobs::job_value(*job);
    });
    // Grants cached under an earlier configuration folder must not be seen here.
    agent_grants::forget_cache();
  }
  // This body runs before the members are destroyed, so the starter is gone while `started` and
  // `refuse` still exist.
  ~DeployFixture() {
    deploy::set_starter_for_tests({});
    machine_jobs::set_thread_starter_for_tests({});
    machine_jobs::clear_for_tests();
    agent_grants::forget_cache();
  }
  // Enters the loop directly at `from`, with no earlier stage run or approved. It sets no task id,
  // so block notes go to the run and the log but not to a task.
  Loop start(const std::string& from, std::optional<std::string> grant = std::nullopt) {
    StartTx tx;
    tx.key = "k";
    tx.tpl = *lt::builtin("feature");
    tx.template_id = "feature";
    tx.from = from;
    tx.by_person = true;
    tx.grant = std::move(grant);
    auto l = start_tx(w, tx);
    EXPECT_TRUE(l) << (l ? "" : l.error().message);
    return l ? *l : Loop{};
  }
  // Reads from disk at each call, so the tests see what a visit stored. For an unknown key the
  // index operator makes an empty loop.
  Loop loop() {
    auto loops = load_loops(w.root, w.project);
    EXPECT_TRUE(loops);
    return (*loops)["k"];
  }
  // Returns a copy, made while the temporary loop still exists. The stage must have a run already,
  // as the pointer is not checked.
  StageRun run(const std::string& stage) { return *find_stage_state(loop(), stage); }
  deploy::Visit visit() { return deploy::run_stage(w, "k"); }
  // The assertion leaves only this helper, not the test that called it.
  void finish_job(const std::string& tid, const Result<json::Value>& outcome) {
    auto job = machine_jobs::get("p1", tid);
    ASSERT_TRUE(job);
    machine_jobs::finish(*job, outcome);
  }
};

TEST(TaskLoopDeployStage, StagesWithoutThisMachineTargetsArePassedOver) {
  {
    // A preview target that only its own CI deploys: the note has to name it and no job may start.
    DeployFixture f(R"([{"id":"w1","kind":"worker","name":"edge","env":"preview"}])");
    f.start("preview");
    auto v = f.visit();
    ASSERT_TRUE(v) << v.error().message;
    const StageRun r = f.run("preview");
    EXPECT_EQ(r.status, "skipped");
    EXPECT_EQ(*r.note, "passed over: not deployed by REZ, its own CI deploys it: edge (worker)");
    ASSERT_EQ(r.evidence.size(), 1u);
    EXPECT_EQ(json::write(r.evidence[0]),
              R"j({"kind":"note","ref":"loop:preview","note":"passed over: not deployed by REZ, its own CI deploys it: edge (worker)"})j");
    // Passing over also moves the loop on, within the same visit.
    EXPECT_NE(f.loop().current, "preview");
    EXPECT_TRUE(f.started.empty());
  }
  // No targets at all gives the other wording. The first fixture sits in a block of its own, so it
  // has put the shared state back before this one begins.
  DeployFixture f("[]");
  f.start("preview");
  ASSERT_TRUE(f.visit());
  EXPECT_EQ(*f.run("preview").note, "passed over: the project has no preview deploy target");
}

TEST(TaskLoopDeployStage, JobsStartAreWatchedAndFinishTheStage) {
  // "preview" and "dev" belong to the same environment, so one visit starts both; the worker is
  // only named in the closing note.
  DeployFixture f(R"([{"id":"m1","kind":"this-machine","name":"app-m1","env":"preview"},
                      {"id":"m2","kind":"this-machine","name":"app-m2","env":"dev"},
                      {"id":"w1","kind":"worker","name":"edge","env":"preview"}])");
  f.start("preview");
  ASSERT_TRUE(f.visit());
  StageRun r = f.run("preview");
  EXPECT_EQ(*r.note, "deploying 'app-m1', 'app-m2'");
  ASSERT_EQ(r.deploys.size(), 2u);
  EXPECT_EQ(r.deploys[0].job, machine_jobs::get("p1", "m1")->id);
  EXPECT_FALSE(r.deploys[1].job.empty());
  // While a job runs, visits change nothing and start nothing.
  f.finish_job("m1", json::parse(R"({"version":"1.2","url":"https://m1.local"})").value());
  // m1 is done but m2 still runs, so the stage stays active.
  ASSERT_TRUE(f.visit());
  EXPECT_EQ(f.run("preview").status, "active");
  EXPECT_EQ(f.started.size(), 2u);
  // The address is no web address: the stage finishes all the same, but neither note nor evidence
  // shows it.
  f.finish_job("m2", json::parse(R"({"version":"7","url":"ftp://m2"})").value());
  auto v = f.visit();
  ASSERT_TRUE(v) << v.error().message;
  r = f.run("preview");
  EXPECT_EQ(r.status, "done");
  const std::string note =
      "deployed 'app-m1' version 1.2 at https://m1.local, 'app-m2' version 7; not deployed by REZ, its own CI "
      "deploys it: edge (worker)";
  EXPECT_EQ(*r.note, note);
  // One note and one address, m1's.
  ASSERT_EQ(r.evidence.size(), 2u);
  EXPECT_EQ(json::write(r.evidence[1]), R"({"kind":"url","ref":"https://m1.local","note":"loop:preview"})");
  EXPECT_EQ(f.loop().current, "deploy");
}

TEST(TaskLoopDeployStage, RefusedStartsAndFailedJobsBlockTheStage) {
  DeployFixture f(R"([{"id":"m1","kind":"this-machine","name":"app-m1","env":"preview"},
                      {"id":"m2","kind":"this-machine","name":"app-m2","env":"preview"},
                      {"id":"m3","kind":"this-machine","name":"app-m3","env":"preview"}])");
  // The refusal sits in the middle, which shows both sides: m1 stays recorded, m3 is never asked
  // for.
  f.refuse = {"m2"};
  f.start("preview");
  ASSERT_TRUE(f.visit());
  StageRun r = f.run("preview");
  ASSERT_EQ(r.deploys.size(), 1u);
  EXPECT_EQ(r.deploys[0].target, "m1");
  EXPECT_EQ(*r.blocked, "the deploy of 'app-m2' could not start: an app called 'app-m2' from another project runs here");
  EXPECT_EQ(f.started, (std::vector<std::string>{"m1", "m2"}));
  // A blocked stage waits for a person: visits do nothing.
  ASSERT_TRUE(f.visit());
  EXPECT_EQ(f.started.size(), 2u);

  // A failed job: its reason and its last 12 lines.
  DeployFixture g(R"([{"id":"m1","kind":"this-machine","name":"app-m1","env":"preview"}])");
  // From here on this fixture's starter and an emptied registry are in place, so `f` is not
  // visited again.
  g.start("preview");
  ASSERT_TRUE(g.visit());
  const auto job = *machine_jobs::get("p1", "m1");
  for (int i = 1; i <= 15; ++i) machine_jobs::push_line("p1", "m1", job.id, "line " + std::to_string(i));
  // The part after the bar is left out of the block message.
  g.finish_job("m1", fail("the build broke | exit 2"));
  ASSERT_TRUE(g.visit());
  r = g.run("preview");
  EXPECT_EQ(*r.blocked, "the deploy of 'app-m1' failed: the build broke");
  std::string lines;
  for (int i = 4; i <= 15; ++i) lines += "\nline " + std::to_string(i);
  EXPECT_EQ(*r.note, "Last lines of the log of 'app-m1':" + lines);
  // A block does not end the run; it stays active with a reason on it.
  EXPECT_EQ(r.status, "active");
}

TEST(TaskLoopDeployStage, ProductionNeedsAFreshApprovalAndUsesItUp) {
  // No env, so this is a production target.
  DeployFixture f(R"([{"id":"m1","kind":"this-machine","name":"app-m1"}])");
  // Starts at the release itself, so no one has answered the approval before it.
  f.start("release");
  // Empties the ring, so the count below holds only this test's warnings.
  logs::clear_ring();
  ASSERT_TRUE(f.visit());
  const std::string approve =
      "a production deploy follows a person's Approve, and this loop came here without one (the approval before it "
      "was passed over, or it was used by an earlier deploy): run the loop from the approval and answer it there";
  EXPECT_EQ(*f.run("release").blocked, approve);
  EXPECT_TRUE(f.started.empty());
  auto warned = [] {
    std::size_t n = 0;
    for (const auto& e : logs::ring_snapshot())
      if (e.scope == "task-loops" && e.message.find("Approve") != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(warned(), 1u);

  // Approved at the gate: the deploy runs and, done, uses the approval up.
  DeployFixture g(R"([{"id":"m1","kind":"this-machine","name":"app-m1"}])");
  g.start("deploy");
  {
    // Answers the gate as a person would: load, advance and save are one step under the lock, and
    // the block gives it back before the visit.
    std::lock_guard lk(loop_lock());
    auto loops = load_loops(g.w.root, g.w.project);
    ASSERT_TRUE(loops);
    ASSERT_TRUE(advance(g.w, *loops, "k", StageReport{"deploy", {}, std::nullopt, Outcome::Approve}));
    ASSERT_TRUE(save_loops(g.w.root, g.w.project, *loops));
  }
  ASSERT_EQ(g.loop().current, "release");
  ASSERT_TRUE(g.visit());
  ASSERT_EQ(g.run("release").deploys.size(), 1u);
  g.finish_job("m1", json::parse(R"({"version":"2"})").value());
  auto v = g.visit();
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(g.run("release").status, "done");
  EXPECT_EQ(*g.run("release").note, "deployed 'app-m1' version 2");
  // The answer is cleared once the deploy is done, so running the release again would need a new
  // Approve.
  EXPECT_FALSE(g.run("deploy").answer);
}

TEST(TaskLoopDeployStage, LostJobsStartAgainInPreviewAndBlockProduction) {
  DeployFixture f(R"([{"id":"m1","kind":"this-machine","name":"app-m1","env":"preview"}])");
  Loop l = f.start("preview");
  // Takes the start time from the stored run; with another one the attempt would not match and
  // `set_deploys` would change nothing.
  const DeployAttempt a{"k", "preview", *find_stage_state(l, "preview")->started_at};
  // Records a job the registry does not hold, the state a restart leaves behind.
  ASSERT_TRUE(set_deploys(f.w, a, {DeployJob{"m1", "app-m1", "gone-1"}}));
  ASSERT_TRUE(f.visit());
  EXPECT_EQ(f.started, std::vector<std::string>{"m1"});
  EXPECT_EQ(f.run("preview").deploys.at(0).job, machine_jobs::get("p1", "m1")->id);

  DeployFixture g(R"([{"id":"m1","kind":"this-machine","name":"app-m1"}])");
  g.start("deploy");
  {
    std::lock_guard lk(loop_lock());
    auto loops = load_loops(g.w.root, g.w.project);
    ASSERT_TRUE(advance(g.w, *loops, "k", StageReport{"deploy", {}, std::nullopt, Outcome::Approve}));
    ASSERT_TRUE(save_loops(g.w.root, g.w.project, *loops));
  }
  const DeployAttempt b{"k", "release", *g.run("release").started_at};
  // The empty id stands for a deploy written down just before its start; nobody can tell whether
  // it ran, so production has to stop.
  ASSERT_TRUE(set_deploys(g.w, b, {DeployJob{"m1", "app-m1", ""}}));
  ASSERT_TRUE(g.visit());
  EXPECT_TRUE(g.run("release").blocked->starts_with("the production deploy of 'app-m1' was lost when REZ restarted"));
  // The block alone is not enough: no start may have been tried either.
  EXPECT_TRUE(g.started.empty());
}

TEST(TaskLoopDeployStage, AnAgentsStandingOrderHoldsThePreviewUntilAPersonRetries) {
  DeployFixture f(R"([{"id":"m1","kind":"this-machine","name":"app-m1","env":"preview"}])");
  standing_order::StandingOrder order;
  // The pattern covers "deploy:preview", the action the stage asks about.
  order.ask = {"deploy:*"};
  auto minted = agent_grants::mint("bot", {"planning"}, {"p1"}, 3600, order, {});
  ASSERT_TRUE(minted) << minted.error().message;
  ASSERT_TRUE(agent_grants::add(minted->grant, minted->grant.created_at));
  f.start("preview", minted->grant.id);
  ASSERT_TRUE(f.visit());
  EXPECT_EQ(*f.run("preview").blocked,
            "the agent that began this loop does not deploy a preview on its own (its standing order says ask): a "
            "person in the window tries this stage again");
  EXPECT_TRUE(f.started.empty());
  // The person's retry enters the stage again with "go-on": it deploys.
  {
    std::lock_guard lk(loop_lock());
    auto loops = load_loops(f.w.root, f.w.project);
    Loop& loop = (*loops)["k"];
    enter_stage(*loop.resolved, loop, "k", "preview", true, false, now_micros());
    ASSERT_TRUE(save_loops(f.w.root, f.w.project, *loops));
  }
  // This answer lets the deploy through before the grant is looked at; the loop still carries the
  // grant and its order still says ask.
  EXPECT_EQ(f.run("preview").answer, "go-on");
  ASSERT_TRUE(f.visit());
  EXPECT_EQ(f.started, std::vector<std::string>{"m1"});
}

}  // namespace
}  // namespace rez::task_loop
