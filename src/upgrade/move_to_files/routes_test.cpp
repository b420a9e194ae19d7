// The move routes through the real control plane, on a real Postgres 15
// cluster: the plan, the human-act check, the polled job that copies into a
// rehearsal folder, and the answers without a database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "upgrade/move_to_files/move_to_files.hpp"

namespace db = rez::db;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::control_plane::InProcess;
using rez::testing::PgCluster;

namespace {

// The header that makes a call count as coming from the window; without it, a POST that is not a
// dry run gets 403.
const std::vector<std::pair<std::string, std::string>> kWindow_routes = {{"x-rez-client", "ui"}};

// Asks up to 600 times with 100 ms between, so about a minute, and returns the job once it is
// "done" or "error". An answer that is not 200 or has no status is returned as it is, for the
// caller's checks to show; an empty value means the time ran out.
json::Value poll(const InProcess& plane, const std::string& id) {
  for (int i = 0; i < 600; ++i) {
    auto a = plane.call("GET", "/api/migrate/pg-to-files/jobs/" + id);
    auto job = a.json();
    const auto* status = job.find("status");
    if (a.status != 200 || !status) return job;
    if (status->as_string() == "done" || status->as_string() == "error") return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return json::Value();
}

TEST(MoveToFilesRoutes, PlanThenAMoveIntoARehearsalFolderAsAPolledJob) {
  PgCluster pg;
  // The connection belongs to the process, not to the plane, so it is made before the first
  // request and closed by hand below.
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  // Rows written straight by SQL: one project with two tasks, enough for a copy that the
  // verification can compare.
  pg.sql(R"(insert into rez.projects (id, doc) values ('p9', '{"meta":{"id":"p9","title":"P9"}}');
insert into rez.tasks_v2 (project_id, doc) values ('p9', '{"tasks":[
  {"id":"task_001","title":"One","status":"todo","createdAt":"2026-01-05T10:00:00Z"},
  {"id":"task_002","title":"Two","status":"todo","createdAt":"2026-01-05T10:00:00Z"}],"next":3}');)");
  InProcess plane;

  auto plan = plane.call("GET", "/api/migrate/pg-to-files");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  auto doc = plan.json();
  EXPECT_TRUE(doc.find("connected")->as_bool());
  // The seeded project is the one expected in front; "would-migrate" is the outcome of a plan,
  // where the real copy below says "migrated".
  const auto& first = doc.find("plan")->find("projects")->as_array().at(0);
  EXPECT_EQ(first.find("project")->as_string(), "p9");
  EXPECT_EQ(first.find("outcome")->as_string(), "would-migrate");
  EXPECT_FALSE(fs::exists(plane.root() / "p9")) << "the plan writes nothing";

  rez::testing::TempDir reh;
  // The path is pasted into the JSON unescaped, which holds as long as the temporary folder has no
  // quote or backslash in its name.
  const std::string body = R"({"root":")" + reh.path().string() + R"("})";
  // Sent without the client header. The same body is sent again below with it, so the header is
  // all that separates 403 from 202.
  auto refused = plane.call("POST", "/api/migrate/pg-to-files", body);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.json().find("error")->as_string(),
            "moving your projects to files is a human act — do it from the window (Settings → Database), or run `rez "
            "migrate pg-to-files` at a terminal");

  auto started = plane.call_with("POST", "/api/migrate/pg-to-files", body, kWindow_routes);
  ASSERT_EQ(started.status, 202u) << started.body;
  auto job = started.json();
  EXPECT_EQ(job.find("kind")->as_string(), "pg-to-files");
  // Each job in this test is polled to its end before the next one is started, so two moves never
  // overlap.
  auto done = poll(plane, job.find("id")->as_string());
  ASSERT_EQ(done.find("status")->as_string(), "done") << json::write(done);
  const auto& result = *done.find("result");
  // Naming another folder as root makes the move a rehearsal: the projects are copied and verified
  // there, and the service is not switched.
  EXPECT_TRUE(result.find("rehearsal")->as_bool());
  EXPECT_FALSE(result.find("switched")->as_bool());
  const auto& report = *result.find("report");
  EXPECT_EQ(report.find("projects")->as_array().at(0).find("outcome")->as_string(), "migrated");
  EXPECT_TRUE(report.find("verification")->find("ok")->as_bool()) << json::write(report);
  // The worker passes a log sink to the move, so a job that ran must have left progress lines.
  EXPECT_FALSE(done.find("log")->as_array().empty());
  // The marker lies inside the copied project, in the rehearsal folder.
  auto marker = *json::parse(rez::testing::read_file(reh.path() / "p9/.local/pg-migration.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : marker.as_object()) keys.push_back(k);
  // Compared as an ordered list, so adding, dropping or reordering a key of the marker fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "stamp", "fingerprint", "at", "verified"}));
  EXPECT_EQ(marker.find("source")->as_string(), "postgres");
  EXPECT_TRUE(marker.find("verified")->as_bool());
  EXPECT_FALSE(fs::exists(plane.root() / "p9")) << "a rehearsal leaves the projects folder alone";

  // A dry run may come from anyone; a relative root ends the job in error.
  auto dry = plane.call("POST", "/api/migrate/pg-to-files", R"({"dryRun":true})");
  // Sent without the client header, and still accepted because it writes nothing.
  ASSERT_EQ(dry.status, 202u) << dry.body;
  EXPECT_EQ(poll(plane, dry.json().find("id")->as_string()).find("status")->as_string(), "done");
  auto relative = plane.call_with("POST", "/api/migrate/pg-to-files", R"({"root":"not/absolute"})", kWindow_routes);
  // Accepted although the path is bad: the route does not look at the root, so the complaint comes
  // from the worker and is found in the job's error.
  ASSERT_EQ(relative.status, 202u);
  auto failed = poll(plane, relative.json().find("id")->as_string());
  EXPECT_EQ(failed.find("error")->as_string(), "not/absolute is not an absolute path");
  // Asking to finish with only some projects is likewise turned down inside the job, after a 202.
  auto finish_some = plane.call_with("POST", "/api/migrate/pg-to-files", R"({"finish":true,"projects":["p9"]})", kWindow_routes);
  ASSERT_EQ(finish_some.status, 202u);
  EXPECT_EQ(poll(plane, finish_some.json().find("id")->as_string()).find("error")->as_string(),
            "a move that switches Rez to files is of every project: `projects` is for a dry run, a rehearsal or a "
            "verification (leave it out, or leave `finish` out)");

  auto unknown = plane.call("GET", "/api/migrate/pg-to-files/jobs/dbjob_999999");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.json().find("error")->as_string(), "no such job: dbjob_999999");

  // From here on the same plane answers without a database. The plan still replies with a
  // document, saying connected is false, while the POST is refused with 409.
  db::disconnect();
  auto offline = plane.call("GET", "/api/migrate/pg-to-files").json();
  EXPECT_FALSE(offline.find("connected")->as_bool());
  EXPECT_EQ(offline.find("message")->as_string(), "No database is connected; Rez is already working on files.");
  auto no_db = plane.call_with("POST", "/api/migrate/pg-to-files", "{}", kWindow_routes);
  EXPECT_EQ(no_db.status, 409u);
  EXPECT_EQ(no_db.json().find("error")->as_string(),
            "no database is connected, so there is nothing to move: Rez is already working on files");
}

TEST(MoveToFilesDump, TheDumpIsOwnerOnly) {
  PgCluster pg;
  ASSERT_TRUE(db::connect(pg.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  pg.sql(R"(insert into rez.projects (id, doc) values ('p9', '{"meta":{"id":"p9"}}');)");
  // A fixed stamp instead of backup_stamp() makes the file name known in advance.
  auto dump = rez::move_to_files::dump_database("20260105T100000Z");
  ASSERT_TRUE(dump) << dump.error().message;
  fs::path file = dump->find("path")->as_string();
  EXPECT_EQ(file.filename(), "pre-files-20260105T100000Z.json");
  EXPECT_EQ(file.parent_path().filename(), "backups");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Matches the single project inserted above.
  EXPECT_EQ(dump->find("projects")->as_uint(), 1u);
  auto bundle = *json::parse(rez::testing::read_file(file));
  // These tables must be absent from the dump altogether, not merely empty. The check on kg_nodes
  // after the loop shows that other tables are there, even one this test put no rows into.
  for (const char* t : {"logs", "change_events", "change_deliveries", "dodezidov_sync", "zevireru_outbox"})
    EXPECT_FALSE(bundle.find("tables")->find(t)) << t;
  EXPECT_TRUE(bundle.find("tables")->find("kg_nodes"));
  // Closed before the cluster goes out of scope, so no connection to a stopped server is left for
  // a later test.
  db::disconnect();
}

}  // namespace
