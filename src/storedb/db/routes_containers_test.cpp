// The container and move routes under /api/db through the real control plane
// in this process: real Postgres clusters stand behind the containers of a
// fake `docker` first on PATH (Docker cannot run here; the fake logs what it
// was asked).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "app/control_plane/in_process.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/provision/fake_docker.hpp"

namespace rez::db {
namespace {

using control_plane::InProcess;
using testing::FakeDocker;
using testing::PgCluster;

// Gives a member as JSON text, so strings keep their quotes: a status of done compares equal to
// "\"done\"", while the number 15 is just "15". A missing member gives <missing>, which is not
// valid JSON and so cannot be mistaken for a real value.
std::string at_routes_containers(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json::write(*m) : "<missing>";
}

// The two callers the routes tell apart by this header: routes that require a human accept the
// window and answer the tool with 403.
const std::vector<std::pair<std::string, std::string>> kWindow{{"x-rez-client", "ui"}};
const std::vector<std::pair<std::string, std::string>> kTool{{"x-rez-client", "cli"}};

// Runs each test against a control plane in this process. The connection and the secrets outlive a
// test, so TearDown has to reset them.
class DbContainerRoutes : public ::testing::Test {
 protected:
  void TearDown() override {
    // The clusters are locals of the test body, so their servers are already gone by now. Dropping
    // the connection and blanking the three URLs keeps the next test from starting with a dead
    // address.
    disconnect();
    for (const char* k : {"DATABASE_URL", "DATABASE_URL_NEXT", "DATABASE_URL_PREVIOUS"}) (void)secrets_json::set(k, "");
  }
  // Polls the job until it has finished.
  json::Value finished(const std::string& id) {
    // 300 rounds with a pause of 100 ms give a job at least 30 seconds.
    for (int i = 0; i < 300; ++i) {
      auto job = plane.call("GET", "/api/db/jobs/" + id).json();
      // Both endings stop the wait; the caller checks which one it was, and can print the whole
      // job if it failed.
      if (at_routes_containers(job, "status") == "\"done\"" || at_routes_containers(job, "status") == "\"error\"") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << id << " never finished";
    return json::Value();
  }
  InProcess plane;
};

// Follows one installation from nothing to two databases and back. The steps build on each other:
// the move needs both databases provisioned, and the switches need the URLs that provisioning
// stored.
TEST_F(DbContainerRoutes, ProvisionBothDatabasesThenMoveAndSwitch) {
  // The port of each cluster is sent in the provision request, so the container the fake pretends
  // to run is answered by a real server.
  PgCluster current, next;
  FakeDocker docker;

  // The current database: made, connected, bootstrapped and remembered at once.
  auto made = plane.call_with("POST", "/api/db/provision",
                              R"({"target":"current","port":)" + std::to_string(current.port()) + "}", kWindow);
  ASSERT_EQ(made.status, 200u) << made.body;
  auto answer = made.json();
  EXPECT_EQ(at_routes_containers(answer, "url"), "\"" + current.url() + "\"");
  EXPECT_EQ(at_routes_containers(answer, "reused"), "false");
  EXPECT_EQ(at_routes_containers(*answer.find("probe"), "schemaVersion"), "15");
  auto stored = secrets_json::stored_value("DATABASE_URL");
  ASSERT_TRUE(stored);
  // The stored URL must differ from the plain one yet have the same display form, so the password
  // is the only difference.
  EXPECT_NE(*stored, current.url()) << "the stored URL holds the password";
  EXPECT_EQ(display_url(*stored), current.url());
  EXPECT_EQ(made.body.find(stored->substr(11, 32)), std::string::npos) << "no password in the answer";
  // A recognisable row: the value 33 is looked for in the next database after the move.
  current.sql("insert into rez.workspace (doc) values ('{\"version\":33}')");

  auto status = plane.call("GET", "/api/db").json();
  EXPECT_EQ(at_routes_containers(status, "canProvision"), "true");
  EXPECT_EQ(at_routes_containers(*status.find("targets")->find("current"), "state"), "\"running\"");
  EXPECT_EQ(at_routes_containers(*status.find("targets")->find("current"), "active"), "true");

  // The next database is a job: one at a time.
  rez::env::set_process("FAKE_DOCKER_BUILD_SECONDS", "2");
  auto job = plane.call_with("POST", "/api/db/provision",
                             R"({"target":"next","port":)" + std::to_string(next.port()) + "}", kWindow);
  ASSERT_EQ(job.status, 202u) << job.body;
  // The id can be written out because this is the first job of this plane; provisioning the
  // current database was done inside the request and registered none.
  EXPECT_EQ(at_routes_containers(job.json(), "id"), "\"dbjob_000001\"");
  EXPECT_EQ(at_routes_containers(job.json(), "kind"), "\"provision\"");
  auto again = plane.call_with("POST", "/api/db/provision", R"({"target":"next"})", kWindow);
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body,
            R"({"error":"a database job (dbjob_000001, provision) is already running — wait for it to finish, or poll )"
            R"(GET /api/db/jobs/dbjob_000001"})");
  auto done = finished("dbjob_000001");
  ASSERT_EQ(at_routes_containers(done, "status"), "\"done\"") << json::write(done);
  EXPECT_EQ(at_routes_containers(*done.find("result"), "ok"), "true");
  auto next_url = secrets_json::stored_value("DATABASE_URL_NEXT");
  ASSERT_TRUE(next_url);
  EXPECT_EQ(display_url(*next_url), next.url());
  EXPECT_TRUE(docker.called("build -t rez-postgres-next:19 " +
                            (paths::rez_config_dir() / "docker/postgres-next").string()));

  // The move: the window only; a dry run leaves this app on the current database.
  EXPECT_EQ(plane.call_with("POST", "/api/db/migrate-next", R"({"switch":false})", kTool).status, 403u);
  auto move = plane.call_with("POST", "/api/db/migrate-next", R"({"switch":false})", kWindow);
  ASSERT_EQ(move.status, 202u) << move.body;
  // The helper returns the id with its JSON quotes; parsing it again gives the bare text needed in
  // the path.
  auto moved = finished(json::parse(at_routes_containers(move.json(), "id"))->as_string());
  ASSERT_EQ(at_routes_containers(moved, "status"), "\"done\"") << json::write(moved);
  EXPECT_EQ(at_routes_containers(*moved.find("result"), "switched"), "false");
  EXPECT_EQ(json::write(moved.find("log")->as_array().back()),
            "\"dry run complete — the data is in the next database, but this app stayed on the current one.\"");
  // With switch false the data is copied but the live connection stays where it was.
  EXPECT_EQ(display_url(*current_url()), current.url());
  EXPECT_EQ(next.sql("select doc->>'version' from rez.workspace"), "33");
  // The same request is now refused, because the first move left its data in the next database and
  // overwrite is not set.
  auto refused = plane.call_with("POST", "/api/db/migrate-next", R"({"switch":false})", kWindow);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body,
            R"({"error":"the next database already holds rez platform data (a rez.meta row) — pass overwrite:true )"
            R"(to replace it, or switch to it as it already is instead of migrating."})");

  // Switching: the window only; back and forth, the way back remembered.
  EXPECT_EQ(plane.call_with("POST", "/api/db/switch", R"({"target":"next"})", kTool).status, 403u);
  auto to_next = plane.call_with("POST", "/api/db/switch", R"({"target":"next"})", kWindow);
  ASSERT_EQ(to_next.status, 200u) << to_next.body;
  EXPECT_EQ(at_routes_containers(to_next.json(), "url"), "\"" + next.url() + "\"");
  // Compared with the full stored URL, password included, since switching back has to connect with
  // this value.
  EXPECT_EQ(secrets_json::stored_value("DATABASE_URL_PREVIOUS"), stored);
  auto back = plane.call_with("POST", "/api/db/switch", R"({"target":"current"})", kWindow);
  ASSERT_EQ(back.status, 200u) << back.body;
  EXPECT_EQ(at_routes_containers(back.json(), "url"), "\"" + current.url() + "\"");
  EXPECT_EQ(secrets_json::stored_value("DATABASE_URL"), stored);
  // After the round trip the two have changed places: DATABASE_URL is the current database again
  // and the next one is the way back.
  EXPECT_EQ(secrets_json::stored_value("DATABASE_URL_PREVIOUS"), next_url);
}

// The start-up way out starts this app's stopped container behind the
// stored URL, then decides again until the database answers.
TEST_F(DbContainerRoutes, StartPostgresStartsTheStoppedContainerBehindTheStoredUrl) {
  PgCluster pg;
  FakeDocker docker;
  // The container is listed as exited, but its port belongs to a cluster that is already up, so
  // the database answers as soon as the fake start has been logged.
  docker.container("rez-postgres", "exited", "pgvector/pgvector:pg16",
                   "POSTGRES_PASSWORD=pw\nPOSTGRES_USER=rez\nPOSTGRES_DB=rez\n", pg.port());
  // The stored URL carries no password and still connects, because the cluster trusts local
  // clients.
  ASSERT_TRUE(secrets_json::set("DATABASE_URL", pg.url()));
  EXPECT_EQ(plane.call_with("POST", "/api/store/boot/start-postgres", "", kTool).status, 403u);
  auto a = plane.call_with("POST", "/api/store/boot/start-postgres", "", kWindow);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(at_routes_containers(a.json(), "started"), "\"rez-postgres\"");
  EXPECT_EQ(at_routes_containers(*a.json().find("report"), "situation"), "\"database\"");
  EXPECT_TRUE(docker.called("start rez-postgres"));
}

TEST_F(DbContainerRoutes, RefusalsBeforeAnythingRuns) {
  // Here the fake acts as if Docker were not installed, so each request has to end in a sentence
  // the user can act on.
  FakeDocker none(false);
  auto status = plane.call("GET", "/api/db").json();
  EXPECT_EQ(at_routes_containers(status, "canProvision"), "false");
  EXPECT_TRUE(at_routes_containers(status, "provisionHint").starts_with("\"Docker is not installed, so this app cannot create"));
  // An empty body is handled as the current database: the failure comes back in the request
  // itself, where the next one would have answered 202 with a job.
  auto made = plane.call_with("POST", "/api/db/provision", "{}", kWindow);
  EXPECT_EQ(made.status, 400u);
  EXPECT_EQ(made.body, R"({"error":"Docker is not installed, so there is nothing to create a database with. Paste a )"
                       R"(connection URL instead."})");
  // Nothing is connected, so the first of the ordered checks refuses and the next database is not
  // looked at.
  auto move = plane.call_with("POST", "/api/db/migrate-next", "{}", kWindow);
  EXPECT_EQ(move.status, 400u);
  EXPECT_TRUE(move.body.find("the current database is not connected") != std::string::npos) << move.body;
  auto to_next = plane.call_with("POST", "/api/db/switch", R"({"target":"next"})", kWindow);
  EXPECT_EQ(to_next.status, 400u);
  EXPECT_TRUE(to_next.body.find("the next database has no stored URL yet") != std::string::npos);
  // Neither source of a way back exists, no remembered URL and no readable container, so the
  // sentence has to give both reasons.
  auto back = plane.call_with("POST", "/api/db/switch", R"({"target":"current"})", kWindow);
  EXPECT_EQ(back.body,
            R"({"error":"no database is configured to switch back to (nothing remembered from a previous switch), )"
            R"(and the current database's own container could not be read back either: Docker is not installed, )"
            R"(so the current database's container cannot be read back."})");
  // None of the refusals left a job behind, since they all come before one is registered.
  EXPECT_EQ(plane.call("GET", "/api/db/jobs").body, "[]");
}

}  // namespace
}  // namespace rez::db
