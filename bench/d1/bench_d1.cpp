// The D1 browser against its floors, in one run.
// 1. A local D1 read of 1,000 rows from a 1,000,000-row file against
//    `sqlite3 -json` of the same statement on the same file. Aim: at most 1.5x.
// 2. An export of 100,000 rows (100 pages of 1,000) from the loopback
//    stand-in for Cloudflare's API against fetching and parsing the same
//    100 pages with the same HTTP client. Aim: at most 1.3x.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/script_stand_in.hpp"
#include "base/testing/testing.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare_d1/browse.hpp"
#include "providers/d1_local/local.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

// Both sides of the local read run this one statement. The table holds ids 1 to 1000000, so it
// matches ids 500001 to 501000, exactly 1000 rows, and the primary key lets SQLite seek to the
// first of them instead of scanning half the table.
constexpr const char* kRead = "select id, name, score from t where id > 500000 order by id limit 1000";

// The SQL goes through a script beside the database file and into sqlite3 on standard input. The
// path is put between single quotes for the shell, so it must not contain one itself. The script
// is removed whether or not sqlite3 succeeds.
bool make_sqlite(const fs::path& file, const std::string& sql) {
  const fs::path script = file.string() + ".sql";
  testing::write_file(script, sql);
  const std::string cmd = "sqlite3 '" + file.string() + "' < '" + script.string() + "'";
  const bool ok = std::system(cmd.c_str()) == 0;
  fs::remove(script);
  return ok;
}

// A command that cannot be started gives an empty string, and its exit status is not looked at. A
// failure shows up later, when the text does not parse or the row count is wrong.
std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Any missing or differently shaped part of the answer counts as 0 rows, so the row-count check
// misses its aim and nothing is dereferenced.
std::size_t rows_of_first(const json::Value& answer) {
  const json::Value* results = answer.find("results");
  if (!results || !results->is_array() || results->as_array().empty()) return 0;
  const json::Value* rows = results->as_array().front().find("rows");
  return rows && rows->is_array() ? rows->as_array().size() : 0;
}

void local_read(bench::Aims& aims, const fs::path& root) {
  const fs::path app = root / "app";
  const fs::path state = app / ".wrangler/state/v3/d1/miniflare-D1DatabaseObject";
  fs::create_directories(state);
  testing::write_file(app / "wrangler.jsonc",
                      "{ // the app\n \"d1_databases\": [{\"binding\": \"DB\", \"database_name\": \"main\"}] }\n");
  // The query names only the app folder and the binding DB, so the file must sit where the lookup
  // through wrangler.jsonc ends. Its stem is therefore derived from "main", the database_name
  // written there.
  const fs::path file = state / (d1_local::object_file_stem("main") + ".sqlite");
  if (!aims.holds("sqlite3 makes the 1,000,000-row file",
                  make_sqlite(file, "create table t(id integer primary key, name text, score real);"
                                    "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000) "
                                    "insert into t select i, 'name-' || i, i * 0.5 from n;")))
    return;
  // Each floor round starts a shell and a sqlite3 process and parses the JSON it prints, so
  // process start is part of the floor's time.
  const std::string floor_cmd = "sqlite3 -json '" + file.string() + "' '" + kRead + "'";
  std::size_t floor_rows = 0, code_rows = 0;
  auto floor = [&] {
    auto parsed = json::parse(run_output(floor_cmd));
    floor_rows = parsed && parsed->is_array() ? parsed->as_array().size() : 0;
  };
  auto code = [&] {
    auto answer = d1_local::query(app, d1_local::QueryAsk{std::string("DB"), kRead, {}, false});
    code_rows = answer ? rows_of_first(*answer) : 0;
  };
  auto turns = bench::turns(15, floor, code);
  std::printf("local D1 read of 1000 rows from 1000000: sqlite3 -json %.2f ms, local read %.2f ms, ratio %.2fx (best %.2fx)\n",
              turns.floor_median(), turns.code_median(), turns.ratio(), turns.best_ratio());
  // Every round overwrites both counts, so these two checks see the last round run.
  aims.holds("sqlite3 -json read 1000 rows", floor_rows == 1000);
  aims.holds("the local read gave 1000 rows", code_rows == 1000);
  aims.at_most("local D1 read / sqlite3 -json", turns.ratio(), 1.5);
}

void remote_export(bench::Aims& aims) {
  testing::ScriptStandIn stand(testing::source_dir() / "src/providers/cloudflare/testdata/cloudflare_stub.py", {},
                               [](const fs::path& d) { fs::create_directories(d / "d1"); });
  if (!aims.holds("the stand-in for Cloudflare's API starts", stand.port() != 0)) return;
  testing::write_file(stand.dir() / "d1/db1.name", "main");
  if (!aims.holds("sqlite3 makes the 100,000-row file",
                  make_sqlite(stand.dir() / "d1/db1.sqlite",
                              "create table t(id integer primary key, name text, score real);"
                              "with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000) "
                              "insert into t select i, 'name-' || i, i * 0.5 from n;")))
    return;
  // The variables must be set before the credentials are read and the client is made, since
  // neither call below is handed the token, account or base address.
  env::set_process("CLOUDFLARE_API_TOKEN", "bench-token");
  env::set_process("CLOUDFLARE_ACCOUNT_ID", "acct1");
  env::set_process("REZ_CLOUDFLARE_API_BASE", stand.base());
  auto cred = cloudflare::credentials();
  // Missing credentials become an error of the same expected type, so the one check below covers
  // both failures.
  auto client = cred ? cloudflare::Client::make(*cred) : std::unexpected(cloudflare::not_configured());
  if (!aims.holds("a client of the stand-in", client.has_value())) return;

  // The floor: the export's own pages, fetched and parsed, nothing more.
  const std::string page = R"(select * from "t" order by "id" asc limit ?1 offset ?2)";
  std::size_t floor_rows = 0, code_bytes = 0;
  auto floor = [&] {
    floor_rows = 0;
    // Offsets run 0, 1000, up to 99000, which makes 100 requests. A failed page ends the round
    // early and leaves floor_rows below 100000, which the check after the rounds reports.
    for (std::int64_t offset = 0; offset < 100000; offset += 1000) {
      auto got = cloudflare::d1_query(*client, "db1", page, json::Array{json::Value(1000), json::Value(offset)});
      if (!got) return;
      floor_rows += cloudflare::d1_first_rows(*got).size();
    }
  };
  auto code = [&] {
    auto out = d1::export_table(*client, "db1", "t", "csv");
    code_bytes = out ? out->bytes.size() : 0;
  };
  auto turns = bench::turns(5, floor, code);
  std::printf("D1 export of 100000 rows (100 pages): pages alone %.1f ms, export %.1f ms, ratio %.2fx (best %.2fx)\n",
              turns.floor_median(), turns.code_median(), turns.ratio(), turns.best_ratio());
  aims.holds("the floor read 100000 rows", floor_rows == 100000);
  // A lower bound, not the exact size: even the shortest row, 1,name-1,0.5, takes 12 bytes before
  // its line end, so a full export is well past 1,000,000 bytes, while a failed one counts as 0.
  aims.holds("the export wrote its rows", code_bytes > 100000 * 10);
  aims.at_most("D1 export / its pages fetched and parsed", turns.ratio(), 1.3);
}

}  // namespace

int main() {
  bench::Aims aims;
  testing::TempDir t;
  // A part whose setup fails records the missed aim and returns, so the other still runs and the
  // exit code covers both.
  local_read(aims, t.path());
  remote_export(aims);
  return aims.exit_code();
}
