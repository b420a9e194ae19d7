// The database export bundle and its import, between two real Postgres 15
// clusters: what the bundle holds, the file it is written to, and what the
// import writes, skips and refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/testing.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/tables.hpp"
#include "storedb/migrate/migrate.hpp"

namespace db = rez::db;
namespace json = rez::json;
namespace migrate = rez::migrate;
namespace fs = std::filesystem;
using rez::testing::PgCluster;

namespace {

void seed_migrate(const PgCluster& pg) {
  pg.sql(R"(insert into rez.projects (id, doc) values ('p1', '{"meta":{"id":"p1"}}'), ('p2', '{"meta":{"id":"p2"}}');
insert into rez.project_state (project_id, doc) values ('p1', '{"s":1}');
insert into rez.artifacts (project_id, path, body) values ('p1', 'guide.md', '# G');
insert into rez.assets (project_id, path, bytes) values ('p1', 'logo.png', '\x000fff');
insert into rez.changelog (project_id, seq, entry) values ('p1', 4, '{"tool":"a"}'), ('p1', 9, '{"tool":"b"}');
insert into rez.workspace (doc) values ('{"spaces":[]}');
insert into rez.memory (id, doc) values ('m1', '{"id":"m1"}'), ('m2', '{"id":"m2"}');
insert into rez.change_rules (id, name, schema, table_name, ops, filter, target)
  values ('r1', 'R', 'rez', 'tasks_v2', '{insert}', 'a	b', '{"u":"x"}');
insert into rez.logs (id, ts, level, source, scope, message, doc) values ('l1', now(), 'info', 's', 'x', 'm', '{}');
)");
}

// The bundle's records, read and written back without a database.
TEST(DbBundle, BundleRecords) {
  rez::testing::RecordCases cases;
  cases.add<migrate::Bundle>("Bundle").add<migrate::ProjectDump>("ProjectDump").add<migrate::TableDump>("TableDump");
  EXPECT_GE(cases.run("src/storedb/migrate/testdata/records.txt"), 12);
}

TEST(DbBundle, ExportsEveryProjectAndTableAndImportsThemIntoAnotherDatabase) {
  PgCluster from, to;
  ASSERT_TRUE(db::connect(from.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  seed_migrate(from);

  auto counts = db::guarded<std::map<std::string, std::int64_t>>(
      [](db::CachedClient& c) { return db::count_rows(c, {"projects", "no_such_table", "memory"}); });
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(json::write(json::Value(static_cast<std::int64_t>(counts->size()))), "2");
  EXPECT_EQ(counts->begin()->first, "memory");
  EXPECT_EQ(counts->at("projects"), 2);

  auto b = migrate::export_bundle({"logs"});
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->format, 1u);
  EXPECT_EQ(b->schema_version, 15);
  ASSERT_EQ(b->projects.size(), 2u);
  const auto& p1 = b->projects[0];
  EXPECT_EQ(p1.id, "p1");
  EXPECT_EQ(p1.assets.at("logo.png"), "000fff");
  EXPECT_EQ(p1.artifacts.at("guide.md"), "# G");
  EXPECT_TRUE(p1.state);
  EXPECT_FALSE(b->projects[1].state);
  EXPECT_EQ(p1.changelog.size(), 2u);
  EXPECT_TRUE(b->workspace);
  EXPECT_FALSE(b->session);
  EXPECT_EQ(b->memory.size(), 2u);
  EXPECT_FALSE(b->tables.contains("logs")) << "left out as asked";
  for (const auto& own : migrate::own_tables()) EXPECT_FALSE(b->tables.contains(own)) << own;
  ASSERT_TRUE(b->tables.contains("change_rules"));
  EXPECT_EQ(b->tables.at("change_rules").rows, 1u);
  EXPECT_EQ(b->tables.at("kg_nodes").rows, 0u);
  EXPECT_EQ(b->tables.at("kg_nodes").copy, "");

  rez::testing::TempDir dir;
  auto summary = migrate::export_to_file(dir.path(), (dir.path() / "deep/er/out.json").string());
  ASSERT_TRUE(summary) << summary.error().message;
  fs::path file = dir.path() / "deep/er/out.json";
  EXPECT_EQ(summary->find("bytes")->as_uint(), fs::file_size(file));
  EXPECT_EQ(summary->find("projects")->as_uint(), 2u);
  EXPECT_EQ(summary->find("memories")->as_uint(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the bundle holds every project: owner only";
  auto blank = migrate::export_to_file(dir.path(), std::string("   "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(fs::path(blank->find("path")->as_string()).parent_path(), dir.path());

  // Into the other database.
  ASSERT_TRUE(db::connect(to.url()));
  ASSERT_TRUE(db::bootstrap_shared());
  to.sql("alter table rez.change_rules drop column filter, drop column target;");
  auto r = migrate::import_file(file);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->projects, 2u);
  EXPECT_EQ(r->states, 1u);
  EXPECT_EQ(r->assets, 1u);
  EXPECT_EQ(r->changelog_entries, 2u);
  EXPECT_TRUE(r->workspace);
  EXPECT_FALSE(r->session);
  EXPECT_EQ(r->memories, 2u);
  EXPECT_EQ(r->tables.at("kg_nodes"), 0u);
  // The bootstrapped target already has its own rez.meta rows; a table copy
  // adds rows and does not replace them.
  ASSERT_EQ(r->failed.size(), 2u) << json::write(r->to_json());
  EXPECT_EQ(r->failed[0], "table change_rules: columns filter, target from the export are not on the target — skipped");
  EXPECT_EQ(r->failed[1].rfind("table meta: ", 0), 0u) << r->failed[1];
  EXPECT_EQ(to.sql("select encode(bytes, 'hex') from rez.assets;"), "000fff");
  EXPECT_EQ(to.sql("select seq from rez.changelog order by seq;"), "0\n1");
  EXPECT_EQ(to.sql("select count(*) from rez.logs;"), "1") << "logs came over in the table copy";

  // Again, with an asset changed in the bundle: the first asset stays.
  auto again = *b;
  again.projects[0].assets["logo.png"] = "ff";
  again.projects[0].assets["odd.bin"] = "abc";
  again.memory.push_back(*json::parse(R"({"id":7})"));
  again.tables.clear();
  again.tables["nope"] = migrate::TableDump{{"a"}, 0, ""};
  auto r2 = migrate::import_bundle(again);
  ASSERT_TRUE(r2);
  EXPECT_EQ(to.sql("select encode(bytes, 'hex') from rez.assets where path = 'logo.png';"), "000fff");
  EXPECT_EQ(r2->skipped, (std::vector<std::string>{"a memory in the bundle has no id",
                                                   "table nope: does not exist on the target — skipped"}));
  EXPECT_EQ(r2->failed, std::vector<std::string>{"asset p1/odd.bin: asset data is truncated"});

  auto newer = *b;
  newer.format = 2;
  auto refused = migrate::import_bundle(newer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "this bundle was written by a newer version of the app (format 2, this build understands 1). Upgrade "
            "before importing it.");
  rez::testing::write_file(dir.path() / "junk.json", "{");
  auto junk = migrate::import_file(dir.path() / "junk.json");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message.rfind((dir.path() / "junk.json").string() + " is not a REZ export: ", 0), 0u);
  db::disconnect();
  EXPECT_EQ(migrate::export_bundle({}).error().message, "no database connected, so there is nothing to export");
  EXPECT_EQ(migrate::import_bundle(*b).error().message, "connect a database before importing into it");
}

}  // namespace
