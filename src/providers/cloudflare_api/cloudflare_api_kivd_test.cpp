// The account and D1 console routes on the real kivd against the real
// stand-in for Cloudflare's API on loopback: the not-configured answers,
// the probes and their sources, Cloudflare's refusal passed on without the
// token anywhere, R2 listings, and the SQL console with its read-only mode
// and saved queries on a real SQLite file behind the stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "providers/cloudflare/cloudflare_stub.hpp"

namespace {

namespace kf = rez::kivd_fixture;
using namespace rez;

// The tests search logs and bodies for this exact text, so it must not occur there for any other
// reason.
constexpr const char* kToken = "cf-secret-token-77";

// REZ_CLOUDFLARE_API_BASE turns kivd's Cloudflare calls to the stub, and acct1 is the account that
// the path checks below expect to see.
std::map<std::string, std::string> account_env(const cloudflare_stub::Stub& stub) {
  return {{"CLOUDFLARE_API_TOKEN", kToken}, {"CLOUDFLARE_ACCOUNT_ID", "acct1"}, {"REZ_CLOUDFLARE_API_BASE", stub.base()}};
}

// Counts logged requests whose path contains path_part; each comparison adds 0 or 1. The log grows
// until clear_log, so a test that wants the count of one stretch has to empty it first.
int requests_to(const cloudflare_stub::Stub& stub, const std::string& path_part) {
  int n = 0;
  for (const auto& s : stub.log()) n += s.find("path")->as_string().find(path_part) != std::string::npos;
  return n;
}

// Both variables are set but empty, which must count as no credentials. The status route still
// answers 200 and reports the state in its body, while routes that need the account answer 412.
TEST(CloudflareAccountKivd, WithoutCredentials) {
  kf::Served s({{"CLOUDFLARE_API_TOKEN", ""}, {"CLOUDFLARE_ACCOUNT_ID", ""}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto st = s.call("GET", "/api/cloud/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  EXPECT_EQ(st.body,
            R"J({"configured":false,"source":null,"scopes":{"r2":false,"workers":false,"d1":false,"zones":false},)J"
            R"J("zones":[],"hint":"Add CLOUDFLARE_API_TOKEN and CLOUDFLARE_ACCOUNT_ID in Settings → Secrets (vault, )J"
            R"J(service \"cloudflare\"), or set them as environment variables."})J");
  // One listing for each kind of resource, plus the objects of a bucket that was never created:
  // the answer is 412 and not 404, so the credentials are judged before the bucket.
  for (const char* route : {"/api/cloud/r2/buckets", "/api/cloud/d1", "/api/cloud/r2/b1/objects"}) {
    auto a = s.call("GET", route);
    EXPECT_EQ(a.status, 412u) << route;
    EXPECT_EQ(kf::str(a.json(), "error"), "Cloudflare is not configured");
    EXPECT_TRUE(kf::str(a.json(), "hint").ends_with("or set them as environment variables for a headless seat."));
  }
  auto q = s.call("POST", "/api/cloud/d1/db1/query", R"J({"sql":"select 1"})J");
  EXPECT_EQ(q.status, 412u) << q.body;
}

// All steps share one running service and what it keeps, so their order counts: the status is
// asked twice before anything else adds to the log, and the refusal comes after the successful
// listings.
TEST(CloudflareAccountKivd, StatusListingsAndRefusal) {
  cloudflare_stub::Stub stub;
  ASSERT_NE(stub.port(), 0);
  stub.database("db1", "main", "create table t(id integer primary key, name text);");
  // The status below reports this database as the identity database by its name alone, since no
  // setting names one here.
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
  // The request count after the first status is the baseline. An equal body with an unchanged
  // count shows that the second answer caused no new probe.
  const auto probes = stub.log().size();
  EXPECT_EQ(s.call("GET", "/api/cloud/status").body, st.body);
  EXPECT_EQ(stub.log().size(), probes) << "the status is kept";
  // At this point the log holds the status probes only. Each must carry the bearer token and stay
  // below the account's own path; /zones is the one address outside it.
  for (const auto& seen : stub.log()) {
    EXPECT_EQ(seen.find("headers")->find("authorization")->as_string(), std::string("Bearer ") + kToken);
    const std::string path = seen.find("path")->as_string();
    EXPECT_TRUE(path.starts_with("/accounts/acct1/") || path == "/zones") << path;
  }

  auto buckets = s.call("GET", "/api/cloud/r2/buckets");
  ASSERT_EQ(buckets.status, 200u) << buckets.body;
  // The row is compared as a whole: what the bucket record doesn't give appears as null or as an
  // empty list, so a client finds the same members in each state.
  EXPECT_EQ(json::write(buckets.json().as_array().at(0)),
            R"J({"name":"b1","createdAt":"2026-01-01T00:00:00Z","location":null,"storageClass":null,)J"
            R"J("publicDomain":null,"customDomains":[]})J");
  // Two conversions show in the request sent on: perPage=5000 is cut to 1000, and the prefix is
  // decoded to "a b/" for the answer and encoded anew as a%20b%2F for Cloudflare.
  auto listing = s.call("GET", "/api/cloud/r2/b1/objects?prefix=a%20b/&perPage=5000");
  ASSERT_EQ(listing.status, 200u) << listing.body;
  EXPECT_EQ(listing.body, R"J({"prefix":"a b/","folders":[],"objects":[],"cursor":null})J");
  EXPECT_EQ(stub.log().back().find("query")->as_string(), "delimiter=%2F&per_page=1000&prefix=a%20b%2F");
  // The bucket name becomes a segment of the API path, where a dot segment would lead to another
  // address. The plain, the percent-encoded and the single-dot form must all be refused before a
  // request is made.
  const auto before = stub.log().size();
  for (const char* dots : {"/api/cloud/r2/../objects", "/api/cloud/r2/%2E%2E/objects", "/api/cloud/r2/./objects"})
    EXPECT_EQ(s.call("GET", dots).status, 400u) << dots;
  EXPECT_EQ(stub.log().size(), before) << "a dot bucket reaches no other API path";

  auto d1 = s.call("GET", "/api/cloud/d1");
  ASSERT_EQ(d1.status, 200u) << d1.body;
  EXPECT_EQ(kf::str(d1.json().as_array().at(0), "id"), "db1");
  EXPECT_EQ(kf::str(d1.json().as_array().at(0), "name"), "main");
  EXPECT_GE(kf::num(d1.json().as_array().at(0), "numTables"), 1) << "the count of the database's own record";

  // The bucket list was served a moment ago, so the 502 also shows that it isn't kept between
  // calls. The numeric code 10000 reaches the client as text.
  stub.refuse(R"J([{"code":10000,"message":"Authentication error"}])J");
  auto refused = s.call("GET", "/api/cloud/r2/buckets");
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.body, R"J({"error":"Authentication error","code":"10000"})J");
  stub.accept();
  // Read last, so that whatever was logged about the refusal is covered by the search as well.
  EXPECT_EQ(s.k.err().find(kToken), std::string::npos) << "no log line holds the token";
  EXPECT_EQ(s.k.out().find(kToken), std::string::npos);
}

// Cloudflare dropping the connection mid-answer: every kind of call
// answers 502 "could not reach Cloudflare: …" at once, nothing waits on the
// promised rest, and the service goes on.
TEST(CloudflareAccountKivd, AnAnswerCutOffIsAGatewayFailure) {
  cloudflare_stub::Stub stub;
  stub.database("db1", "main", "create table t(id integer primary key, name text);");
  kf::Served s(account_env(stub));
  ASSERT_TRUE(s.healthy) << s.k.err();
  // Asked while the stub still answers in full. The list of databases is kept, so the db1 calls
  // below get past looking up the database and fail at their own request.
  ASSERT_EQ(s.call("GET", "/api/cloud/d1").status, 200u);
  stub.cut(true);
  struct Ask {
    const char* method;
    const char* target;
    const char* body;
  };
  // Listing, download, upload, SQL, table overview and script source each have their own handling
  // of an answer, so each needs its own row; a new kind of call belongs here too.
  const Ask asks[] = {
      {"GET", "/api/cloud/r2/buckets", ""},
      {"GET", "/api/cloud/r2/b1/objects", ""},
      {"GET", "/api/cloud/r2/b1/object?key=a", ""},
      {"PUT", "/api/cloud/r2/b1/object?key=a", "bytes"},
      {"POST", "/api/cloud/d1/db1/query", R"J({"sql":"select 1"})J"},
      {"GET", "/api/cloud/d1/db1/tables", ""},
      {"GET", "/api/cloud/workers/api/source", ""},
  };
  // One limit covers the seven calls together, so a single call that waited for a long timeout
  // would be enough to exceed it. The steady clock is unaffected by changes of the system time.
  const auto started = std::chrono::steady_clock::now();
  for (const auto& a : asks) {
    auto got = s.call(a.method, a.target, a.body);
    EXPECT_EQ(got.status, 502u) << a.method << " " << a.target << " -> " << got.body;
    EXPECT_TRUE(kf::str(got.json(), "error").starts_with("could not reach Cloudflare: "))
        << a.method << " " << a.target << " -> " << got.body;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20) * rez::testing::kTimeScale)
      << "no call waits for the rest of a dropped answer";
  // A route that needs no Cloudflare and one that does must both answer again, which shows that no
  // failure was kept from the calls above.
  stub.cut(false);
  EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
  EXPECT_EQ(s.call("GET", "/api/cloud/r2/buckets").status, 200u);
}

// One database goes through three stages: statements, schema changes and saved queries. The
// changes stay in its SQLite file, so later expectations rest on the earlier steps.
TEST(CloudflareAccountKivd, SqlConsoleAndSavedQueries) {
  cloudflare_stub::Stub stub;
  // The contents matter below: the name a occurs twice, which gives the count of 2, and t has rows
  // while u has none, which decides whether SQLite accepts a NOT NULL column with a null default.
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
  // Emptied so that the count after the loop covers these steps and nothing before them.
  stub.clear_log();
  for (const auto& st : steps) {
    auto a = s.call("POST", "/api/cloud/d1/db1/query", st.body);
    EXPECT_EQ(a.status, st.status) << st.body << " -> " << a.body;
    // The successful answer holds a duration that differs from run to run, so it can't be compared
    // as a whole.
    if (st.want[0] == '~')
      EXPECT_NE(a.body.find(st.want + 1), std::string::npos) << st.body << " -> " << a.body;
    else
      EXPECT_EQ(a.body, st.want) << st.body;
  }
  // Four of the six steps are refused before sending. The count query and the text that begins
  // with `select nope` account for one request each, which makes 2.
  EXPECT_EQ(requests_to(stub, "/query"), 2) << "no refused statement reached Cloudflare";
  // The semicolon inside the quotes is data and must not split the text. The comment ends at the
  // line break, so the semicolon after it does split, and exactly two statements remain.
  auto two = s.call("POST", "/api/cloud/d1/db1/query", R"J({"sql":"select ';' as x -- c\n; select 2 as y"})J");
  ASSERT_EQ(two.status, 200u) << two.body;
  ASSERT_EQ(kf::member(two.json(), "statements").as_array().size(), 2u);
  EXPECT_EQ(json::write(kf::member(kf::member(two.json(), "statements").as_array()[0], "rows")), R"J([{"x":";"}])J");
  for (const auto& seen : stub.log())
    if (seen.find("path")->as_string().ends_with("/query")) {
      EXPECT_EQ(seen.find("body")->as_string().find("-- c"), std::string::npos) << "comments never reach D1";
    }

  // Schema changes.
  struct Change {
    const char* body;
    unsigned status;
    const char* want;
  };
  // The rows run in order on one file and their effects add up: u gains column n, k is created,
  // and u's column a becomes a2 and then a again. An absent default is refused with 400, while an
  // explicit null is passed on as DEFAULT NULL and left to SQLite, which accepts it on the empty u
  // and refuses it on t with a 502.
  const Change changes[] = {
      {R"J({"action":"addColumn","table":"t","column":{"name":"n","type":"text","notnull":true}})J", 400,
       R"J({"error":"a NOT NULL column added via ALTER TABLE needs a DEFAULT"})J"},
      // (SQLite itself takes it only on a table without rows.)
      {R"J({"action":"addColumn","table":"u","column":{"name":"n","type":"text","notnull":true,"default":null}})J", 200,
       R"J({"sql":"alter table \"u\" add column \"n\" TEXT NOT NULL DEFAULT NULL"})J"},
      {R"J({"action":"addColumn","table":"t","column":{"name":"n","type":"text","notnull":true,"default":null}})J", 502,
       R"J({"error":"Cannot add a NOT NULL column with default value NULL: SQLITE_ERROR","code":"7500"})J"},
      {R"J({"action":"dropColumn","table":"t","name":"zz"})J", 404, R"J({"error":"no such column: zz"})J"},
      {R"J({"action":"createIndex","table":"u","name":"bad-name","columns":["a"]})J", 400,
       R"J({"error":"invalid index name: bad-name"})J"},
      {R"J({"action":"createTable","name":"k","columns":[{"name":"a","type":"integer","pk":true},{"name":"b","type":"text","pk":true,"unique":true}]})J",
       200, R"J({"sql":"create table \"k\" (\"a\" INTEGER, \"b\" TEXT UNIQUE, PRIMARY KEY (\"a\", \"b\"))"})J"},
      {R"J({"action":"dropIndex","name":"nope"})J", 404, R"J({"error":"no such index: nope"})J"},
      {R"J({"name":"nope","action":"dropIndexes"})J", 400,
       R"J({"error":"unknown variant `dropIndexes`, expected one of `createTable`, `dropTable`, `renameTable`, )J"
       R"J(`addColumn`, `dropColumn`, `renameColumn`, `createIndex`, `dropIndex`"})J"},
      {R"J({"name":"nope"})J", 400, R"J({"error":"missing field `action`"})J"},
      // The body is read as its record first: nothing of these reaches D1 (a
      // variant names itself "struct variant DdlAction::…" in a length error).
      {R"J({"action":"createTable","name":"t"})J", 400, R"J({"error":"missing field `columns`"})J"},
      {R"J({"action":"createTable","columns":[]})J", 400, R"J({"error":"missing field `name`"})J"},
      {R"J({"action":"addColumn","table":"t","column":{"name":"c"}})J", 400, R"J({"error":"missing field `type`"})J"},
      {R"J({"action":"renameTable","name":"a","name":"b","to":"c"})J", 400, R"J({"error":"duplicate field `name`"})J"},
      {R"J({"action":"DropTable","name":"t"})J", 400,
       R"J({"error":"unknown variant `DropTable`, expected one of `createTable`, `dropTable`, `renameTable`, )J"
       R"J(`addColumn`, `dropColumn`, `renameColumn`, `createIndex`, `dropIndex`"})J"},
      {R"J(["renameColumn","t","a"])J", 400,
       R"J({"error":"invalid length 2, expected struct variant DdlAction::RenameColumn with 3 elements"})J"},
      // The array form, the tag first; an unknown key of the object form is skipped.
      {R"J(["renameColumn","u","a","a2"])J", 200, R"J({"sql":"alter table \"u\" rename column \"a\" to \"a2\""})J"},
      {R"J({"to":"a","table":"u","name":"a2","action":"renameColumn","cascade":true})J", 200,
       R"J({"sql":"alter table \"u\" rename column \"a2\" to \"a\""})J"},
  };
  // Answers are compared whole, so the generated SQL with its quoting, upper-cased types and
  // placement of the primary key is fixed here, and so is the wording of the errors.
  for (const auto& ch : changes) {
    auto a = s.call("POST", "/api/cloud/d1/db1/ddl", ch.body);
    EXPECT_EQ(a.status, ch.status) << ch.body << " -> " << a.body;
    EXPECT_EQ(a.body, ch.want) << ch.body;
  }
  // Each body has a wrong shape in its own way: null for ifNotExists, a bare string in place of a
  // record, and an array with one element too many. The complaint may be about a type or a length,
  // so only its beginning is compared.
  for (const char* wrong : {R"J({"action":"createTable","name":"t","columns":[],"ifNotExists":null})J", R"J("dropTable")J",
                            R"J(["dropIndex","i","x"])J"}) {
    auto a = s.call("POST", "/api/cloud/d1/db1/ddl", wrong);
    EXPECT_EQ(a.status, 400u) << wrong << " -> " << a.body;
    const std::string error = kf::str(a.json(), "error");
    EXPECT_TRUE(error.starts_with("invalid type: ") || error.starts_with("invalid length ")) << wrong << " -> " << error;
  }

  // Saved queries.
  auto first = s.call("PUT", "/api/cloud/d1/db1/queries", R"J({"name":"all","sql":"select * from t"})J");
  ASSERT_EQ(first.status, 200u) << first.body;
  // A name doesn't identify a saved query: the same name without an id adds a second entry. With
  // an id, as in the next call, the entry is changed and keeps both its id and its place in the
  // list.
  auto second = s.call("PUT", "/api/cloud/d1/db1/queries", R"J({"name":"all","sql":"select * from u"})J");
  ASSERT_EQ(second.status, 200u) << second.body;
  ASSERT_EQ(second.json().as_array().size(), 2u);
  const std::string id = kf::str(second.json().as_array()[0], "id");
  auto renamed = s.call("PUT", "/api/cloud/d1/db1/queries", R"J({"id":")J" + id + R"J(","name":"ts","sql":"select 1"})J");
  ASSERT_EQ(renamed.status, 200u);
  EXPECT_EQ(kf::str(renamed.json().as_array()[0], "name"), "ts");
  EXPECT_EQ(kf::str(renamed.json().as_array()[0], "id"), id);
  // The file must be readable and writable by its owner only. st_mode also holds the file type,
  // which the mask 0777 removes before the comparison.
  const auto saved = s.home.config() / "rez-zevireru/cloud/d1-queries.json";
  struct stat info{};
  ASSERT_EQ(::stat(saved.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Saving checks that the database exists, so no queries pile up under an unknown id.
  EXPECT_EQ(s.call("PUT", "/api/cloud/d1/db9/queries", R"J({"name":"x","sql":"y"})J").status, 404u);

  // Reading and writing treat a damaged file differently. A read gives an empty list, but saving
  // and deleting answer 500, because writing a fresh list would destroy what the file still holds.
  rez::testing::write_file(saved, "{ damaged");
  EXPECT_EQ(s.call("GET", "/api/cloud/d1/db1/queries").body, "[]");
  auto refusedPut = s.call("PUT", "/api/cloud/d1/db1/queries", R"J({"name":"x","sql":"y"})J");
  EXPECT_EQ(refusedPut.status, 500u);
  EXPECT_TRUE(kf::str(refusedPut.json(), "error").starts_with("d1-queries.json does not parse (")) << refusedPut.body;
  auto refusedDelete = s.call("DELETE", "/api/cloud/d1/db1/queries", R"J({"id":")J" + id + R"J("})J");
  EXPECT_EQ(refusedDelete.status, 500u);
  // Read back after both refusals: the bytes must be exactly the ones written above.
  std::ifstream in(saved);
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), "{ damaged");
  (void)file;
}

TEST(CloudflareAccountKivd, TablesPagesAndExport) {
  cloudflare_stub::Stub stub;
  // The index names its columns as b, a, the reverse of the table, so the order expected later can
  // only come from the index. The view and the non-ASCII table name test counting and the download
  // header.
  stub.database("db1", "main",
                "create table t(id integer primary key, name text); insert into t(id, name) values(1,'a'),(2,'b'),(3,'a');"
                "create table u(a, b); create index u_ab on u(b, a); create view v as select name from t;"
                "create table \"naïve\"(x);");
  kf::Served s(account_env(stub));
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("GET", "/api/cloud/d1").status, 200u);  // the list, kept for the next calls

  // The limit of four is for the whole overview. Asking for columns, indexes and row count table
  // by table would exceed it with these four entries and grow with each further table.
  stub.clear_log();
  auto tables = s.call("GET", "/api/cloud/d1/db1/tables");
  ASSERT_EQ(tables.status, 200u) << tables.body;
  EXPECT_LE(stub.log().size(), 4u) << "the listing, the pragmas, the index columns and the counts";
  const json::Value listed = tables.json();
  const auto& list = kf::member(listed, "tables").as_array();
  // The entries are sorted by name, which the positions below rely on: 1 is t, 2 is u and 3 is the
  // view v.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(kf::str(list[1], "name"), "t");
  EXPECT_EQ(kf::num(list[1], "rowCount"), 3);
  // notnull is false although id is the primary key: SQLite reports there only a declared NOT
  // NULL, and the key shows in pk.
  EXPECT_EQ(json::write(kf::member(list[1], "columns").as_array()[0]),
            R"J({"name":"id","type":"INTEGER","notnull":false,"default":null,"pk":true})J");
  EXPECT_EQ(kf::num(list[2], "rowCount"), 0);
  EXPECT_EQ(json::write(kf::member(list[2], "indexes")), R"J([{"name":"u_ab","unique":false,"columns":["b","a"]}])J");
  EXPECT_EQ(kf::num(list[3], "rowCount"), 3) << "a view is counted with the tables";
  auto none = s.call("GET", "/api/cloud/d1/db9/tables");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, R"J({"error":"no such D1 database: db9"})J");

  stub.clear_log();
  // Decoded, the filter is [{"col":"name","op":"eq","value":"a"}]. It matches ids 1 and 3, which
  // come in descending order, and the upper-case DESC is accepted. total is the number of matching
  // rows.
  auto page = s.call("GET", "/api/cloud/d1/db1/tables/t/rows?filter=%5B%7B%22col%22%3A%22name%22%2C%22op%22%3A%22eq%22%2C"
                            "%22value%22%3A%22a%22%7D%5D&sort=id&dir=DESC&limit=5000");
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_EQ(page.body, R"J({"columns":["id","name"],"rows":[{"id":3,"name":"a"},{"id":1,"name":"a"}],"total":2,"pk":["id"],"rowid":false})J");
  std::vector<std::string> sent;
  for (const auto& seen : stub.log())
    if (seen.find("path")->as_string().ends_with("/query")) sent.push_back(seen.find("body")->as_string());
  // The last two of the four queries carry the filter. The value a is bound as a parameter and
  // isn't written into the SQL, and limit=5000 is cut to 1000, which gives a, 1000, 0. The fourth
  // query binds the filter value alone, with neither limit nor offset.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[2].find(R"J(order by \"id\" desc limit ?2 offset ?3","params":["a",1000,0])J"), std::string::npos) << sent[2];
  EXPECT_NE(sent[3].find(R"J("params":["a"])J"), std::string::npos) << sent[3];

  struct Refusal {
    std::string target;
    unsigned status;
    const char* body;
  };
  // Column names can't be bound as parameters, so filter and sort columns are checked against the
  // table, and operators against a known set. Format names are matched by exact case, which is why
  // JSON is refused.
  const Refusal refusals[] = {
      {"/api/cloud/d1/db1/tables/t/rows?filter=%5B%7B%22col%22%3A%22nope%22%2C%22op%22%3A%22eq%22%7D%5D", 404,
       R"J({"error":"no such column: nope"})J"},
      {"/api/cloud/d1/db1/tables/t/rows?filter=%5B%7B%22col%22%3A%22name%22%2C%22op%22%3A%22like2%22%7D%5D", 400,
       R"J({"error":"unknown filter op: like2"})J"},
      {"/api/cloud/d1/db1/tables/t/rows?sort=nope", 404, R"J({"error":"no such column: nope"})J"},
      {"/api/cloud/d1/db1/tables/zz/rows", 404, R"J({"error":"no such table or view: zz"})J"},
      {"/api/cloud/d1/db1/export/t?format=JSON", 400, R"J({"error":"format must be csv or json"})J"},
  };
  for (const auto& r : refusals) {
    auto a = s.call("GET", r.target);
    EXPECT_EQ(a.status, r.status) << r.target;
    EXPECT_EQ(a.body, r.body) << r.target;
  }
  // u has no primary key, so its rows are addressed by SQLite's _rowid_: it is added as a column,
  // pk is null and rowid is true. The columns are known even though the table is empty.
  auto rowid = s.call("GET", "/api/cloud/d1/db1/tables/u/rows");
  ASSERT_EQ(rowid.status, 200u) << rowid.body;
  EXPECT_EQ(rowid.body, R"J({"columns":["a","b","_rowid_"],"rows":[],"total":0,"pk":null,"rowid":true})J");

  // Without a format the export is CSV. Each line ends in a carriage return and a line feed, the
  // last one included.
  auto csv = s.call("GET", "/api/cloud/d1/db1/export/t");
  ASSERT_EQ(csv.status, 200u) << csv.body;
  EXPECT_EQ(csv.body, "id,name\r\n1,a\r\n2,b\r\n3,a\r\n");
  EXPECT_EQ(csv.header("content-disposition").value_or(""), R"J(attachment; filename="t.csv")J");
  // The header names the file twice. filename replaces the ï by _ to stay ASCII, and filename*
  // holds the real name as percent-encoded UTF-8, where ï is the two bytes C3 AF.
  auto js = s.call("GET", "/api/cloud/d1/db1/export/na%C3%AFve?format=json");
  ASSERT_EQ(js.status, 200u) << js.body;
  EXPECT_EQ(js.body, "[]");
  EXPECT_EQ(js.header("content-disposition").value_or(""),
            R"J(attachment; filename="na_ve.json"; filename*=UTF-8''na%C3%AFve.json)J");
}

TEST(CloudflareAccountKivd, R2ObjectsUploadListMoveDelete) {
  cloudflare_stub::Stub stub;
  kf::Served s(account_env(stub));
  ASSERT_TRUE(s.healthy) << s.k.err();
  // 104857600 is 100 * 1024 * 1024, the largest body that is accepted; the request further down
  // announces one byte more and is refused.
  const std::string big(104857600, 'x');
  auto put = s.call("PUT", "/api/cloud/r2/b1/object?key=a%20b/c", big);
  ASSERT_EQ(put.status, 200u) << put.body.substr(0, 300);
  EXPECT_EQ(put.body, R"J({"key":"a b/c","size":104857600})J");
  EXPECT_EQ(stub.log().back().find("path")->as_string(), "/accounts/acct1/r2/buckets/b1/objects/a%20b%2Fc")
      << "the key is one path segment";
  // Taken after the accepted upload, so that an unchanged count can show the oversized one was
  // refused by kivd on its own.
  const auto seen = stub.log().size();
  // One byte more: the head alone says so, and the answer comes before the body.
  const std::string over = kf::head_only(s.port, "PUT /api/cloud/r2/b1/object?key=d HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "x-rez-token: " + std::string(kf::kToken) +
                                               "\r\nContent-Type: application/octet-stream\r\n"
                                               "Content-Length: 104857601\r\n\r\n");
  EXPECT_TRUE(over.starts_with("HTTP/1.1 413")) << over;
  EXPECT_NE(over.find("Failed to buffer the request body: length limit exceeded"), std::string::npos) << over;
  EXPECT_EQ(stub.log().size(), seen) << "the stand-in saw nothing of it";

  // With the prefix given, the object itself is listed. Without it the slash acts as a separator,
  // and the next listing shows only the folder "a b/".
  auto listing = s.call("GET", "/api/cloud/r2/b1/objects?prefix=a%20b/");
  ASSERT_EQ(listing.status, 200u) << listing.body;
  const json::Value listed = listing.json();
  ASSERT_EQ(kf::member(listed, "objects").as_array().size(), 1u);
  EXPECT_EQ(kf::str(kf::member(listed, "objects").as_array()[0], "key"), "a b/c");
  auto top = s.call("GET", "/api/cloud/r2/b1/objects");
  EXPECT_EQ(json::write(kf::member(top.json(), "folders")), R"J(["a b/"])J");

  // The quotes are part of the key. In the download header they would end the quoted file name
  // early, so they are dropped, and only the part after the last slash is used: docs/"q".txt
  // becomes q.txt.
  ASSERT_EQ(s.call("PUT", "/api/cloud/r2/b1/object?key=docs/%22q%22.txt", "hello").status, 200u);
  auto got = s.call("GET", "/api/cloud/r2/b1/object?key=docs/%22q%22.txt&download=1");
  ASSERT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.header("content-disposition").value_or(""), R"J(attachment; filename="q.txt")J");
  // The value of download is matched exactly: TRUE doesn't count as a yes, and the object is sent
  // without the attachment header.
  EXPECT_FALSE(s.call("GET", "/api/cloud/r2/b1/object?key=docs/%22q%22.txt&download=TRUE").header("content-disposition"));
  auto missing = s.call("GET", "/api/cloud/r2/b1/object?key=nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"J({"error":"no such object: nope"})J");
  EXPECT_EQ(s.call("GET", "/api/cloud/r2/b1/object?key=..").status, 400u);

  // A folder here is a key that ends in a slash. The request gives "new", and the slash is added.
  auto folder = s.call("POST", "/api/cloud/r2/b1/folder", R"J({"prefix":"new"})J");
  EXPECT_EQ(folder.body, R"J({"key":"new/"})J");
  // The target lies inside the source, so a moved object matches the source prefix again. One
  // object under docs/ must therefore give a count of 1 and not be picked up a second time.
  auto moved = s.call("POST", "/api/cloud/r2/b1/move", R"J({"from":"docs/","to":"docs/inner/"})J");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  EXPECT_EQ(moved.body, R"J({"moved":1})J") << "a move into its own sub-folder moves each object once";
  EXPECT_EQ(s.call("GET", "/api/cloud/r2/b1/object?key=docs/inner/%22q%22.txt").body, "hello");
  // Source and target are the same here; copying an object onto itself and then deleting the
  // source would lose it, so the move must do nothing.
  EXPECT_EQ(s.call("POST", "/api/cloud/r2/b1/move", R"J({"from":"new/","to":"new/"})J").body, R"J({"moved":0})J");
  // The 3 is made up of the named key, which counts although no such object exists, and one object
  // under each prefix: the moved file below docs/ and a b/c.
  auto deleted = s.call("POST", "/api/cloud/r2/b1/delete", R"J({"keys":["gone"],"prefixes":["docs/","a b/"]})J");
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(deleted.body, R"J({"deleted":3})J");
  EXPECT_EQ(s.call("GET", "/api/cloud/r2/b1/object?key=a%20b/c").status, 404u);
}

TEST(CloudflareAccountKivd, LocalD1OfAProject) {
  // No stub is started, because these routes work on the SQLite file that local development keeps
  // inside the project's folder.
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  rez::testing::TempDir t;
  const auto repo = kf::new_repo(t.path() / "repo");
  const auto state = repo / "apps/api/.wrangler/state/v3/d1/miniflare-D1DatabaseObject";
  std::filesystem::create_directories(state);
  // The config ties the binding DB to a database id and holds a comment, so it can't be read as
  // strict JSON. The calls below address the database by that binding or leave it out.
  rez::testing::write_file(repo / "apps/api/wrangler.jsonc",
                           "{ // api\n \"d1_databases\": [{\"binding\": \"DB\", \"database_id\": \"db1\"}] }");
  const auto file = state / "e1c8ec4173c2bffc91a7aa1d85f611b0fd30ceb3bc8d68ccd7c795cbb7db8425.sqlite";
  cloudflare_stub::Stub::make_sqlite(file, "create table t(id integer primary key, name text); insert into t values(1,'a');");
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"J({"id":"p1","title":"P","repo":false})J", "ui")->status, 200u);
  // The project is created without a repository and pointed at the folder afterwards; the folder
  // given in later calls is relative to this repository.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"J({"repo":")J" + repo.string() + R"J("})J").status, 200u);
  // The raw bytes are kept to be compared after all refused calls. Binary mode leaves them
  // unconverted, so a single changed byte would show.
  std::ifstream in0(file, std::ios::binary);
  std::stringstream before;
  before << in0.rdbuf();

  auto o = s.call("GET", "/api/projects/p1/d1/local?folder=apps/api");
  ASSERT_EQ(o.status, 200u) << o.body;
  EXPECT_NE(o.body.find(R"J("tables":[{"name":"t","rows":1}])J"), std::string::npos) << o.body;
  // The read route refuses the insert although the body says write: true; on this route the flag
  // gives no permission to write.
  auto read = s.call("POST", "/api/projects/p1/d1/local/read",
                     R"J({"database":"DB","sql":"insert into t values(9,'z')","write":true,"folder":"apps/api"})J");
  EXPECT_EQ(read.status, 400u);
  EXPECT_EQ(kf::str(read.json(), "error"),
            "statement 1: read-only: this changes the database — pass write: true (rez_d1_query: readOnly:false) to "
            "change the local dev database (nothing reaches Cloudflare)");
  // The first insert is valid and the second names a table that doesn't exist. As the statements
  // share one transaction, the first must be undone as well.
  auto three = s.call("POST", "/api/projects/p1/d1/local/query",
                      R"J({"sql":"insert into t values(9,'z'); insert into nope values(1); delete from t","write":true,"folder":"apps/api"})J");
  EXPECT_EQ(three.status, 400u);
  EXPECT_TRUE(kf::str(three.json(), "error").ends_with("— nothing of this call was kept (its statements run as one transaction)"))
      << three.body;
  // The folder climbs out of the repository, so it is refused before a database is looked for
  // there.
  EXPECT_EQ(s.call("GET", "/api/projects/p1/d1/local?folder=../..").status, 400u);
  // The body names itself QueryBody; only sql is needed.
  for (const char* body : {"[]", R"J({"database":"DB","write":true})J"}) {
    auto refused = s.call("POST", "/api/projects/p1/d1/local/query", body);
    EXPECT_EQ(refused.status, 422u) << body;
    EXPECT_TRUE(refused.body.find("struct QueryBody with 5 elements") != std::string::npos ||
                refused.body.find("missing field `sql`") != std::string::npos)
        << body << " -> " << refused.body;
  }
  // This comparison has to stand before the successful write further down, which may change the
  // file even though its rows end up the same.
  std::ifstream in1(file, std::ios::binary);
  std::stringstream after;
  after << in1.rdbuf();
  EXPECT_EQ(after.str(), before.str()) << "the file is as it was";
  // Lists the tool names of the changelog in their order, or nothing when there are no entries.
  // log is held in a variable because the pointer from find refers into it.
  auto tools = [&] {
    std::vector<std::string> out;
    const json::Value log = s.call("GET", "/api/projects/p1/changelog").json();
    if (const json::Value* e = log.find("entries"); e && e->is_array())
      for (const auto& entry : e->as_array()) out.push_back(kf::str(entry, "tool"));
    return out;
  };
  const auto earlier = tools();
  EXPECT_EQ(std::count(earlier.begin(), earlier.end(), "d1_local_write"), 0) << "refused calls write no entry";

  // The insert and the delete cancel each other out, so the table keeps its one row. The call
  // still counts as a write, and its entry records the database and the number of statements, 2,
  // but not the SQL.
  auto wrote = s.call("POST", "/api/projects/p1/d1/local/query",
                      R"J({"sql":"insert into t values(9,'z'); delete from t where id = 9","write":true,"folder":"apps/api"})J");
  ASSERT_EQ(wrote.status, 200u) << wrote.body;
  // The log must outlive the next line, where last refers to an element inside it.
  const json::Value log = s.call("GET", "/api/projects/p1/changelog").json();
  const json::Value& last = log.find("entries")->as_array().back();
  EXPECT_EQ(kf::str(last, "tool"), "d1_local_write");
  EXPECT_EQ(json::write(*last.find("args")), R"J({"database":"DB","statements":2})J");
  ASSERT_EQ(s.call("POST", "/api/projects/p1/d1/local/read", R"J({"sql":"select 1","folder":"apps/api"})J").status, 200u);
  EXPECT_EQ(kf::str(s.call("GET", "/api/projects/p1/changelog").json().find("entries")->as_array().back(), "tool"),
            "d1_local_write")
      << "a read adds nothing";
}

// Takes worker_source through the HTTP route with a bundle of one script and one wasm module.
TEST(CloudflareAccountKivd, WorkerSourceKeptAMinute) {
  cloudflare_stub::Stub stub;
  kf::Served s(account_env(stub));
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto src = s.call("GET", "/api/cloud/workers/api/source");
  ASSERT_EQ(src.status, 200u) << src.body;
  // Sizes are in bytes. The wasm module has no text member, and truncated stays false: a binary
  // module is left out by its type, whereas the flag is for text that could not be inlined.
  EXPECT_EQ(src.body,
            R"J({"name":"api","modules":[{"name":"index.js","contentType":"application/javascript+module","size":56,)J"
            R"J("text":"export default { fetch() { return new Response('hi') } }"},)J"
            R"J({"name":"data.wasm","contentType":"application/wasm","size":4}],"truncated":false})J");
  const auto seen = stub.log().size();
  EXPECT_EQ(s.call("GET", "/api/cloud/workers/api/source").body, src.body);
  EXPECT_EQ(stub.log().size(), seen) << "the second read comes from the cache";
  // The name is part of the cache key, so the kept answer for api can't serve this request;
  // Cloudflare's 404 becomes a sentence with the name asked for.
  auto none = s.call("GET", "/api/cloud/workers/nope/source");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, R"J({"error":"no such worker: nope"})J");
}

}  // namespace

// Rows written by their full key through the D1 browser: inserted, changed
// and deleted on a real SQLite file behind the stand-in, each name checked
// against the live table first.
TEST(CloudflareAccountKivd, RowWritesByKey) {
  cloudflare_stub::Stub stub;
  // Each table stands for one way to address a row: t has a single key column, pair a key of two
  // columns, plain no primary key, and v is a view that can't be written.
  stub.database("db1", "main",
                "create table t(id integer primary key, name text); insert into t(id, name) values(1,'a'),(2,'b'),(3,'c');"
                "create table pair(a integer, b integer, note text, primary key(a, b)); insert into pair values(1,1,'x'),(1,2,'y');"
                "create table plain(v text); insert into plain values('p'),('q'); create view v as select name from t;");
  kf::Served s(account_env(stub));
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string base = "/api/cloud/d1/db1/tables/";
  // Insert and update answer with the row as it stands afterwards, all its columns included, so a
  // client needn't read it again.
  const kf::Answer added = s.call("POST", base + "t/rows", R"J({"row":{"id":4,"name":"d"}})J");
  ASSERT_EQ(added.status, 200u) << added.body;
  EXPECT_EQ(added.body, R"J({"row":{"id":4,"name":"d"}})J");
  const kf::Answer changed = s.call("POST", base + "t/rows/update", R"J({"key":{"id":4},"set":{"name":"e"}})J");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(changed.body, R"J({"row":{"id":4,"name":"e"}})J");

  // The rows for v fix the order of the checks. An empty set is refused before the view is
  // noticed, but an empty row on a view is reported as a view. In the deletion from pair the first
  // key is complete and the second lacks a, so the whole call has to be refused.
  const struct {
    std::string path, body;
    unsigned status;
    std::string error;
  } refused[] = {
      {"t/rows", R"J({"row":{"nope":1}})J", 404, "no such column: nope"},
      {"t/rows", R"J({"row":{}})J", 400, "row must name at least one column"},
      {"v/rows", R"J({"row":{}})J", 400, "views are read-only"},
      {"v/rows/update", R"J({"key":{},"set":{}})J", 400, "set must name at least one column"},
      {"v/rows/update", R"J({"key":{},"set":{"name":"x"}})J", 400, "views are read-only"},
      {"t/rows/update", R"J({"key":{"name":"a"},"set":{"name":"z"}})J", 400,
       "key must cover exactly the primary key (id), got (name)"},
      {"t/rows/update", R"J({"key":{"id":99},"set":{"name":"z"}})J", 404, "no row matched that key"},
      {"pair/rows/delete", R"J({"keys":[{"a":1,"b":1},{"b":2}]})J", 400,
       "key must cover exactly the primary key (a, b), got (b)"},
      {"nope/rows", R"J({"row":{"x":1}})J", 404, "no such table or view: nope"},
  };
  for (const auto& c : refused) {
    const kf::Answer a = s.call("POST", base + c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error) << c.path;
  }
  // The refused composite deletion deleted nothing; then whole keys go.
  const struct {
    std::string path, body;
    long long deleted;
  } deletes[] = {
      {"pair/rows/delete", R"J({"keys":[{"a":1,"b":1},{"b":2,"a":1}]})J", 2},
      {"t/rows/delete", R"J({"keys":[{"id":1},{"id":2},{"id":42}]})J", 2},
      {"plain/rows/delete", R"J({"keys":[{"_rowid_":1}]})J", 1},
      {"t/rows/delete", R"J({"keys":[]})J", 0},
  };
  // deleted counts the rows that went and not the keys sent: ids 1, 2 and 42 give 2. The columns
  // of a key may come in any order, and plain is addressed by _rowid_. The 2 for pair also
  // confirms that its row 1,1 outlived the refused call.
  for (const auto& d : deletes) {
    const kf::Answer a = s.call("POST", base + d.path, d.body);
    ASSERT_EQ(a.status, 200u) << d.path << " " << a.body;
    EXPECT_EQ(kf::num(a.json(), "deleted"), d.deleted) << d.path;
  }
  // Ids 0 to 500 make 501 keys, one over the limit. They include the remaining rows 3 and 4, so
  // the last check would notice if part of the list had been carried out before the refusal.
  std::string many = R"J({"keys":[)J";
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + R"J({"id":)J" + std::to_string(i) + "}";
  const kf::Answer too_many = s.call("POST", base + "t/rows/delete", many + "]}");
  EXPECT_EQ(too_many.status, 400u);
  EXPECT_EQ(kf::str(too_many.json(), "error"), "at most 500 keys per call");
  const kf::Answer left = s.call("GET", base + "t/rows");
  ASSERT_EQ(left.status, 200u);
  EXPECT_EQ(kf::member(left.json(), "rows").as_array().size(), 2u) << left.body;  // 3 and 4
}

namespace {

// The account's Workers and the Workers index against the stand-in: rows
// with addresses and deployed settings (no secret binding), the join with a
// project's and the settings folder's Workers, the minute's cache and its
// emptying by a change, details, the workers.dev switch and deletion.
TEST(CloudflareAccountKivd, WorkersListIndexSwitchAndDelete) {
  cloudflare_stub::Stub stub;
  // The scripts are chosen for the join below: api and helper have a folder on this machine, zeta
  // appears only in a template, and Orphan has none. Its capital letter also tests the sort order.
  rez::testing::write_file(stub.dir() / "scripts.json", R"J([
    {"id": "api", "created_on": "2026-01-01T00:00:00Z", "handlers": ["fetch"],
     "settings": {"bindings": [{"type": "d1", "name": "DB"}, {"type": "secret_text", "name": "KEY"}],
                  "compatibility_date": "2026-01-01", "migrations": {"deployed_from": "wrangler"}}},
    {"id": "zeta"}, {"id": "Orphan"}, {"id": "helper"}])J");
  kf::Served s(account_env(stub));
  ASSERT_TRUE(s.healthy) << s.k.err();
  rez::testing::TempDir t;
  const auto repo = kf::new_repo(t.path() / "repo");
  // The three configs cover the formats wrangler reads: JSON with comments and a trailing comma,
  // TOML, and plain JSON. The last lies under templates/ and must not link zeta to the project.
  rez::testing::write_file(repo / "apps/api/wrangler.jsonc",
                           "{ // the api\n \"name\": \"api\", \"main\": \"src/index.ts\",\n"
                           " \"d1_databases\": [{\"binding\": \"DB\", \"database_id\": \"db1\"}], }");
  rez::testing::write_file(repo / "tools/local/wrangler.toml", "name = \"local-only\"\nmain = 'index.js'\n");
  rez::testing::write_file(repo / "templates/skel/wrangler.json", "{\"name\": \"zeta\"}");
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"J({"id":"p1","title":"Shop","repo":false})J", "ui")->status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"J({"repo":")J" + repo.string() + R"J("})J").status, 200u);
  // This folder belongs to the service's own data and not to a project, so its Worker is listed
  // under __settings__, with a path relative to the functions folder.
  rez::testing::write_file(s.home.dir / "home/.local/share/rez-zevireru/functions/helper/wrangler.json",
                           "{\"name\": \"helper\"}");

  auto list = s.call("GET", "/api/cloud/workers");
  ASSERT_EQ(list.status, 200u) << list.body;
  const json::Value listed = list.json();
  const json::Value& scripts = *listed.find("scripts");
  ASSERT_EQ(scripts.as_array().size(), 4u);
  EXPECT_EQ(kf::str(list.json(), "subdomain"), "acme");
  EXPECT_EQ(json::write(scripts.as_array()[0]),
            R"J({"name":"api","createdOn":"2026-01-01T00:00:00Z","modifiedOn":null,"deploymentId":null,)J"
            R"J("handlers":["fetch"],"bindings":[{"type":"d1","name":"DB"}],"routes":["example.com/api/*"],)J"
            R"J("domains":["api.example.com"],"urls":["https://api.acme.workers.dev","https://api.example.com",)J"
            R"J("https://example.com/api"],"subdomainEnabled":true,"compatibilityDate":"2026-01-01",)J"
            R"J("compatibilityFlags":[],"observability":null,"tailConsumers":[],"lastDeployedFrom":"wrangler",)J"
            R"J("projects":[{"projectId":"p1","title":"Shop","path":"apps/api"}]})J");
  EXPECT_EQ(json::write(*scripts.as_array()[3].find("projects")),
            R"J([{"projectId":"__settings__","title":"Settings","path":"helper"}])J");
  EXPECT_EQ(json::write(*scripts.as_array()[1].find("projects")), "[]") << "a Worker in templates/ is never listed";
  // Scripts inside a dispatch namespace are kept apart from the account's own and grouped by
  // namespace.
  EXPECT_EQ(json::write(*list.json().find("dispatch")),
            R"J([{"namespace":"tenants","scripts":[{"id":"t1","createdOn":"2026-01-03T00:00:00Z","modifiedOn":null}]}])J");
  EXPECT_EQ(list.body.find("KEY"), std::string::npos) << "a secret binding is not named";

  const auto seen = stub.log().size();
  auto index = s.call("GET", "/api/cloud/workers/index?fresh=yes");
  ASSERT_EQ(index.status, 200u) << index.body;
  EXPECT_EQ(stub.log().size(), seen) << "the list and index of a minute ago are kept";
  const json::Value& ix = index.json();
  EXPECT_EQ(kf::str(ix, "account"), "ok");
  // Unlinked are the account's scripts without a local folder. api and helper have one; zeta's
  // only config is the template, so it counts as unlinked.
  EXPECT_EQ(json::write(*ix.find("unlinked")), R"J(["Orphan","zeta"])J") << "byte order: upper case first";
  const json::Value& workers = *ix.find("projects")->as_array().at(0).find("workers");
  // The second Worker exists only in the repository, so it is listed as not deployed and without
  // addresses. This is how the index shows what could still be deployed.
  EXPECT_EQ(json::write(workers),
            R"J([{"path":"apps/api","name":"api","main":"src/index.ts","bindings":[{"type":"d1_databases","name":"DB"}],)J"
            R"J("deployed":true,"urls":["https://api.acme.workers.dev","https://api.example.com","https://example.com/api"],)J"
            R"J("template":null,"hasSetup":false,"ownerProjectId":null},)J"
            R"J({"path":"tools/local","name":"local-only","main":"index.js","bindings":[],"deployed":false,"urls":[],)J"
            R"J("template":null,"hasSetup":false,"ownerProjectId":null}])J");

  auto own = s.call("GET", "/api/cloud/projects/p1/workers");
  ASSERT_EQ(own.status, 200u) << own.body;
  EXPECT_EQ(own.body, json::write(workers)) << "the project's rows are its index rows";
  EXPECT_EQ(s.call("GET", "/api/cloud/projects/p9/workers").body, R"J({"error":"no such project: p9"})J");

  auto suggested = s.call("GET", "/api/projects/p1/deploy/targets/suggest");
  ASSERT_EQ(suggested.status, 200u) << suggested.body;
  EXPECT_EQ(kf::str(suggested.json(), "account"), "ok") << suggested.body;
  // The deployed flag is appended to the name, so that one comparison covers names, order and
  // flags.
  std::vector<std::string> suggested_names;
  for (const auto& w : suggested.json().find("suggestions")->as_array())
    suggested_names.push_back(kf::str(w, "name") + (w.find("deployed")->as_bool() ? " deployed" : ""));
  EXPECT_EQ(suggested_names, (std::vector<std::string>{"api deployed", "local-only"}))
      << "the deploy targets offered are the index's Workers of the project";

  // The details of one Worker leave out the projects that use it. Names are matched by exact case,
  // so API isn't found although api exists.
  auto one = s.call("GET", "/api/cloud/workers/api");
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(kf::str(one.json(), "dashboardUrl"), "https://dash.cloudflare.com/acct1/workers/services/view/api");
  EXPECT_FALSE(one.json().find("projects"));
  EXPECT_EQ(s.call("GET", "/api/cloud/workers/API").body, R"J({"error":"no such worker: API"})J");

  // Turning the switch off removes the workers.dev address only; the custom domain and the route
  // go on serving the Worker.
  auto off = s.call("POST", "/api/cloud/workers/api/subdomain", R"J({"enabled":false})J");
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(off.json().find("subdomainEnabled")->as_bool(), false);
  EXPECT_EQ(json::write(*off.json().find("urls")), R"J(["https://api.example.com","https://example.com/api"])J");
  // Looks in the log for what was really sent: preview addresses are switched off along with the
  // main one. sent stays false if no such request was made.
  bool sent = false;
  for (const auto& r : stub.log())
    if (r.find("method")->as_string() == "POST" && r.find("path")->as_string().ends_with("/scripts/api/subdomain"))
      sent = kf::str(r, "body") == R"J({"enabled":false,"previews_enabled":false})J";
  EXPECT_TRUE(sent);
  EXPECT_EQ(s.call("POST", "/api/cloud/workers/api/subdomain", R"J({"enabled":"yes"})J").status, 422u) << "the body reader refuses";

  // The caller doesn't ask for force; kivd adds it to the request. The second deletion has to find
  // zeta gone and say so instead of answering from an older list.
  auto del = s.call("DELETE", "/api/cloud/workers/zeta");
  ASSERT_EQ(del.status, 200u) << del.body;
  EXPECT_EQ(del.body, R"J({"ok":true,"deleted":"zeta"})J");
  EXPECT_EQ(stub.log().back().find("query")->as_string(), "force=true");
  EXPECT_EQ(s.call("DELETE", "/api/cloud/workers/zeta").body, R"J({"error":"no such worker: zeta"})J");
  auto after = s.call("GET", "/api/cloud/workers/index");
  EXPECT_EQ(json::write(*after.json().find("unlinked")), R"J(["Orphan"])J") << "the deletion emptied the caches";

  // Saving a project makes the index join anew, but the account's half of it is unaffected and
  // needs no request.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"J({"title":"Shop two"})J").status, 200u);
  const auto asked = stub.log().size();
  auto renamed = s.call("GET", "/api/cloud/workers/index");
  EXPECT_EQ(kf::str(renamed.json().find("projects")->as_array().at(0), "title"), "Shop two")
      << "a saved project shows in the next index";
  EXPECT_EQ(stub.log().size(), asked) << "while the account's list is still kept";

  // The index takes fresh=1 without asking the account again, so the refusal doesn't reach it,
  // while the same parameter on the Workers list forces a request and shows the 502.
  stub.refuse(R"J([{"code":10000,"message":"Authentication error"}])J");
  auto refused = s.call("GET", "/api/cloud/workers/index?fresh=1");
  ASSERT_EQ(refused.status, 200u) << refused.body;
  EXPECT_EQ(kf::str(refused.json(), "account"), "ok") << "the index reuses the list of a minute ago";
  EXPECT_EQ(s.call("GET", "/api/cloud/workers?fresh=1").status, 502u);
  stub.accept();
  EXPECT_EQ(s.k.err().find(kToken), std::string::npos);
  // The token belongs in the authorization header only, so no request body may hold it either.
  for (const auto& r : stub.log()) EXPECT_EQ(kf::str(r, "body").find(kToken), std::string::npos);
}

// The index is built from config files on disk and works without an account: it answers 200 and
// reports the account as unconfigured. Routes that ask Cloudflare itself answer 412.
TEST(CloudflareAccountKivd, WorkersIndexWithoutAnAccount) {
  kf::Served s({{"CLOUDFLARE_API_TOKEN", ""}, {"CLOUDFLARE_ACCOUNT_ID", ""}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  rez::testing::TempDir t;
  const auto repo = kf::new_repo(t.path() / "repo");
  // A config at the root of the repository gives the path "." in the rows below.
  rez::testing::write_file(repo / "wrangler.toml", "name = \"site\"\n");
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"J({"id":"p1","title":"Site","repo":false})J", "ui")->status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"J({"repo":")J" + repo.string() + R"J("})J").status, 200u);
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"J({"id":"p2","title":"None","repo":false})J", "ui")->status, 200u);
  auto index = s.call("GET", "/api/cloud/workers/index");
  ASSERT_EQ(index.status, 200u) << index.body;
  EXPECT_EQ(kf::str(index.json(), "account"), "unconfigured");
  // Absent credentials are a state and not an error, so no accountError is given, unlike for an
  // account that is refused.
  EXPECT_FALSE(index.json().find("accountError"));
  EXPECT_EQ(json::write(*index.json().find("byName")), R"J({"site":[{"projectId":"p1","title":"Site","path":"."}]})J");
  EXPECT_EQ(index.json().find("errors")->as_array().size(), 1u) << "p2 has no repository: an error, not a failure";
  EXPECT_EQ(s.call("GET", "/api/cloud/workers").status, 412u);
  auto own = s.call("GET", "/api/cloud/projects/p1/workers");
  // A config of just a name is enough for a row; main is null, and the lists are present but
  // empty.
  EXPECT_EQ(own.body,
            R"J([{"path":".","name":"site","main":null,"bindings":[],"deployed":false,"urls":[],"template":null,)J"
            R"J("hasSetup":false,"ownerProjectId":null}])J");
  EXPECT_EQ(s.call("GET", "/api/cloud/projects/p2/workers").status, 400u) << "no repository yet";
  EXPECT_EQ(s.call("POST", "/api/cloud/workers/api/subdomain", R"J({"enabled":true})J").status, 412u);
  EXPECT_EQ(s.call("DELETE", "/api/cloud/workers/api").status, 412u);
}

// An account Cloudflare refuses: the index is still served, with the
// refusal's sentence and without the token.
TEST(CloudflareAccountKivd, WorkersIndexOfARefusedAccount) {
  cloudflare_stub::Stub stub;
  auto env = account_env(stub);
  // The stub answers this account with an authentication error by itself, without refuse() being
  // called, so the refusal is there from the first request.
  env["CLOUDFLARE_ACCOUNT_ID"] = "acct2";
  kf::Served s(env);
  ASSERT_TRUE(s.healthy) << s.k.err();
  // The same refusal appears in two ways. The index still has local rows to offer, so it answers
  // 200 and puts the sentence in accountError; the list has nothing without the account and
  // answers 502.
  auto index = s.call("GET", "/api/cloud/workers/index");
  ASSERT_EQ(index.status, 200u) << index.body;
  EXPECT_EQ(kf::str(index.json(), "account"), "error");
  EXPECT_EQ(kf::str(index.json(), "accountError"), "Authentication error");
  auto list = s.call("GET", "/api/cloud/workers");
  EXPECT_EQ(list.status, 502u);
  EXPECT_EQ(list.body, R"J({"error":"Authentication error","code":"10000"})J");
  EXPECT_EQ(index.body.find(kToken), std::string::npos);
}

// The identity Worker's users in a real SQLite file behind the stand-in:
// searched literally, paged newest first with their session counts, banned
// and signed out; the database named by the workspace setting, which the
// status follows too.
TEST(CloudflareAccountKivd, IdentityUsers) {
  cloudflare_stub::Stub stub;
  stub.database("db1", "main", "create table t(id integer);");
  // The users differ where the checks need it: creation dates put u2 before u3 and u1, u2 has an
  // underscore in the name and NULL for banned, and u1 has two sessions.
  stub.database("db2", "identity",
                "create table user(id text primary key, name text, email text, emailVerified integer, image text, "
                "role text, banned integer, banReason text, banExpires text, createdAt text, updatedAt text);"
                "create table session(id text, userId text);"
                "insert into user values('u1','Ann','ann@x.io',1,null,'user',0,null,null,'2026-01-01','2026-01-01');"
                "insert into user values('u2','B_b','b@x.io',0,null,'user',null,null,null,'2026-01-03','2026-01-03');"
                "insert into user values('u3','Cy','c@x.io',0,null,'user',0,null,null,'2026-01-02','2026-01-02');"
                "insert into session values('s1','u1'),('s2','u1'),('s3','u3');");
  kf::Served s(account_env(stub));
  ASSERT_TRUE(s.healthy) << s.k.err();

  // The limit cuts the page to two users, while total still counts all three.
  auto all = s.call("GET", "/api/cloud/users?limit=2");
  ASSERT_EQ(all.status, 200u) << all.body;
  EXPECT_EQ(kf::num(all.json(), "total"), 3);
  ASSERT_EQ(all.json().find("users")->as_array().size(), 2u);
  EXPECT_EQ(kf::str(all.json().find("users")->as_array()[0], "id"), "u2") << "newest first";
  EXPECT_EQ(all.json().find("users")->as_array()[0].find("banned")->as_bool(), false) << "NULL reads false";
  // The search ignores case, so b_ finds B_b. If the underscore matched any character, the two
  // underscores of the next search would find every user here instead of none.
  auto literal = s.call("GET", "/api/cloud/users?q=b_");
  EXPECT_EQ(kf::num(literal.json(), "total"), 1) << literal.body;
  EXPECT_EQ(kf::num(s.call("GET", "/api/cloud/users?q=__").json(), "total"), 0) << "'_' is no wildcard";
  EXPECT_EQ(s.call("GET", "/api/cloud/users?limit=x").status, 400u);

  // One call bans the user, stores the reason and ends the sessions. The answer is read after
  // these changes, so u1's session count has gone from 2 to 0.
  auto ban = s.call("POST", "/api/cloud/users/u1", R"J({"banned":true,"banReason":"spam","revokeSessions":true})J");
  ASSERT_EQ(ban.status, 200u) << ban.body;
  EXPECT_EQ(ban.json().find("banned")->as_bool(), true);
  EXPECT_EQ(kf::str(ban.json(), "banReason"), "spam");
  EXPECT_EQ(kf::num(ban.json(), "sessions"), 0);
  EXPECT_EQ(ban.json().find("emailVerified")->as_bool(), true);
  // The reason must travel as a bound parameter: the SQL holds only the placeholders ?1 to ?4, and
  // the text is found elsewhere in the same request body.
  bool parameterised = false;
  for (const auto& r : stub.log())
    if (kf::str(r, "body").find("update user set banned = ?1, banReason = ?2, updatedAt = ?3 where id = ?4") !=
        std::string::npos)
      parameterised = kf::str(r, "body").find("spam") != std::string::npos;
  EXPECT_TRUE(parameterised);
  EXPECT_EQ(s.call("POST", "/api/cloud/users/u9", "{}").body, R"J({"error":"no such user: u9"})J");

  auto doc = s.call("GET", "/api/config").json();
  // Copied out of the answer so that one member can be set and the whole configuration sent back;
  // the other settings go along unchanged.
  json::Value config = *doc.find("config");
  config.as_object().set("cloud", json::Value(json::Object{{"identityDatabase", "main"}}));
  ASSERT_EQ(s.call("PUT", "/api/config", json::write(config)).status, 200u);
  // The setting takes precedence over the name: db1 is reported although a database called
  // identity exists.
  auto status = s.call("GET", "/api/cloud/status");
  EXPECT_NE(status.body.find(R"J("identityDatabase":{"id":"db1","name":"main"})J"), std::string::npos) << status.body;
  // No database has this name. The call must fail and not fall back to the one called identity,
  // whose users would then be shown or changed against the setting.
  config.as_object().set("cloud", json::Value(json::Object{{"identityDatabase", "ids"}}));
  ASSERT_EQ(s.call("PUT", "/api/config", json::write(config)).status, 200u);
  const auto before = stub.log().size();
  auto missing = s.call("GET", "/api/cloud/users");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(kf::str(missing.json(), "error"),
            "no D1 database named 'ids' — set config.cloud.identityDatabase, or create/rename one");
  EXPECT_EQ(stub.log().size(), before + 1) << "only the D1 list was asked";
}

}  // namespace
