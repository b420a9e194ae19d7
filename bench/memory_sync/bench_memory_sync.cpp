// A memory sync of a project whose 2,000 technology records are all in the
// content-hash cache already (nothing to retain, nothing to delete) beside
// the floor of 2,000 prepared `select hash` lookups on one connection: at
// most 1.5 times the floor. The cache lives in a private Postgres cluster
// started for the run, and so does the project; without Postgres the
// benchmark says why and skips.
#include <libpq-fe.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "aim.hpp"
#include "base/testing/testing.hpp"
#include "memory/dodezidov_sync/dodezidov_sync.hpp"
#include "project/project_store/project.hpp"
#include "rounds.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"

namespace fs = std::filesystem;
using namespace rez;

int main() {
  bench::Aims aims;
  testing::TempDir t;
  const fs::path root = t / "projects";
  project::Project p;
  p.meta.id = "mem1";
  p.meta.title = "Memory";
  p.meta.domain = "coding";
  p.meta.difficulty = "beginner";
  for (int i = 0; i < 2000; ++i) {
    project::TechChoice c;
    c.id = "tech_" + std::to_string(i);
    c.layer = "layer " + std::to_string(i % 12);
    c.choice = "Choice " + std::to_string(i);
    c.why = "Chosen for reason " + std::to_string(i) + ", after a look at the alternatives.";
    p.technology.push_back(std::move(c));
  }

  if (!fs::exists("/usr/local/bin/initdb") && !fs::exists("/usr/lib/postgresql/15/bin/initdb")) {
    std::printf("memory sync: skipped: no postgresql-15 (initdb) on this machine\n");
    return aims.exit_code();
  }
  testing::PgCluster pg;
  auto connected = db::connect(pg.url());
  if (!connected) {
    std::printf("memory sync: skipped: Postgres did not start (%s)\n", connected.error().message.c_str());
    return aims.exit_code();
  }
  if (!aims.holds("the database schema is installed", db::bootstrap_shared().has_value())) return aims.exit_code();
  // Saved once the database is connected: the project store lives there then.
  if (!aims.holds("the project is saved", project::save(root, p).has_value())) return aims.exit_code();

  // Every item cached with its current hash and status "ok".
  const auto items = dodezidov_sync::collect_source(root, "mem1", "records");
  if (!aims.holds("the project gives 2,000 items", items.size() == 2000)) return aims.exit_code();
  std::string insert = "insert into rez.dodezidov_sync (project_id, document_id, hash, status) values ";
  for (std::size_t i = 0; i < items.size(); ++i)
    insert += (i ? ",('mem1','" : "('mem1','") + items[i].document_id + "','" +
              dodezidov_sync::content_hash(items[i]) + "','ok')";
  pg.sql(insert + ";");

  PGconn* conn = PQconnectdb(pg.url().c_str());
  if (!aims.holds("the floor's connection opens", PQstatus(conn) == CONNECTION_OK)) return aims.exit_code();
  PQclear(PQprepare(conn, "hash_of",
                    "select hash from rez.dodezidov_sync where project_id = $1 and document_id = $2", 2, nullptr));
  dodezidov_sync::SyncOptions options;
  options.sources = std::vector<std::string>{"records"};
  options.limit = 2000;
  std::size_t found = 0;
  std::uint64_t unchanged = 0;
  bool ok = true;
  bool all_found = true, all_unchanged = true;
  // The floor and the sync take turns, so a spell of load on the shared
  // machine (and on the cluster's own server process) falls on both of a
  // round's runs alike; the aim checks the median of the rounds' ratios.
  const bench::Turns turns = bench::turns(
      15,
      [&] {
        found = 0;
        for (const auto& it : items) {
          const char* values[] = {"mem1", it.document_id.c_str()};
          PGresult* r = PQexecPrepared(conn, "hash_of", 2, values, nullptr, nullptr, 0);
          found += PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
          PQclear(r);
        }
        all_found = all_found && found == items.size();
      },
      [&] {
        auto r = dodezidov_sync::sync_project(root, "mem1", options);
        ok = ok && r.has_value();
        if (!r) std::fprintf(stderr, "sync: %s\n", r.error().message.c_str());
        unchanged = r ? r->unchanged + r->retained * 1000000 : 0;
        all_unchanged = all_unchanged && unchanged == items.size();
      });
  PQfinish(conn);
  aims.holds("the floor finds every cached hash", all_found);
  aims.holds("the sync finds every item unchanged", ok && all_unchanged);
  std::printf(
      "memory sync, 2,000 unchanged items, 15 rounds in turn: floor (2,000 prepared lookups) median %.1f ms, sync median "
      "%.1f ms; ratio %.2fx (median of the rounds; aim: at most 1.5); best %.1f ms and %.1f ms, %.2fx\n",
      turns.floor_median(), turns.code_median(), turns.ratio(), turns.floor_best(), turns.code_best(), turns.best_ratio());
  aims.at_most("sync of unchanged items / prepared lookups", turns.ratio(), 1.5);
  db::disconnect();
  return aims.exit_code();
}
