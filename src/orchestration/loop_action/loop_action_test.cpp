// The loop action over a real projects root: task loops started on a task
// or a finding, followed, stopped, and the action object's checks.
#include "orchestration/loop_action/loop_action.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

using namespace rez;
using Kind = automations::ActionOutcome::Kind;

namespace {

// Text that does not parse becomes a default Value instead of stopping the test, so a mistyped
// literal shows up later as a failed expectation on the action or the check.
json::Value loop_json_of(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

// Each test gets a temporary projects root and an action built over a recording seat starter. The
// starter reads `seats` and `seat_fails` through `this`, so a test can set a failure after the
// action was made. Both are declared before `action` and so outlive it.
struct LoopActionTest : ::testing::Test {
  rez::testing::TempDir root;
  std::vector<task_loop::NextSeat> seats;
  std::optional<std::string> seat_fails;
  std::shared_ptr<automations::AutomationAction> action = loop_action::make_action(
      [this](const std::string& project, const task_loop::NextSeat& next) -> Result<std::string> {
        EXPECT_EQ(project, "p1");
        // The seat is recorded before the failure is decided, so `seats` counts attempts to start
        // one, not successes.
        seats.push_back(next);
        if (seat_fails) return std::unexpected(*seat_fails);
        return std::string("loop-agent");
      });
  // The project has one task, t1, still to do. Its title comes back in the link labels and
  // summaries that the tests compare.
  void SetUp() override {
    rez::testing::write_file(root / "p1/project.json", R"({"meta":{"id":"p1","title":"P1","domain":"coding"}})");
    rez::testing::write_file(
        root / "p1/tasks.json",
        R"({"tasks":[{"id":"t1","title":"Fix the login","status":"todo","createdAt":"2026-01-01T00:00:00Z"}],"next":0,"migrated":[]})");
  }
  // Builds a run as the automations would hand it over. The parameters hold just `task` = t1, so
  // "{{task}}" can be filled and "{{other}}" cannot. No payload is set: a test on a finding adds
  // its own. Passing std::nullopt makes a run of no project.
  automations::ActionRun run_of(const std::string& action_text, std::optional<std::string> project = "p1") {
    automations::ActionRun r;
    r.run_id = "r1";
    r.root = root.path();
    r.automation_id = "auto_nightly";
    r.project = std::move(project);
    r.document = json::Value(json::Object{{"action", loop_json_of(action_text)}});
    // Taken out of the document, so the document has to be filled first.
    r.action = *r.document.find("action");
    r.params = json::Value(json::Object{{"task", "t1"}});
    return r;
  }
};

// Walks one loop through its whole life, and the order matters: start, start again, poll while
// running, cancel, then poll to see the stop. Each step relies on the loop state the step before
// left under the root.
TEST_F(LoopActionTest, ATaskLoopStartsWithItsSeatAndIsFollowedUntilStopped) {
  const auto run = run_of(R"({"kind":"loop","template":"task","task":"{{task}}"})");
  auto out = action->start(run);
  ASSERT_EQ(out.kind, Kind::Pending) << out.error;
  ASSERT_EQ(out.links.size(), 1u);
  EXPECT_EQ(out.links[0].kind, "loop");
  // The action said "{{task}}"; the ref t1 shows it was filled from the run's parameters before
  // the loop was keyed.
  EXPECT_EQ(out.links[0].ref, "t1");
  EXPECT_EQ(out.links[0].label, "Fix the login");
  EXPECT_TRUE(out.summary.starts_with("the task loop began: the task loop is running at ")) << out.summary;
  ASSERT_EQ(seats.size(), 1u) << "the first stage's seat is started";
  auto loops = task_loop::load_loops(root.path(), "p1");
  ASSERT_TRUE(loops);
  ASSERT_TRUE(loops->contains("t1"));
  EXPECT_EQ(loops->at("t1").status, "running");
  // The origin is "automation:" followed by the run's automation id, so the loop can be traced
  // back to what began it.
  EXPECT_EQ(loops->at("t1").origin, "automation:auto_nightly");

  // The same task again follows the running loop.
  auto again = action->start(run);
  EXPECT_EQ(again.kind, Kind::Pending);
  EXPECT_EQ(again.summary, "following the task loop that is already running on Fix the login");
  // Still one seat: following a running loop must not start a second agent on the same stage.
  EXPECT_EQ(seats.size(), 1u);

  EXPECT_EQ(action->poll(run, out.links[0]).kind, Kind::Pending);
  // No value means the stop succeeded; a value would be the reason it did not.
  EXPECT_EQ(action->cancel_pending(run, out.links[0]), std::nullopt);
  auto stopped = action->poll(run, out.links[0]);
  ASSERT_EQ(stopped.kind, Kind::Done);
  // A stopped loop ends the wait as Done with `failed` set, unlike a start that went wrong, which
  // is Kind::Failed with an error. The link now points at the task instead of the loop.
  EXPECT_TRUE(stopped.failed);
  EXPECT_TRUE(stopped.summary.starts_with("the task loop on Fix the login was stopped at ")) << stopped.summary;
  ASSERT_EQ(stopped.links.size(), 1u);
  EXPECT_EQ(stopped.links[0].kind, "task");
  // The third field, the label, is empty, so the message can name the loop by its ref alone.
  EXPECT_EQ(action->poll(run, {"loop", "t9", ""}).error, "the loop on t9 is gone from project p1");
  EXPECT_EQ(action->cancel_pending(run, {"loop", "t9", ""}), std::nullopt) << "a loop that is gone is stopped";
}

// The loop is already stored when its seat fails to start. It has to be stopped then, or it would
// stay "running" with no agent, and later starts would follow it instead of beginning again.
TEST_F(LoopActionTest, ASeatThatDoesNotStartStopsTheLoop) {
  seat_fails = "the seat loop-t1-implement is busy";
  auto out = action->start(run_of(R"({"kind":"loop","template":"task","task":"t1"})"));
  ASSERT_EQ(out.kind, Kind::Failed);
  EXPECT_TRUE(out.error.starts_with("the task loop began, but its ")) << out.error;
  // Just the two ends of the message are compared, which leaves the stage's name in the middle to
  // the template. The starter's own reason closes it unchanged.
  EXPECT_TRUE(out.error.ends_with(
      " seat did not start (the loop is stopped; Resume in the loop panel tries again): the seat loop-t1-implement is busy"))
      << out.error;
  auto loops = task_loop::load_loops(root.path(), "p1");
  EXPECT_EQ(loops->at("t1").status, "stopped");
}

TEST_F(LoopActionTest, AFindingStartsALoopOfItsOwn) {
  auto run = run_of(R"({"kind":"loop","template":"bug-hunt","fromPayload":true})");
  // The \n stands in a raw string, so it is JSON's escape: the parsed evidence is one string with
  // a real line break, which becomes the two lines a and b.
  run.payload = loop_json_of(R"({"title":"Checkout 500s","fingerprint":"chk-500","evidence":"a\nb"})");
  auto out = action->start(run);
  ASSERT_EQ(out.kind, Kind::Pending) << out.error;
  // A finding's loop has no task yet, so it is keyed by "finding:" and the fingerprint. The same
  // fingerprint therefore finds the same loop again.
  EXPECT_EQ(out.links[0].ref, "finding:chk-500");
  auto loops = task_loop::load_loops(root.path(), "p1");
  ASSERT_TRUE(loops->contains("finding:chk-500"));
  ASSERT_TRUE(loops->at("finding:chk-500").finding);
  EXPECT_EQ(loops->at("finding:chk-500").finding->evidence, (std::vector<std::string>{"a", "b"}));
  auto again = action->start(run);
  EXPECT_EQ(again.summary, "following the bug-hunt loop that is already running on Checkout 500s");

  // Once the loop works a task, a further sighting is noted on that task.
  loops->at("finding:chk-500").task_id = "t1";
  // Saving the edited map stands in for a loop that has been given a task since it began. The next
  // start reads it back from disk.
  ASSERT_TRUE(task_loop::save_loops(root.path(), "p1", *loops));
  run.payload = loop_json_of(R"({"title":"Checkout 500s","fingerprint":"chk-500","evidence":"c\nd"})");
  auto third = action->start(run);
  EXPECT_EQ(third.kind, Kind::Pending) << third.error;
  // The link moves from finding:chk-500 to t1, although the loop is still stored under its finding
  // key.
  EXPECT_EQ(third.links.at(0).ref, "t1");
  const std::string tasks = rez::testing::read_file(root / "p1/tasks.json");
  // The new lines c and d are joined with " / " and marked as untrusted, since they come from a
  // log and not from a person.
  EXPECT_NE(tasks.find("seen again (untrusted text from the log): c / d"), std::string::npos) << tasks;
  EXPECT_NE(tasks.find("finding:chk-500"), std::string::npos) << tasks;

  // This run has neither a payload nor an `evidence` parameter, the two places a finding can come
  // from.
  auto none = run_of(R"({"kind":"loop","template":"bug-hunt","fromPayload":true})");
  EXPECT_EQ(action->start(none).error,
            "this loop starts from a finding, and this run carries none: the trigger's payload, or a parameter "
            "`evidence` with the lines");
}

TEST_F(LoopActionTest, RunsThatCannotStart) {
  // Unavailable is for a run whose project or template is not there; Failed is for an action
  // object or task that cannot be used. Each error is compared whole, so a change of wording has
  // to be made here too.
  struct LoopCase {
    std::string action;
    std::optional<std::string> project;
    Kind kind;
    std::string error;
  } cases[] = {
      {R"({"kind":"loop","template":"task","task":"t1"})", std::nullopt, Kind::Unavailable,
       "a loop belongs to a project (its task and its checks are the project's), and this automation belongs to none: "
       "make it a project's automation"},
      {R"({"kind":"loop","template":"task","task":"t1"})", "p9", Kind::Unavailable, "the project 'p9' is not there"},
      {R"({"kind":"loop","template":"task","task":"  "})", "p1", Kind::Failed,
       "a loop action needs a task id (action.task, or a parameter it names)"},
      {R"({"kind":"loop","template":"task","task":"{{other}}"})", "p1", Kind::Failed,
       "{{other}} names no parameter of this run"},
      {R"({"kind":"loop"})", "p1", Kind::Failed, "not a loop action: missing field `template`"},
  };
  for (const auto& c : cases) {
    auto out = action->start(run_of(c.action, c.project));
    EXPECT_EQ(out.kind, c.kind) << c.action;
    EXPECT_EQ(out.error, c.error) << c.action;
  }
  EXPECT_EQ(action->start(run_of(R"({"kind":"loop","template":"no-such","task":"t1"})")).kind, Kind::Unavailable);
  // None of the refused runs got as far as the starter.
  EXPECT_TRUE(seats.empty());
  // The missing project is reported even though the action is an empty object and the link names a
  // loop.
  EXPECT_EQ(action->poll(run_of("{}", std::nullopt), {"loop", "t1", ""}).error,
            "a loop's run belongs to a project, and this one has none");
}

TEST(LoopActionChecks, ProblemsInTheOrderFound) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // The same sentence serves a blank task, a missing one and a `fromPayload` of the wrong type.
  const std::string need = "a loop action needs task (a task id) or fromPayload: true";
  EXPECT_EQ(loop_action::check(loop_json_of(R"({"template":"task","task":"  "})")), (P{{"action", need}}));
  // A value that is no object is treated as one with no fields, so both problems are reported, the
  // template's first.
  EXPECT_EQ(loop_action::check(loop_json_of("[]")),
            (P{{"action.template", "required: task, feature, bug-hunt or a project's own loop template"}, {"action", need}}));
  // The string "true" is not the boolean, so it counts as no `fromPayload` at all.
  EXPECT_EQ(loop_action::check(loop_json_of(R"({"template":"task","fromPayload":"true"})")), (P{{"action", need}}));
  EXPECT_EQ(loop_action::check(loop_json_of(R"({"template":"task","task":"t1","fromPayload":true})")),
            (P{{"action", "a loop action takes task or fromPayload, not both"}}));
  EXPECT_EQ(loop_action::check(loop_json_of(R"({"template":"1abc","task":"t1"})")),
            (P{{"action.template", "a loop template's id is lowercase letters, digits and dashes (task, feature, "
                                   "bug-hunt, or a project's own in .rez/loops), got \"1abc\""}}));
  // Twenty-five lowercase letters break no rule on characters, so the one problem found is the
  // id's length.
  EXPECT_EQ(loop_action::check(loop_json_of(R"({"template":")" + std::string(25, 'a') + R"(","task":"t1"})")).size(), 1u);
  EXPECT_TRUE(loop_action::check(loop_json_of(R"({"template":"feature","fromPayload":true})")).empty());
}

TEST(LoopActionFindings, FingerprintTitleAndLines) {
  // The title is the first line that is not blank, trimmed, while the evidence keeps blank lines
  // and spaces as they came. The number 7 is dropped because it is not a string.
  auto a = loop_action::finding_of(loop_json_of(R"({"evidence":["", "  ", " first real ", 7, "next"]})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "first real");
  EXPECT_EQ(a->evidence, (std::vector<std::string>{"", "  ", " first real ", "next"}));
  // The payload names no fingerprint, so one of 16 characters is made from its content. It has to
  // be repeatable, or a second sighting would start another loop.
  EXPECT_EQ(a->fingerprint.size(), 16u);
  auto b = loop_action::finding_of(loop_json_of(R"({"evidence":["", "  ", " first real ", 7, "next"]})"));
  EXPECT_EQ(a->fingerprint, b->fingerprint) << "the same payload, the same fingerprint";
  EXPECT_EQ(loop_action::finding_of(loop_json_of("{}"))->title, "A finding with no description");
  // A payload that is a bare string is taken as the evidence itself and split at its line breaks.
  EXPECT_EQ(loop_action::finding_of(json::Value("x\ny"))->evidence, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
