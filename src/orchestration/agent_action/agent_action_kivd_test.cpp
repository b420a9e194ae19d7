// The agent and n8n actions on the real program: a project's automation run
// by hand is set going, left running with its link, and finished by the
// engine's next look at it. The agent daemon and n8n are loopback stand-ins
// that log what they were asked.
#include <gtest/gtest.h>

#include <mutex>

#include "automations/n8n/test_secrets.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/script_stand_in.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::testing::HttpStub;

namespace {

// Asks for the run again and again until its status is none of queued, running and waiting, then
// hands back the run object itself. Any other status ends the wait, a failed run's as much as a
// good one's, so the caller must still check which one it got.
json::Value run_finished(const kf::Served& s, const std::string& run_id,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
  const json::Value got = s.poll(
      "/api/automations/runs/" + run_id,
      [](const json::Value& v) {
        const std::string st = kf::str(kf::member(v, "run"), "status");
        return st != "queued" && st != "running" && st != "waiting";
      },
      limit);
  return kf::member(got, "run");
}

// Makes a manual automation in project p1 and returns its id. The action is spliced into the body
// as raw text, so it must already be a valid JSON object. The status is checked with EXPECT
// because gtest's ASSERT macros need a function that returns void.
std::string automation_of(const kf::Served& s, const std::string& action) {
  const kf::Answer a = s.call("POST", "/api/automations",
                              R"({"name":"Hand","scope":{"project":"p1"},"trigger":{"kind":"manual"},"action":)" +
                                  action + "}");
  EXPECT_EQ(a.status, 200u) << a.body;
  return kf::str(kf::member(a.json(), "automation"), "id");
}

}  // namespace

// The whole path of a submitted prompt: the run request sends "submit", the engine's later look
// sends "runs", and the answer found there closes the run. The directory, the mutex and the host
// list are declared ahead of the stub because its handler uses them for as long as it lives.
TEST(AutomationActionsOnKivd, AnAgentOfTheDaemonAnswersTheRun) {
  rez::testing::TempDir agents;
  std::mutex mu;
  std::vector<std::string> hosts;
  HttpStub daemon([&](const HttpStub::Seen& seen) {
    {
      // The handler can run beside the test's own thread, so the host list is written under the
      // lock, which is dropped before the body is parsed.
      std::lock_guard lk(mu);
      hosts.push_back(seen.header("host"));
    }
    auto body = json::parse(seen.body);
    const std::string op = body ? kf::str(*body, "op") : "";
    if (op == "submit") return HttpStub::Reply{200, "application/json", R"({"ok":true,"result":{"runId":"r1"}})"};
    if (op == "runs")
      return HttpStub::Reply{200, "application/json",
                             R"({"ok":true,"result":{"runs":[{"runId":"r1","status":"done","result":"ok\nline2"}]}})"};
    return HttpStub::Reply{400, "application/json", R"({"ok":false,"error":{"message":"no op"}})"};
  });
  // The port is known only once the stub listens, so this file is written after it. The program
  // starts later still and finds the daemon in place from its first look.
  rez::testing::write_file(agents / ".zuzaro/daemon.json",
                           R"({"host":"127.0.0.1","port":)" + std::to_string(daemon.port()) + "}");
  // The token file ends in a newline, while the header checked below carries the bare token, so
  // the line ending has to be dropped on reading.
  rez::testing::write_file(agents / ".zuzaro/token", "the-daemon-token\n");
  kf::Served s({{"REZ_KEYCHAIN", "memory"}, {"REZ_AGENTS_ROOT", agents.path().string()}});
  ASSERT_TRUE(s.healthy);
  kf::new_repo(s.home.root() / "p1/repo");

  const std::string id = automation_of(s, R"({"kind":"agent","via":"zuzaro","agent":"bot","prompt":"say ok"})");
  const kf::Answer run = s.call("POST", "/api/automations/" + id + "/run", "");
  ASSERT_EQ(run.status, 200u) << run.body;
  const json::Value over = run_finished(s, kf::str(kf::member(run.json(), "run"), "id"));
  EXPECT_EQ(kf::str(over, "status"), "succeeded") << json::write(over);
  // Only the first line of the two-line result, "ok", reaches the summary.
  EXPECT_EQ(kf::str(over, "summary"), "bot answered: ok");
  // The ref joins the agent's name and the run id from the submit reply: "bot" and "r1" give
  // "bot/r1". It is all a later poll needs to find the run again.
  EXPECT_EQ(json::write(kf::member(over, "links")), R"([{"kind":"agent-run","ref":"bot/r1","label":"bot run"}])");
  const auto seen = daemon.seen();
  // One submit and at least one look at the runs. It is a lower bound because health probes and
  // further looks may add to the log.
  ASSERT_GE(seen.size(), 2u);
  // The supervisor's health probe asks no token; every call of the run does.
  for (const auto& r : seen)
    if (r.target != "/health") EXPECT_EQ(r.header("authorization"), "Bearer the-daemon-token") << r.target;
  // The stub is still listening here, so a late call could yet add a host while the list is read.
  std::lock_guard lk(mu);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The port after the colon is left open.
  for (const auto& h : hosts) EXPECT_EQ(h.rfind("127.0.0.1:", 0), 0u) << h;
}

TEST(AutomationActionsOnKivd, AnN8nWebhookRunEndsWithItsExecution) {
  // The seed sets what the assertions below expect: the next execution is numbered 77, wf1 is
  // active with a POST webhook, and wf2 is inactive.
  rez::testing::ScriptStandIn n8n(rez::n8n::testing::fake_n8n_script(), {}, [](const fs::path& dir) {
    rez::testing::write_file(dir / "seed.json", R"({"keys":[{"id":"k1","label":"REZ","raw":"key-1","scopes":[]}],
      "nextExecution":77,"workflows":[
      {"id":"wf1","name":"Leads","active":true,"nodes":[{"name":"Hook","type":"n8n-nodes-base.webhook","parameters":{"path":"lead","httpMethod":"POST"}}]},
      {"id":"wf2","name":"Off","active":false,"nodes":[{"name":"Hook","type":"n8n-nodes-base.webhook","parameters":{"path":"off"}}]}]})");
  });
  ASSERT_GT(n8n.port(), 0);
  kf::Served s({{"REZ_KEYCHAIN", "memory"}, {"REZ_N8N_URL", n8n.base()}, {"REZ_N8N_API_KEY", "key-1"},
                {"REZ_N8N_MANAGED", "0"}});
  ASSERT_TRUE(s.healthy);
  kf::new_repo(s.home.root() / "p1/repo");

  // The secret n8n checks on its webhooks is made first; the run's trigger
  // data travels in the body only, marked untrusted.
  const kf::Answer secret = s.call("POST", "/api/automations/n8n/webhook-secret");
  ASSERT_EQ(secret.status, 200u) << secret.body;
  std::string made;
  for (const auto& r : n8n.log())
    if (kf::str(r, "path") == "/api/v1/credentials" && kf::str(r, "method") == "POST")
      made = kf::str(kf::member(kf::member(r, "body"), "data"), "value");
  ASSERT_FALSE(made.empty()) << "n8n was given the secret";
  EXPECT_EQ(secret.body.find(made), std::string::npos);

  const std::string on = automation_of(s, R"({"kind":"n8n","workflowId":"wf1","mode":"webhook"})");
  const kf::Answer run =
      s.call("POST", "/api/automations/" + on + "/run", R"({"params":{},"payload":{"lead":"a@b.example"}})");
  ASSERT_EQ(run.status, 200u) << run.body;
  const json::Value over = run_finished(s, kf::str(kf::member(run.json(), "run"), "id"));
  EXPECT_EQ(kf::str(over, "status"), "succeeded") << json::write(over);
  EXPECT_EQ(kf::str(over, "summary"), "n8n execution 77 succeeded");
  // The ref is the workflow id and the execution id, here wf1 and 77.
  EXPECT_EQ(kf::str(kf::member(over, "links").as_array().at(0), "ref"), "wf1/77");
  int hooks = 0;
  // The log also holds the API calls, so everything but the webhook's path is passed over. The
  // checks inside would hold trivially if no call matched, which is why the calls are counted as
  // well.
  for (const auto& r : n8n.log()) {
    if (kf::str(r, "path") != "/webhook/lead") continue;
    ++hooks;
    EXPECT_EQ(kf::str(r, "method"), "POST");
    EXPECT_EQ(kf::str(kf::member(r, "headers"), "x-rez-webhook-secret"), made);
    const json::Value& carried = kf::member(kf::member(r, "body"), "untrustedPayload");
    EXPECT_TRUE(kf::member(carried, "untrusted").as_bool()) << json::write(kf::member(r, "body"));
    EXPECT_EQ(json::write(kf::member(carried, "value")), R"({"lead":"a@b.example"})");
    EXPECT_EQ(kf::str(r, "query").find("a@b"), std::string::npos);
  }
  EXPECT_EQ(hooks, 1);

  // The rows show the workflow with its trigger in words and the execution just made.
  const kf::Answer rows = s.call("GET", "/api/automations/n8n/rows");
  ASSERT_EQ(rows.status, 200u) << rows.body;
  const json::Value listed = rows.json();
  const json::Value& first = kf::member(listed, "rows").as_array().at(0);
  EXPECT_EQ(kf::str(first, "id"), "wf1");
  // The words are built from the node's parameters: httpMethod POST and path lead read as "POST
  // /lead".
  EXPECT_EQ(json::write(kf::member(first, "triggers")), R"([{"kind":"webhook","detail":"POST /lead"}])");
  EXPECT_EQ(kf::str(kf::member(first, "lastExecution"), "id"), "77");
  EXPECT_EQ(rows.body.find(made), std::string::npos);

  // An inactive workflow does not fail the run. It ends as skipped with the reason unavailable,
  // and the summary tells the user both ways forward.
  const std::string off = automation_of(s, R"({"kind":"n8n","workflowId":"wf2","mode":"webhook"})");
  const kf::Answer run2 = s.call("POST", "/api/automations/" + off + "/run", "");
  const json::Value skipped = run_finished(s, kf::str(kf::member(run2.json(), "run"), "id"));
  EXPECT_EQ(kf::str(skipped, "status"), "skipped") << json::write(skipped);
  EXPECT_EQ(kf::str(skipped, "reason"), "unavailable");
  EXPECT_EQ(kf::str(skipped, "summary"),
            "n8n workflow 'Off' is not active, so its production webhook is not listening: activate it (mode "
            "activate), or run it with mode editor");
}

// A production webhook that takes the call and never answers: the call
// gives up after its 30 s, and the run ends then, not run by n8n.
TEST(AutomationActionsOnKivd, AWebhookThatNeverAnswersEndsTheRunAfterThirtySeconds) {
  // The hang of 90 s outlasts the 30 s the call is given, so it is the caller that gives up.
  rez::testing::ScriptStandIn n8n(rez::n8n::testing::fake_n8n_script(), {}, [](const fs::path& dir) {
    rez::testing::write_file(dir / "seed.json", R"({"keys":[{"id":"k1","label":"REZ","raw":"key-1","scopes":[]}],
      "nextExecution":5,"workflows":[
      {"id":"wf3","name":"Stuck","active":true,"nodes":[{"name":"Hook","type":"n8n-nodes-base.webhook",
       "parameters":{"path":"stuck","httpMethod":"POST","fakeHangSeconds":90}}]}]})");
  });
  ASSERT_GT(n8n.port(), 0);
  kf::Served s({{"REZ_KEYCHAIN", "memory"}, {"REZ_N8N_URL", n8n.base()}, {"REZ_N8N_API_KEY", "key-1"},
                {"REZ_N8N_MANAGED", "0"}});
  ASSERT_TRUE(s.healthy);
  kf::new_repo(s.home.root() / "p1/repo");
  const std::string id = automation_of(s, R"({"kind":"n8n","workflowId":"wf3","mode":"webhook"})");
  // Taken before the run is asked for, so the measured time includes the webhook call even if it
  // starts at once. A steady clock is not moved by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  const kf::Answer run = s.call("POST", "/api/automations/" + id + "/run", R"({"params":{}})");
  ASSERT_EQ(run.status, 200u) << run.body;
  // The default limit of 30 s would run out at about the moment the call itself gives up. 45 s
  // leaves room for the engine to record the end, and the scale stretches it on slow builds.
  const json::Value over = run_finished(s, kf::str(kf::member(run.json(), "run"), "id"),
                                        std::chrono::seconds(45 * rez::testing::kTimeScale));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(kf::str(over, "status"), "skipped") << json::write(over);
  EXPECT_EQ(kf::str(over, "reason"), "unavailable");
  const std::string summary = kf::str(over, "summary");
  const std::string said = "could not reach n8n's webhook at " + n8n.base() + "/webhook/stuck: ";
  // The part after the colon is the HTTP client's own wording, so the test fixes only the text
  // before it and then checks that something follows.
  EXPECT_EQ(summary.rfind(said, 0), 0u) << summary;
  EXPECT_GT(summary.size(), said.size()) << "the client's own reason follows";
  // One second below the 30 s allows for rounding, yet still catches a call that is cut short.
  EXPECT_GE(took, std::chrono::seconds(29)) << "the call waits its whole 30 s";
  EXPECT_LT(took, std::chrono::seconds(45 * rez::testing::kTimeScale));
  // A timed-out webhook may already have set work going in n8n, so a second call could do that
  // work twice.
  int hooks = 0;
  for (const auto& r : n8n.log())
    if (kf::str(r, "path") == "/webhook/stuck") ++hooks;
  EXPECT_EQ(hooks, 1) << "called once, not again";
}
