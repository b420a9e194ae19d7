// The services routes on the real program, the fake docker first on PATH.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/http_stub.hpp"
#include "project/services/services.hpp"
#include "fixture.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/provision/fake_docker.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {

std::vector<std::string> service_ids(const json::Value& list) {
  std::vector<std::string> out;
  if (const auto* a = list.get_array())
    for (const auto& e : *a) out.push_back(kf::str(e, "id"));
  return out;
}

}  // namespace

TEST(ServicesOnKivd, TheCatalogueTakesThePersonsFileAndTheRoutesAct) {
  rez::testing::FakeDocker docker;
  rez::testing::TempDir t;
  const std::string marker = (t / "installed").string();
  rez::testing::write_file(
      t / "catalog.json",
      R"([{"id":"convex","name":"My Convex","description":"D","icon":"zap","lifecycle":{"kind":"builtin","arm":"convex"}},
          {"id":"mine","name":"Mine","description":"D","icon":"i","requiresDocker":false,
           "lifecycle":{"kind":"command","start":["true"],"install":["sh","-c","echo done > )" + marker + R"("],
                        "logs":["printf","one\ntwo\n"]}},
          {"id":"Bad!","name":"B","description":"D","icon":"i"}])");
  kf::Served s({{"MACHINE_TOKEN", kf::kToken},
                {"REZ_SERVICES_CATALOG", (t / "catalog.json").string()},
                {"REZ_N8N_BIN", (t / "no-n8n").string()},
                {"REZ_N8N_URL", "http://127.0.0.1:" + std::to_string(kf::free_port())}});
  ASSERT_TRUE(s.healthy) << s.k.err();

  auto list = s.call("GET", "/api/services");
  ASSERT_EQ(list.status, 200u) << list.body;
  const json::Value listed = list.json();
  const json::Value* rows = listed.find("services");
  ASSERT_TRUE(rows);
  ASSERT_EQ(service_ids(*rows), (std::vector<std::string>{"penpot", "supabase", "n8n", "convex", "dodezidov", "db-studio", "mine"}))
      << list.body;
  const auto& all = *rows->get_array();
  EXPECT_EQ(kf::str(all[3], "name"), "My Convex");
  EXPECT_EQ(*all[3].find("builtin"), json::Value(false));
  EXPECT_EQ(*all[0].find("builtin"), json::Value(true));
  EXPECT_EQ(*all[6].find("builtin"), json::Value(false));
  EXPECT_EQ(*all[6].find("managed"), json::Value(true));
  EXPECT_FALSE(all[6].find("port"));  // absent members are left out

  // The entry left out is named in the service log, once however often the list is read.
  ASSERT_EQ(s.call("GET", "/api/services").status, 200u);
  const std::string log = s.call("GET", "/api/logs?limit=2000").body;
  const std::string said = "left out of the services catalogue: " + (t / "catalog.json").string() + ": 'Bad!' is not a usable service id";
  std::size_t times = 0;
  for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << log.substr(0, 2000);
  auto nope = s.call("GET", "/api/services/nope/status");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(kf::str(nope.json(), "error"),
            "no such service: 'nope' — known services are penpot, supabase, n8n, convex, dodezidov, db-studio, mine");
  EXPECT_EQ(s.call("POST", "/api/services/nope/open").status, 400u);
  auto absent = s.call("POST", "/api/services/nope/probe");
  ASSERT_EQ(absent.status, 200u) << absent.body;
  EXPECT_EQ(kf::str(absent.json(), "state"), "absent");
  auto bad_body = s.call("POST", "/api/services/mine/probe", " ");
  EXPECT_EQ(bad_body.status, 400u);
  EXPECT_TRUE(kf::str(bad_body.json(), "error").starts_with("bad probe body: ")) << bad_body.body;
  EXPECT_EQ(s.call("POST", "/api/services/mine/probe", "{}").status, 200u);

  auto installed = s.call("POST", "/api/services/mine/install");
  ASSERT_EQ(installed.status, 200u) << installed.body;
  EXPECT_EQ(kf::str(installed.json(), "id"), "mine");
  EXPECT_EQ(rez::testing::read_file(marker), "done\n");
  auto logs = s.call("GET", "/api/services/mine/logs?lines=5000");
  ASSERT_EQ(logs.status, 200u) << logs.body;
  EXPECT_EQ(logs.body, R"({"text":"one\ntwo\n"})");
  auto unmanaged_stop = s.call("POST", "/api/services/mine/stop");
  EXPECT_EQ(unmanaged_stop.status, 400u);
  EXPECT_EQ(kf::str(unmanaged_stop.json(), "error"), "'mine' declares no stop command");
  // n8n is the automations' managed engine: without its command line it is
  // not installed, and neither an install nor a start puts it there.
  auto n8n = s.call("GET", "/api/services/n8n/status");
  ASSERT_EQ(n8n.status, 200u) << n8n.body;
  EXPECT_EQ(*n8n.json().find("managed"), json::Value(true));
  EXPECT_EQ(*n8n.json().find("installed"), json::Value(false));
  EXPECT_EQ(*n8n.json().find("running"), json::Value(false));
  EXPECT_EQ(kf::str(s.call("POST", "/api/services/n8n/install").json(), "error"),
            "n8n is not installed, and REZ does not install global npm packages for you — run "
            "tools/automation/setup.sh, or `npm install -g n8n`, then retry");
  EXPECT_EQ(s.call("POST", "/api/services/n8n/start").body,
            R"({"error":"n8n is not installed — run tools/automation/setup.sh, or `npm install -g n8n`"})");
}

TEST(ServicesOnKivd, WithoutAnEngineTheStudioSaysSo) {
  rez::testing::TempDir empty;
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"PATH", empty.path().string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto st = s.call("GET", "/api/services/db-studio/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  EXPECT_EQ(*st.json().find("dockerAvailable"), json::Value(false));
  auto inst = s.call("POST", "/api/services/db-studio/install");
  EXPECT_EQ(inst.status, 400u);
  EXPECT_EQ(kf::str(inst.json(), "error"), "Docker is not installed or not usable. Install/start Docker, then retry.")
      << inst.body;
}

TEST(ServicesOnKivd, TheStudioRefusesARemoteDatabaseBeforeWritingAnything) {
  rez::testing::FakeDocker docker;
  rez::testing::TempDir t;
  const auto studio = t / "studio";
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_DB_STUDIO_HOME", studio.string()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  // Named in the machine's secrets file once the service runs: a start
  // with it would wait on that database first.
  const auto secrets = s.home.config() / "rez-zevireru";
  std::filesystem::create_directories(secrets);
  rez::testing::write_file(secrets / "secrets.json", R"({"DATABASE_URL":"postgres://rez:pw@10.0.0.5:5432/rez"})");
  std::filesystem::permissions(secrets / "secrets.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto refused = s.call("POST", "/api/services/db-studio/install");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(kf::str(refused.json(), "error"),
            "the database studio only ever points at Rez's own LOCAL Postgres — DATABASE_URL is not a loopback "
            "address, so this is a remote or managed database, and pg-meta has no authentication of its own to "
            "protect it with.");
  EXPECT_TRUE(!std::filesystem::exists(studio) || std::filesystem::is_empty(studio));
  EXPECT_FALSE(docker.called("pull"));
}

// The application database is a real private cluster (trust
// authentication, so the password in the address is only carried).
TEST(ServicesOnKivd, TheStudioIsInstalledForTheLocalDatabase) {
  rez::testing::PgCluster pg;
  rez::testing::FakeDocker docker;
  docker.container("rez-postgres-next", "running", "rez-postgres:next", "", pg.port());
  rez::testing::TempDir t;
  const auto studio = t / "studio";
  const std::string url = "postgres://rez:pa$s@127.0.0.1:" + std::to_string(pg.port()) + "/rez?sslmode=disable";
  kf::Served local({{"MACHINE_TOKEN", kf::kToken}, {"REZ_DB_STUDIO_HOME", studio.string()}, {"DATABASE_URL", url}});
  ASSERT_TRUE(local.healthy) << local.k.err();
  EXPECT_EQ(local.call("GET", "/api/services/db-studio/details").body, "null");
  auto installed = local.call("POST", "/api/services/db-studio/install");
  ASSERT_EQ(installed.status, 200u) << installed.body;
  EXPECT_EQ(*installed.json().find("installed"), json::Value(true));
  const std::string env = rez::testing::read_file(studio / ".env");
  EXPECT_NE(env.find("\nPG_META_DB_PASSWORD=pa$$s\n"), std::string::npos) << env;
  EXPECT_EQ(std::filesystem::status(studio / ".env").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(docker.called("compose -p rez-db-studio -f " + (studio / "docker-compose.yaml").string() + " pull"));
  auto d = local.call("GET", "/api/services/db-studio/details");
  ASSERT_EQ(d.status, 200u);
  EXPECT_EQ(kf::str(d.json(), "dbUser"), "rez");
  EXPECT_EQ(d.body.find("pa$s"), std::string::npos);  // never the password
  auto started = local.call("POST", "/api/services/db-studio/start");
  ASSERT_EQ(started.status, 200u) << started.body;
  EXPECT_EQ(*started.json().find("running"), json::Value(true));
  auto logs = local.call("GET", "/api/services/db-studio/logs?lines=2");
  EXPECT_EQ(kf::str(logs.json(), "text"), "rez-db-studio | line 1\nrez-db-studio | line 2\n");
  auto stopped = local.call("POST", "/api/services/db-studio/stop");
  EXPECT_EQ(*stopped.json().find("running"), json::Value(false));
}

TEST(ServicesOnKivd, ConvexRefusesAPortBelow1024BeforeWritingItsFiles) {
  rez::testing::FakeDocker docker;
  rez::testing::TempDir t;
  kf::Served s({{"MACHINE_TOKEN", kf::kToken},
                {"REZ_CONVEX_HOME", (t / "convex").string()},
                {"REZ_CONVEX_PORT", "80"},
                {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto refused = s.call("POST", "/api/services/convex/install");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(kf::str(refused.json(), "error"),
            "REZ_CONVEX_PORT '80' is not a port (a number from 1024 to 65535); unset it for the default.");
  EXPECT_FALSE(std::filesystem::exists(t / "convex/.env"));
  auto st = s.call("GET", "/api/services/convex/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  EXPECT_EQ(*st.json().find("installed"), json::Value(false));
  EXPECT_EQ(kf::str(st.json(), "browseUri"), "http://127.0.0.1:6791");
}

TEST(ServicesOnKivd, TheMemoryEngineWithoutAnOpenAiKeyMakesOnlyItsFolder) {
  rez::testing::FakeDocker docker;
  rez::testing::TempDir t;
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_DODEZIDOV_HOME", (t / "engine").string()}, {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto refused = s.call("POST", "/api/services/dodezidov/install");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(kf::str(refused.json(), "error")
                  .starts_with("The memory engine needs an OpenAI key for its LLM (retain/reflect) and embeddings, "
                               "and none is configured."))
      << refused.body;
  ASSERT_TRUE(std::filesystem::is_directory(t / "engine"));
  EXPECT_TRUE(std::filesystem::is_empty(t / "engine"));
}

// Convex started through the routes against a stand-in backend that takes
// the key the fake docker mints: its details carry neither the key nor the
// secret, and the probe checks a pasted key at the same address.
TEST(ServicesOnKivd, ConvexDetailsAndProbeKeepItsKeysOutOfTheAnswers) {
  rez::testing::FakeDocker docker;
  rez::testing::TempDir t;
  const std::string key = "rez-convex|0123abcd";
  rez::testing::HttpStub backend([&key](const rez::testing::HttpStub::Seen& seen) {
    if (seen.target == "/instance_name") return rez::testing::HttpStub::Reply{200, "text/plain", "rez-convex"};
    const bool ok = seen.header("authorization") == "Convex " + key;
    return rez::testing::HttpStub::Reply{ok ? 200 : 401, "application/json", "{}"};
  });
  kf::Served s({{"MACHINE_TOKEN", kf::kToken},
                {"REZ_CONVEX_HOME", (t / "convex").string()},
                {"REZ_CONVEX_PORT", std::to_string(backend.port())},
                {"FAKE_DOCKER_EXEC_OUT", key},
                {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  EXPECT_EQ(s.call("GET", "/api/convex/details").body, R"({"details":null})");
  ASSERT_EQ(s.call("POST", "/api/services/convex/install").status, 200u);
  auto up = s.call("POST", "/api/services/convex/start");
  ASSERT_EQ(up.status, 200u) << up.body;
  auto details = s.call("GET", "/api/convex/details");
  ASSERT_EQ(details.status, 200u) << details.body;
  const json::Value answer = details.json();
  const json::Value* d = answer.find("details");
  ASSERT_TRUE(d && d->is_object()) << details.body;
  EXPECT_EQ(*d->find("adminKeyValid"), json::Value(true));
  EXPECT_EQ(kf::str(*d, "adminKey"), "[redacted]");
  EXPECT_EQ(kf::str(*d, "instanceSecret"), "[redacted]");
  const auto secret = rez::services::env_file_value(rez::testing::read_file(t / "convex/.env"), "INSTANCE_SECRET");
  ASSERT_TRUE(secret);
  for (const std::string& hidden : {key, *secret}) {
    EXPECT_EQ(details.body.find(hidden), std::string::npos);
    EXPECT_EQ(s.k.err().find(hidden), std::string::npos);
  }
  auto probed = s.call("POST", "/api/services/convex/probe", R"({"adminKey":"rez-convex|0123abcd"})");
  ASSERT_EQ(probed.status, 200u) << probed.body;
  EXPECT_EQ(kf::str(probed.json(), "state"), "managed-running");
  EXPECT_EQ(kf::str(probed.json(), "instanceName"), "rez-convex");
  EXPECT_EQ(probed.body.find(key), std::string::npos);
}

// Twenty clients read every service's status for 30 s while the studio and
// Convex are installed, started and stopped again and again through the
// fake docker: each answer is a 200 status, each .env and state.json read
// meanwhile is whole.
TEST(ServicesOnKivd, TwentyReadersWhileTheStudioAndConvexComeAndGo) {
  rez::testing::PgCluster pg;
  rez::testing::FakeDocker docker;
  docker.container("rez-postgres-next", "running", "rez-postgres:next", "", pg.port());
  rez::testing::TempDir t;
  rez::testing::HttpStub backend([](const rez::testing::HttpStub::Seen& seen) {
    if (seen.target == "/instance_name") return rez::testing::HttpStub::Reply{200, "text/plain", "rez-convex"};
    return rez::testing::HttpStub::Reply{200, "application/json", "{}"};
  });
  const std::string url = "postgres://rez:pw@127.0.0.1:" + std::to_string(pg.port()) + "/rez?sslmode=disable";
  kf::Served s({{"MACHINE_TOKEN", kf::kToken},
                {"REZ_KEYCHAIN", "memory"},
                {"REZ_DB_STUDIO_HOME", (t / "studio").string()},
                {"REZ_CONVEX_HOME", (t / "convex").string()},
                {"REZ_CONVEX_PORT", std::to_string(backend.port())},
                {"FAKE_DOCKER_EXEC_OUT", "rez-convex|00aa"},
                {"DATABASE_URL", url}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::vector<std::string> ids = {"penpot", "supabase", "n8n", "convex", "dodezidov", "db-studio"};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::atomic<bool> done{false};
  std::mutex m;
  std::vector<std::string> bad;
  std::atomic<int> answers{0}, acts{0};
  auto note = [&](std::string why) {
    std::lock_guard hold(m);
    if (bad.size() < 20) bad.push_back(std::move(why));
  };
  // A file another process reads is there whole or not at all.
  auto whole = [&](const std::filesystem::path& p, bool is_json) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return;
    const std::string text = rez::testing::read_file(p);
    if (is_json ? !json::parse(text) : (text.empty() || text.back() != '\n')) note("half-written " + p.string());
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 20; ++r)
    readers.emplace_back([&, r] {
      for (std::size_t i = r; !done.load(); ++i) {
        const std::string& id = ids[i % ids.size()];
        auto a = s.call("GET", "/api/services/" + id + "/status");
        ++answers;
        if (a.status != 200u || kf::str(a.json(), "id") != id) note(id + ": " + std::to_string(a.status) + " " + a.body);
        whole(t / "studio/.env", false);
        whole(t / "studio/state.json", true);
        whole(t / "convex/.env", false);
        whole(t / "convex/state.json", true);
      }
    });
  while (std::chrono::steady_clock::now() < until) {
    for (const char* id : {"db-studio", "convex"})
      for (const char* step : {"install", "start", "stop"}) {
        auto a = s.call("POST", std::string("/api/services/") + id + "/" + step);
        ++acts;
        if (a.status != 200u) note(std::string(id) + " " + step + ": " + std::to_string(a.status) + " " + a.body);
      }
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_GT(answers.load(), 200);
  EXPECT_GT(acts.load(), 6);
}

// kivd killed while the studio's images are being pulled: the next kivd's
// install completes, and no file is left half-written.
TEST(ServicesOnKivd, AnInstallCutByAKillIsCompletedByTheNext) {
  rez::testing::PgCluster pg;
  rez::testing::FakeDocker docker;
  docker.container("rez-postgres-next", "running", "rez-postgres:next", "", pg.port());
  rez::testing::TempDir t;
  const auto studio = t / "studio";
  kf::Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kf::kToken},
                                            {"REZ_DB_STUDIO_HOME", studio.string()},
                                            {"DATABASE_URL", pg.url()},
                                            {"FAKE_DOCKER_COMPOSE_SECONDS", "30"}};
  {
    kf::Child k(home, args, env);
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port));
    std::thread cut([&] { kf::call_within(std::chrono::seconds(2), port, "POST", "/api/services/db-studio/install"); });
    // The pull has begun: the files are written whole, the state not yet.
    for (int i = 0; i < 200 && !docker.called("compose -p rez-db-studio -f " + (studio / "docker-compose.yaml").string() + " pull"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    cut.join();
  }
  EXPECT_FALSE(std::filesystem::exists(studio / "state.json"));
  const std::string cut_env = rez::testing::read_file(studio / ".env");
  EXPECT_NE(cut_env.find("\nSUPABASE_SERVICE_KEY="), std::string::npos) << cut_env;  // whole
  env.erase("FAKE_DOCKER_COMPOSE_SECONDS");
  std::filesystem::remove(home.data() / "kivd.json");  // the killed one's
  kf::Child again(home, args, env);
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info) << again.err();
  const auto port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port));
  auto done = kf::call(port, "POST", "/api/services/db-studio/install");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200u) << done->body;
  EXPECT_EQ(*done->json().find("installed"), json::Value(true));
  EXPECT_NE(rez::testing::read_file(studio / ".env").find("\nPG_META_DB_USER=rez\n"), std::string::npos);
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0);
}
