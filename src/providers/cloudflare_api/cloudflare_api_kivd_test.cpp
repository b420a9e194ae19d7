// The account and D1 console routes on the real kivd against the real
// stand-in for Cloudflare's API on loopback: the not-configured answers,
// the probes and their sources, Cloudflare's refusal passed on without the
// token anywhere, R2 listings, and the SQL console with its read-only mode
// and saved queries on a real SQLite file behind the stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/json/write.hpp"
#include "fixture.hpp"
#include "providers/cloudflare/cloudflare_stub.hpp"

namespace {

namespace kf = rez::kivd_fixture;
using namespace rez;

constexpr const char* kToken = "cf-secret-token-77";

std::map<std::string, std::string> account_env(const cloudflare_stub::Stub& stub) {
  return {{"CLOUDFLARE_API_TOKEN", kToken}, {"CLOUDFLARE_ACCOUNT_ID", "acct1"}, {"REZ_CLOUDFLARE_API_BASE", stub.base()}};
}

int requests_to(const cloudflare_stub::Stub& stub, const std::string& path_part) {
  int n = 0;
  for (const auto& s : stub.log()) n += s.find("path")->as_string().find(path_part) != std::string::npos;
  return n;
}

TEST(CloudflareAccountKivd, WithoutCredentials) {
  kf::Served s({{"CLOUDFLARE_API_TOKEN", ""}, {"CLOUDFLARE_ACCOUNT_ID", ""}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto st = s.call("GET", "/api/cloud/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  EXPECT_EQ(st.body,
            R"J({"configured":false,"source":null,"scopes":{"r2":false,"workers":false,"d1":false,"zones":false},)J"
            R"J("zones":[],"hint":"Add CLOUDFLARE_API_TOKEN and CLOUDFLARE_ACCOUNT_ID in Settings → Secrets (vault, )J"
            R"J(service \"cloudflare\"), or set them as environment variables."})J");
  for (const char* route : {"/api/cloud/r2/buckets", "/api/cloud/d1", "/api/cloud/r2/b1/objects"}) {
    auto a = s.call("GET", route);
    EXPECT_EQ(a.status, 412u) << route;
    EXPECT_EQ(kf::str(a.json(), "error"), "Cloudflare is not configured");
    EXPECT_TRUE(kf::str(a.json(), "hint").ends_with("or set them as environment variables for a headless seat."));
  }
  auto q = s.call("POST", "/api/cloud/d1/db1/query", R"J({"sql":"select 1"})J");
  EXPECT_EQ(q.status, 412u) << q.body;
}

TEST(CloudflareAccountKivd, StatusListingsAndRefusal) {
  cloudflare_stub::Stub stub;
  ASSERT_NE(stub.port(), 0);
  stub.database("db1", "main", "create table t(id integer primary key, name text);");
  stub.database("db2", "identity", "create table users(id text);");
  kf::Served s(account_env(stub));
  ASSERT_TRUE(s.healthy) << s.k.err();

  auto st = s.call("GET", "/api/cloud/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  EXPECT_EQ(st.body,
            R"J({"configured":true,"source":"env","accountId":"acct1",)J"
            R"J("scopes":{"r2":true,"workers":true,"d1":true,"zones":true},"workersSubdomain":"acme",)J"
            R"J("zones":[{"id":"z1","name":"example.com"},{"id":"z2","name":null}],)J"
            R"J("identityDatabase":{"id":"db2","name":"identity"}})J");
  const auto probes = stub.log().size();
  EXPECT_EQ(s.call("GET", "/api/cloud/status").body, st.body);
  EXPECT_EQ(stub.log().size(), probes) << "the status is kept";
  for (const auto& seen : stub.log()) {
    EXPECT_EQ(seen.find("headers")->find("authorization")->as_string(), std::string("Bearer ") + kToken);
    const std::string path = seen.find("path")->as_string();
    EXPECT_TRUE(path.starts_with("/accounts/acct1/") || path == "/zones") << path;
  }

  auto buckets = s.call("GET", "/api/cloud/r2/buckets");
  ASSERT_EQ(buckets.status, 200u) << buckets.body;
  EXPECT_EQ(json::write(buckets.json().as_array().at(0)),
            R"J({"name":"b1","createdAt":"2026-01-01T00:00:00Z","location":null,"storageClass":null,)J"
            R"J("publicDomain":null,"customDomains":[]})J");
  auto listing = s.call("GET", "/api/cloud/r2/b1/objects?prefix=a%20b/&perPage=5000");
  ASSERT_EQ(listing.status, 200u) << listing.body;
  EXPECT_EQ(listing.body, R"J({"prefix":"a b/","folders":[],"objects":[],"cursor":null})J");
  EXPECT_EQ(stub.log().back().find("query")->as_string(), "delimiter=%2F&per_page=1000&prefix=a%20b%2F");
  const auto before = stub.log().size();
  for (const char* dots : {"/api/cloud/r2/../objects", "/api/cloud/r2/%2E%2E/objects", "/api/cloud/r2/./objects"})
    EXPECT_EQ(s.call("GET", dots).status, 400u) << dots;
  EXPECT_EQ(stub.log().size(), before) << "a dot bucket reaches no other API path";

  auto d1 = s.call("GET", "/api/cloud/d1");
  ASSERT_EQ(d1.status, 200u) << d1.body;
  EXPECT_EQ(kf::str(d1.json().as_array().at(0), "id"), "db1");
  EXPECT_EQ(kf::str(d1.json().as_array().at(0), "name"), "main");

  stub.refuse(R"J([{"code":10000,"message":"Authentication error"}])J");
  auto refused = s.call("GET", "/api/cloud/r2/buckets");
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.body, R"J({"error":"Authentication error","code":"10000"})J");
  stub.accept();
  EXPECT_EQ(s.k.err().find(kToken), std::string::npos) << "no log line holds the token";
  EXPECT_EQ(s.k.out().find(kToken), std::string::npos);
}

TEST(CloudflareAccountKivd, SqlConsoleAndSavedQueries) {
  cloudflare_stub::Stub stub;
  const auto file = stub.database(
      "db1", "main",
      "create table t(id integer primary key, name text); insert into t(name) values('a'),('b'),('a'); create table u(a, b);");
  kf::Served s(account_env(stub));
  ASSERT_TRUE(s.healthy) << s.k.err();

  auto missing = s.call("POST", "/api/cloud/d1/db9/query", R"J({"sql":"select 1"})J");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"J({"error":"no such D1 database: db9"})J");

  struct Step {
    const char* body;
    unsigned status;
    const char* want;  // the whole answer, or "~" and a part of it
  };
  const Step steps[] = {
      {R"J({"sql":"select 1; delete from t","readOnly":true})J", 400,
       R"J({"error":"read-only mode refuses this statement (starts with 'delete')","statement":1})J"},
      {R"J({"sql":"with x as (select 1) delete from t","readOnly":true})J", 400,
       R"J({"error":"read-only mode refuses this statement (it holds 'delete')","statement":0})J"},
      {R"J({"sql":"pragma user_version = 5","readOnly":true})J", 400,
       R"J({"error":"read-only mode refuses this statement (it holds '=')","statement":0})J"},
      {R"J({"sql":" -- nothing\n ; "})J", 400, R"J({"error":"no SQL statement to run"})J"},
      {R"J({"sql":"select count(*) as n from t where name = ?","params":["a"],"readOnly":true})J", 200,
       R"J(~"statements":[{"columns":["n"],"rows":[{"n":2}],"meta":{"duration":)J"},
      {R"J({"sql":"select nope from t; select 2"})J", 400, R"J(~"statement":0})J"},
  };
  stub.clear_log();
  for (const auto& st : steps) {
    auto a = s.call("POST", "/api/cloud/d1/db1/query", st.body);
    EXPECT_EQ(a.status, st.status) << st.body << " -> " << a.body;
    if (st.want[0] == '~')
      EXPECT_NE(a.body.find(st.want + 1), std::string::npos) << st.body << " -> " << a.body;
    else
      EXPECT_EQ(a.body, st.want) << st.body;
  }
  EXPECT_EQ(requests_to(stub, "/query"), 2) << "no refused statement reached Cloudflare";
  auto two = s.call("POST", "/api/cloud/d1/db1/query", R"J({"sql":"select ';' as x -- c\n; select 2 as y"})J");
  ASSERT_EQ(two.status, 200u) << two.body;
  ASSERT_EQ(kf::member(two.json(), "statements").as_array().size(), 2u);
  EXPECT_EQ(json::write(kf::member(kf::member(two.json(), "statements").as_array()[0], "rows")), R"J([{"x":";"}])J");
  for (const auto& seen : stub.log())
    if (seen.find("path")->as_string().ends_with("/query")) {
      EXPECT_EQ(seen.find("body")->as_string().find("-- c"), std::string::npos) << "comments never reach D1";
    }

  // Saved queries.
  auto first = s.call("PUT", "/api/cloud/d1/db1/queries", R"J({"name":"all","sql":"select * from t"})J");
  ASSERT_EQ(first.status, 200u) << first.body;
  auto second = s.call("PUT", "/api/cloud/d1/db1/queries", R"J({"name":"all","sql":"select * from u"})J");
  ASSERT_EQ(second.status, 200u) << second.body;
  ASSERT_EQ(second.json().as_array().size(), 2u);
  const std::string id = kf::str(second.json().as_array()[0], "id");
  auto renamed = s.call("PUT", "/api/cloud/d1/db1/queries", R"J({"id":")J" + id + R"J(","name":"ts","sql":"select 1"})J");
  ASSERT_EQ(renamed.status, 200u);
  EXPECT_EQ(kf::str(renamed.json().as_array()[0], "name"), "ts");
  EXPECT_EQ(kf::str(renamed.json().as_array()[0], "id"), id);
  const auto saved = s.home.config() / "rez-zevireru/cloud/d1-queries.json";
  struct stat info{};
  ASSERT_EQ(::stat(saved.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(s.call("PUT", "/api/cloud/d1/db9/queries", R"J({"name":"x","sql":"y"})J").status, 404u);

  rez::testing::write_file(saved, "{ damaged");
  EXPECT_EQ(s.call("GET", "/api/cloud/d1/db1/queries").body, "[]");
  auto refusedPut = s.call("PUT", "/api/cloud/d1/db1/queries", R"J({"name":"x","sql":"y"})J");
  EXPECT_EQ(refusedPut.status, 500u);
  EXPECT_TRUE(kf::str(refusedPut.json(), "error").starts_with("d1-queries.json does not parse (")) << refusedPut.body;
  auto refusedDelete = s.call("DELETE", "/api/cloud/d1/db1/queries", R"J({"id":")J" + id + R"J("})J");
  EXPECT_EQ(refusedDelete.status, 500u);
  std::ifstream in(saved);
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), "{ damaged");
  (void)file;
}

}  // namespace
