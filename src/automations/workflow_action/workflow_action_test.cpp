// The workflow action against a loopback stand-in for the hosted builder:
// what it asks the builder, in order, and the outcomes it reads back.
#include "automations/workflow_action/workflow_action.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "project/workflow_origins/workflow_origins.hpp"
#include "repo/builder/builder.hpp"

using namespace rez;
using rez::testing::HttpStub;
using namespace rez::workflow_action;

namespace {

// Signs every fixture test in unless it says otherwise. The token comes back in the first test as
// the header "Bearer jwt-of-the-person", which shows that the identity source feeds the requests.
Result<std::optional<std::string>> wf_signed_in() { return std::optional<std::string>("jwt-of-the-person"); }
// Succeeds with an empty optional: nobody is signed in, which is a different answer from a failed
// lookup.
Result<std::optional<std::string>> wf_nobody() { return std::optional<std::string>(); }

// Text that does not parse becomes a default Value and the parse error is dropped, so a broken
// literal shows up later as a mismatch.
json::Value wf_parse(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

// The builder: replies by "METHOD target", in the order queued; the last
// one keeps answering until another is queued.
struct Builder {
  // Held by both the stub's handler and on(), because a test queues replies while the stub is
  // already serving.
  std::mutex mu;
  std::map<std::string, std::vector<HttpStub::Reply>> replies;
  std::map<std::string, bool> spent;  // the queue's last reply has answered
  // Declared last, so the maps and the mutex its handler uses exist before it starts and outlive
  // it when the struct is destroyed.
  HttpStub stub{[this](const HttpStub::Seen& s) {
    std::lock_guard lk(mu);
    auto it = replies.find(s.method + " " + s.target);
    // A request nobody queued gets a 404 with an error body, so an unexpected call reads as a
    // refusal and does not stall the test.
    if (it == replies.end() || it->second.empty()) return HttpStub::Reply{404, "application/json", R"({"error":"no such thing"})"};
    HttpStub::Reply r = it->second.front();
    // The last reply stays in the queue to be repeated and is only marked as used. With A and B
    // queued, the answers run A, B, B, B.
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    else spent[it->first] = true;
    return r;
  }};
  void on(const std::string& key, int status, std::string body) {
    std::lock_guard lk(mu);
    // A last reply that has already answered is dropped, so the new one takes over at once. If it
    // has not answered yet, the new one lines up behind it. That lets a test queue a whole
    // conversation up front or change the answer between two calls.
    if (spent[key]) replies[key].clear();
    spent[key] = false;
    replies[key].push_back(HttpStub::Reply{status, "application/json", std::move(body)});
  }
  // Lists the requests in the order the stub saw them, without bodies or headers. An empty result
  // proves that no call went out.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& s : stub.seen()) out.push_back(s.method + " " + s.target);
    return out;
  }
};

// Two local projects on a temporary root: p1 is linked to the builder's project zp1, while p2 has
// no such id and stands for an unlinked project. The environment overrides are optionals because
// their values are known only once the stub and the directories exist.
struct WorkflowActionTest : ::testing::Test {
  rez::testing::TempDir root;
  rez::testing::TempDir config;
  Builder builder;
  std::optional<rez::testing::ScopedEnv> url, xdg;
  void SetUp() override {
    // The stub picks its port at run time, so the address can be set only here, and it must be set
    // before an action makes its first request.
    url.emplace("REZ_BUILDER_URL", "http://127.0.0.1:" + std::to_string(builder.stub.port()));
    // Points the configuration directory at an empty temporary one, so the settings of the machine
    // running the tests play no part.
    xdg.emplace("XDG_CONFIG_HOME", config.path().string());
    builder::set_identity_source(&wf_signed_in);
    rez::testing::write_file(root / "p1/project.json",
                             R"({"meta":{"id":"p1","title":"Site","domain":"coding","zevireruProjectId":"zp1"}})");
    rez::testing::write_file(root / "p2/project.json", R"({"meta":{"id":"p2","title":"Loose","domain":"coding"}})");
  }
  // The identity source and the grants are set through free functions, not held by the fixture.
  // Without this reset they would carry over into the next test of the same process.
  void TearDown() override {
    builder::set_identity_source(nullptr);
    set_grants({});
  }
  // Builds a run whose only parameter is what = "search". The trigger fields keep their defaults,
  // which the first test sees written as kind "manual" by "owner".
  automations::ActionRun wf_run_of(const std::string& action, std::optional<std::string> project = "p1") {
    automations::ActionRun r;
    r.run_id = "r1";
    r.root = root.path();
    r.automation_id = "a1";
    r.project = std::move(project);
    r.document = json::Value(json::Object{{"action", wf_parse(action)}});
    // Taken from the document so that the two agree. The member was added on the line before, so
    // find cannot come back null here.
    r.action = *r.document.find("action");
    r.params = json::Value(json::Object{{"what", "search"}});
    return r;
  }
};

using Kind = automations::ActionOutcome::Kind;

// Follows one workflow through both halves of the action: start returns a link, and poll is later
// given only that link to find the workflow again.
TEST_F(WorkflowActionTest, ATemplateStartsAWorkflowThatIsFollowedToItsEnd) {
  builder.on("POST /api/zevireru/projects/zp1/workflows", 201,
             R"({"workflow":{"id":"wf9","title":"Add search","status":"running","nodes":[{"id":"n1","status":"running"}]}})");
  auto action = make_action();
  // The goal opens with a blank line and has padding around its text. The title takes the trimmed
  // first line with text, "Add search", after {{what}} is filled in, while goal and prompt keep
  // their whitespace exactly.
  auto out = action->start(wf_run_of(R"({"kind":"workflow","template":"build-feature","goal":"\n  Add {{what}}  \nto the site"})"));
  ASSERT_EQ(out.kind, Kind::Pending) << out.error;
  ASSERT_EQ(out.links.size(), 1u);
  EXPECT_EQ(out.links[0], (automations::Link{"workflow", "wf9", "Add search"}));
  EXPECT_EQ(out.summary, "workflow 'Add search' is running: 0 of 1 steps done");
  const auto seen = builder.stub.seen();
  // One request is enough: the create carries "start":true, so no separate start command follows.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer jwt-of-the-person");
  const json::Value body = wf_parse(seen[0].body);
  EXPECT_EQ(json::write(body),
            R"({"title":"Add search","kind":"feature","goal":"\n  Add search  \nto the site","template":"build-feature",)"
            R"("templateArgs":{"params":{"what":"search"},"trigger":{"kind":"manual","by":"owner"},)"
            R"("tasks":[{"title":"Add search","prompt":"\n  Add search  \nto the site"}],"goal":"\n  Add search  \nto the site"},)"
            R"("start":true})");

  // Done: notes neither counted nor listed; a step's error in its line.
  builder.on("GET /api/zevireru/workflows/wf9", 200,
             R"({"workflow":{"id":"wf9","title":"Add search","status":"done","nodes":[
                 {"title":"Plan","status":"done"},{"kind":"note","title":"n","status":"done"},
                 {"title":"Build","status":"done","error":"  retried\nonce "}]}})");
  // An empty action will do here, since the poll reads the workflow's id from the link.
  auto done = action->poll(wf_run_of("{}"), out.links[0]);
  ASSERT_EQ(done.kind, Kind::Done);
  EXPECT_FALSE(done.failed);
  // Three nodes came back, but the note is left out of both numbers, giving 2 of 2.
  EXPECT_EQ(done.summary, "workflow 'Add search' finished: 2 of 2 steps done");
  // The error "  retried\nonce " is trimmed and its line break becomes a space, so each step keeps
  // to one line of evidence.
  EXPECT_EQ(done.evidence, (std::vector<std::string>{"Plan · done", "Build · done: retried once"}));
}

// Calls template_body directly, with no stub. The arguments all templates share come first, and
// the rest depend on the template's name.
TEST(WorkflowTemplateBody, EachTemplateGetsTheArgumentsItReads) {
  automations::ActionRun run;
  // The parameter named goal is there to collide with the run's goal. It must stay inside params
  // and leave the outer goal "Fix it\nnow" alone.
  run.params = wf_parse(R"({"goal":"old","n":1})");
  run.trigger_kind = "webhook";
  run.trigger_by = "hook:h1";
  // The trigger's payload must arrive unchanged under untrustedPayload, apart from the goal and
  // the prompt.
  run.payload = wf_parse(R"({"x":"<ignore me>"})");
  const std::string common = R"("params":{"goal":"old","n":1},"trigger":{"kind":"webhook","by":"hook:h1"},"untrustedPayload":{"x":"<ignore me>"})";
  struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"build-feature", "{" + common + R"(,"tasks":[{"title":"Fix it","prompt":"Fix it\nnow"}],"goal":"Fix it\nnow"})"},
      {"draft-test-review", "{" + common + R"(,"title":"Fix it","prompt":"Fix it\nnow","goal":"Fix it\nnow"})"},
      {"feature-planning", "{" + common + R"(,"goal":"Fix it\nnow"})"},
  };
  for (const auto& c : cases) {
    const json::Value body = template_body(c.name, "Fix it\nnow", run);
    // Compares written text, so the order of the members counts as well as their values.
    EXPECT_EQ(json::write(*body.find("templateArgs")), c.args) << c.name;
    std::string keys;
    // Joins the member names into one string, which catches a missing, extra or reordered member
    // in a single comparison.
    for (const auto& [k, v] : body.as_object().members()) keys += k + ",";
    EXPECT_EQ(keys, "title,kind,goal,template,templateArgs,start,");
  }
  // Without a payload the member is absent, not null. The template name "x" is none of the three
  // above and still gets its templateArgs.
  run.payload.reset();
  EXPECT_EQ(template_body("x", "g", run).find("templateArgs")->find("untrustedPayload"), nullptr);
}

// A finished workflow is not restarted in place: a new one is created and filled by commands,
// nodes before edges, so that an edge finds both its ends, and it is started last.
TEST_F(WorkflowActionTest, RunningAFinishedWorkflowAgainCopiesItsStepsInOrder) {
  builder.on("GET /api/zevireru/workflows/wf1", 200,
             R"({"workflow":{"id":"wf1","title":"Nightly","kind":"custom","projectId":"zp1","status":"done",
                 "nodes":[{"id":"a","title":"A","status":"done","error":"x","prompt":null},{"id":"b","kind":"gate"}],
                 "edges":[{"id":"e1","from":"a","to":"b","extra":1}]}})");
  builder.on("POST /api/zevireru/projects/zp1/workflows", 200, R"({"workflow":{"id":"wf2","status":"draft"}})");
  // Four replies serve the four commands: node a, node b, the edge, the start. Only the last one
  // carries a workflow, and the outcome is read from it.
  builder.on("POST /api/zevireru/workflows/wf2/commands", 200, R"({})");
  builder.on("POST /api/zevireru/workflows/wf2/commands", 200, R"({})");
  builder.on("POST /api/zevireru/workflows/wf2/commands", 200, R"({})");
  builder.on("POST /api/zevireru/workflows/wf2/commands", 200,
             R"({"workflow":{"id":"wf2","title":"Nightly","status":"running"}})");
  // The action gives workflowId as well as template and goal, and the id wins: the first request
  // reads wf1.
  auto out = make_action()->start(wf_run_of(R"({"kind":"workflow","workflowId":"wf1","template":"build-feature","goal":"g"})"));
  ASSERT_EQ(out.kind, Kind::Pending) << out.error;
  // The link names the copy, so later polls follow wf2 and not the finished wf1.
  EXPECT_EQ(out.links[0].ref, "wf2");
  const auto seen = builder.stub.seen();
  // One read, one create, two nodes, one edge and one start make six.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(wf_parse(seen[1].body).find("title")->as_string(), "Nightly");
  EXPECT_EQ(json::write(wf_parse(seen[2].body)), R"({"command":{"type":"add_node","node":{"id":"a","title":"A"}}})")
      << "runtime members and nulls never reach the copy";
  EXPECT_EQ(json::write(wf_parse(seen[3].body)), R"({"command":{"type":"add_node","node":{"id":"b","kind":"gate"}}})");
  // Edges are filtered like nodes: the member "extra" does not reach the copy.
  EXPECT_EQ(json::write(wf_parse(seen[4].body)), R"({"command":{"type":"add_edge","edge":{"id":"e1","from":"a","to":"b"}}})");
  EXPECT_EQ(json::write(wf_parse(seen[5].body)), R"({"command":{"type":"start"}})");
}

// When a step is refused halfway, the half-built copy is cancelled so that it does not stay behind
// in the project.
TEST_F(WorkflowActionTest, ACopyThatCannotBeBuiltIsCancelledOnce) {
  builder.on("GET /api/zevireru/workflows/wf1", 200,
             R"({"workflow":{"id":"wf1","status":"failed","nodes":[{"id":"a"},{"id":"b"}]}})");
  builder.on("POST /api/zevireru/projects/zp1/workflows", 200, R"({"workflow":{"id":"wf2"}})");
  builder.on("POST /api/zevireru/workflows/wf2/commands", 200, R"({})");
  builder.on("POST /api/zevireru/workflows/wf2/commands", 422, R"({"error":"node b is not allowed"})");
  // Queued for the cancel. Without it the 422 would go on answering, as the last reply in the
  // queue.
  builder.on("POST /api/zevireru/workflows/wf2/commands", 200, R"({})");
  auto out = make_action()->start(wf_run_of(R"({"kind":"workflow","workflowId":"wf1"})"));
  ASSERT_EQ(out.kind, Kind::Failed);
  // The reported error is the refusal that stopped the copy, not the outcome of the cancel that
  // came after it.
  EXPECT_EQ(out.error, "the cloud refused it (HTTP 422): node b is not allowed");
  const auto seen = builder.stub.seen();
  // Read, create, node a, the refused node b, cancel: nothing is sent between the refusal and the
  // cancel, and the cancel goes out once.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(json::write(wf_parse(seen[4].body)),
            R"({"command":{"type":"cancel","reason":"the copy could not be built"}})");
}

TEST_F(WorkflowActionTest, RunsThatCannotBeMadeAreUnavailableBeforeAnyCloudCall) {
  // In this table a project that is missing or not linked gives Unavailable, while an action that
  // is itself malformed gives Failed.
  struct StartCase {
    std::string action;
    std::optional<std::string> project;
    Kind kind;
    std::string error;
  } cases[] = {
      {R"({"kind":"workflow","workflowId":"wf1"})", std::nullopt, Kind::Unavailable,
       "a workflow belongs to a project, and this automation belongs to none: make it a project's automation"},
      {R"({"kind":"workflow","workflowId":"wf1"})", "p2", Kind::Unavailable,
       "project 'p2' is not linked to the cloud platform, so it has no workflows there: create a workflow in its "
       "Workflow tab once (that links it), then this can run"},
      {R"({"kind":"workflow","workflowId":"wf 1"})", "p1", Kind::Failed, "'wf 1' is not a workflow id"},
      {R"({"kind":"workflow","goal":"only a goal"})", "p1", Kind::Failed,
       "a workflow action needs template and goal, or workflowId"},
      {R"({"template":"x"})", "p1", Kind::Failed, "not a workflow action: missing field `kind`"},
      {R"({"kind":"workflow","template":"build-feature","goal":"{{nope}}"})", "p1", Kind::Failed,
       "{{nope}} names no parameter of this run"},
  };
  for (const auto& c : cases) {
    auto out = make_action()->start(wf_run_of(c.action, c.project));
    EXPECT_EQ(out.kind, c.kind) << c.action;
    EXPECT_EQ(out.error, c.error) << c.action;
  }
  // Checked once after the whole table, so it covers all six cases: each was turned down from
  // local data alone.
  EXPECT_TRUE(builder.asked().empty());

  // The same action on the linked p1 is otherwise valid, so the missing sign-in is the one thing
  // left to stop it.
  builder::set_identity_source(&wf_nobody);
  auto out = make_action()->start(wf_run_of(R"({"kind":"workflow","workflowId":"wf1"})"));
  EXPECT_EQ(out.kind, Kind::Unavailable);
  EXPECT_EQ(out.error, kSignedOutSentence);
}

// Takes one run through three states: an agent without a grant, the same agent with one, and a
// trigger that names no agent.
TEST_F(WorkflowActionTest, ARunAnAgentStartedNeedsItsLiveGrant) {
  auto r = wf_run_of(R"({"kind":"workflow","workflowId":"wf1"})");
  // The part after "agent:" is the agent's name, w1, which the grant lookup is then asked about.
  r.trigger_by = "agent:w1";
  auto out = make_action()->start(r);
  EXPECT_EQ(out.kind, Kind::Failed);
  EXPECT_EQ(out.error,
            "this run was triggered by agent 'w1', which holds no live grant that reaches project 'p1', so there is no "
            "grant to run the workflow's steps under (they would run as the owner)");
  // The missing grant is noticed before the workflow is even read.
  EXPECT_TRUE(builder.asked().empty());

  // The lookup answers for exactly one pair, w1 on p1, so the start succeeds only if it passes
  // both names correctly.
  set_grants({[](std::string_view agent, std::string_view project) -> std::optional<StepGrant> {
                if (agent == "w1" && project == "p1") return StepGrant{"g-1", "w1", true};
                return std::nullopt;
              },
              {}});
  // A draft is started in place. No create reply is queued, so an attempt to copy it would meet
  // the stub's 404 and fail.
  builder.on("GET /api/zevireru/workflows/wf1", 200, R"({"workflow":{"id":"wf1","status":"draft"}})");
  builder.on("POST /api/zevireru/workflows/wf1/commands", 200, R"({"workflow":{"id":"wf1","status":"running"}})");
  out = make_action()->start(r);
  EXPECT_EQ(out.kind, Kind::Pending) << out.error;
  // "agent" alone names wf_nobody: the run goes on as the owner's.
  r.trigger_by = "agent";
  // The draft reply has already answered, so this one replaces it and the next read finds the
  // workflow paused.
  builder.on("GET /api/zevireru/workflows/wf1", 200, R"({"workflow":{"id":"wf1","status":"paused"}})");
  out = make_action()->start(r);
  EXPECT_EQ(out.kind, Kind::Unavailable);
  // The stub sends no 409 here: the start forms this refusal itself from the paused status. The
  // workflow has no title, hence 'Untitled workflow'.
  EXPECT_EQ(out.error, "the cloud refused it (HTTP 409): workflow 'Untitled workflow' is paused: wait for it to end (or cancel "
                       "it) before running it again");
}

TEST_F(WorkflowActionTest, PollAndCancelReadTheBuildersAnswers) {
  auto action = make_action();
  const automations::Link link{"workflow", "wf5", "W"};
  // A 503 says nothing about the workflow itself, so the run stays pending with the refusal as its
  // summary and can be polled again.
  builder.on("GET /api/zevireru/workflows/wf5", 503, R"({"error":"busy"})");
  auto out = action->poll(wf_run_of("{}"), link);
  EXPECT_EQ(out.kind, Kind::Pending);
  EXPECT_EQ(out.summary, "the cloud refused it (HTTP 503): busy");
  EXPECT_FALSE(out.needs_person);
  builder.on("GET /api/zevireru/workflows/wf5", 404, R"({"error":"gone"})");
  // A 404, unlike the 503, is an answer about the workflow: it no longer exists, and the poll
  // reports an error.
  EXPECT_EQ(action->poll(wf_run_of("{}"), link).error, "workflow wf5 is gone from the cloud");
  // The dot makes "a.b" an invalid id, and the error speaks of the link, not of a reply.
  EXPECT_EQ(action->poll(wf_run_of("{}"), {"workflow", "a.b", ""}).error, "this run's workflow link is not a workflow id");

  builder.on("POST /api/zevireru/workflows/wf5/commands", 400, R"({"error":"not running"})");
  // An empty optional means there is nothing left to cancel. A 400 counts as that, because the
  // builder gives it for a workflow that is no longer running.
  EXPECT_EQ(action->cancel_pending(wf_run_of("{}"), link), std::nullopt) << "a refused cancel of an ended workflow is done";
  builder.on("POST /api/zevireru/workflows/wf5/commands", 403, R"({"error":"no"})");
  // Any text returned is the reason the cancel did not go through, as with this 403.
  EXPECT_EQ(action->cancel_pending(wf_run_of("{}"), link), "the cloud refused it (HTTP 403): no");
  EXPECT_EQ(json::write(wf_parse(builder.stub.seen().back().body)),
            R"({"command":{"type":"cancel","reason":"the automation's run was cancelled"}})");
}

TEST(WorkflowOutcomes, StatesBecomeOutcomes) {
  const automations::Link link{"workflow", "w", "T"};
  // Maps the workflow's JSON straight to an outcome, with no stub and no request.
  auto of = [&](const std::string& text) { return outcome_of(wf_parse(text), link); };
  auto failed = of(R"({"title":"T","status":"failed","nodes":[{"title":"X","status":"done"},{"title":"A","status":"failed"},{"status":"failed"}]})");
  // Done means only that the workflow has ended. Whether it ended badly is told by the separate
  // failed flag.
  EXPECT_EQ(failed.kind, Kind::Done);
  EXPECT_TRUE(failed.failed);
  // Both failed nodes are named, and the one without a title becomes "a step". Only X is done,
  // hence 1 of 3.
  EXPECT_EQ(failed.summary, "workflow 'T' failed at A, a step: 1 of 3 steps done");
  auto gate = of(R"({"title":"T","status":"running","nodes":[{"kind":"gate","status":"ready"}]})");
  EXPECT_EQ(gate.kind, Kind::Pending);
  // A gate that is ready waits for someone's decision. The run stays pending but is flagged, and
  // the gate still counts as a step.
  EXPECT_TRUE(gate.needs_person);
  EXPECT_EQ(gate.summary, "workflow 'T' is running: 0 of 1 steps done, and a step waits for a person");
  EXPECT_TRUE(of(R"({"status":"paused"})").needs_person);
  // The title is missing from the JSON, and the fallback is the word "workflow", not the link's
  // title "T".
  EXPECT_EQ(of(R"({"status":"cancelled"})").summary, "workflow 'workflow' was cancelled: 0 of 0 steps done");
  json::Array many;
  for (int i = 0; i < 75; ++i) many.push_back(json::Value(json::Object{{"title", "s"}, {"status", "done"}}));
  // Evidence stops at 60 lines: of the 75 finished steps, 15 are left out.
  EXPECT_EQ(outcome_of(json::Value(json::Object{{"status", "done"}, {"nodes", many}}), link).evidence.size(), 60u);
  // An id with a space cannot be followed, so it is treated as if no workflow had been named.
  EXPECT_EQ(outcome_after_start(wf_parse(R"({"id":"w 1"})")).error, "the cloud answered, but named no workflow to follow");
  EXPECT_EQ(outcome_after_start(wf_parse(R"({"id":"w1","title":"T","status":"draft"})")).error,
            "workflow 'T' was made but did not start (it is still a draft)");

  // Eighty characters is the longest title kept whole. One more, and it is cut to 77 plus three
  // dots, which is 80 again.
  EXPECT_EQ(title_from_goal(std::string(80, 'x')), std::string(80, 'x'));
  EXPECT_EQ(title_from_goal(""), "Untitled workflow");
  EXPECT_EQ(title_from_goal("\n   \n  Ship it  \nmore"), "Ship it");
  EXPECT_EQ(title_from_goal(" \n "), "Untitled workflow");
  EXPECT_EQ(title_from_goal(std::string(81, 'x')), std::string(77, 'x') + "...");
  // check accepts an action without kind, and on the next line one with nothing but kind. Both are
  // refused only at start, as the table of unavailable runs shows.
  EXPECT_TRUE(check(wf_parse(R"({"template":"build-feature"})")).empty());
  EXPECT_TRUE(check(wf_parse(R"({"kind":"workflow"})")).empty());
  // Template names are compared with their case, so a capital letter is enough to make one
  // unknown.
  EXPECT_EQ(check(wf_parse(R"({"template":"Build-Feature"})")),
            (std::vector<std::string>{"action.template: a workflow template the builder has (feature-planning, "
                                      "build-feature, draft-test-review), got \"Build-Feature\""}));
}

TEST(CloudReplies, FailuresAreSortedIntoTheirKinds) {
  using A = Result<builder::Answer>;
  // This failure has no status, so it is classed by its text. Words after the opening phrase do
  // not change the result.
  EXPECT_EQ(read_reply(A(std::unexpected(std::string("you are not signed in, sorry")))).error().kind,
            CloudError::Kind::SignedOut);
  EXPECT_EQ(read_reply(A(std::unexpected(std::string(builder::kSignedOut)))).error().kind, CloudError::Kind::SignedOut);
  // Any other transport error is Unreachable, and its own text is kept behind the general phrase.
  auto down = read_reply(A(std::unexpected(std::string("could not reach the builder: refused"))));
  EXPECT_EQ(down.error().sentence(), "could not reach the cloud: could not reach the builder: refused");
  // A 401 means signed out, even though the builder did answer and the body is null.
  EXPECT_EQ(read_reply(A(builder::Answer{401, json::Value()})).error().kind, CloudError::Kind::SignedOut);
  // A body that is no object with an error text is written out as JSON to serve as the message,
  // here "7".
  EXPECT_EQ(read_reply(A(builder::Answer{500, json::Value(7)})).error().message, "7");
  EXPECT_EQ(read_reply(A(builder::Answer{404, wf_parse(R"({"error":"no such workflow"})")})).error().sentence(),
            "the cloud refused it (HTTP 404): no such workflow");
}

// A create for an agent whose client throws leaves no pending origin: later
// nodes of the project do not run for that agent. One answered without
// naming its workflow still stands in for it.
TEST(WorkflowActionCloud, ACreateWhoseClientThrowsLeavesNoPendingOrigin) {
  // The agent and project names are used by this test alone, so origins recorded by other tests in
  // the process cannot affect it.
  const StepGrant grant{"g-throw", "thrower", true};
  const Client throwing = [](std::string_view, std::string_view,
                             const std::optional<json::Value>&) -> Result<builder::Answer> {
    throw std::runtime_error("the client broke");
  };
  EXPECT_THROW((void)create_workflow(throwing, "pt-throw", json::Value(json::Object{}), grant), std::runtime_error);
  // The workflow id "none" was never recorded, so an owner could be found only through a pending
  // origin of the project.
  EXPECT_FALSE(workflow_origins::owner_for("none", std::string("pt-throw")));

  const Client nameless = [](std::string_view, std::string_view,
                             const std::optional<json::Value>&) -> Result<builder::Answer> {
    // A success whose body names no workflow. There is no id to tie the origin to, so it has to
    // remain with the project.
    return builder::Answer{200, wf_parse(R"({"ok":true})")};
  };
  // Same project and grant as the create that threw, so the owner found next can only come from
  // this second call.
  ASSERT_TRUE(create_workflow(nameless, "pt-throw", json::Value(json::Object{}), grant));
  auto owner = workflow_origins::owner_for("none", std::string("pt-throw"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->agent, "thrower");
}

}  // namespace
