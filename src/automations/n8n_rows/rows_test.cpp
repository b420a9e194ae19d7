// n8n's rows against a running fake n8n (a real child on a loopback port)
// seeded with workflows, executions and a key: the rows with their trigger
// words and last execution, the connection's states, a workflow's
// executions as runs, and the webhook secret made once and never shown.
#include <gtest/gtest.h>

#include <fstream>

#include "automations/n8n/test_secrets.hpp"
#include "automations/n8n_rows/rows.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/script_stand_in.hpp"

namespace {

namespace r = rez::n8n_rows;
namespace json = rez::json;
using rez::n8n::testing::MemorySecrets;
using rez::testing::ScopedEnv;
using rez::testing::ScriptStandIn;

// Each workflow covers one case. wf1 has a webhook path with slashes at both ends, a schedule with
// only an hour, and a node that is no trigger; wf2 is archived; wf3 has a manual trigger and no
// executions. Execution 9 comes before 8 because the first one listed counts as the last
// execution.
const char* kSeed = R"({
  "keys": [{"id": "k1", "label": "Rez Zevireru", "raw": "key-1"}],
  "workflows": [
    {"id": "wf1", "name": "Leads", "active": true,
     "nodes": [{"name": "Hook", "type": "n8n-nodes-base.webhook", "parameters": {"path": "/lead/", "httpMethod": "POST"}},
               {"name": "Every day", "type": "n8n-nodes-base.scheduleTrigger", "parameters": {"rule": {"interval": [{"triggerAtHour": 8}]}}},
               {"name": "Set", "type": "n8n-nodes-base.set"}]},
    {"id": "wf2", "name": "Old", "active": false, "isArchived": true, "nodes": []},
    {"id": "wf3", "name": "By hand", "active": false, "nodes": [{"type": "n8n-nodes-base.manualTrigger"}]}
  ],
  "executions": [
    {"id": "9", "workflowId": "wf1", "status": "error", "mode": "webhook", "startedAt": "2027-01-02T10:00:00.000Z", "stoppedAt": "2027-01-02T10:00:01.000Z"},
    {"id": "8", "workflowId": "wf1", "status": "success", "mode": "webhook", "startedAt": "2027-01-01T10:00:00.000Z", "stoppedAt": "2027-01-01T10:00:01.000Z"}
  ]
})";

ScriptStandIn seeded() {
  return ScriptStandIn(rez::n8n::testing::fake_n8n_script(), {},
                       [](const std::filesystem::path& dir) { std::ofstream(dir / "seed.json") << kSeed; });
}

TEST(N8nRows, WorkflowsAreRowsWithTheirTriggersInWordsAndTheirLastExecution) {
  auto n8n = seeded();
  // Declared after the fake, so it is destroyed first and the variable does not outlive the server
  // it points to.
  ScopedEnv url("REZ_N8N_URL", n8n.base());
  MemorySecrets secrets({{"api_key", "key-1"}});
  auto got = r::rows(secrets);
  ASSERT_TRUE(got) << got.error().message;
  const auto& conn = *got->find("connection");
  EXPECT_EQ(conn.find("state")->as_string(), "connected");
  EXPECT_FALSE(conn.find("webhookSecret")->as_bool());
  const auto& rows = got->find("rows")->as_array();
  ASSERT_EQ(rows.size(), 2u) << "the archived workflow is not a row";
  EXPECT_EQ(rows[0].find("id")->as_string(), "wf1");
  // Two entries from three nodes: "/lead/" has lost its slashes, the hour 8 has gained a zero, and
  // the Set node has left no null behind.
  EXPECT_EQ(json::write(*rows[0].find("triggers")),
            R"([{"kind":"webhook","detail":"POST /lead"},{"kind":"schedule","detail":"every day at 08:00"}])");
  EXPECT_TRUE(rows[0].find("active")->as_bool());
  EXPECT_EQ(rows[0].find("lastExecution")->find("id")->as_string(), "9");
  EXPECT_EQ(rows[0].find("lastExecution")->find("status")->as_string(), "error");
  EXPECT_EQ(rows[1].find("id")->as_string(), "wf3");
  EXPECT_TRUE(rows[1].find("lastExecution")->is_null());
  // A trigger without words still appears, with a null detail; a node that is no trigger would be
  // absent.
  EXPECT_EQ(json::write(*rows[1].find("triggers")), R"([{"kind":"manual","detail":null}])");

  // 1000 is above the largest page, so the call must succeed with a smaller limit and not be
  // refused.
  auto runs = r::executions(secrets, "wf1", 1000, std::nullopt, std::nullopt);
  ASSERT_TRUE(runs) << runs.error().message;
  const auto& list = runs->find("runs")->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].find("status")->as_string(), "failed");
  EXPECT_EQ(list[1].find("status")->as_string(), "succeeded");
  EXPECT_EQ(list[0].find("links")->as_array()[0].find("ref")->as_string(), "wf1/9");
  EXPECT_EQ(list[0].find("n8nStatus")->as_string(), "error");
  EXPECT_EQ(list[1].find("summary")->as_string(), "n8n execution 8 succeeded");
  bool capped = false;
  // The two seeded executions would fit in a page of either size, so the cap is looked for in the
  // query the fake received.
  for (const auto& e : n8n.log()) capped |= e.find("query")->as_string().find("limit=100") != std::string::npos;
  EXPECT_TRUE(capped);
  // Only the capital letter is wrong here, which pins the match as case-sensitive.
  auto bad = r::executions(secrets, "wf1", 5, std::nullopt, std::string("Error"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "'Error' is not an execution status");
}

// Each call must return a value and not an error, since a missing, refused or unreachable
// connection is a state to show.
TEST(N8nRows, TheConnectionSaysWhyThereAreNoRows) {
  {
    auto n8n = seeded();
    ScopedEnv url("REZ_N8N_URL", n8n.base());
    auto none = r::rows(MemorySecrets());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->find("connection")->find("state")->as_string(), "not-connected");
    // This key is not among the seed's keys, so the fake answers but refuses the listing.
    auto refused = r::rows(MemorySecrets({{"api_key", "stale"}}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->find("connection")->find("state")->as_string(), "needs-credentials");
    EXPECT_TRUE(refused->find("rows")->as_array().empty());
  }
  // Nothing listens on this port, so the listing fails as unreachable even though a key is held.
  ScopedEnv url("REZ_N8N_URL", "http://127.0.0.1:" + std::to_string(rez::testing::closed_loopback_port()));
  // With n8n not managed by REZ, the check for an installed command is skipped. Otherwise a
  // machine without n8n would report "not-installed" and the test would depend on where it runs.
  ScopedEnv attach("REZ_N8N_MANAGED", "0");
  auto stopped = r::rows(MemorySecrets({{"api_key", "key-1"}}));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->find("connection")->find("state")->as_string(), "stopped");
}

TEST(N8nRows, TheWebhookSecretIsMadeOnceFiledInN8nAndNeverShown) {
  auto n8n = seeded();
  ScopedEnv url("REZ_N8N_URL", n8n.base());
  MemorySecrets secrets({{"api_key", "key-1"}});
  auto first = r::make_webhook_secret(secrets, false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->find("made")->as_bool());
  EXPECT_EQ(first->find("header")->as_string(), "X-REZ-Webhook-Secret");
  EXPECT_EQ(first->find("credential")->find("name")->as_string(), "REZ webhook secret");
  const std::string secret = *secrets.get("webhook_secret");
  ASSERT_EQ(secret.size(), 64u);
  // Searches the whole written reply, so the secret showing up in any field would fail the test.
  EXPECT_EQ(json::write(*first).find(secret), std::string::npos);
  int posted = 0;
  for (const auto& e : n8n.log())
    if (e.find("path")->as_string() == "/api/v1/credentials") {
      ++posted;
      EXPECT_EQ(e.find("body")->find("type")->as_string(), "httpHeaderAuth");
      // The vault and n8n must hold the same value, or webhooks would check for a secret nobody
      // has on file.
      EXPECT_EQ(e.find("body")->find("data")->find("value")->as_string(), secret);
    }
  EXPECT_EQ(posted, 1);

  // The entry now exists, so this call must leave it alone and bring no credential.
  auto second = r::make_webhook_secret(secrets, false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->find("made")->as_bool());
  EXPECT_TRUE(second->find("credential")->is_null());
  auto replaced = r::make_webhook_secret(secrets, true);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->find("made")->as_bool());
  // Two draws of 32 random bytes will not coincide in practice, so a difference proves that the
  // entry was overwritten.
  EXPECT_NE(*secrets.get("webhook_secret"), secret);

  // Without a key the secret is still filed; why no credential was made is said.
  MemorySecrets keyless;
  auto lone = r::make_webhook_secret(keyless, false);
  ASSERT_TRUE(lone);
  EXPECT_TRUE(lone->find("made")->as_bool());
  EXPECT_TRUE(lone->find("credential")->is_null());
  EXPECT_NE(lone->find("credentialError")->as_string().find("REZ holds no n8n API key yet"), std::string::npos);
  EXPECT_TRUE(keyless.get("webhook_secret"));
}

}  // namespace
