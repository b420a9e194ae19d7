// The move to the next database between two real Postgres 15 clusters, and
// the next database's provisioning job over the fake `docker` of the
// provisioning tests (Docker cannot run here).
#include "storedb/db_jobs/work.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "base/testing/pattern.hpp"

namespace rez::db_jobs {
namespace {

namespace fs = std::filesystem;
using testing::PgCluster;

// Gives the member as JSON text, so that a missing member is told apart from one that holds null.
std::string at_work(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json::write(*m) : "<missing>";
}

// Gives p1 a state, an artifact and a changelog entry and p2 nothing, so the project count (2)
// differs from the per-project counts (1). The workspace version 33 is looked up again after the
// move.
void seed_work(const PgCluster& pg) {
  pg.sql(R"(insert into rez.projects (id, doc) values ('p1', '{"meta":{"id":"p1"}}'), ('p2', '{"meta":{"id":"p2"}}');
insert into rez.project_state (project_id, doc) values ('p1', '{"s":1}');
insert into rez.artifacts (project_id, path, body) values ('p1', 'guide.md', '# G');
insert into rez.changelog (project_id, seq, entry) values ('p1', 4, '{"tool":"a"}');
insert into rez.workspace (doc) values ('{"version":33}');
insert into rez.memory (id, doc) values ('m1', '{"id":"m1"}');
)");
}

// What the job's status is while its work runs, by kind.
TEST(DbJobWork, AMoveStaysQueuedWhileItsRunnerWorksAndOtherKindsRun) {
  auto registry = make_registry();
  for (const auto& [kind, seen] : {std::pair{"migrate", Status::Queued}, std::pair{"provision", Status::Running}}) {
    auto job = start(*registry, kind);
    ASSERT_TRUE(job) << job.error().message;
    // The status has to be read from inside the work, because finish changes it right afterwards.
    // The promise carries it back to the test thread.
    std::promise<Status> during;
    auto got = during.get_future();
    spawn_job(registry, *job, [&, id = job->id] {
      during.set_value(get(*registry, id)->status);
      (void)finish(*registry, id, json::Value(nullptr));
    });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << kind;
    EXPECT_EQ(got.get(), seen) << kind;
    // Waits at most 200 × 10 ms = 2 s for the job to end before the next kind starts.
    for (int i = 0; i < 200 && any_running(*registry); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Each test gets a fresh fixture, and so its own two clusters: current is connected, bootstrapped
// and seeded, while next is only known by its stored URL and left for the job to bootstrap.
class MoveToNext : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::connect(current.url()));
    ASSERT_TRUE(db::bootstrap_shared());
    seed_work(current);
    ASSERT_TRUE(secrets_json::set("DATABASE_URL", current.url()));
    // The added parameter makes the stored URL differ from next.url(), so the tests can see that
    // the move uses and keeps exactly the stored text.
    ASSERT_TRUE(secrets_json::set("DATABASE_URL_NEXT", next.url() + "&application_name=next"));
  }
  void TearDown() override {
    // The connection and the stored URLs are set through free functions, not held by the fixture,
    // so they are reset here to keep one test from affecting the next.
    db::disconnect();
    for (const char* k : {"DATABASE_URL", "DATABASE_URL_NEXT", "DATABASE_URL_PREVIOUS"}) (void)secrets_json::set(k, "");
  }
  // Runs the move on the test's own thread, without spawn_job, so the job has already ended when
  // its state is returned.
  DbJob run(MigrateFlags flags) {
    auto job = start(*registry, "migrate");
    EXPECT_TRUE(job);
    mark_running(*registry, job->id);
    run_migrate_next(*registry, job->id, flags);
    return *get(*registry, job->id);
  }
  PgCluster current, next;
  std::shared_ptr<Registry> registry = make_registry();
};

TEST_F(MoveToNext, ADryRunFillsTheNextDatabaseAndStaysOnTheCurrentOne) {
  // The flags are switch_over false and reindex true. Reindex is only looked at after a switch, so
  // the result below still shows 0 started.
  DbJob job = run({false, true});
  ASSERT_EQ(job.status, Status::Done) << job.error.value_or("");
  EXPECT_EQ(job.log.back(),
            "dry run complete — the data is in the next database, but this app stayed on the current one.");
  const json::Value& r = *job.result;
  EXPECT_EQ(at_work(r, "switched"), "false");
  EXPECT_EQ(at_work(r, "reindex"), R"({"started":0})");
  // At least, not equal: the job's own check accepts surplus rows on the next database as well.
  for (const auto& [table, counts] : r.find("tables")->as_object())
    EXPECT_GE(counts.find("after")->as_uint(), counts.find("before")->as_uint()) << table;
  EXPECT_EQ(at_work(*r.find("tables"), "projects"), R"({"before":2,"after":2})");

  // The backup: the whole export, owner-only, named by the time.
  fs::path backup = r.find("backup")->as_string();
  EXPECT_EQ(backup.parent_path(), paths::rez_config_dir() / "backups");
  EXPECT_TRUE(rez::testing::matches(backup.filename().string(), "pre-migrate-\\d{14}\\.json"));
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  // The mask keeps only the permission bits, leaving out the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(db::current_url(), current.url());
  EXPECT_FALSE(db::migration_running());
  // Asks the next cluster directly, since the app's connection is back on the current one by now.
  EXPECT_EQ(next.sql("select doc->>'version' from rez.workspace"), "33");
  EXPECT_EQ(secrets_json::stored_value("DATABASE_URL"), current.url());

  // Again: the next database holds data now, so the route's check refuses without overwrite.
  EXPECT_TRUE(next_holds_data(true));
  // The data is still there; the answer is no because a database that is not running is never
  // contacted.
  EXPECT_FALSE(next_holds_data(false));
  EXPECT_EQ(migrate_next_refusal(true, true, false, true, false),
            "the next database already holds rez platform data (a rez.meta row) — pass overwrite:true to replace it, "
            "or switch to it as it already is instead of migrating.");
  EXPECT_EQ(migrate_next_refusal(true, true, false, true, true), std::nullopt);
}

TEST_F(MoveToNext, ASwitchKeepsTheNextDatabaseAndRemembersTheWayBack) {
  DbJob job = run({true, true});
  ASSERT_EQ(job.status, Status::Done) << job.error.value_or("");
  EXPECT_EQ(at_work(*job.result, "switched"), "true");
  EXPECT_NE(std::find(job.log.begin(), job.log.end(), "switched — the next database is now live."), job.log.end());
  EXPECT_EQ(db::current_url(), next.url() + "&application_name=next");
  EXPECT_EQ(secrets_json::stored_value("DATABASE_URL"), next.url() + "&application_name=next");
  // The previous URL comes from the connection that was swapped out, not from the stored
  // DATABASE_URL, which the switch overwrites.
  EXPECT_EQ(secrets_json::stored_value("DATABASE_URL_PREVIOUS"), current.url());
  EXPECT_FALSE(db::migration_running());
  // Reads through the app's connection instead of next.sql, which shows that the swapped pool
  // really answers queries.
  auto rows = db::pg_rows_by_key("rez.projects", "id", "p2");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->has_value()) << "the live database answers with the moved rows";
}

TEST_F(MoveToNext, FailuresPutThePreviousConnectionBack) {
  // A next database that cannot be reached fails before anything moves
  // (its port held by the test, bound but not listening, until it ends).
  const testing::UnreachablePort nowhere;
  ASSERT_TRUE(secrets_json::set("DATABASE_URL_NEXT", "postgres://rez@127.0.0.1:" + std::to_string(nowhere.port()) +
                                                         "/rez?sslmode=disable"));
  DbJob down = run({true, true});
  ASSERT_EQ(down.status, Status::Error);
  // This failure comes from open_pool, ahead of the swap, so the sentence says nothing about a
  // restored connection.
  EXPECT_TRUE(down.error->starts_with("could not connect to the next database: ")) << *down.error;
  EXPECT_EQ(db::current_url(), current.url());

  // A row the next database refuses: the import reports it failed, the connection goes back.
  ASSERT_TRUE(secrets_json::set("DATABASE_URL_NEXT", next.url()));
  auto next_pool = db::open_pool(next.url());
  ASSERT_TRUE(next_pool) << next_pool.error().message;
  // The trigger below needs rez.memory to exist, so the schema is made here first; the job then
  // bootstraps the same database a second time.
  ASSERT_TRUE(db::bootstrap_pool(*next_pool));
  next.sql("create function rez.refuse() returns trigger language plpgsql as $$ begin "
           "raise exception 'refused by the test'; end $$; "
           "create trigger refuse before insert on rez.memory for each row execute function rez.refuse();");
  DbJob refused = run({true, true});
  ASSERT_EQ(refused.status, Status::Error);
  // The seed holds a single memory row, m1, so exactly one insert is refused and the sentence uses
  // the singular "1 item".
  EXPECT_TRUE(rez::testing::finds(*refused.error, "^1 item failed to import: .*restored the previous "
                                  "connection; nothing was switched\\.$"))
      << *refused.error;
  EXPECT_EQ(db::current_url(), current.url());
  // DATABASE_URL is written only after the import and the counts have passed, so a refused row
  // leaves it untouched.
  EXPECT_EQ(secrets_json::stored_value("DATABASE_URL"), current.url());
  EXPECT_FALSE(db::migration_running());
}

TEST(MoveToNextRules, RefusalsCountsAndShortfalls) {
  // Each row clears the obstacle reported by the row before and leaves the later ones in place,
  // which pins the order of the checks as well as their sentences.
  const std::tuple<bool, bool, bool, bool, bool, const char*> cases[] = {
      {false, false, true, true, false, "the current database is not connected"},
      {true, false, true, true, false, "the next database is not running"},
      {true, true, true, true, false, "a database job is already running"},
      {true, true, false, true, false, "the next database already holds"},
      {true, true, false, false, false, ""},
  };
  for (const auto& [connected, running, busy, holds, overwrite, want] : cases) {
    auto r = migrate_next_refusal(connected, running, busy, holds, overwrite);
    // Only the start of each sentence is compared; the check after it ties a refusal to the case
    // having an expected text.
    EXPECT_EQ(r.value_or("").substr(0, std::string_view(want).size()), want);
    EXPECT_EQ(r.has_value(), *want != 0);
  }
  // The logs table comes first by name but expects 0 rows, so its absence passes and projects,
  // with 1 of 2, is named.
  EXPECT_EQ(first_shortfall({{"projects", 2}, {"logs", 0}}, {{"projects", 1}}),
            "table 'projects' has 1 row on the next database, expected at least 2 from the export — the migration did "
            "not fully land");
  EXPECT_EQ(first_shortfall({{"memory", 3}}, {}),
            "table 'memory' has 0 rows on the next database, expected at least 3 from the export — the migration did "
            "not fully land");
  // Five rows where two were expected is no shortfall.
  EXPECT_EQ(first_shortfall({{"projects", 2}, {"logs", 0}}, {{"projects", 5}}), std::nullopt);
  migrate::ImportReport two;
  two.failed = {"memory m1: x", "memory m2: y"};
  EXPECT_EQ(import_failures(two), "2 items failed to import: memory m1: x; memory m2: y");
  EXPECT_EQ(import_failures({}), std::nullopt);
}

}  // namespace
}  // namespace rez::db_jobs
