#include "app/control_plane/control_plane.hpp"
#include "base/env/env.hpp"
#include "storedb/storage_boot/storage_boot.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <set>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "control/api/adapter.hpp"
#include "control/health/health.hpp"
#include "control/router/route_cases.hpp"
#include "service/logs/logs.hpp"
#include "service/loops/registry.hpp"
#include "control/state/mode.hpp"
#include "local/health_board/health_board.hpp"
#include "local/health_board/routes.hpp"
#include "base/clock/clock.hpp"
#include "base/testing/scoped_env.hpp"
#include "kg/supervisor/supervisor.hpp"
#include "memory/dodezidov/dodezidov.hpp"
#include "service/keychain/keychain.hpp"
#include "terminals/cloud_auth/cloud_auth.hpp"
#include "terminals/tools_bundle/tools_bundle.hpp"

using namespace rez;

TEST(ControlPlanePort, UnusableValuesMeanTheDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    unsigned want;
  } cases[] = {{nullptr, 7421}, {"", 7421}, {"-1", 7421}, {"65536", 7421}, {" 8080", 7421},
               {"80a", 7421},   {"+", 7421}, {"8080", 8080}, {"+8080", 8080}, {"0", 0}};
  for (const auto& c : cases) {
    if (c.value)
      rez::env::set_process("REZ_API_PORT", c.value);
    else
      rez::env::unset_process("REZ_API_PORT");
    EXPECT_EQ(control_plane::port(), c.want) << (c.value ? c.value : "(unset)");
  }
  rez::env::unset_process("REZ_API_PORT");
}

namespace {

struct Answer {
  unsigned status = 0;
  std::string content_type, body;
};

// Plays the transport for one request: begin, then finish with the body.
Answer call_control_plane(http::Service& svc, std::string method, std::string target, std::string host = "127.0.0.1:7421",
            std::string token = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  if (!host.empty()) r.headers.add("Host", host);
  if (!token.empty()) r.headers.add("x-rez-token", token);
  auto b = svc.begin(r);
  http::Response out;
  if (b.answer) {
    out = *b.answer;
  } else {
    std::promise<http::Response> p;
    auto f = p.get_future();
    svc.finish(r, b.state, [&p](http::Response x) { p.set_value(std::move(x)); });
    out = f.get();
  }
  return {out.status, std::string(out.headers.get("content-type").value_or("")), out.body};
}

constexpr const char* kToken_control_plane = "0123456789abcdef-control-plane-test";

}  // namespace

TEST(ControlPlaneService, ServesTheWholeTableBehindEveryLayer) {
  rez::env::set_process("MACHINE_TOKEN", kToken_control_plane);
  mode::set(mode::ProcessMode::Headless);
  auto st = state::make("/p");
  auto svc = control_plane::make_service(st);

  // Health needs no credential and answers the precomputed text unchanged.
  auto health = call_control_plane(*svc, "GET", "/api/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.content_type, "application/json");
  EXPECT_EQ(health.body, health::health_text(*st));

  route_cases::check(*svc, route_cases::load("src/app/control_plane/service_cases.json"), kToken_control_plane);

  // Desktop-only paths of the headless service, with no window registered.
  auto desktop = call_control_plane(*svc, "POST", "/api/browser/eval", "127.0.0.1", kToken_control_plane);
  EXPECT_EQ(desktop.status, 409u);
  auto dv = json::parse(desktop.body);
  ASSERT_TRUE(dv);
  EXPECT_EQ(*dv->find("error"), json::Value("needs_desktop"));
  rez::env::unset_process("MACHINE_TOKEN");
}

// A reading that waits (a keyring to unlock) makes the board answer 504
// once its limit passes; the job goes on by itself and the next request
// starts its own.
TEST(ControlPlaneService, TheHealthBoardAnswers504WhenAReadingWaitsPastItsLimit) {
  rez::env::set_process("MACHINE_TOKEN", kToken_control_plane);
  std::atomic<int> waits{1};
  health_board::set_sources({.vault_status = [&waits] {
    if (waits.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return json::Value(json::Object{});
  }});
  health_board::set_route_limit(std::chrono::milliseconds(300));
  auto svc = control_plane::make_service(state::make("/p"));
  const auto late = call_control_plane(*svc, "GET", "/api/health/services", "127.0.0.1", kToken_control_plane);
  EXPECT_EQ(late.status, 504u) << late.body;
  EXPECT_NE(late.body.find("checking the services took over 20 s: the vault (a keyring waiting to be unlocked) or "
                           "Docker does not answer"),
            std::string::npos)
      << late.body;
  waits = 0;
  health_board::set_route_limit(std::chrono::seconds(20));
  const auto fine = call_control_plane(*svc, "GET", "/api/health/services?fresh=yes", "127.0.0.1", kToken_control_plane);
  EXPECT_EQ(fine.status, 200u) << fine.body;
  EXPECT_EQ(fine.body.rfind("{\"light\":", 0), 0u) << fine.body;
  rez::env::unset_process("MACHINE_TOKEN");
}

// The board's rows read through the composition: the cloud sign-in from
// the keyring with its refusal record, the service supervisor's report over
// the graph daemon's row, a row for each provider kind in use, and the last
// copy of the carried tools.
TEST(ControlPlaneService, TheHealthBoardReadsTheSignInTheSupervisorAndTheProviders) {
  rez::env::set_process("MACHINE_TOKEN", kToken_control_plane);
  rez::testing::ScopedEnv keyring("REZ_KEYCHAIN", "memory");
  rez::testing::TempDir root;
  // An empty per-user tools folder.
  rez::testing::ScopedEnv data_home("XDG_DATA_HOME", (root / "data").string());
  rez::testing::ScopedEnv home("HOME", (root / "home").string());
  cloud_auth::backoff_clear();
  auto svc = control_plane::make_service(state::make(root.path()));
  auto rows = [&](const std::string& query) {
    const auto a = call_control_plane(*svc, "GET", "/api/health/services" + query, "127.0.0.1", kToken_control_plane);
    EXPECT_EQ(a.status, 200u) << a.body;
    std::map<std::string, json::Value> out;
    if (auto v = json::parse(a.body); v && v->find("items"))
      for (const auto& row : v->find("items")->as_array()) out[row.find("id")->as_string()] = row;
    return out;
  };
  auto state_and_message = [](const json::Value& row) {
    return row.find("state")->as_string() + ": " + row.find("message")->as_string();
  };
  auto before = rows("?fresh=1");
  EXPECT_EQ(state_and_message(before["account"]),
            "absent: Not signed in: REZ runs as a local profile. Sign in from the account menu when you want cloud sync.");
  bool provider_rows = false;
  for (const auto& [id, row] : before) provider_rows = provider_rows || id.rfind("provider:", 0) == 0;
  EXPECT_TRUE(provider_rows) << "the providers overview gives the active kinds their rows";

  ASSERT_TRUE(keychain::set(cloud_auth::kKeychainService, cloud_auth::kKeychainAccount, "saved-session"));
  // Without fresh the refusal is read as it is; once the cloud refused the
  // saved session twice in a row the row says so.
  EXPECT_EQ(state_and_message(rows("")["account"]), "ok: Signed in.");
  const std::int64_t now = clock::now_unix_ms();
  cloud_auth::backoff_record("saved-session", 401, now - 40000);
  cloud_auth::backoff_record("saved-session", 401, now - 5000);
  const std::string refused = state_and_message(rows("")["account"]);
  EXPECT_EQ(refused.rfind("problem: The mossgate cloud refused your saved sign-in (HTTP 401, 2 times in a row).", 0), 0u)
      << refused;

  supervisor::ServiceHealth failed;
  failed.id = "zavava";
  failed.name = "Graph daemon (doz-irodaz)";
  failed.state = "failed";
  failed.detail = "The graph daemon stopped five times in ten minutes; REZ stopped starting it.";
  failed.action = *json::parse(R"({"label":"Start","method":"POST","path":"/api/zavava/service/start"})");
  supervisor::record_event(failed);
  auto zavava = rows("")["zavava"];
  EXPECT_EQ(state_and_message(zavava), "problem: " + failed.detail);
  EXPECT_FALSE(zavava.find("fix")->is_null());
  // The memory row takes the report on the supervisor's "memory" entry.
  ASSERT_TRUE(dodezidov::set_enabled(root.path(), true));
  supervisor::ServiceHealth memory = failed;
  memory.id = "memory";
  memory.name = "Agent memory (Dodezidov)";
  memory.detail = "The memory engine stopped five times in ten minutes; REZ stopped starting it.";
  supervisor::record_event(memory);
  EXPECT_EQ(state_and_message(rows("")["memory"]), "problem: " + memory.detail);

  // A copy of the carried tools that failed is named in the rows of the
  // tools that are missing.
  rez::testing::write_file(root / "carried/.version", "1.2.3\n");
  rez::testing::write_file(root / "not-a-folder", "a file where the tools folder's parent should be");
  ASSERT_EQ(tools_bundle::install_from(root / "carried", root / "not-a-folder/tools").kind,
            tools_bundle::ToolsState::Kind::Failed);
  const std::string mod = rows("")["claude-mod"].find("message")->as_string();
  EXPECT_NE(mod.find("REZ could not copy the tools it carries: "), std::string::npos) << mod;
  cloud_auth::backoff_clear();
  rez::env::unset_process("MACHINE_TOKEN");
}

TEST(ControlPlaneService, FailuresReachTheLogWithTheirSentence) {
  rez::env::set_process("MACHINE_TOKEN", kToken_control_plane);
  auto svc = control_plane::make_service(state::make("/p"));
  EXPECT_EQ(call_control_plane(*svc, "POST", "/api/projects/p1/checks", "127.0.0.1", kToken_control_plane).status, 501u);
  EXPECT_EQ(call_control_plane(*svc, "GET", "/api/nothing-here", "127.0.0.1", kToken_control_plane).status, 404u);
  bool failure = false, missing = false;
  for (const auto& e : logs::ring_snapshot()) {
    if (e.source != "http") continue;
    if (e.message == "501 POST /api/projects/:id/checks is not built yet" && e.level == logs::Level::Error) failure = true;
    if (e.message.find("nothing-here") != std::string::npos) missing = true;
  }
  EXPECT_TRUE(failure);
  EXPECT_FALSE(missing);  // a 404 is not worth an entry
  rez::env::unset_process("MACHINE_TOKEN");
}

TEST(ControlPlaneService, AFailedRequestsRowKeepsACutPathAsValidText) {
  rez::testing::TempDir dir;
  rez::env::set_process("REZ_LOG_DIR", dir.path().c_str());
  rez::env::set_process("MACHINE_TOKEN", kToken_control_plane);
  auto svc = control_plane::make_service(state::make("/p"));
  // A path parameter is as long and as raw as a client likes: here 60 KB,
  // with a byte that is not UTF-8 and a character across the place of the
  // cut. Such a caller's row is the route's (one served later); the path
  // it sent is kept, cut, in the detail.
  std::string id = "\xff" + std::string(172, 'i') + "\xE2\x82\xAC" + std::string(60'000, 'j');
  const std::string path = "/api/projects/" + id + "/checks";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(call_control_plane(*svc, "POST", path, "127.0.0.1", kToken_control_plane).status, 501u);
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  rez::env::unset_process("REZ_LOG_DIR");
  rez::env::unset_process("MACHINE_TOKEN");

  std::vector<logs::Entry> rows;
  for (auto& e : logs::ring_snapshot()) {
    if (e.source != "http" || e.scope != "POST /api/projects/:id/checks" || !e.detail) continue;
    const json::Value* p = e.detail->find("path");
    if (p && p->is_string() && p->as_string().starts_with("/api/projects/\xffiii")) rows.push_back(e);
  }
  ASSERT_EQ(rows.size(), 3u);
  // 188 bytes would end inside the character: the cut moves back to it.
  const std::string kept = path.substr(0, 187) + "\xE2\x80\xA6truncated";
  EXPECT_EQ(rows[0].detail->find("path")->as_string(), kept);
  EXPECT_EQ(rows[0].message, "501 POST /api/projects/:id/checks is not built yet");
  EXPECT_EQ(rows[0].route, "/api/projects/:id/checks");
  EXPECT_EQ(rows[0].status, 501);

  std::string text;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) text += rez::testing::read_file(f.path());
  std::istringstream in(text);
  int lines = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.find("/api/projects/\xEF\xBF\xBD") == std::string::npos) continue;
    ++lines;
    EXPECT_LT(l.size(), 4096u);
    auto v = json::parse(l);
    ASSERT_TRUE(v) << "a strict reader takes every line";
    EXPECT_EQ(*v->find("status"), json::Value(501u));
    EXPECT_TRUE(v->find("detail")->find("path")->as_string().starts_with("/api/projects/\xEF\xBF\xBDiii"))
        << "the byte that is not UTF-8 is U+FFFD";
  }
  EXPECT_EQ(lines, 3);
}

TEST(ControlPlaneService, BlockedStorageLeavesOnlyTheWayOut) {
  rez::env::set_process("MACHINE_TOKEN", kToken_control_plane);
  rez::testing::TempDir empty;
  auto svc = control_plane::make_service(state::make(empty.path()));
  // A stored database that does not answer (nothing listens on port 1) and
  // an empty projects folder: blocked.
  rez::env::set_process("DATABASE_URL", "postgres://rez:pw@127.0.0.1:1/rez?sslmode=disable");
  auto report = storage_boot::decide(empty.path());
  ASSERT_TRUE(report.blocked);
  auto refused = call_control_plane(*svc, "GET", "/api/projects/p1/checks", "127.0.0.1", kToken_control_plane);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"error":)" + json::write(json::Value(report.message)) +
                              R"(,"storage":"database-down-empty",)"
                              R"("options":["retry","start-postgres","open-folder","forget-database"]})");
  EXPECT_EQ(refused.body.find(":pw@"), std::string::npos);
  EXPECT_EQ(call_control_plane(*svc, "GET", "/api/health").status, 200u);
  EXPECT_EQ(call_control_plane(*svc, "GET", "/api/store/boot", "127.0.0.1", kToken_control_plane).status, 200u);
  rez::env::unset_process("DATABASE_URL");
  EXPECT_FALSE(storage_boot::decide(empty.path()).blocked);
  EXPECT_EQ(call_control_plane(*svc, "POST", "/api/projects/p1/checks", "127.0.0.1", kToken_control_plane).status, 501u);
  rez::env::unset_process("MACHINE_TOKEN");
}

TEST(ControlPlaneService, RemoteListenerAnswersUnmatchedPathsOutsideTheLayers) {
  rez::env::unset_process("MACHINE_TOKEN");
  auto svc = control_plane::make_remote_service(state::make("/p"));
  // Any Host: the remote listener has its own rules.
  EXPECT_EQ(call_control_plane(*svc, "GET", "/index.html", "workbench.example:7422").status, 404u);
  EXPECT_EQ(call_control_plane(*svc, "GET", "/api/projects", "workbench.example:7422").status, 401u);
  // Over the network only the remote hello is public: health, webhooks and
  // the other public routes answer on this machine only.
  EXPECT_EQ(call_control_plane(*svc, "GET", "/api/health", "workbench.example:7422").status, 403u);
  EXPECT_EQ(call_control_plane(*svc, "GET", "/api/remote/hello", "workbench.example:7422").status, 200u);
}

TEST(ControlPlaneModules, EveryRouteIsBoundOrWaitsForItsModule) {
  auto built = control_plane::build(state::make("/p"));
  ASSERT_TRUE(built) << built.error().message;
  std::set<std::string_view> listed;
  for (const auto& m : control_plane::module_routers()) {
    EXPECT_TRUE(listed.insert(m.module).second) << m.module << " is listed twice";
  }
  std::set<std::string_view> serving;
  std::size_t waiting = 0;
  for (const auto& e : (*built)->entries()) {
    if (listed.contains(e.owner)) {
      // A listed module binds every route it owns, or names it as one it
      // serves later, with the work that will serve it.
      EXPECT_TRUE(e.bound != e.later) << e.method << " " << e.path << " of " << e.owner
                                      << (e.bound ? " is bound and listed for later" : " is neither bound nor listed for later");
      if (e.later) EXPECT_FALSE(e.later_by.empty()) << e.method << " " << e.path << " names no work that serves it";
      serving.insert(e.owner);
    } else if (!e.bound) {
      ++waiting;  // answers 501 until its module is listed
    }
  }
  // Every listed module owns at least one route of the table.
  for (auto m : listed) EXPECT_TRUE(serving.contains(m)) << m << " owns no route";
  // The rows no listed module owns are the ones still answering 501; a table
  // read wrongly would leave none bound at all.
  EXPECT_LT(waiting, (*built)->entries().size());
}
