// The rows of n8n's workflows beside their fixed work, in one run: a fake
// n8n (a real child serving 200 workflows and 250 executions on a loopback
// port) listed as rows (aim: at most 1.5x) against the two list calls the
// rows are made from (every workflow page, the newest 250 executions), sent
// directly with the same client. Exits 1 when the aim is missed.
#include <cstdio>
#include <fstream>
#include <string>

#include "automations/n8n/client.hpp"
#include "automations/n8n/test_secrets.hpp"
#include "automations/n8n_rows/rows.hpp"
#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/script_stand_in.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace n8n = rez::n8n;
namespace json = rez::json;

// Starts the fake server with seeded data, then times two closures in turn over 15 rounds: the
// plain list calls as the floor and rows() as the code under test. Each closure leaves its count
// in a captured variable, and those counts are checked after the timing, so a fast run that
// returned too little still fails. The address and key must be set up before the first round,
// since both closures depend on them.
int main() {
  rez::bench::Aims aims;
  rez::testing::ScriptStandIn fake(n8n::testing::fake_n8n_script(), {}, [](const std::filesystem::path& dir) {
    json::Array workflows, executions;
    for (int i = 0; i < 200; ++i) {
      const std::string id = "wf" + std::to_string(i);
      workflows.emplace_back(json::Object{
          {"id", id},
          {"name", "Workflow " + std::to_string(i)},
          {"active", i % 2 == 0},
          {"nodes", json::Array{json::Value(json::Object{{"name", "Hook"},
                                                         {"type", "n8n-nodes-base.webhook"},
                                                         {"parameters", json::Object{{"path", "hook-" + id}, {"httpMethod", "POST"}}}}),
                                json::Value(json::Object{{"name", "Set"}, {"type", "n8n-nodes-base.set"}})}}});
    }
    // Ids run down from 1000 to 751, the highest first. With i % 200, wf0 to wf49 get two
    // executions each and the other 150 workflows get one.
    for (int i = 0; i < 250; ++i)
      executions.emplace_back(json::Object{{"id", std::to_string(1000 - i)},
                                           {"workflowId", "wf" + std::to_string(i % 200)},
                                           {"status", "success"},
                                           {"mode", "webhook"},
                                           {"startedAt", "2027-01-01T00:00:00.000Z"},
                                           {"stoppedAt", "2027-01-01T00:00:01.000Z"}});
    // The raw key here has to match the one given to the secrets and to the direct client below.
    std::ofstream(dir / "seed.json") << json::write(json::Value(json::Object{
        {"keys", json::Array{json::Value(json::Object{{"id", "k1"}, {"label", "bench"}, {"raw", "bench-key"}})}},
        {"workflows", std::move(workflows)},
        {"executions", std::move(executions)}}));
  });
  if (fake.port() == 0) {
    std::fprintf(stderr, "the fake n8n did not start\n");
    return 1;
  }
  // rows() is handed only the secrets, so the fake's address reaches it through the environment,
  // while the direct client takes it as an argument.
  rez::env::set_process("REZ_N8N_URL", fake.base());
  n8n::testing::MemorySecrets secrets({{"api_key", "bench-key"}});
  const auto client = n8n::api_client(fake.base(), "bench-key");

  std::size_t rows = 0, listed = 0;
  const auto direct = [&] {
    auto all = n8n::all_workflows(client);
    auto recent = n8n::public_request(client, "GET", "/executions?includeData=false&limit=250");
    // The limit equals the number of seeded executions, so one page holds them all. A failed call
    // adds 0, which leaves the sum short of 200 + 250 = 450.
    listed = (all ? all->size() : 0) + (recent && recent->find("data") ? recent->find("data")->as_array().size() : 0);
  };
  const auto listing = [&] {
    auto got = rez::n8n_rows::rows(secrets);
    rows = got ? got->find("rows")->as_array().size() : 0;
  };
  const rez::bench::Turns t = rez::bench::turns(15, direct, listing);
  // Each run overwrites its count, so these two checks see the last round only.
  aims.holds("the rows hold every workflow", rows == 200);
  aims.holds("the direct calls saw every workflow and execution", listed == 450);
  std::printf("{\"rowsMs\":%.3f,\"directMs\":%.3f,\"ratio\":%.3f}\n", t.code_median(), t.floor_median(), t.ratio());
  aims.at_most("n8n's rows for 200 workflows and 250 executions / the two list calls", t.ratio(), 1.5);
  return aims.exit_code();
}
