// The test-account roles, the bulk table copy and the rezdev family, on a
// private Postgres cluster each.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/jobs.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "base/text/text.hpp"

namespace db = rez::db;
using rez::testing::PgCluster;

namespace {

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::connect(pg.url());
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(db::bootstrap_shared());
    // Every statement the server receives is logged, so a password in any
    // statement text would show up in the server's log.
    pg.sql("alter system set log_statement = 'all'; select pg_reload_conf();");
  }
  void TearDown() override { db::disconnect(); }
  std::string server_log() const { return rez::testing::read_file(pg.folder() / "server.log"); }
  PgCluster pg;
};

TEST_F(Jobs, RolesGetScramVerifiersAndTheTesterDatabase) {
  const std::string pw = "Pa55'word;--x";
  // The read-only role before the database exists: the grant fails.
  auto early = db::role_access_job("app_readonly", pw);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message.rfind("let app_readonly connect to tester: ", 0), 0u) << early.error().message;
  ASSERT_TRUE(db::role_access_job("app_tester", pw));
  ASSERT_TRUE(db::role_access_job("app_tester", pw + "2"));  // found, reset, revoked again
  ASSERT_TRUE(db::role_access_job("app_readonly", pw));
  EXPECT_EQ(pg.sql("select pg_get_userbyid(datdba) from pg_database where datname = 'tester';"), "app_tester");
  EXPECT_EQ(pg.sql("select left(rolpassword, 14) from pg_authid where rolname = 'app_tester';"), "SCRAM-SHA-256$");
  EXPECT_EQ(pg.sql("select has_database_privilege('app_readonly', 'tester', 'CONNECT');"), "t");
  // The password logs in where the server asks for it, and appears in no
  // statement the server saw.
  std::string hba = rez::testing::read_file(pg.folder() / "data" / "pg_hba.conf");
  rez::testing::write_file(pg.folder() / "data" / "pg_hba.conf",
                           "host all app_tester 127.0.0.1/32 scram-sha-256\n" + hba);
  pg.sql("select pg_reload_conf();");
  auto psql = [&](const std::string& password) {
    return rez::testing::run_shell("PGPASSWORD=" + rez::text::single_quote(password) + " /usr/lib/postgresql/15/bin/psql -X -At -h 127.0.0.1 -p " +
                                   std::to_string(pg.port()) + " -U app_tester -d tester -c 'select 1'");
  };
  auto login = psql(pw + "2");
  EXPECT_EQ(login.out, "1\n") << login.err;
  EXPECT_NE(psql(pw).code, 0);
  std::string log = server_log();
  EXPECT_NE(log.find("CREATE ROLE"), std::string::npos);
  EXPECT_EQ(log.find("Pa55"), std::string::npos) << log;
  // A same-named role somebody else made is refused; letter case counts.
  pg.sql("create role \"App_Tester\" login;");
  auto foreign = db::role_access_job("App_Tester", pw);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message,
            "a Postgres role named App_Tester already exists that REZ did not make — drop or rename it first");

  auto tester = db::open_pool("postgres://rez@127.0.0.1:" + std::to_string(pg.port()) + "/tester?sslmode=disable");
  ASSERT_TRUE(tester) << tester.error().message;
  ASSERT_TRUE(db::schema_grants_job(*tester, db::schema_grants_for("app_tester")));
  ASSERT_TRUE(db::schema_grants_job(*tester, db::schema_grants_for("app_readonly")));
  auto bad = db::schema_grants_job(*tester, "GRANT USAGE ON SCHEMA nosuch TO app_readonly");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("grant on the tester schema: ", 0), 0u);
}

TEST_F(Jobs, CopyReplacesTheTableInOneTransaction) {
  pg.sql("insert into rez.memory (id, doc) values ('old', '{}');");
  auto statement = db::copy_statement_for("rez", "memory");
  ASSERT_TRUE(statement) << statement.error().message;
  EXPECT_EQ(*statement, "COPY \"rez\".\"memory\" (\"id\", \"doc\", \"updated_at\") FROM STDIN");
  auto n = db::copy_table_job("rez", "memory", "COPY rez.\"memory\" (id, doc) FROM STDIN",
                              "a\t{\"x\": 1}\nb\t{\"y\": 2}\n");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(pg.sql("select string_agg(id, ',' order by id) from rez.memory;"), "a,b");
  auto broken = db::copy_table_job("rez", "memory", "COPY rez.\"memory\" (id, doc) FROM STDIN", "c\tnot json\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message.rfind("finish the copy of memory: ", 0), 0u) << broken.error().message;
  EXPECT_EQ(pg.sql("select string_agg(id, ',' order by id) from rez.memory;"), "a,b");
  auto empty = db::copy_table_job("rez", "memory", "COPY rez.\"memory\" (id, doc) FROM STDIN", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  pg.sql("create table rez.\"MixedCase\" (id text);");
  auto mixed = db::copy_table_job("rez", "MixedCase", "COPY rez.\"MixedCase\" (id) FROM STDIN", "x\ny\n");
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(*mixed, 2);
  auto not_copy = db::copy_table_job("rez", "memory", "select 1", "");
  ASSERT_FALSE(not_copy);
  EXPECT_EQ(not_copy.error().message.rfind("copy in memory: ", 0), 0u);
}

TEST_F(Jobs, SidecarTableIsCreatedWithRowSecurity) {
  auto r = db::guarded<void>([](db::CachedClient& c) { return db::ensure_sidecar_table(c); });
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(db::guarded<void>([](db::CachedClient& c) { return db::ensure_sidecar_table(c); }));
  EXPECT_EQ(pg.sql("select relrowsecurity from pg_class where oid = 'public.rez_secrets_sync'::regclass;"), "t");
}

TEST_F(Jobs, RezdevFamily) {
  REZ_NEED_REZDEV();
  auto shown = rez::testing::rezdev("pg display 'postgres://rez:s3cret@h:1/rez?password=x&sslmode=disable'");
  EXPECT_EQ(shown.out, "\"postgres://rez@h:1/rez?sslmode=disable\"\n");
  pg.sql("drop schema rez cascade;");
  auto probe = rez::testing::rezdev("pg probe '" + pg.url() + "'");
  EXPECT_EQ(probe.code, 0) << probe.err;
  EXPECT_NE(probe.out.find("\"installed\":false"), std::string::npos) << probe.out;
  auto boot = rez::testing::rezdev("pg bootstrap '" + pg.url() + "'");
  EXPECT_EQ(boot.code, 0) << boot.err;
  EXPECT_NE(boot.out.find("\"schemaVersion\":15"), std::string::npos) << boot.out;
  auto env = "DATABASE_URL='" + pg.url() + "' ";
  auto copied = rez::testing::run_shell(env + (rez::testing::bin_dir() / "rezdev").string() + " pg copy recipes",
                                        "p1\t{}\t2026-01-01 00:00:00+00\n");
  EXPECT_EQ(copied.out, "{\"table\":\"rez.recipes\",\"rows\":1}\n") << copied.err;
  auto role = rez::testing::run_shell(env + (rez::testing::bin_dir() / "rezdev").string() + " pg role-access app_tester",
                                      "hunter22\n");
  EXPECT_EQ(role.code, 0) << role.err;
  EXPECT_EQ(pg.sql("select count(*) from pg_database where datname = 'tester';"), "1");
  auto down = rez::testing::rezdev("pg probe 'postgres://rez:s3cret@127.0.0.1:" +
                                   std::to_string(rez::testing::free_port()) + "/rez?sslmode=disable'");
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.err.find("s3cret"), std::string::npos) << down.err;
}

}  // namespace
