// The database layer against a real Postgres 15 cluster of its own per test:
// the pool and the shared connection, the schema and its bootstrap, the
// keyed-row helpers, the changelog under concurrent appends, the statement
// cache, and a server that goes away and comes back.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace db = rez::db;
namespace json = rez::json;
using rez::testing::PgCluster;

namespace {

json::Value J(const char* text) { return *json::parse(text); }

TEST(DbUrl, DisplayFormDropsEveryPassword) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgres://rez:s3cret@db.example:5433/rez?sslmode=disable&password=x",
       "postgres://rez@db.example:5433/rez?sslmode=disable"},
      {"postgres://rez:pw@h/rez?PASSWORD=a&SslPassword=b", "postgres://rez@h/rez"},
      {"postgres://rez@h/rez?", "postgres://rez@h/rez?"},
      {"postgres://:pw@h:1/rez", "postgres://h:1/rez"},
      {"postgres://h/rez", "postgres://h/rez"},
      {"no scheme here", "<unparseable>"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::display_url(c.url), c.shown) << c.url;
  EXPECT_EQ(db::percent_encode("a b/é-._~Z9"), "a%20b%2F%C3%A9-._~Z9");
  EXPECT_EQ(db::url_port("postgres://rez@h:5433/rez"), 5433);
  EXPECT_EQ(db::url_port("postgres://rez@h/rez"), std::nullopt);
}

TEST(DbUrl, UnusableUrlAndDownServerNameNoPassword) {
  auto bad = db::open_pool("postgres://rez@h/rez?nosuchoption=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("that is not a usable Postgres URL: ", 0), 0u) << bad.error().message;
  auto port = rez::testing::free_port();
  auto down = db::connect("postgres://rez:s3cret@127.0.0.1:" + std::to_string(port) + "/rez?sslmode=disable");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message.rfind("could not connect: ", 0), 0u) << down.error().message;
  EXPECT_EQ(down.error().message.find("s3cret"), std::string::npos);
  EXPECT_FALSE(db::pool_present());
  auto swapped = db::swap_pool(db::DbPool(), "x");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "no database connected to swap out");
  EXPECT_FALSE(db::pool_present());
  auto none = db::pg_rows_by_key("rez.projects", "id", "p");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no database connected");
}

// The answers' forms: absent members are left out, the rest in order.
TEST(DbForms, StatusAndProbeLeaveOutWhatIsAbsent) {
  db::DatabaseStatus bare;
  bare.backend = "files";
  EXPECT_EQ(json::write(bare.to_json()),
            R"({"backend":"files","fromEnv":false,"canProvision":false,"pgvector":false,"targets":{}})");
  db::DatabaseProbe probe;
  probe.server_version = "15.8";
  EXPECT_EQ(json::write(probe.to_json()),
            R"({"reachable":true,"installed":false,"expectedVersion":15,"serverVersion":"15.8","counts":{}})");
  probe.schema_version = 14;
  probe.counts = {{"projects", 2}, {"changelog", 0}};
  db::DatabaseStatus full = bare;
  full.url = "postgres://rez@h/rez";
  full.probe = probe;
  full.error = "e";
  full.provision_hint = "install docker";
  full.image = "rez-postgres";
  EXPECT_EQ(json::write(full.to_json()),
            R"({"backend":"files","url":"postgres://rez@h/rez","fromEnv":false,"probe":{"reachable":true,)"
            R"("installed":false,"schemaVersion":14,"expectedVersion":15,"serverVersion":"15.8","counts":)"
            R"({"changelog":0,"projects":2}},"error":"e","canProvision":false,"provisionHint":"install docker",)"
            R"("pgvector":false,"image":"rez-postgres","targets":{}})");
}

// A stored document is read whole or not at all, with the field named.
TEST(DbForms, StoredDocumentsReadWholeOrFailNamingTheField) {
  struct Case {
    const char* stored;
    const char* error;  // empty: it reads
  } cases[] = {
      {R"("just text")", "stored document is not readable: invalid type: "},
      {R"({"reachable":true,"installed":"yes","expectedVersion":15,"serverVersion":"15","counts":{}})",
       "stored document is not readable: installed: invalid type: "},
      {R"({"reachable":true,"installed":true,"schemaVersion":15,"expectedVersion":15,"serverVersion":"15",)"
       R"("counts":{"projects":3}})",
       ""},
  };
  for (const auto& c : cases) {
    auto doc = db::decode_doc<db::DatabaseProbe>(J(c.stored));
    if (*c.error) {
      ASSERT_FALSE(doc) << c.stored;
      EXPECT_TRUE(doc.error().message.starts_with(c.error)) << doc.error().message;
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().message;
    // Written again, it is the value it was read from.
    EXPECT_EQ(doc->to_json(), J(c.stored));
  }
}

class Db : public ::testing::Test {
 protected:
  void TearDown() override { db::disconnect(); }
  void connect_bootstrapped() {
    auto p = db::connect(pg.url());
    ASSERT_TRUE(p) << p.error().message;
    auto b = db::bootstrap_shared();
    ASSERT_TRUE(b) << b.error().message;
  }
  PgCluster pg;
};

TEST_F(Db, TlsIsVerifiedAndNeverFallsBackToPlaintext) {
  // The test server speaks no TLS: a URL that does not say sslmode=disable
  // (even one that says prefer) must not connect in the clear.
  for (std::string mode : {"", "?sslmode=prefer", "?sslmode=require"}) {
    auto p = db::open_pool("postgres://rez@127.0.0.1:" + std::to_string(pg.port()) + "/rez" + mode);
    ASSERT_FALSE(p) << mode;
    EXPECT_EQ(p.error().message.rfind("could not connect: ", 0), 0u) << p.error().message;
  }
  auto plain = db::open_pool(pg.url());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->tls());
  // A Unix socket connects as given.
  auto sock = db::open_pool("postgresql:///rez?host=" + pg.folder().string() + "&port=" + std::to_string(pg.port()) +
                            "&user=rez");
  ASSERT_TRUE(sock) << sock.error().message;
}

TEST_F(Db, ProbeBootstrapAndItsRepeat) {
  auto fresh = db::connect(pg.url());
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_FALSE(fresh->installed);
  EXPECT_FALSE(fresh->schema_version);
  EXPECT_TRUE(fresh->counts.empty());
  EXPECT_EQ(fresh->server_version.rfind("15.", 0), 0u);
  EXPECT_TRUE(db::pool_present());

  ::testing::internal::CaptureStderr();
  auto first = db::bootstrap_shared();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->installed);
  EXPECT_EQ(first->schema_version, 15);
  for (const char* line : {"[db] pgvector is not available on this connection (",
                           "[db] Apache AGE is not available on this connection (",
                           "[db] pg_graphql is not available on this connection (",
                           "[db] supabase_vault is not available on this connection ("})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  EXPECT_FALSE(db::pgvector_available());
  EXPECT_FALSE(db::age_available());
  std::vector<std::string> keys;
  for (const auto& [k, v] : first->counts) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"artifacts", "assets", "changelog", "memory", "project_state", "projects",
                                            "recipes", "session", "workspace"}));
  std::string json_text = json::write(first->to_json());
  EXPECT_EQ(json_text.find("{\"reachable\":true,\"installed\":true,\"schemaVersion\":15,\"expectedVersion\":15,"), 0u)
      << json_text;

  pg.sql("update rez.meta set value = '\"someone else\"' where key = 'installed_by';");
  std::string tables_before = pg.sql("select count(*) from pg_class where relnamespace = 'rez'::regnamespace;");
  auto again = db::bootstrap_shared();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(pg.sql("select count(*) from pg_class where relnamespace = 'rez'::regnamespace;"), tables_before);
  EXPECT_EQ(pg.sql("select value#>>'{}' from rez.meta where key = 'installed_by';"), "someone else");
  EXPECT_EQ(pg.sql("select value from rez.meta where key = 'schema_version';"), "15");
  // The one-row tables keep one row.
  EXPECT_NE(pg.sql("insert into rez.workspace (only_one, doc) values (false, '{}');", true).find("violates check"),
            std::string::npos);
}

TEST_F(Db, InstalledByNamesTheProgram) {
  connect_bootstrapped();
  EXPECT_EQ(pg.sql("select value#>>'{}' from rez.meta where key = 'installed_by';").rfind("rez-platform 0.", 0), 0u);
  pg.sql("delete from rez.meta where key = 'schema_version';");
  auto p = db::count_tables();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_FALSE(p->schema_version);
  EXPECT_FALSE(p->counts.empty());
  pg.sql("insert into rez.meta (key, value) values ('schema_version', '\"x\"');");
  EXPECT_FALSE(db::count_tables());
}

TEST_F(Db, NeverBootstrappedDatabaseRefusesWritesAndReadsAsEmpty) {
  auto p = db::connect(pg.url());
  ASSERT_TRUE(p) << p.error().message;
  // Writes store nothing on a database without the schema: they must fail
  // and say how to set it up.
  std::vector<std::pair<std::string, rez::Status>> writes;
  writes.emplace_back("rez.projects", db::pg_upsert_by_key("rez.projects", "id", "p1", J("{\"a\":1}")));
  writes.emplace_back("rez.workspace", db::pg_insert_row("rez.workspace", J("{}")));
  writes.emplace_back("rez.records", db::pg_write_record("p1", "notes", J("{}")));
  for (const auto& [table, w] : writes) {
    ASSERT_FALSE(w) << table;
    EXPECT_NE(w.error().message.find("the rez schema is not set up on this database"), std::string::npos);
    EXPECT_NE(w.error().message.find("POST /api/db/bootstrap"), std::string::npos);
    EXPECT_NE(w.error().message.find(table + " does not exist"), std::string::npos) << w.error().message;
  }
  ::testing::internal::CaptureStderr();
  auto read = db::pg_rows_by_key("rez.projects", "id", "p1");
  auto all = db::pg_docs_ordered("rez.projects", "id");
  auto exists = db::pg_exists_by_key("rez.projects", "id", "p1");
  auto rec = db::pg_read_record("p1", "notes");
  auto rec2 = db::pg_read_record("p1", "notes");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(read && all && exists && rec && rec2);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(*exists);
  EXPECT_FALSE(*rec);
  std::string line = "[db] rez.records does not exist on this connection yet";
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // Artifacts have no such rule: the database's error comes back.
  EXPECT_FALSE(db::pg_read_artifact("p1", "a.md"));
  // Once bootstrapped the same calls work.
  ASSERT_TRUE(db::bootstrap_shared());
  ASSERT_TRUE(db::pg_upsert_by_key("rez.projects", "id", "p1", J("{\"a\":1}")));
  EXPECT_EQ(**db::pg_rows_by_key("rez.projects", "id", "p1"), J("{\"a\":1}"));
}

// Only the server's undefined-table condition for the table a read names
// is "nothing there yet"; errors that merely read alike stay errors.
TEST_F(Db, OnlyTheNamedTablesAbsenceReadsAsEmpty) {
  auto p = db::connect(pg.url());
  ASSERT_TRUE(p) << p.error().message;
  pg.sql(R"(create schema rez;
    -- a failure worded like a missing table, with another SQLSTATE
    create function rez.worded() returns jsonb language plpgsql as $$
      begin raise exception 'relation "rez.projects" does not exist'; end $$;
    -- a missing table, but not the one the read names
    create function rez.other() returns jsonb language plpgsql as $$
      begin return (select doc from rez.nosuch limit 1); end $$;
    create view rez.projects as select 'p'::text as id, rez.worded() as doc;
    create view rez.memory as select 'n'::text as id, rez.other() as doc;)");
  struct Case {
    const char* what;
    rez::Status outcome;
    const char* contains;  // in the error that comes back
  };
  auto status = [](auto r) -> rez::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  std::vector<Case> cases;
  cases.push_back({"worded, by key", status(db::pg_rows_by_key("rez.projects", "id", "p")),
                   "relation \"rez.projects\" does not exist"});
  cases.push_back({"worded, all", status(db::pg_read_all("rez.projects", "id")), "read rez.projects: "});
  cases.push_back({"worded, exists", status(db::pg_exists_by_key("rez.projects", "id", "p")), "does not exist"});
  cases.push_back({"another table, by key", status(db::pg_rows_by_key("rez.memory", "id", "n")),
                   "relation \"rez.nosuch\" does not exist"});
  cases.push_back({"another table, all", status(db::pg_read_all("rez.memory", "id")), "rez.nosuch"});
  cases.push_back({"another table, field", status(db::pg_values_ordered("rez.memory", "id", "title")), "rez.nosuch"});
  // Worded like the old test for a missing table ("relation", "does not
  // exist"), but a missing column: the write's own error, not the schema's.
  cases.push_back({"a column, write", db::pg_upsert_by_key("rez.memory", "id", "n", J("{}")),
                   "write rez.memory: column \"updated_at\" of relation \"memory\" does not exist"});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome) << c.what;
    EXPECT_NE(c.outcome.error().message.find(c.contains), std::string::npos) << c.what << ": "
                                                                              << c.outcome.error().message;
    EXPECT_EQ(c.outcome.error().message.find("the rez schema is not set up"), std::string::npos) << c.what;
  }
  // A missing table of each shape of answer: none, empty, no, and one notice.
  ::testing::internal::CaptureStderr();
  auto one = db::pg_rows_by_key("rez.session_x", "only_one", "t");
  auto many = db::pg_read_all("rez.session_x", "only_one");
  auto gone = db::pg_delete_by_key("rez.session_x", "only_one", "t");
  auto single = db::pg_read_singleton("rez.session_x");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(one && many && gone && single);
  EXPECT_FALSE(*one);
  EXPECT_TRUE(many->empty());
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(*single);
  EXPECT_EQ(err,
            "[db] rez.session_x does not exist on this connection yet (the schema needs bootstrapping — POST "
            "/api/db/bootstrap) — skipping the mirror for calls to it until then.\n");
  // A failure of the connection, not of the table, is never absence.
  db::disconnect();
  auto none = db::pg_read_all("rez.session_x", "only_one");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no database connected");
}

TEST_F(Db, EmptyFreshDatabaseIsBootstrappedAtStart) {
  rez::env::set_process("DATABASE_URL", pg.url().c_str());
  ::testing::internal::CaptureStderr();
  auto rep = db::check_schema_on_connect();
  std::string err = ::testing::internal::GetCapturedStderr();
  rez::env::unset_process("DATABASE_URL");
  ASSERT_EQ(rep.outcome, db::ConnectOutcome::Connected) << rep.error;
  EXPECT_EQ(rep.schema_version, 15);
  EXPECT_EQ(pg.sql("select value from rez.meta where key = 'schema_version';"), "15");
  // An older recorded version is brought forward; a foreign rez schema
  // without a version is left alone.
  pg.sql("update rez.meta set value = '12' where key = 'schema_version';");
  rez::env::set_process("DATABASE_URL", pg.url().c_str());
  ::testing::internal::CaptureStderr();
  rep = db::check_schema_on_connect();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[db] schema was v12 — bootstrapped to v15"), std::string::npos) << err;
  pg.sql("drop schema rez cascade; create schema rez;");
  rep = db::check_schema_on_connect();
  rez::env::unset_process("DATABASE_URL");
  EXPECT_EQ(pg.sql("select to_regclass('rez.meta') is null;"), "t");
  EXPECT_EQ(rep.outcome, db::ConnectOutcome::Connected);
}

TEST_F(Db, ConfiguredButDownIsReportedWithoutPassword) {
  auto port = rez::testing::free_port();
  rez::env::set_process("DATABASE_URL", ("postgres://rez:s3cret@127.0.0.1:" + std::to_string(port) + "/rez?sslmode=disable").c_str());
  ::testing::internal::CaptureStderr();
  auto rep = db::check_schema_on_connect();
  std::string err = ::testing::internal::GetCapturedStderr();
  auto status = db::database_status();
  rez::env::unset_process("DATABASE_URL");
  EXPECT_EQ(rep.outcome, db::ConnectOutcome::NotAnswering);
  EXPECT_EQ(rep.display_url, "postgres://rez@127.0.0.1:" + std::to_string(port) + "/rez?sslmode=disable");
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  EXPECT_NE(err.find("[db] could not connect to the configured database (postgres://rez@127.0.0.1:"), std::string::npos);
  EXPECT_EQ(status.backend, "files");
  EXPECT_TRUE(status.from_env);
  EXPECT_EQ(json::write(status.to_json()).find("s3cret"), std::string::npos);
}

TEST_F(Db, KeyedDocumentsRecordsAndSingletons) {
  connect_bootstrapped();
  ASSERT_TRUE(db::pg_upsert_by_key("rez.projects", "id", "b", J("{\"meta\":{\"name\":\"B\"},\"n\":2}")));
  ASSERT_TRUE(db::pg_upsert_by_key("rez.projects", "id", "a", J("{\"meta\":{\"name\":\"A\"}}")));
  ASSERT_TRUE(db::pg_upsert_by_key("rez.projects", "id", "b", J("{\"meta\":{\"name\":\"B2\"},\"n\":3}")));
  EXPECT_EQ(**db::pg_rows_by_key("rez.projects", "id", "b"), J("{\"meta\":{\"name\":\"B2\"},\"n\":3}"));
  EXPECT_FALSE(*db::pg_rows_by_key("rez.projects", "id", "zz"));
  EXPECT_EQ(**db::pg_value_by_key("rez.projects", "id", "b", "n"), J("3"));
  EXPECT_FALSE(*db::pg_value_by_key("rez.projects", "id", "a", "n"));
  EXPECT_TRUE(*db::pg_exists_by_key("rez.projects", "id", "a"));
  EXPECT_FALSE(*db::pg_exists_by_key("rez.projects", "id", "c"));
  auto docs = db::pg_docs_ordered("rez.projects", "id");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0], J("{\"meta\":{\"name\":\"A\"}}"));
  auto ns = db::pg_values_ordered("rez.projects", "id", "n");
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns, std::vector<json::Value>{J("3")});
  EXPECT_TRUE(*db::pg_delete_by_key("rez.projects", "id", "a"));
  EXPECT_FALSE(*db::pg_delete_by_key("rez.projects", "id", "a"));
  // Large integers and non-ASCII text survive the round trip; a NUL
  // character, which jsonb cannot hold, fails the write instead of being lost.
  auto odd = J("{\"big\":18446744073709551615,\"neg\":-9223372036854775808,\"f\":1.5,\"s\":\"é\"}");
  ASSERT_TRUE(db::pg_upsert_by_key("rez.project_state", "project_id", "b", odd));
  EXPECT_EQ(**db::pg_rows_by_key("rez.project_state", "project_id", "b"), odd);
  auto nul = db::pg_upsert_by_key("rez.project_state", "project_id", "b", J("{\"s\":\"a\\u0000b\"}"));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message.rfind("write rez.project_state: ", 0), 0u) << nul.error().message;
  EXPECT_EQ(**db::pg_rows_by_key("rez.project_state", "project_id", "b"), odd);

  ASSERT_TRUE(db::pg_insert_row("rez.workspace", J("{\"version\":33}")));
  ASSERT_TRUE(db::pg_insert_row("rez.workspace", J("{\"version\":34}")));
  EXPECT_EQ(**db::pg_read_singleton("rez.workspace"), J("{\"version\":34}"));
  EXPECT_EQ(pg.sql("select count(*) from rez.workspace;"), "1");
  ASSERT_TRUE(db::pg_write_record("b", "notes", J("{\"next\":1}")));
  EXPECT_EQ(**db::pg_read_record("b", "notes"), J("{\"next\":1}"));
  EXPECT_TRUE(*db::pg_delete_record("b", "notes"));
  EXPECT_FALSE(*db::pg_read_record("b", "notes"));
  // Names that could leave the statement text are refused.
  auto evil = db::pg_rows_by_key("rez.projects; drop table rez.meta", "id", "x");
  ASSERT_FALSE(evil);
  EXPECT_EQ(pg.sql("select to_regclass('rez.meta') is not null;"), "t");
}

TEST_F(Db, ArtifactsAssetsChangelogAndPurge) {
  connect_bootstrapped();
  ASSERT_TRUE(db::pg_write_artifact("p", "b.md", "one"));
  ASSERT_TRUE(db::pg_write_artifact("p", "a.md", "two"));
  ASSERT_TRUE(db::pg_write_artifact("p", "b.md", "three"));
  EXPECT_EQ(**db::pg_read_artifact("p", "b.md"), "three");
  EXPECT_FALSE(*db::pg_read_artifact("p", "c.md"));
  EXPECT_EQ(*db::pg_artifact_paths("p"), (std::vector<std::string>{"a.md", "b.md"}));
  std::string bytes("\x00\x01\xff\\x", 5);
  ASSERT_TRUE(db::pg_write_asset("p", "img.png", bytes));
  ASSERT_TRUE(db::pg_write_asset("p", "img.png", "other"));
  EXPECT_EQ(**db::pg_read_asset("p", "img.png"), bytes);
  EXPECT_EQ(*db::pg_asset_paths("p"), std::vector<std::string>{"img.png"});

  ASSERT_TRUE(db::pg_append_changelog("p", J("{\"what\":\"a\",\"seq\":99}")));
  EXPECT_EQ(*db::pg_next_changelog_seq("p"), 1);
  ASSERT_TRUE(db::pg_append_changelog("p", J("\"plain\"")));
  ASSERT_TRUE(db::pg_append_changelog("p", J("{\"what\":\"c\"}")));
  auto all = db::pg_read_changelog("p");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], J("{\"what\":\"a\",\"seq\":0}"));
  EXPECT_EQ((*all)[1], J("\"plain\""));
  auto newest = db::pg_read_changelog_tail("p", 5);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 3u);
  EXPECT_EQ((*newest)[0], J("{\"what\":\"c\",\"seq\":2}"));
  auto last2 = db::pg_changelog_tail("p", 2);
  ASSERT_TRUE(last2);
  EXPECT_EQ(*last2, (std::vector<json::Value>{J("\"plain\""), J("{\"what\":\"c\",\"seq\":2}")}));
  ASSERT_TRUE(db::pg_put_changelog_entry("p", 1, J("{\"what\":\"b\"}")));
  EXPECT_EQ((*db::pg_read_changelog("p"))[1], J("{\"what\":\"b\",\"seq\":1}"));

  ASSERT_TRUE(db::pg_upsert_by_key("rez.projects", "id", "p", J("{}")));
  ASSERT_TRUE(db::pg_upsert_by_key("rez.projects", "id", "q", J("{}")));
  ASSERT_TRUE(db::pg_upsert_by_key("rez.brainstorm", "project_id", "p", J("{}")));
  ASSERT_TRUE(db::record_dodezidov_sync("p", "d1", "h", "ok", std::nullopt));
  EXPECT_EQ(**db::dodezidov_hash("p", "d1"), "h");
  pg.sql("drop table rez.kg_vectors;");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(db::pg_purge_project("p"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[db] rez.kg_vectors does not exist on this connection yet"), std::string::npos) << err;
  EXPECT_EQ(pg.sql("select (select count(*) from rez.artifacts) + (select count(*) from rez.assets) + (select "
                   "count(*) from rez.changelog) + (select count(*) from rez.dodezidov_sync);"),
            "0");
  EXPECT_EQ(pg.sql("select string_agg(id, ',') from rez.projects;"), "q");
  EXPECT_EQ(pg.sql("select count(*) from rez.brainstorm;"), "1");

  // A table that refuses in the middle of a purge: nothing is deleted, not
  // even from the tables purged before it.
  ASSERT_TRUE(db::pg_write_artifact("q", "a.md", "kept"));
  ASSERT_TRUE(db::pg_write_record("q", "notes", J("{}")));
  pg.sql(R"(create function rez.refuse() returns trigger language plpgsql as $$
              begin raise exception 'records are held'; end $$;
            create trigger held before delete on rez.records for each row execute function rez.refuse();)");
  auto held = db::pg_purge_project("q");
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().message.starts_with("delete from rez.records: records are held")) << held.error().message;
  EXPECT_EQ(pg.sql("select (select count(*) from rez.artifacts where project_id = 'q') + (select count(*) from "
                   "rez.records where project_id = 'q') + (select count(*) from rez.projects where id = 'q');"),
            "3");
  // A collection that is not there is not deleted, and that is no failure.
  auto none = db::pg_delete_record("q", "no-such-collection");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
}

TEST_F(Db, ConcurrentAppendsOfOneProjectNeverCollide) {
  connect_bootstrapped();
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        json::Object e;
        e.push_back("t", t);
        e.push_back("i", i);
        if (!db::pg_append_changelog("same", json::Value(std::move(e)))) failures.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pg.sql("select count(*), count(distinct seq), min(seq), max(seq) from rez.changelog where project_id = "
                   "'same';"),
            "120|120|0|119");
}

// Every job runs on one of the four named worker threads and its answer
// comes back to its own caller, however many wait at once, whether the
// caller was still looking for it or had gone to sleep (every eighth job
// waits on the server for longer than any caller looks); a job that ends in
// an exception says so to its caller and the workers go on.
TEST_F(Db, JobsRunOnTheWorkersAndAnswerTheirOwnCallers) {
  connect_bootstrapped();
  constexpr int kThreads = 12, kEach = 40;
  std::atomic<int> wrong{0};
  std::mutex names_mu;
  std::set<std::string> names;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string mine = std::to_string(t * 1000 + i);
        std::string name(16, '\0');
        auto r = db::guarded<std::string>([&](db::CachedClient& c) -> rez::Result<std::string> {
          pthread_getname_np(pthread_self(), name.data(), name.size());
          auto row = i % 8 == 7 ? c.query_one("select $1::text from pg_sleep(0.003)", {db::Param::text(mine)})
                                : c.query_one("select $1::text", {db::Param::text(mine)});
          if (!row) return rez::fail("query failed");
          auto text = row->text(0);
          return text ? *text : std::string();
        });
        if (!r || *r != mine) wrong.fetch_add(1);
        std::lock_guard lock(names_mu);
        names.insert(name.c_str());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& n : names) EXPECT_TRUE(n == "db-0" || n == "db-1" || n == "db-2" || n == "db-3") << n;

  auto thrown = db::run_guarded([](db::CachedClient&) { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "a database query did not come back — the worker thread died");
  EXPECT_TRUE(db::pg_exists_by_key("rez.projects", "id", "x"));
}

TEST_F(Db, MigrationRefusesOtherThreadsOnly) {
  connect_bootstrapped();
  db::MigrationGuard moving;
  EXPECT_TRUE(db::pg_exists_by_key("rez.projects", "id", "x"));
  rez::Result<bool> other = false;
  std::thread([&] { other = db::pg_exists_by_key("rez.projects", "id", "x"); }).join();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "the database is being migrated — retry in a moment");
  auto status = db::database_status();
  std::thread([&] { status = db::database_status(); }).join();
  EXPECT_EQ(status.backend, "postgres");
  EXPECT_EQ(status.error, "the database is being migrated — retry in a moment");
}

TEST_F(Db, SwapRestoreAndDisconnect) {
  connect_bootstrapped();
  auto other = db::open_pool(pg.url());
  ASSERT_TRUE(other);
  auto gen = db::connection_generation();
  auto old = db::swap_pool(*other, pg.url() + "&application_name=next");
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(db::current_url(), pg.url() + "&application_name=next");
  db::restore_pool(std::move(*old));
  EXPECT_EQ(db::current_url(), pg.url());
  EXPECT_EQ(db::connection_generation(), gen + 2);
  db::set_graphql_available(true);
  db::set_pgvector_available(true);
  db::disconnect();
  EXPECT_FALSE(db::pool_present());
  EXPECT_FALSE(db::pgvector_available());
  EXPECT_TRUE(db::graphql_available());
  db::set_graphql_available(false);
}

// --- the statement cache on one raw connection ------------------------------------

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_conn* c = PQconnectdb(("postgresql://rez@127.0.0.1:" + std::to_string(pg.port()) + "/rez").c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    client = std::make_unique<db::CachedClient>(c);
  }
  PgCluster pg;
  std::unique_ptr<db::CachedClient> client;
};

TEST_F(Cache, ResetsAt256AndRecoversFromStalePlans) {
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(client->query("select " + std::to_string(i), {}));
  EXPECT_EQ(client->cache_size(), 256u);
  ASSERT_TRUE(client->query("select 'the 257th'", {}));
  EXPECT_EQ(client->cache_size(), 1u);
  EXPECT_TRUE(client->cached("select 'the 257th'"));
  // The dropped statements were closed on the server.
  ASSERT_TRUE(client->query("select 1", {}));
  auto prepared = client->query_one_once("select count(*) from pg_prepared_statements");
  ASSERT_TRUE(prepared);
  EXPECT_LE(*prepared->int64(0), 3);

  ASSERT_TRUE(client->batch("create table t (id text primary key, n int)"));
  ASSERT_TRUE(client->execute("insert into t values ($1, 1)", {db::Param::text("a")}));
  ASSERT_TRUE(client->query("select * from t", {}));
  ASSERT_TRUE(client->batch("alter table t add column extra text"));
  auto after = client->query("select * from t", {});
  ASSERT_TRUE(after) << db::error_text(after.error());
  EXPECT_EQ(after->columns(), 3);

  auto dup = client->execute("insert into t values ($1, 1)", {db::Param::text("a")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().sqlstate, "23505");
  EXPECT_NE(db::error_text(dup.error()).find("(Key (id)=(a) already exists.)"), std::string::npos)
      << db::error_text(dup.error());
  EXPECT_FALSE(client->cached("insert into t values ($1, 1)"));
  EXPECT_TRUE(client->execute("insert into t values ($1, 1)", {db::Param::text("b")}));
}

TEST_F(Cache, RowFormsAndDecoderFailures) {
  auto none = client->query_one("select 1 where false", {});
  EXPECT_FALSE(none);
  auto two = client->query_opt("select 1 union all select 2", {});
  EXPECT_FALSE(two);
  auto opt = client->query_opt("select 'x'::text where false", {});
  ASSERT_TRUE(opt);
  EXPECT_FALSE(*opt);
  auto row = client->query_one("select 'txt'::text, null::jsonb, '{1.5,2}'::real[], 7::bigint, '\\x00ff'::bytea", {});
  ASSERT_TRUE(row);
  auto as_json = row->json(0);
  ASSERT_FALSE(as_json);
  EXPECT_EQ(as_json.error().message.rfind("error retrieving column 0: ", 0), 0u) << as_json.error().message;
  EXPECT_FALSE(*row->opt_json(1));
  EXPECT_EQ(row->json(1).error().message, "error retrieving column 1: unexpected null value");
  EXPECT_EQ(*row->rows.float32_list(0, 2), (std::vector<float>{1.5f, 2.0f}));
  EXPECT_EQ(*row->int64(3), 7);
  EXPECT_EQ(*row->bytes(4), std::string("\x00\xff", 2));
}

TEST_F(Db, AnOutageFailsQuicklyAndHealsWithoutReconnecting) {
  connect_bootstrapped();
  ASSERT_TRUE(db::pg_upsert_by_key("rez.projects", "id", "p", J("{\"n\":1}")));
  pg.stop("immediate");
  auto t0 = std::chrono::steady_clock::now();
  auto down = db::pg_rows_by_key("rez.projects", "id", "p");
  EXPECT_FALSE(down);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(11));
  pg.start();
  // Every pooled connection was cut; each is replaced as it is handed out.
  for (int i = 0; i < 20; ++i) {
    auto up = db::pg_rows_by_key("rez.projects", "id", "p");
    ASSERT_TRUE(up) << i << ": " << up.error().message;
    EXPECT_EQ(**up, J("{\"n\":1}"));
  }
}

}  // namespace
