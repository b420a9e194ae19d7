// The Postgres test roles made through the route on the real program, in a
// private Postgres cluster the test starts as the application database, and
// checked there with psql as the superuser and as each role.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "fixture.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {

// psql on the tester database as the superuser, after `SET ROLE role` when
// one is given: the rows, or the error output when it failed.
std::string gen_in_tester(const rez::testing::PgCluster& pg, const std::string& role, const std::string& sql) {
  const std::string script = (role.empty() ? "" : "SET ROLE " + role + ";\n") + sql;
  auto ran = rez::testing::run_shell("/usr/lib/postgresql/15/bin/psql -X -At -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                                         std::to_string(pg.port()) + " -U rez -d tester",
                                     script);
  return ran.code == 0 ? ran.out : "error: " + ran.err;
}

}  // namespace

TEST(TestRolesOnKivd, ReadonlyMakesTheTesterFirstAndEachRoleHasOnlyItsRights) {
  rez::testing::PgCluster pg;
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}, {"DATABASE_URL", pg.url()}});
  ASSERT_TRUE(s.healthy) << s.k.err();

  auto made = s.call("POST", "/api/test-accounts/postgres/app_readonly/generate");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string server = "127.0.0.1:" + std::to_string(pg.port());
  EXPECT_EQ(made.body, R"({"id":"postgres/app_readonly","created":true,"state":"generated","server":")" + server +
                           R"("})");

  EXPECT_EQ(pg.sql("select rolname, shobj_description(oid, 'pg_authid'), rolcanlogin from pg_roles "
                   "where rolname like 'app_%' order by rolname;"),
            "app_readonly|rez-test-account|t\napp_tester|rez-test-account|t");
  EXPECT_EQ(pg.sql("select pg_get_userbyid(datdba) from pg_database where datname = 'tester';"), "app_tester");
  EXPECT_EQ(pg.sql("select has_database_privilege('public', 'tester', 'CONNECT');"), "f");

  EXPECT_EQ(gen_in_tester(pg, "app_tester",
                          "create table notes (id int); insert into notes values (1), (2); select count(*) from notes;"),
            "2\n");
  EXPECT_EQ(gen_in_tester(pg, "app_readonly", "select sum(id) from notes;"), "3\n");
  const std::string refused = gen_in_tester(pg, "app_readonly", "insert into notes values (3);");
  EXPECT_TRUE(refused.starts_with("error: ") && refused.find("permission denied") != std::string::npos) << refused;

  // Both logins are in the overview, stored as generated, and never shown.
  auto listed = s.call("GET", "/api/test-accounts");
  const json::Value rows = kf::member(listed.json(), "rows");
  int generated = 0;
  for (const auto& r : rows.as_array())
    if (kf::str(r, "service") == "postgres") {
      EXPECT_EQ(kf::str(r, "state"), "generated") << kf::str(r, "name");
      EXPECT_EQ(kf::str(r, "source"), "generated");
      ++generated;
    }
  EXPECT_EQ(generated, 2);
  EXPECT_EQ(listed.body.find("Rez-"), std::string::npos);

  // Asked again: present, nothing made or changed.
  const std::string before = pg.sql("select rolname, rolpassword from pg_authid where rolname like 'app_%' order by 1;");
  const std::string tester_before = pg.sql("select rolpassword from pg_authid where rolname = 'app_tester';");
  for (const char* role : {"app_readonly", "app_tester"}) {
    auto again = s.call("POST", std::string("/api/test-accounts/postgres/") + role + "/generate");
    EXPECT_EQ(again.body, std::string(R"({"id":"postgres/)") + role + R"(","created":false,"state":"present"})");
  }
  EXPECT_EQ(pg.sql("select rolname, rolpassword from pg_authid where rolname like 'app_%' order by 1;"), before);

  // Once its account is removed, a role made here gets a new password; a
  // role of that name someone else made is left alone.
  ASSERT_EQ(s.call("DELETE", "/api/test-accounts/postgres/app_tester").status, 200u);
  auto reset = s.call("POST", "/api/test-accounts/postgres/app_tester/generate");
  EXPECT_EQ(kf::str(reset.json(), "state"), "generated") << reset.body;
  EXPECT_NE(pg.sql("select rolpassword from pg_authid where rolname = 'app_tester';"), tester_before);
  pg.sql("comment on role app_readonly is 'somebody else';");
  ASSERT_EQ(s.call("DELETE", "/api/test-accounts/postgres/app_readonly").status, 200u);
  auto foreign = s.call("POST", "/api/test-accounts/postgres/app_readonly/generate");
  EXPECT_EQ(foreign.status, 400u);
  EXPECT_EQ(kf::str(foreign.json(), "error"),
            "a Postgres role named app_readonly already exists that REZ did not make — drop or rename it first (in the "
            "Postgres at " + server + ")");
  EXPECT_EQ(s.k.err().find("Rez-"), std::string::npos);
}
