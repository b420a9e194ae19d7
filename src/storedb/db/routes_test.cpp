// The /api/db routes through the real control plane in this process, on a
// real Postgres cluster and the real secrets file of the test's private home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json/write.hpp"
#include "app/control_plane/in_process.hpp"
#include "control/state/state.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "control/db_job_registry/db_jobs.hpp"
#include "base/testing/pattern.hpp"

namespace rez::db {
namespace {

using control_plane::InProcess;
using testing::PgCluster;

std::string at_routes(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json::write(*m) : "<missing>";
}

class DbRoutes : public ::testing::Test {
 protected:
  void TearDown() override {
    disconnect();
    (void)secrets_json::set("DATABASE_URL", "");
    (void)secrets_json::set("DATABASE_URL_PREVIOUS", "");
  }
  InProcess plane;
};

TEST(DbUrlParts, BuildsTheUrlOrNamesWhatIsMissing) {
  struct Case {
    Parts parts;
    std::string want;  // the URL, or the refusal
  } cases[] = {
      {{" db.example ", std::nullopt, "rez", "rez", std::nullopt, std::nullopt},
       "postgres://rez@db.example:5432/rez?sslmode=prefer"},
      {{"h", 6543, "my db", "a@b", "p:w/é", "require"},
       "postgres://a%40b:p%3Aw%2F%C3%A9@h:6543/my%20db?sslmode=require"},
      {{"h", 1, "d", "u", "", "disable"}, "postgres://u@h:1/d?sslmode=disable"},
      {{" ", std::nullopt, "d", "u", std::nullopt, std::nullopt}, "host is required"},
      {{"h", std::nullopt, " ", "u", std::nullopt, std::nullopt}, "database is required"},
      {{"h", std::nullopt, "d", "", std::nullopt, std::nullopt}, "user is required"},
      {{"h", std::nullopt, "d", "u", std::nullopt, "verify-full"},
       "sslmode 'verify-full' is not one of disable, prefer, require"},
      // Host, database and user are trimmed before they are written; the
      // password is taken as given.
      {{"h", std::nullopt, " d b ", "\tu ", " p@ss: w", std::nullopt}, "postgres://u:%20p%40ss%3A%20w@h:5432/d%20b?sslmode=prefer"},
      {{"   ", std::nullopt, "", "u", std::nullopt, std::nullopt}, "host is required"},
      {{"h", std::nullopt, "d", "u", std::nullopt, "Require"}, "sslmode 'Require' is not one of disable, prefer, require"},
      {{"h", std::nullopt, "d", "u", std::nullopt, " prefer"}, "sslmode ' prefer' is not one of disable, prefer, require"},
  };
  for (const auto& c : cases) {
    auto url = parts_url(c.parts);
    EXPECT_EQ(url ? *url : url.error().message, c.want);
  }
}

TEST_F(DbRoutes, WithoutADatabase) {
  auto status = plane.call("GET", "/api/db");
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_EQ(at_routes(status.json(), "backend"), "\"files\"");
  EXPECT_EQ(at_routes(status.json(), "url"), "<missing>");
  EXPECT_EQ(at_routes(status.json(), "fromEnv"), "false");

  // A URL stored only in the secrets file is the configured one, shown without its password.
  ASSERT_TRUE(secrets_json::set("DATABASE_URL", "postgres://rez:pw@127.0.0.1:1/rez?sslmode=disable"));
  EXPECT_EQ(current_url(), "postgres://rez:pw@127.0.0.1:1/rez?sslmode=disable");
  auto stored = plane.call("GET", "/api/db").json();
  EXPECT_EQ(at_routes(stored, "url"), R"("postgres://rez@127.0.0.1:1/rez?sslmode=disable")");
  EXPECT_EQ(at_routes(stored, "backend"), "\"files\"");
  EXPECT_EQ(at_routes(stored, "fromEnv"), "false");
  ASSERT_TRUE(secrets_json::set("DATABASE_URL", ""));

  auto boot = plane.call("POST", "/api/db/bootstrap");
  EXPECT_EQ(boot.status, 400u);
  EXPECT_EQ(boot.body, R"({"error":"no database connected"})");
  for (int i = 0; i < 2; ++i) {
    auto off = plane.call("POST", "/api/db/disconnect");
    EXPECT_EQ(off.body, R"({"ok":true,"backend":"files"})");
  }
  auto forget = plane.call("POST", "/api/db/forget");
  EXPECT_EQ(forget.body, R"({"ok":true,"backend":"files","previousUrlKept":false})");
  EXPECT_FALSE(secrets_json::stored_value("DATABASE_URL_PREVIOUS"));

  const std::pair<const char*, const char*> refused[] = {
      {R"({})", R"({"error":"give either a connection URL or the host, database and user"})"},
      {R"({"url":"  ","parts":{"host":"h","database":"d","user":" "}})", R"({"error":"user is required"})"},
  };
  for (const auto& [body, want] : refused) {
    auto a = plane.call("POST", "/api/db/connect", body);
    EXPECT_EQ(a.status, 400u) << body;
    EXPECT_EQ(a.body, want) << body;
  }
  // A part missing is named; a key the parts do not know is passed over.
  auto missing = plane.call("POST", "/api/db/test", R"({"parts":{"host":"h","user":"u","extra":1}})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `database`"), std::string::npos) << missing.body;
  // In the array form the port may be null but not left out before the database.
  auto short_parts = plane.call("POST", "/api/db/test", R"({"parts":["h",null,"d"]})");
  EXPECT_EQ(short_parts.status, 422u);
  EXPECT_NE(short_parts.body.find("invalid length 3, expected struct Parts with 6 elements"), std::string::npos)
      << short_parts.body;
  auto four = plane.call("POST", "/api/db/connect", R"({"parts":["h",null,"d"," "]})");
  EXPECT_EQ(four.body, R"({"error":"user is required"})");
  // An empty array is every default: the route then asks for a database.
  for (const char* route : {"/api/db/test", "/api/db/connect"}) {
    auto empty = plane.call("POST", route, "[]");
    EXPECT_EQ(empty.body, R"({"error":"give either a connection URL or the host, database and user"})") << route;
  }
  auto only_url = plane.call("POST", "/api/db/connect", R"(["  "])");
  EXPECT_EQ(only_url.status, 400u) << only_url.body;
}

TEST_F(DbRoutes, JobsAreReadAsTheyMove) {
  auto& jobs = *plane.state().db_jobs;
  EXPECT_EQ(plane.call("GET", "/api/db/jobs").body, "[]");
  auto none = plane.call("GET", "/api/db/jobs/dbjob_000001");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, R"({"error":"no such database job: dbjob_000001"})");

  auto job = db_jobs::start(jobs, "provision");
  ASSERT_TRUE(job);
  ASSERT_TRUE(db_jobs::mark_running(jobs, job->id));
  ASSERT_TRUE(db_jobs::append_log(jobs, job->id, "pulling pgvector/pgvector:pg16"));
  auto running = plane.call("GET", "/api/db/jobs/" + job->id);
  ASSERT_EQ(running.status, 200u);
  EXPECT_EQ(at_routes(running.json(), "status"), "\"running\"");
  EXPECT_EQ(at_routes(running.json(), "log"), R"(["pulling pgvector/pgvector:pg16"])");
  EXPECT_EQ(at_routes(running.json(), "finishedAt"), "<missing>");

  ASSERT_TRUE(db_jobs::fail(jobs, job->id, "docker is not installed"));
  auto failed = plane.call("GET", "/api/db/jobs/" + job->id).json();
  EXPECT_EQ(at_routes(failed, "status"), "\"error\"");
  EXPECT_EQ(at_routes(failed, "error"), "\"docker is not installed\"");
  EXPECT_NE(at_routes(failed, "finishedAt"), "<missing>");
  auto list = plane.call("GET", "/api/db/jobs").json();
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(at_routes(list.as_array()[0], "id"), "\"dbjob_000001\"");
}

TEST_F(DbRoutes, ConnectTestBootstrapAndForgetOnARealDatabase) {
  PgCluster pg;
  const std::string with_password =
      "postgres://rez:s3cret@127.0.0.1:" + std::to_string(pg.port()) + "/rez?sslmode=disable";
  auto conn = plane.call("POST", "/api/db/connect", R"({"url":" )" + with_password + R"( ","remember":true})");
  ASSERT_EQ(conn.status, 200u) << conn.body;
  EXPECT_EQ(conn.body.find("s3cret"), std::string::npos) << conn.body;
  EXPECT_EQ(at_routes(conn.json(), "url"), "\"" + pg.url() + "\"");
  EXPECT_EQ(at_routes(conn.json(), "remembered"), "true");
  EXPECT_EQ(secrets_json::stored_value("DATABASE_URL"), with_password);

  auto status = plane.call("GET", "/api/db");
  EXPECT_EQ(status.body.find("s3cret"), std::string::npos) << status.body;
  EXPECT_EQ(at_routes(status.json(), "backend"), "\"postgres\"");
  EXPECT_EQ(at_routes(status.json(), "url"), "\"" + pg.url() + "\"");

  auto boot = plane.call("POST", "/api/db/bootstrap");
  ASSERT_EQ(boot.status, 200u) << boot.body;
  EXPECT_EQ(at_routes(boot.json(), "schemaVersion"), "15");
  EXPECT_EQ(at_routes(boot.json(), "installed"), "true");

  // A test never disturbs the live database: not when it fails, not when it answers.
  const std::string down = R"({"parts":{"host":"127.0.0.1","port":)" + std::to_string(testing::free_port()) +
                           R"(,"database":"rez","user":"rez","password":"s3cret","sslmode":"disable"}})";
  auto refused = plane.call("POST", "/api/db/test", down);
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(refused.body.find("s3cret"), std::string::npos) << refused.body;
  auto tried = plane.call("POST", "/api/db/test", R"({"url":")" + pg.url() + R"("})");
  ASSERT_EQ(tried.status, 200u) << tried.body;
  EXPECT_EQ(at_routes(tried.json().find("probe") ? *tried.json().find("probe") : json::Value(), "schemaVersion"), "15");
  EXPECT_EQ(current_url(), with_password);

  auto forget = plane.call("POST", "/api/db/forget");
  EXPECT_EQ(forget.body, R"({"ok":true,"backend":"files","previousUrlKept":true})");
  EXPECT_FALSE(pool_present());
  EXPECT_FALSE(secrets_json::stored_value("DATABASE_URL"));
  EXPECT_EQ(secrets_json::stored_value("DATABASE_URL_PREVIOUS"), with_password);

  // Connect without remember leaves the stored URL alone.
  auto again = plane.call("POST", "/api/db/connect", R"({"url":")" + pg.url() + R"("})");
  EXPECT_EQ(at_routes(again.json(), "remembered"), "false");
  EXPECT_FALSE(secrets_json::stored_value("DATABASE_URL"));
}

// A shared connection whose pool is gone answers the routes' callers with
// a 500 and its sentence; the service goes on and serves once it is back.
TEST_F(DbRoutes, APoolThatIsGoneIsA500) {
  PgCluster pg;
  ASSERT_TRUE(connect(pg.url()));
  auto previous = swap_pool(DbPool(), pg.url());
  ASSERT_TRUE(previous) << previous.error().message;
  auto boot = plane.call("POST", "/api/db/bootstrap");
  EXPECT_EQ(boot.status, 500u);
  EXPECT_EQ(boot.body, R"({"error":"a pool is only None while dropping"})");
  auto status = plane.call("GET", "/api/db");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(at_routes(status.json(), "error"), R"("a pool is only None while dropping")");
  restore_pool(std::move(*previous));
  EXPECT_EQ(plane.call("POST", "/api/db/bootstrap").status, 200u);
}

// The whole database written to one owner-only file and read back.
TEST_F(DbRoutes, ExportAndImportThroughTheRoutes) {
  PgCluster pg;
  ASSERT_EQ(plane.call("POST", "/api/db/connect", R"({"url":")" + pg.url() + R"("})").status, 200u);
  ASSERT_EQ(plane.call("POST", "/api/db/bootstrap").status, 200u);
  for (const char* body : {"{}", "[]"}) {
    auto none = plane.call("POST", "/api/db/import", body);
    EXPECT_EQ(none.status, 400u) << body;
    EXPECT_EQ(none.body, R"({"error":"give the path of an export to import"})") << body;
  }

  auto exported = plane.call("POST", "/api/db/export", "{}");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  const json::Value answer = exported.json();
  const json::Value* path = answer.find("path");
  ASSERT_TRUE(path && path->is_string()) << exported.body;
  const std::filesystem::path file = path->as_string();
  EXPECT_EQ(file.parent_path(), plane.root());
  EXPECT_TRUE(rez::testing::matches(file.filename().string(), R"(^rez-export-[0-9]{14}\.json$)"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto imported = plane.call("POST", "/api/db/import", R"({"path":")" + file.string() + R"("})");
  EXPECT_EQ(imported.status, 200u) << imported.body;
  auto missing = plane.call("POST", "/api/db/import", R"({"path":"/nonexistent/x.json"})");
  EXPECT_GE(missing.status, 400u);
}

}  // namespace
}  // namespace rez::db
