// The copy of a projects folder into the database (POST /api/db/migrate's
// work) over 1,000 first-layout projects, beside the floor: the same rows
// sent as the copy's own per-row statements, each in its own transaction
// as the copy commits them, from one SQL file through psql, on the same
// private Postgres cluster. Aim: the copy within 1.5x of the floor.
//
// Each round runs both over the rows the previous round left (so both
// replace every row, as a second copy does); it prints each round and the
// medians (argument: the number of rounds, 3 unless given). Exits 1 when
// the aim is missed or the copy's counts are not the folder's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/migrate/copy.hpp"
#include "upgrade/to_db/readers.hpp"

#include "aim.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = rez::json;
namespace migrate = rez::migrate;
using Clock = std::chrono::steady_clock;

constexpr int kProjects = 1000;
constexpr int kLines = 5;

std::string sql_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out = "'\\x";
  for (unsigned char b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out + "'";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  rez::bench::Aims aims;
  rez::testing::PgCluster pg;
  if (!aims.holds("the database is set up", rez::db::connect(pg.url()) && rez::db::bootstrap_shared()))
    return aims.exit_code();
  const auto readers = rez::to_db::readers();
  migrate::set_copy_readers(readers);

  // The folder: each project with its document, state, a note, an asset
  // and a changelog of five lines.
  rez::testing::TempDir tmp;
  const fs::path root = tmp.path() / "projects";
  std::string sql;
  for (int i = 0; i < kProjects; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "p%04d", i);
    const fs::path dir = root / id;
    const std::string doc_text = std::string(R"({"meta":{"id":")") + id + R"(","title":"Project )" + id +
                                 R"(","description":"a project of the benchmark"},"artifacts":[{"path":"notes.md"}]})";
    const std::string state = R"({"currentStep":3,"checks":{"a":true,"b":false}})";
    const std::string note = std::string("# Notes of ") + id + "\n\nSome text the project keeps.\n";
    const std::string asset = std::string("\x89PNG\r\n\x1a\n", 8) + id;
    rez::testing::write_file(dir / "project.json", doc_text);
    rez::testing::write_file(dir / "state.json", state);
    rez::testing::write_file(dir / "notes.md", note);
    rez::testing::write_file(dir / "assets" / "logo.png", asset);
    std::string log;
    for (int n = 0; n < kLines; ++n)
      log += R"({"ts":"2026-01-01T00:00:0)" + std::to_string(n) + R"(Z","tool":"edit","actor":"ui","args":{"n":)" +
             std::to_string(n) + "}}\n";
    rez::testing::write_file(dir / "changelog.jsonl", log);

    // The same rows as the copy's own statements, one transaction each.
    auto doc = readers.project_document(*json::parse(doc_text));
    if (!aims.holds("the project documents read", doc.has_value())) return aims.exit_code();
    const std::string key = sql_text(id);
    sql += "insert into rez.projects (id, doc) values (" + key + ", " + sql_text(json::write(doc->doc)) +
           ") on conflict (id) do update set doc = excluded.doc, updated_at = now();\n";
    sql += "insert into rez.project_state (project_id, doc) values (" + key + ", " + sql_text(state) +
           ") on conflict (project_id) do update set doc = excluded.doc, updated_at = now();\n";
    sql += "insert into rez.artifacts (project_id, path, body) values (" + key + ", 'notes.md', " + sql_text(note) +
           ") on conflict (project_id, path) do update set body = excluded.body, updated_at = now();\n";
    sql += "insert into rez.assets (project_id, path, bytes) values (" + key + ", 'logo.png', " + hex(asset) +
           ") on conflict (project_id, path) do nothing;\n";
    std::size_t at = 0;
    for (int n = 0; n < kLines; ++n) {
      const std::size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at);
      at = end + 1;
      sql += "insert into rez.changelog (project_id, seq, entry) values (" + key + ", " + std::to_string(n) + ", " +
             sql_text(line) + ") on conflict (project_id, seq) do update set entry = excluded.entry;\n";
    }
  }
  const fs::path file = tmp.path() / "rows.sql";
  rez::testing::write_file(file, sql);
  const std::string psql = "/usr/lib/postgresql/15/bin/psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                           std::to_string(pg.port()) + " -U rez -d rez -f '" + file.string() + "' >/dev/null";

  std::vector<double> copies, floors, ratios;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    const auto ran = rez::testing::run_shell(psql);
    const double floor = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!aims.holds("psql sent every row", ran.code == 0)) {
      std::fprintf(stderr, "%s\n", ran.err.c_str());
      return aims.exit_code();
    }
    t0 = Clock::now();
    auto report = migrate::copy_files_to_db(root);
    const double copy = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool whole = report && report->projects == kProjects && report->states == kProjects &&
                       report->artifacts == kProjects && report->assets == kProjects &&
                       report->changelog_entries == kProjects * kLines && report->failed.empty();
    if (!aims.holds("the copy wrote every row", whole)) {
      std::fprintf(stderr, "%s\n", report ? json::write(report->to_json()).c_str() : report.error().message.c_str());
      return aims.exit_code();
    }
    copies.push_back(copy);
    floors.push_back(floor);
    ratios.push_back(copy / floor);
    std::printf("round %d: copy %.3f s, psql %.3f s, ratio %.2f\n", r + 1, copy, floor, copy / floor);
  }
  const int rows = kProjects * (4 + kLines);
  std::printf(
      "copy of %d projects (%d rows): median %.3f s (%.0f rows/s); per-row statements through psql %.3f s "
      "(%.0f rows/s); ratio %.2f\n",
      kProjects, rows, median(copies), rows / median(copies), median(floors), rows / median(floors), median(ratios));
  aims.at_most("copy / per-row statements through psql", median(ratios), 1.5);
  return aims.exit_code();
}
