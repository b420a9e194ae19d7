// A Workers app's local D1 file on a real SQLite file made by the sqlite3
// program in a temporary repository: the file found from a commented
// wrangler.jsonc, tables and counts, read-only unless asked, ATTACH and
// VACUUM INTO refused, a write call kept whole or not at all, and the app
// folder kept inside the repository.
#include "providers/d1_local/local.hpp"
#include "providers/d1_local/bodies.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include <fstream>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::d1_local {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct App {
  testing::TempDir repo;
  fs::path folder = repo.path() / "apps/api";
  fs::path file;
  App() {
    fs::create_directories(folder / ".wrangler/state/v3/d1/miniflare-D1DatabaseObject");
    testing::write_file(folder / "wrangler.jsonc", R"J({
      // the API worker
      "name": "api",
      "d1_databases": [
        { "binding": "DB", "database_name": "main", "database_id": "db1" }, /* the only one */
      ],
    })J");
    file = folder / ".wrangler/state/v3/d1/miniflare-D1DatabaseObject" / (object_file_stem("db1") + ".sqlite");
    const fs::path sql = repo.path() / "make.sql";
    testing::write_file(sql, "create table t(id integer primary key, name text); insert into t values(1,'a'),(2,'b'),(3,'a');"
                             "create table _cf_KV(k); create table u(a blob); insert into u values(x'0102');");
    EXPECT_EQ(std::system(("sqlite3 '" + file.string() + "' < '" + sql.string() + "'").c_str()), 0);
  }
};

TEST(D1Local, FileNameOverviewAndFolder) {
  EXPECT_EQ(object_file_stem("db1"), "e1c8ec4173c2bffc91a7aa1d85f611b0fd30ceb3bc8d68ccd7c795cbb7db8425");
  App app;
  auto here = resolve_folder(app.repo.path(), "apps/api");
  ASSERT_TRUE(here) << here.error().message;
  auto o = overview(*here);
  ASSERT_TRUE(o) << o.error().message;
  const json::Value& db = o->find("databases")->as_array().at(0);
  EXPECT_EQ(db.find("binding")->as_string(), "DB");
  EXPECT_TRUE(db.find("exists")->as_bool());
  EXPECT_EQ(json::write(*db.find("tables")), R"J([{"name":"t","rows":3},{"name":"u","rows":1}])J");

  fs::create_symlink(fs::temp_directory_path(), app.repo.path() / "out");
  testing::write_file(app.repo.path() / "notes.txt", "");
  const std::string relative = "must be a folder of the repository, written relative to it (apps/web), without ..";
  const std::string out = "leads out of the repository (a link?) or is not a folder";
  struct Bad {
    const char* folder;
    std::string why;
  };
  for (const auto& b : std::initializer_list<Bad>{{"../", relative},
                                                  {"apps/../apps/api", relative},
                                                  {"/etc", relative},
                                                  {"apps\\api", relative},
                                                  {"out", out},
                                                  {"notes.txt", out},
                                                  {"apps/nope", "is not in the repository"}}) {
    auto r = resolve_folder(app.repo.path(), b.folder);
    ASSERT_FALSE(r) << b.folder;
    EXPECT_EQ(r.error().message, "folder '" + std::string(b.folder) + "' " + b.why);
  }
  for (const std::optional<std::string>& root : {std::optional<std::string>(), std::optional<std::string>(" "),
                                                std::optional<std::string>(".")}) {
    auto r = resolve_folder(app.repo.path(), root);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, app.repo.path()) << "the repository as given";
  }
  auto dotted = resolve_folder(app.repo.path(), "./apps/./api");
  ASSERT_TRUE(dotted) << dotted.error().message;
  EXPECT_EQ(*dotted, fs::canonical(app.folder));

  auto none = overview(app.repo.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no wrangler.json, wrangler.jsonc or wrangler.toml in " + app.repo.path().string() +
                                      " — a local D1 belongs to a Workers app; name its folder (folder)");
}

// Parameters as SQLite takes them, and the keyed digest the file names
// come from.
TEST(D1Local, ParameterValuesAndTheKeyedDigest) {
  struct Param {
    const char* json;
    SqlValue want;
  };
  for (const auto& p : std::initializer_list<Param>{{"null", std::monostate{}},
                                                    {"true", std::int64_t{1}},
                                                    {"false", std::int64_t{0}},
                                                    {"-7", std::int64_t{-7}},
                                                    {"18446744073709551615", 18446744073709551615.0},
                                                    {"1.5", 1.5},
                                                    {R"J("x")J", std::string("x")},
                                                    {R"J({"a":[1]})J", std::string(R"J({"a":[1]})J")}})
    EXPECT_EQ(param_value(json::parse(p.json).value()), p.want) << p.json;

  // RFC 4231's second case, cut to 16 bytes, under a 32-byte key of "Jefe"
  // and zeros (a key shorter than the block is padded with zeros anyway).
  std::array<unsigned char, 32> key{'J', 'e', 'f', 'e'};
  const auto mac = mac16(key, "what do ya want for nothing?");
  const unsigned char want[16] = {0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e,
                                  0x6a, 0x04, 0x24, 0x26, 0x08, 0x95, 0x75, 0xc7};
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), want));
}

// The same app described by a wrangler.toml; a TOML or JSON file that does
// not parse says so.
TEST(D1Local, ATomlConfigurationNamesItsDatabasesToo) {
  App app;
  fs::remove(app.folder / "wrangler.jsonc");
  testing::write_file(app.folder / "wrangler.toml",
                      "name = \"api\"\n\n[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"main\"\n"
                      "database_id = \"db1\"\n\n[[d1_databases]]\ndatabase_name = \"no binding\"\n");
  auto o = overview(app.folder);
  ASSERT_TRUE(o) << o.error().message;
  const auto& dbs = o->find("databases")->as_array();
  ASSERT_EQ(dbs.size(), 1u);
  EXPECT_EQ(dbs[0].find("binding")->as_string(), "DB");
  EXPECT_TRUE(dbs[0].find("exists")->as_bool());
  testing::write_file(app.folder / "wrangler.toml", "name = \"api\n");
  auto bad = overview(app.folder);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("wrangler.toml does not parse: ")) << bad.error().message;
  // A commented wrangler.jsonc with a fault names the parser's message and
  // the file's line.
  fs::remove(app.folder / "wrangler.toml");
  testing::write_file(app.folder / "wrangler.jsonc", "{\n  // the app\n  \"name\": \"api\",\n  \"d1_databases\": [\n"
                                                     "    {\"binding\" \"DB\"},\n  ],\n}\n");
  auto bad_json = overview(app.folder);
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().message, "wrangler.jsonc does not parse: expected `:` at line 5 column 16");
}

TEST(D1Local, ReadOnlyUnlessAskedAndAWriteIsOneTransaction) {
  App app;
  const std::string before = bytes_of(app.file);
  struct Case {
    const char* sql;
    bool write;
    const char* want;  // "!" and the failure's ending, else a part of the answer
  };
  const Case cases[] = {
      {"insert into t values(9,'z')", false,
       "!statement 1: read-only: this changes the database — pass write: true (rez_d1_query: readOnly:false) to "
       "change the local dev database (nothing reaches Cloudflare)"},
      {"insert into t values(9,'z'); insert into nope values(1); insert into t values(10,'y')", true,
       "!— nothing of this call was kept (its statements run as one transaction)"},
      // One statement is no transaction of its own: its failure says nothing of one.
      {"attach database 'x.db' as x", true, "!statement 1: only this database: ATTACH, DETACH and VACUUM INTO are refused here"},
      {"select 1; attach database 'x.db' as x", true,
       "!statement 2: only this database: ATTACH, DETACH and VACUUM INTO are refused here — nothing of this call was "
       "kept (its statements run as one transaction)"},
      {"vacuum into '/tmp/d1-local-copy.sqlite'", false, "!only this database: ATTACH, DETACH and VACUUM INTO are refused here"},
      {"select load_extension('x')", false, "!statement 1: "},  // extension loading is off
      {" -- nothing\n", false, "!no SQL statement to run"},
      {"select name, count(*) as n from t group by name order by name; select a from u", false,
       R"J("results":[{"statement":1,"columns":["name","n"],"rows":[{"name":"a","n":2},{"name":"b","n":1}],"rowCount":2},)J"
       R"J({"statement":2,"columns":["a"],"rows":[{"a":"<blob, 2 bytes>"}],"rowCount":1}])J"},
  };
  for (const auto& c : cases) {
    auto r = query(app.folder, QueryAsk{std::nullopt, c.sql, {}, c.write});
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_TRUE(r.error().message.ends_with(c.want + 1) || r.error().message.starts_with(c.want + 1))
          << c.sql << ": " << r.error().message;
    } else {
      ASSERT_TRUE(r) << c.sql << ": " << r.error().message;
      EXPECT_NE(json::write(*r).find(c.want), std::string::npos) << json::write(*r);
    }
  }
  EXPECT_EQ(bytes_of(app.file), before) << "nothing above changed the file";
  EXPECT_FALSE(fs::exists("/tmp/d1-local-copy.sqlite"));

  auto wrote = query(app.folder, QueryAsk{"main", "update t set name = ? where id = 1", {json::Value("q")}, true});
  ASSERT_TRUE(wrote) << wrote.error().message;
  EXPECT_EQ(json::write(*wrote->find("results")), R"J([{"statement":1,"columns":[],"rows":[],"rowCount":0,"changes":1}])J");
  // SQLite binds a missing value as NULL without a word and answers a value
  // too many with "column index out of range": the count is checked first.
  for (const auto& [sql, params, want] :
       std::vector<std::tuple<std::string, json::Array, std::string>>{
           {"select * from t where id = ?1 and name = ?2", json::Array{json::Value(1)},
            "statement 1: it takes 2 parameters and 1 were given"},
           {"select 1", json::Array{json::Value(1)}, "statement 1: it takes 0 parameters and 1 were given"}}) {
    auto miscounted = query(app.folder, QueryAsk{std::nullopt, sql, params, false});
    ASSERT_FALSE(miscounted) << sql;
    EXPECT_EQ(miscounted.error().message, want);
  }
  auto bad = query(app.folder, QueryAsk{"OTHER", "select 1", {}, false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no D1 binding 'OTHER' in the wrangler config (it has DB)");
  fs::remove(app.file);
  auto gone = query(app.folder, QueryAsk{std::nullopt, "select 1", {}, true});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with("no local database for DB yet")) << gone.error().message;
  EXPECT_FALSE(fs::exists(app.file)) << "a query never makes the file";
}

// The query routes' body: only `sql` is needed, parameters come as they
// are, and the array form must reach `sql`.
TEST(D1Local, QueryBodyReadAsItsRecord) {
  auto only = json::read<QueryBody>(R"J({"sql":"select 1"})J");
  ASSERT_TRUE(only) << only.error().message;
  EXPECT_FALSE(only->database);
  EXPECT_TRUE(only->params.empty());
  EXPECT_FALSE(only->write);
  EXPECT_FALSE(only->folder);
  auto params = json::read<QueryBody>(R"J({"sql":"x","params":[1.5,"t",null,{"a":[1]}],"database":null,"extra":1})J");
  ASSERT_TRUE(params) << params.error().message;
  EXPECT_EQ(json::write(json::Value(json::Array(params->params.begin(), params->params.end()))),
            R"J([1.5,"t",null,{"a":[1]}])J");
  auto array = json::read<QueryBody>(R"J([null,"select 2",[],true])J");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->sql, "select 2");
  EXPECT_TRUE(array->write);
  struct Refused {
    const char* text;
    const char* part;
  };
  for (const auto& r : std::initializer_list<Refused>{{"{}", "missing field `sql`"},
                                                      {"[]", "invalid length 0, expected struct QueryBody with 5 elements"},
                                                      {R"J(["DB"])J", "invalid length 1, expected struct QueryBody with 5 elements"},
                                                      {R"J({"sql":"x","write":null})J", "invalid type: null, expected a boolean"},
                                                      {R"J({"sql":"x","params":{}})J", "invalid type: map, expected a sequence"}}) {
    auto read = json::read<QueryBody>(r.text);
    ASSERT_FALSE(read) << r.text;
    EXPECT_NE(read.error().message.find(r.part), std::string::npos) << r.text << " -> " << read.error().message;
  }
}

}  // namespace
}  // namespace rez::d1_local
