// The n8n action against the fake n8n (a real child serving n8n's API,
// webhooks and MCP tool on loopback, logging every request), with the n8n
// entries held in memory.
#include "automations/n8n_action/n8n_action.hpp"

#include <gtest/gtest.h>

#include "automations/n8n/test_secrets.hpp"
#include "automations/texts.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/script_stand_in.hpp"

using namespace rez;
using Kind = automations::ActionOutcome::Kind;
using rez::n8n::testing::MemorySecrets;
using rez::testing::ScopedEnv;
using rez::testing::ScriptStandIn;

namespace {

// Text that does not parse becomes a default value instead of an error, so the call can be nested
// inside other expressions.
json::Value n8n_parse(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

// Workflows wf1 (active, a POST webhook at "lead"), wf2 (inactive), wf3
// (active, a GET webhook at "/q/") and wf4 (its only webhook disabled).
std::string seed(const std::string& status) {
  // Both keys here must match the ones in the fixture's MemorySecrets, and nextExecution is where
  // the 77 in the tests' links and summaries comes from. The status argument is spliced in between
  // the two raw strings. wf3 writes its node type in capitals, its path with slashes and no
  // httpMethod, and a test below still expects it to be called as GET /webhook/q.
  return R"({"keys":[{"id":"k1","label":"REZ","raw":"key-1","scopes":[]}],"mcpToken":"mcp-1","nextExecution":77,)"
         R"("executionStatus":")" + status + R"(","workflows":[
    {"id":"wf1","name":"Leads","active":true,"nodes":[{"name":"Hook","type":"n8n-nodes-base.webhook","parameters":{"path":"lead","httpMethod":"POST"}}]},
    {"id":"wf2","name":"Off","active":false,"nodes":[{"name":"Hook","type":"n8n-nodes-base.webhook","parameters":{"path":"off"}}]},
    {"id":"wf3","name":"Query","active":true,"nodes":[{"name":"Hook","type":"N8N-NODES-BASE.WEBHOOK","parameters":{"path":"/q/"}}]},
    {"id":"wf4","name":"Gone","active":true,"nodes":[{"name":"Hook","type":"n8n-nodes-base.webhook","disabled":true,"parameters":{"path":"x"}}]}]})";
}

// Each test calls serve() first, then builds an action and runs it, then reads the requests back
// through asked(), which dereferences n8n and so needs a served fake.
struct N8nActionTest : ::testing::Test {
  std::unique_ptr<ScriptStandIn> n8n;
  std::optional<ScopedEnv> url;
  // api_key and mcp_token are the seed's own values; webhook_secret is the one expected back in
  // the x-rez-webhook-secret header.
  MemorySecrets secrets{{{"api_key", "key-1"}, {"mcp_token", "mcp-1"}, {"webhook_secret", "hook-secret"}}};
  // The action's clock in milliseconds. It stands still until a test moves it.
  std::int64_t now = 1'000'000;
  void serve(const std::string& status) {
    n8n = std::make_unique<ScriptStandIn>(n8n::testing::fake_n8n_script(), std::vector<std::string>{},
                                          [&](const std::filesystem::path& dir) {
                                            rez::testing::write_file(dir / "seed.json", seed(status));
                                          });
    ASSERT_GT(n8n->port(), 0);
    // The address is known only once the child has a port, so the variable is set last.
    url.emplace("REZ_N8N_URL", n8n->base());
  }
  // The default of 60 s leaves start() time to see a finished execution; a test that wants a
  // pending run passes a shorter wait. The action keeps a pointer to the fixture's secrets and to
  // the fixture itself, so it must not outlive the test.
  std::shared_ptr<automations::AutomationAction> action(std::chrono::milliseconds inline_follow = std::chrono::milliseconds(60000)) {
    n8n_action::Setup s;
    s.secrets = &secrets;
    s.follow_inline = inline_follow;
    s.find_execution = std::chrono::milliseconds(600);
    // Reads the member at each call, so an action built earlier sees a later change of the clock.
    s.now_ms = [this] { return now; };
    return n8n_action::make_action(s);
  }
  // The action is placed in the document and then copied from there, so the two agree. The
  // parameter who is what fills {{who}} in a body; payload and cancelled are left for the test to
  // set.
  automations::ActionRun n8n_run_of(const std::string& action_text) {
    automations::ActionRun r;
    r.run_id = "r1";
    r.automation_id = "a1";
    r.project = "p1";
    r.document = json::Value(json::Object{{"action", n8n_parse(action_text)}});
    r.action = *r.document.find("action");
    r.params = json::Value(json::Object{{"who", "ada"}});
    return r;
  }
  // The log covers the whole test, so counts add up over successive calls: a second stop request
  // is seen as 2, not 1.
  std::vector<json::Value> asked(const std::string& method, const std::string& path) const {
    std::vector<json::Value> out;
    for (auto& e : n8n->log())
      if (e.find("method")->as_string() == method && e.find("path")->as_string() == path) out.push_back(e);
    return out;
  }
};

// One start() covers the whole path here: the POST to the webhook, the search for the execution it
// caused, and the wait for its end, which comes at once because the fake reports success.
TEST_F(N8nActionTest, AProductionWebhookRunIsFollowedToItsExecution) {
  serve("success");
  auto run = n8n_run_of(R"({"kind":"n8n","workflowId":"wf1","mode":"webhook"})");
  run.payload = n8n_parse(R"({"lead":"x"})");
  auto out = action()->start(run);
  ASSERT_EQ(out.kind, Kind::Done) << out.error;
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.summary, "n8n execution 77 succeeded");
  ASSERT_EQ(out.links.size(), 1u);
  EXPECT_EQ(out.links[0].kind, "n8n-execution");
  // The link reads workflow/execution, the form that poll() and cancel_pending() take back.
  EXPECT_EQ(out.links[0].ref, "wf1/77");
  const auto hooks = asked("POST", "/webhook/lead");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].find("headers")->find("x-rez-webhook-secret")->as_string(), "hook-secret");
  // The run's parameters sit at the top level, while the trigger's data is wrapped and marked
  // under untrustedPayload, so a workflow can tell the two apart.
  EXPECT_EQ(json::write(*hooks[0].find("body")),
            R"({"who":"ada","untrustedPayload":{"untrusted":true,"truncated":false,"value":{"lead":"x"}}})");
}

TEST_F(N8nActionTest, WebhooksThatCannotBeCalled) {
  serve("success");
  struct HookCase {
    std::string action;
    Kind kind;
    std::string error;
  } cases[] = {
      {R"({"kind":"n8n","workflowId":"wf2","mode":"webhook"})", Kind::Unavailable,
       "n8n workflow 'Off' is not active, so its production webhook is not listening: activate it (mode activate), or "
       "run it with mode editor"},
      {R"({"kind":"n8n","workflowId":"wf4","mode":"webhook"})", Kind::Failed,
       "n8n workflow 'Gone' has no Webhook trigger, so mode webhook cannot run it: use mode editor"},
      {R"({"kind":"n8n","workflowId":"nope","mode":"webhook"})", Kind::Unavailable,
       "n8n does not have that workflow or execution (Not Found)"},
      {R"({"kind":"n8n","workflowId":"wf 1"})", Kind::Failed, "'wf 1' is not an n8n workflow id"},
      {R"({"kind":"n8n","workflowId":"wf1","mode":"Webhook"})", Kind::Failed,
       "'Webhook' is not a way to run an n8n workflow (editor, webhook, activate, deactivate)"},
      {R"({"kind":"n8n"})", Kind::Failed, "not an n8n action: missing field `workflowId`"},
  };
  // Unavailable stands for a workflow that is switched off or not found, Failed for an action that
  // cannot work as written.
  for (const auto& c : cases) {
    auto out = action()->start(n8n_run_of(c.action));
    EXPECT_EQ(out.kind, c.kind) << c.action;
    EXPECT_EQ(out.error, c.error) << c.action;
  }
  EXPECT_TRUE(asked("POST", "/webhook/off").empty()) << "an inactive workflow's webhook is not called";

  // A GET webhook takes the parameters in its query, never the trigger's data.
  auto get = n8n_run_of(R"({"kind":"n8n","workflowId":"wf3","mode":"webhook","body":{"a":null,"b":2,"c":"{{who}}"}})");
  // Set only so that it would show up in the query if the action passed it on.
  get.payload = json::Value("untrusted words");
  auto out = action()->start(get);
  EXPECT_EQ(out.kind, Kind::Done) << out.error;
  const auto q = asked("GET", "/webhook/q");
  ASSERT_EQ(q.size(), 1u);
  // A null becomes an empty value, the number its digits, and {{who}} the parameter ada.
  EXPECT_EQ(q[0].find("query")->as_string(), "a=&b=2&c=ada");

  // The seed does not know this key, so n8n refuses the call. It comes last because the calls
  // above need the right one.
  secrets.put("api_key", "wrong").value();
  auto refused = action()->start(n8n_run_of(R"({"kind":"n8n","workflowId":"wf1","mode":"webhook"})"));
  EXPECT_EQ(refused.kind, Kind::Unavailable) << refused.error;
}

TEST_F(N8nActionTest, AnEditorRunStillGoingIsPolledAndStopped) {
  serve("running");
  // The seeded execution never finishes, so after 300 ms start() stops waiting and hands back a
  // pending run.
  auto a = action(std::chrono::milliseconds(300));
  const auto run = n8n_run_of(R"({"kind":"n8n","workflowId":"wf1"})");
  auto out = a->start(run);
  ASSERT_EQ(out.kind, Kind::Pending) << out.error;
  // The manual run itself waits a little for the execution before it answers.
  EXPECT_TRUE(out.summary.starts_with("n8n execution 77 is still running after ")) << out.summary;
  ASSERT_EQ(out.links.size(), 1u);
  EXPECT_EQ(out.links[0].ref, "wf1/77");
  // A pending run leaves a notice under its link's ref; the two-hour limit tested below is
  // measured from it.
  EXPECT_TRUE(automations::notice_since("n8n:wf1/77"));
  auto polled = a->poll(run, out.links[0]);
  EXPECT_EQ(polled.kind, Kind::Pending);
  EXPECT_EQ(polled.summary, "n8n execution 77 is running");
  // No value means the stop was accepted; a refusal comes back as a sentence, as with the
  // malformed link below.
  EXPECT_EQ(a->cancel_pending(run, out.links[0]), std::nullopt);
  EXPECT_EQ(asked("POST", "/api/v1/executions/77/stop").size(), 1u);
  EXPECT_FALSE(automations::notice_since("n8n:wf1/77"));
  EXPECT_EQ(a->cancel_pending(run, {"n8n-execution", "wf1/12/3", ""}), "this run's n8n link is not <workflow>/<execution>");

  // Two hours on, the follow ends and n8n is asked to stop.
  automations::notice_set("n8n:wf1/77", now);
  // Two hours are 7,200,000 ms, so the clock now reads 8,200,001, one millisecond past the limit.
  now += 7200 * 1000 + 1;
  auto late = a->poll(run, out.links[0]);
  ASSERT_EQ(late.kind, Kind::Done);
  // The action did come to an end, so the kind is Done and the bad result is told by this flag.
  EXPECT_TRUE(late.failed);
  EXPECT_EQ(late.summary,
            "n8n execution 77 was still going after 2 hours: the run stops following it, and n8n was asked to stop it");
  EXPECT_EQ(asked("POST", "/api/v1/executions/77/stop").size(), 2u);
}

// A run cancelled while its editor run starts stops the execution at once,
// without waiting on it first.
TEST_F(N8nActionTest, AnEditorRunCancelledAtItsStartIsStoppedWithoutWaiting) {
  serve("running");
  auto run = n8n_run_of(R"({"kind":"n8n","workflowId":"wf1","mode":"editor"})");
  // True from the first time it is asked, so the cancellation is already there when the editor run
  // starts.
  run.cancelled = [] { return true; };
  auto out = action()->start(run);
  ASSERT_EQ(out.kind, Kind::Failed);
  EXPECT_EQ(out.error, "the run was cancelled while n8n's execution was being followed, and n8n was asked to stop it");
  EXPECT_EQ(asked("POST", "/api/v1/executions/77/stop").size(), 1u);
  EXPECT_TRUE(asked("GET", "/api/v1/executions/77").empty()) << "the execution was not waited on";
}

TEST_F(N8nActionTest, WorkflowsAreSwitchedOnAndOff) {
  // wf2 is seeded inactive, so the first call really changes it and the second changes it back.
  serve("success");
  auto on = action()->start(n8n_run_of(R"({"kind":"n8n","workflowId":"wf2","mode":"activate"})"));
  EXPECT_EQ(on.kind, Kind::Done) << on.error;
  EXPECT_EQ(on.summary, "n8n workflow wf2 is now active");
  auto off = action()->start(n8n_run_of(R"({"kind":"n8n","workflowId":"wf2","mode":"deactivate"})"));
  EXPECT_EQ(off.summary, "n8n workflow wf2 is now inactive");
}

TEST(N8nActionPayloads, BodiesParametersAndTheTriggersData) {
  const json::Value params = n8n_parse(R"({"n":3})");
  auto plain = n8n_action::payload_of(std::nullopt, params, std::nullopt);
  EXPECT_EQ(json::write(*plain), R"({"n":3})");
  // An array has no place for a further key, so it moves under data beside the trigger's data. The
  // parameter 3 is filled into a string and so arrives as "3".
  auto array = n8n_action::payload_of(n8n_parse(R"(["{{n}}"])"), params, json::Value("t"));
  EXPECT_EQ(json::write(*array), R"({"data":["3"],"untrustedPayload":{"untrusted":true,"truncated":false,"value":"t"}})");
  // A placeholder that names no parameter gives no payload at all, instead of an empty text.
  EXPECT_FALSE(n8n_action::payload_of(n8n_parse(R"({"x":"{{nope}}"})"), params, std::nullopt));
  EXPECT_EQ(n8n_action::check(n8n_parse(R"({"workflowId":"a b"})")),
            (std::vector<std::string>{"action.workflowId: an n8n workflow id (letters, digits, - and _), got \"a b\""}));
  EXPECT_TRUE(n8n_action::check(n8n_parse(R"({"workflowId":42})")).empty());
  // Every one of the 65 letters is allowed, so the single complaint is about length.
  EXPECT_EQ(n8n_action::check(n8n_parse(R"({"workflowId":")" + std::string(65, 'a') + "\"}")).size(), 1u);
  // A null body reads the same as no body, and a missing mode means editor.
  auto spec = json::from_value<n8n_action::N8nSpec>(n8n_parse(R"({"kind":"n8n","workflowId":"w1","body":null})"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->mode, "editor");
  EXPECT_FALSE(spec->body);
  EXPECT_EQ(n8n_action::from_n8n_error(n8n::N8nError::bad_status("boom", 500)).kind, Kind::Failed);
  EXPECT_EQ(n8n_action::from_n8n_error(n8n::N8nError::bad_status("gone", 404)).error,
            "n8n does not have that workflow or execution (gone)");
}

}  // namespace
