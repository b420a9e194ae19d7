// The managed n8n and its routes on the real program, with a fake n8n
// program first (it serves a small stateful n8n on N8N_PORT and logs its
// environment and requests): started on request with its own grant, one
// press of connect, the status without secrets, the executions' limit, a bad
// workflow id, attach mode, and the engine ending with the service.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "automations/n8n/test_secrets.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// One fake n8n for one test: a folder, the program written into it, and the port it is to listen
// on. Members are initialised in declaration order, so dir must stay before bin, whose initialiser
// writes into it. The port is picked once, so base() and the environment agree for the whole test.
struct Fake {
  rez::testing::TempDir dir;
  fs::path bin = rez::n8n::testing::write_fake_n8n_program(dir.path());
  std::uint16_t port = kf::free_port();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The settings that point a service at the fake, both as a program to run and as an address to
  // reach. It returns a fresh map, which a test changes before the service starts: the first test
  // erases REZ_N8N_HOME, the attach test adds REZ_N8N_MANAGED.
  std::map<std::string, std::string> env(const fs::path& n8n_home) const {
    return {{"REZ_N8N_BIN", bin.string()}, {"REZ_N8N_URL", base()}, {"REZ_N8N_HOME", n8n_home.string()},
            {"REZ_KEYCHAIN", "memory"}};
  }
  // Reads the fake's own record of its start, from which the tests take the environment, the pid
  // and the process group. It can only hold something once an engine has been started.
  json::Value started() const { return rez::n8n::testing::fake_n8n_start(dir.path()); }
  // Rereads the whole log on each call, so a call made after an API request also sees what that
  // request caused. A line that does not parse is skipped, and a log that does not exist yet gives
  // an empty list.
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    std::ifstream in(dir / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }
};

// Signal 0 delivers nothing and only asks whether the target exists; the minus sign addresses the
// whole process group. It stays true while one member is left. The group must be a real one: 0
// would ask about the test's own group and answer true.
bool engine_group_alive(pid_t group) { return ::kill(-group, 0) == 0; }

}  // namespace

// Walks one engine through its whole life: health before the start, the start and its environment,
// two presses of connect, the reads, and the service's end. The steps build on each other, so
// their order matters: the second press, for one, is judged by the request counts the first one
// left.
TEST(N8nOnKivd, TheEngineStartsOnRequestConnectsInOnePressAndEndsWithTheService) {
  Fake fake;
  rez::testing::TempDir n8n_home;
  // Kept outside the inner block because the engine is looked for again after the service and its
  // home are gone.
  pid_t group = 0;
  {
    // A kivd of its own: this test ends it with SIGTERM itself.
    kf::Home home;
    auto settings = fake.env(n8n_home.path());
    settings.erase("REZ_N8N_HOME");  // n8n's own folder in its usual place under HOME
    // The token is a known value, so the loop over the engine's environment below can tell whether
    // it was handed on.
    settings["MACHINE_TOKEN"] = kf::kToken;
    // Port 0 lets the system choose, so the real port has to be read from the info the service
    // writes into its data folder.
    kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"}, settings);
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    // Gives this hand-started service the same call shape as kf::Served. A request that gets no
    // answer becomes a default Answer instead of a dereferenced empty optional.
    struct {
      std::uint16_t port;
      kf::Answer call(const std::string& m, const std::string& t, const std::string& b = "") const {
        auto a = kf::call(port, m, t, b);
        return a ? *a : kf::Answer{};
      }
    } s{kf::port_of(*info)};
    ASSERT_TRUE(kf::wait_healthy(s.port)) << k.err();
    // Health is read before anything is started: the program is found and would be managed, yet
    // nothing is reachable, so asking for health does not itself start the engine.
    const kf::Answer before = s.call("GET", "/api/automation/health");
    ASSERT_EQ(before.status, 200u) << before.body;
    EXPECT_EQ(before.json().find("reachable")->as_bool(), false);
    EXPECT_EQ(before.json().find("managed")->as_bool(), true);
    EXPECT_EQ(before.json().find("binFound")->as_bool(), true);

    const kf::Answer started = s.call("POST", "/api/automation/start");
    ASSERT_EQ(started.status, 200u) << started.body;
    EXPECT_TRUE(started.json().find("reachable")->as_bool());
    EXPECT_TRUE(started.json().find("ownedByThisProcess")->as_bool());

    // Read without waiting: the start has already answered that the engine is reachable, so its
    // record must be there by now.
    const json::Value logged = fake.started();
    ASSERT_TRUE(logged.find("env")) << "the fake logged no start";
    const json::Value& env = *logged.find("env");
    const std::string folder = kf::str(env, "N8N_USER_FOLDER");
    // rfind with position 0 can match only at the very beginning, so this is a starts-with test.
    // The prefix is the default folder under the service's own HOME, which applies because
    // REZ_N8N_HOME was erased above.
    EXPECT_EQ(folder.rfind((home.dir / "home/.local/share/rez-n8n").string(), 0), 0u) << folder;
    EXPECT_EQ(kf::str(env, "N8N_LISTEN_ADDRESS"), "127.0.0.1");
    EXPECT_EQ(kf::str(env, "N8N_PORT"), std::to_string(fake.port));
    EXPECT_EQ(kf::str(env, "N8N_BLOCK_ENV_ACCESS_IN_NODE"), "false");
    EXPECT_EQ(kf::str(env, "REZ_API_TOKEN").rfind("rzag_", 0), 0u) << kf::str(env, "REZ_API_TOKEN");
    for (const auto& [k, v] : env.as_object()) EXPECT_NE(v.as_string(), kf::kToken) << k << " carries the machine token";
    // The JSON reader fills a 64-bit number, which is then narrowed to pid_t for the group checks.
    std::int64_t pgid = 0;
    ASSERT_TRUE(logged.find("pgid")->get_i64(pgid));
    group = static_cast<pid_t>(pgid);
    // The engine must lead a group apart from the service's. Otherwise the check at the end would
    // ask about the service's group and say nothing about the engine.
    EXPECT_NE(group, ::getpgid(k.pid()));

    // The engine's grant is a live grant of this service.
    const std::string grant = kf::str(env, "REZ_API_TOKEN");
    // Only 401 would mean that the token is not recognised. Any other status, even a refusal,
    // shows that the service knows the grant.
    EXPECT_NE(kf::call_as(s.port, grant, "GET", "/api/automations").status, 401u) << "the grant is known";

    // One press connects; no minted value comes back.
    const kf::Answer first = s.call("POST", "/api/automation/n8n/connect", "{}");
    ASSERT_EQ(first.status, 200u) << first.body;
    const json::Value report = first.json();
    EXPECT_TRUE(report.find("connected")->as_bool()) << first.body;
    std::vector<std::string> ids, states;
    for (const auto& st : report.find("steps")->as_array()) {
      ids.push_back(kf::str(st, "id"));
      states.push_back(kf::str(st, "state"));
    }
    // The comparison covers the order as well as the names, since both lists are filled in the
    // order of the reply.
    EXPECT_EQ(ids, (std::vector<std::string>{"reach", "owner", "api-key", "mcp-access", "mcp-token", "agent-key",
                                             "encryption-key", "register"}));
    // The first step, reach, is "kept" because the engine was already started above; where connect
    // has to start it, the same step is "done", as the rows test expects.
    EXPECT_EQ(states, (std::vector<std::string>{"kept", "done", "done", "done", "done", "done", "done", "done"}));
    // The raw keys are taken from the bodies the fake logged, so the test can search the reply for
    // this run's real values without knowing them beforehand. Requests without an object as body
    // have none to offer.
    for (const auto& r : fake.requests()) {
      const auto* body = r.find("body");
      if (!body || !body->is_object()) continue;
      if (const auto* raw = body->find("rawApiKey"); raw && raw->is_string())
        EXPECT_EQ(first.body.find(raw->as_string()), std::string::npos);
    }
    // Counts the POSTs to exactly this path in the log so far; each comparison adds 0 or 1. It
    // reads the log anew each time, so two calls around a press show what that press sent.
    const auto asked = [&](const std::string& path) {
      int n = 0;
      for (const auto& r : fake.requests()) n += kf::str(r, "method") == "POST" && kf::str(r, "path") == path;
      return n;
    };
    // Taken between the two presses: the first may have signed in, and only a rise after this
    // point would count against the second.
    const int logins = asked("/rest/login");
    const kf::Answer again = s.call("POST", "/api/automation/n8n/connect", "{}");
    ASSERT_EQ(again.status, 200u) << again.body;
    // Keyed by id because the second press reports other steps than the first, such as sign-in. A
    // step missing from the reply reads as an empty state here and so fails its comparison.
    std::map<std::string, std::string> second;
    for (const auto& st : again.json().find("steps")->as_array()) second[kf::str(st, "id")] = kf::str(st, "state");
    EXPECT_EQ(second["sign-in"], "skipped") << again.body;
    EXPECT_EQ(kf::str(again.json().find("steps")->as_array()[1], "detail"), "the stored API keys and MCP token still work");
    for (const char* kept : {"api-key", "agent-key", "mcp-token"}) EXPECT_EQ(second[kept], "kept") << kept;
    EXPECT_EQ(asked("/rest/owner/setup"), 1) << "the owner is made once";
    EXPECT_EQ(asked("/rest/login"), logins) << "the second press signs in nowhere";

    const kf::Answer status = s.call("GET", "/api/automation/n8n/status");
    ASSERT_EQ(status.status, 200u);
    EXPECT_TRUE(status.json().find("connected")->as_bool()) << status.body;
    // Each request that made a key is looked up, and the key header logged with it must not occur
    // in the status reply. The header has to be non-empty, as an empty text is found at position 0
    // in any string.
    for (const auto& r : fake.requests())
      if (kf::str(r, "path") == "/rest/api-keys" && kf::str(r, "method") == "POST")
        EXPECT_EQ(status.body.find(kf::str(*r.find("headers"), "x-n8n-api-key")), std::string::npos);

    // A limit of 1000 is accepted with 200 but must reach n8n as 250. The reply alone cannot show
    // this, so the query is looked up in the fake's log.
    const kf::Answer executions = s.call("GET", "/api/automation/n8n/executions?limit=1000");
    EXPECT_EQ(executions.status, 200u) << executions.body;
    bool capped = false;
    for (const auto& r : fake.requests())
      capped |= kf::str(r, "path") == "/api/v1/executions" && kf::str(r, "query").find("limit=250") != std::string::npos;
    EXPECT_TRUE(capped);
    // The %20 is decoded before the id is checked, which is why the sentence quotes the id with a
    // plain space.
    const kf::Answer bad = s.call("POST", "/api/automation/n8n/workflows/bad%20id/activate", R"({"active":true})");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(kf::str(bad.json(), "error"), "'bad id' is not an n8n id");

    // Without this check, an engine that had died earlier would let the last expectation pass for
    // the wrong reason.
    ASSERT_TRUE(engine_group_alive(group));
    k.signal(SIGTERM);
    // The exit code is not compared; any result but -1 within the 15 seconds will do.
    EXPECT_NE(k.wait(std::chrono::seconds(15)), -1);
  }
  // The group may take a moment to vanish after the service has ended, so it is asked every 50 ms
  // for up to 5 seconds. The loop leaves as soon as the group is gone, and the steady clock keeps
  // the wait independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (engine_group_alive(group) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(engine_group_alive(group)) << "the engine outlived the service";
}

// With management switched off, the service must not run the program even though REZ_N8N_BIN names
// one. The fake's port was only reserved by number, so nothing answers there.
TEST(N8nOnKivd, AttachModeWithNothingListeningIsRefusedWithItsSentence) {
  Fake fake;
  rez::testing::TempDir n8n_home;
  auto env = fake.env(n8n_home.path());
  env["REZ_N8N_MANAGED"] = "0";
  kf::Served s(env);
  ASSERT_TRUE(s.healthy);
  const kf::Answer r = s.call("POST", "/api/automation/start");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(kf::str(r.json(), "error"), "no automation engine is reachable at " + fake.base() +
                                            " (attach mode, REZ_N8N_MANAGED=0) — start n8n yourself, or unset "
                                            "REZ_N8N_MANAGED to let rez run its own");
  const kf::Answer st = s.call("GET", "/api/automation/n8n/status");
  EXPECT_EQ(st.status, 200u);
  EXPECT_FALSE(st.json().find("reachable")->as_bool());
  // 412 and not 503: the missing key is reported even though the engine is unreachable as well.
  EXPECT_EQ(s.call("GET", "/api/automation/n8n/executions").status, 412u) << "no key is held yet";

  // The integrations' report, and a set-up target that is not one.
  const kf::Answer admin = s.call("GET", "/api/admin");
  ASSERT_EQ(admin.status, 200u) << admin.body;
  EXPECT_EQ(admin.json().find("integrations")->as_array().size(), 5u);
  // The list is read by position, so the automation entry has to stay last of the five. It counts
  // as ready although nothing answers at its address.
  EXPECT_EQ(kf::str(admin.json().find("integrations")->as_array()[4], "health"), "ready") << "attach mode";
  // "Voice" differs from the known "voice" only in its capital, so this also pins that targets are
  // compared with case.
  const kf::Answer setup = s.call("POST", "/api/admin/setup/Voice");
  EXPECT_EQ(setup.status, 400u);
  EXPECT_EQ(kf::str(setup.json(), "error"),
            "'Voice' is not something this app can set up. Known: voice, notebooklm, automation");
}

// Connects first, since the rows, the secret, the templates and the runs all need a connected n8n,
// then tries the same owner routes with a grant and with the terminal credential. The counts of
// logged requests show what reached n8n.
TEST(N8nOnKivd, TheRowsAndTheWebhookSecretAreTheOwnersOnly) {
  Fake fake;
  rez::testing::TempDir n8n_home;
  kf::Served s(fake.env(n8n_home.path()));
  ASSERT_TRUE(s.healthy);
  // Connect starts the managed engine itself.
  for (const char* p : {R"({"id":"p1","title":"P1"})", R"({"id":"p2","title":"P2"})"}) {
    // Two projects have to exist before the press that asks for projects; they are the 2 in its
    // "changed" count.
    const auto made = kf::call(s.port, "POST", "/api/projects", p, "ui");
    ASSERT_EQ(made ? made->status : 0u, 200u) << (made ? made->body : "");
  }
  const kf::Answer connected = s.call("POST", "/api/automation/n8n/connect", "{}");
  ASSERT_EQ(connected.status, 200u) << connected.body;
  EXPECT_EQ(kf::str(connected.json().find("steps")->as_array()[0], "state"), "done");
  EXPECT_EQ(connected.json().find("projects"), nullptr) << "not asked for";
  // Asked for, a connected press switches n8n's MCP server on for every
  // project that lacks it, once.
  const kf::Answer everywhere = s.call("POST", "/api/automation/n8n/connect", R"({"projects":true})");
  // Nothing is left to connect by now, so this press shows that the projects are handled on an
  // already connected service too.
  ASSERT_EQ(everywhere.status, 200u) << everywhere.body;
  EXPECT_EQ(json::write(kf::member(everywhere.json(), "projects")), R"({"changed":2,"failed":[]})") << everywhere.body;
  const kf::Answer ai = s.call("GET", "/api/projects/p2/ai");
  EXPECT_NE(json::write(kf::member(ai.json(), "mcp")).find("\"n8n\""), std::string::npos) << ai.body;
  // The body may come as its fields in order; one that does not read is none.
  const kf::Answer again = s.call("POST", "/api/automation/n8n/connect", R"([null,true])");
  EXPECT_EQ(json::write(kf::member(again.json(), "projects")), R"({"changed":0,"failed":[]})") << again.body;
  // "yes" is not a boolean, so the answer carries no projects report although the member was sent;
  // the press itself still succeeds.
  const kf::Answer unread = s.call("POST", "/api/automation/n8n/connect", R"({"start":false,"projects":"yes"})");
  ASSERT_EQ(unread.status, 200u) << unread.body;
  EXPECT_EQ(unread.json().find("projects"), nullptr) << unread.body;

  const kf::Answer secret = s.call("POST", "/api/automations/n8n/webhook-secret");
  ASSERT_EQ(secret.status, 200u) << secret.body;
  EXPECT_TRUE(secret.json().find("made")->as_bool());
  // Counts the credentials made in n8n so far. It must be exactly 1 here, because the refused
  // calls further down are judged by this number staying the same.
  int credentials = 0;
  for (const auto& r : fake.requests())
    if (kf::str(r, "path") == "/api/v1/credentials" && kf::str(r, "method") == "POST") {
      ++credentials;
      EXPECT_EQ(kf::str(*r.find("body"), "type"), "httpHeaderAuth");
      EXPECT_EQ(kf::str(*r.find("body"), "name"), "REZ webhook secret");
      // The secret's value travels to n8n inside the credential, and the reply to the caller must
      // not contain it.
      EXPECT_EQ(secret.body.find(kf::str(*r.find("body")->find("data"), "value")), std::string::npos);
    }
  EXPECT_EQ(credentials, 1);

  const kf::Answer rows = s.call("GET", "/api/automations/n8n/rows");
  ASSERT_EQ(rows.status, 200u) << rows.body;
  EXPECT_EQ(kf::str(*rows.json().find("connection"), "state"), "connected");
  EXPECT_TRUE(rows.json().find("connection")->find("webhookSecret")->as_bool());

  const std::string owner_only =
      "n8n's rows, their runs and the webhook secret are for the owner's window; an agent lists and runs n8n's "
      "workflows with the rez_automation_* tools";
  // A grant is refused by the request gate before the rows are reached; the
  // terminal credential passes the gate and is refused by the rows themselves.
  const std::string grant = s.grant_token("bot", R"(["automations","automation"])");
  const std::string terminal = s.terminal_credential();
  ASSERT_FALSE(grant.empty());
  ASSERT_FALSE(terminal.empty());
  for (const auto& [method, path] : {std::pair<std::string, std::string>{"GET", "/api/automations/n8n/rows"},
                                     {"POST", "/api/automations/n8n/webhook-secret"}}) {
    EXPECT_EQ(kf::call_as(s.port, grant, method, path).status, 403u) << path;
    const kf::Answer refused = kf::call_as(s.port, terminal, method, path);
    EXPECT_EQ(refused.status, 403u) << path << ": " << refused.body;
    EXPECT_EQ(kf::str(refused.json(), "error"), owner_only) << path << ": " << refused.body;
  }
  // Connect files secrets: the terminal credential is an agent there.
  const kf::Answer terminal_press = kf::call_as(s.port, terminal, "POST", "/api/automation/n8n/connect", "{}");
  EXPECT_EQ(terminal_press.status, 403u) << terminal_press.body;
  EXPECT_EQ(kf::str(terminal_press.json(), "code"), "approval_required") << terminal_press.body;
  // Counts requests to the credentials path whatever their method, so a mere lookup made for a
  // refused caller would show up too.
  int after = 0;
  for (const auto& r : fake.requests()) after += kf::str(r, "path") == "/api/v1/credentials";
  EXPECT_EQ(after, 1) << "nothing refused reached n8n";
  // Templates: the curated list, an import, and a library id refused before any request.
  const kf::Answer templates = s.call("GET", "/api/automation/n8n/templates");
  ASSERT_EQ(templates.status, 200u);
  EXPECT_EQ(templates.json().find("templates")->as_array().size(), 10u);
  const kf::Answer imported =
      s.call("POST", "/api/automation/n8n/templates/import", R"({"source":"curated","id":"error-alert"})");
  ASSERT_EQ(imported.status, 200u) << imported.body;
  EXPECT_FALSE(imported.json().find("workflow")->find("active")->as_bool());
  // An imported workflow's nodes must lack the credentials member altogether: the comparison is
  // with a null pointer, so a member holding JSON null would fail as well.
  for (const auto& r : fake.requests())
    if (kf::str(r, "path") == "/api/v1/workflows" && kf::str(r, "method") == "POST")
      for (const auto& node : r.find("body")->find("nodes")->as_array()) EXPECT_EQ(node.find("credentials"), nullptr);
  // A workflow run by hand from its webhook trigger, followed to its end.
  const kf::Answer lead =
      s.call("POST", "/api/automation/n8n/templates/import", R"({"source":"curated","id":"lead-to-contact"})");
  ASSERT_EQ(lead.status, 200u) << lead.body;
  // The id comes from the import's reply, as the run needs a workflow that the fake really holds.
  const std::string wid = kf::str(*lead.json().find("workflow"), "id");
  const kf::Answer ran = s.call("POST", "/api/automation/n8n/workflows/" + wid + "/run", R"({"body":{"email":"a@b"}})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_EQ(kf::str(ran.json(), "workflowId"), wid);
  EXPECT_EQ(kf::str(ran.json(), "status"), "success") << ran.body;
  // The body is not JSON, yet the answer is about the missing workflow: an unreadable body does
  // not turn into a 400 here.
  const kf::Answer unknown = s.call("POST", "/api/automation/n8n/workflows/nope/run", "not json");
  EXPECT_EQ(unknown.status, 404u) << "n8n's own 404 passes through: " << unknown.body;
  // All ten characters are digits and the id is still refused, so being made of digits is not
  // enough to pass.
  const kf::Answer library =
      s.call("POST", "/api/automation/n8n/templates/import", R"({"source":"library","id":"1234567890"})");
  EXPECT_EQ(library.status, 400u);
  EXPECT_EQ(kf::str(library.json(), "error"), "'1234567890' is not an n8n library template id (digits)");

  const kf::Answer bad = s.call("GET", "/api/automations/n8n/rows/a.b/executions");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(kf::str(bad.json(), "error"), "'a.b' is not an n8n workflow id (letters, digits, - and _)");
  // wf1 is well formed but was never made. The mode is checked before n8n is asked anything, and
  // with case, so "Editor" gives 400 and not a missing workflow.
  const kf::Answer mode = s.call("POST", "/api/automations/n8n/rows/wf1/run", R"({"mode":"Editor"})");
  EXPECT_EQ(mode.status, 400u);
  EXPECT_EQ(kf::str(mode.json(), "error"), "mode must be 'editor' or 'webhook', got 'Editor'");
}

// Two services run one after the other with the same settings but a fresh home each, so the second
// cannot learn of the engine from the first one's data folder. What they share is the engine's
// address and n8n's folder.
TEST(N8nOnKivd, AKilledServicesEngineIsFoundAgainNotStartedTwice) {
  Fake fake;
  rez::testing::TempDir n8n_home;
  auto settings = fake.env(n8n_home.path());
  settings["MACHINE_TOKEN"] = kf::kToken;
  // Waits for the service and presses start. It uses EXPECT and an early return because ASSERT
  // returns without a value and cannot stand in a lambda that returns one; the default Answer then
  // fails the caller's status check.
  const auto start = [&](const kf::Home& home, kf::Child& k) {
    auto info = kf::wait_info(home.data());
    EXPECT_TRUE(info) << k.err();
    if (!info) return kf::Answer{};
    const auto port = kf::port_of(*info);
    EXPECT_TRUE(kf::wait_healthy(port)) << k.err();
    auto a = kf::call(port, "POST", "/api/automation/start");
    return a ? *a : kf::Answer{};
  };
  std::int64_t first_pid = 0, pgid = 0;
  {
    kf::Home home;
    kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"}, settings);
    const kf::Answer a = start(home, k);
    ASSERT_EQ(a.status, 200u) << a.body;
    // Both numbers are noted while the first service still runs: the pid is compared after the
    // second start, and the group is needed for the checks and the clean-up.
    ASSERT_TRUE(fake.started().find("pid")->get_i64(first_pid));
    ASSERT_TRUE(fake.started().find("pgid")->get_i64(pgid));
    // SIGKILL cannot be caught, so the service gets no chance to run its shutdown. The signal goes
    // to the service, not to the engine's separate group.
    k.signal(SIGKILL);
    k.wait();
  }
  ASSERT_TRUE(engine_group_alive(static_cast<pid_t>(pgid))) << "a killed service cannot stop its engine";
  {
    kf::Home home;
    kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"}, settings);
    const kf::Answer a = start(home, k);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_TRUE(a.json().find("reachable")->as_bool());
    EXPECT_FALSE(a.json().find("ownedByThisProcess")->as_bool()) << "the engine that answers is not this run's";
    std::int64_t pid = 0;
    // The start record is read again; had the second service launched the program anew, the record
    // would have to show another pid for this comparison to notice.
    ASSERT_TRUE(fake.started().find("pid")->get_i64(pid));
    EXPECT_EQ(pid, first_pid) << "the engine was not started twice";
    // This service does not own the engine, so its end cannot be relied on to stop it. The test
    // therefore kills the engine's group itself afterwards.
    k.signal(SIGTERM);
    k.wait();
  }
  ::kill(-static_cast<pid_t>(pgid), SIGKILL);
}

// The same engine as one of the managed services: its status row, a start
// that connects it before it answers, the fixed logs text, and its stop.
TEST(N8nOnKivd, AStartAsAServiceRunsTheEngineAndConnectsIt) {
  Fake fake;
  rez::testing::TempDir n8n_home;
  auto env = fake.env(n8n_home.path());
  env["MACHINE_TOKEN"] = kf::kToken;
  kf::Served s(env);
  ASSERT_TRUE(s.healthy) << s.k.err();
  const kf::Answer before = s.call("GET", "/api/services/n8n/status");
  ASSERT_EQ(before.status, 200u) << before.body;
  // The reply is compared as text, so the order of the members and the lack of spaces count too.
  // The x delimiter is needed because the name ends in a bracket followed by a quote, which would
  // close a plain raw string early.
  const std::string row = R"x({"id":"n8n","name":"Automations (n8n)","running":false,"reachable":false,)x"
                          R"("installed":true,"dockerAvailable":true,"managed":true,"port":)" +
                          std::to_string(fake.port) + R"(,"publicUri":")" + fake.base() + R"(","browseUri":")" +
                          fake.base() + R"("})";
  EXPECT_EQ(before.body, row);
  // The row above already says installed, so installing again must simply succeed.
  EXPECT_EQ(s.call("POST", "/api/services/n8n/install").status, 200u);

  const kf::Answer started = s.call("POST", "/api/services/n8n/start");
  ASSERT_EQ(started.status, 200u) << started.body;
  EXPECT_TRUE(started.json().find("running")->as_bool());
  // Connected before the start answered.
  const kf::Answer status = s.call("GET", "/api/automation/n8n/status");
  EXPECT_TRUE(status.json().find("connected")->as_bool()) << status.body;
  // The service's own log is searched because the start's reply does not say how the connecting
  // went. The wide limit keeps the sentence among the lines returned.
  const std::string log = s.call("GET", "/api/logs?limit=2000").body;
  EXPECT_NE(log.find("started and connected"), std::string::npos);

  const kf::Answer text = s.call("GET", "/api/services/n8n/logs");
  EXPECT_EQ(kf::str(text.json(), "text"),
            "n8n's managed child writes no log file — its stdout/stderr are discarded at spawn.\nIts own execution log "
            "lives in the editor at " + fake.base() + "/home/executions, and its data directory is $REZ_N8N_HOME "
            "(default ~/.local/share/rez-n8n).");
  const kf::Answer stopped = s.call("POST", "/api/services/n8n/stop");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  // The stop's own reply must already say that the engine is not running; there is no later poll.
  EXPECT_FALSE(stopped.json().find("running")->as_bool());
}
