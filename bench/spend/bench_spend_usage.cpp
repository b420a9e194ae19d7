// rez_bench_spend_usage [rows]: the spend meter booking usage rows
// (validated, priced where the reporter gave no cost, one connection per
// row as the service opens it) against bare INSERTs of the same rows on one
// connection, each on a fresh WAL file, alternating in rounds. Aim: at most
// 3 times the bare inserts. Exits 1 when the aim is missed.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ai/spend/ledger.hpp"
#include "aim.hpp"
#include "base/env/env.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rows = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10000;
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-spend-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  rez::env::set_process("XDG_CONFIG_HOME", dir.c_str());
  int run = 0;
  bool all_booked = true;
  auto fresh = [&](const char* kind) {
    const fs::path p = dir / (std::string(kind) + std::to_string(++run) + ".sqlite");
    rez::env::set_process("REZ_SPEND_DB", p.c_str());
    return p;
  };
  fs::path bare_path;
  auto bare = [&] {
    sqlite3* db = nullptr;
    sqlite3_open(bare_path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE usage (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, "
                 "day TEXT, source TEXT, model TEXT, input INTEGER, output INTEGER, cost_usd REAL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR IGNORE INTO usage (key, day, source, model, input, output, cost_usd) VALUES (?1, "
                       "'2026-12-28', 'acp', ?2, ?3, ?4, ?5)",
                       -1, &st, nullptr);
    for (int i = 0; i < rows; ++i) {
      const std::string key = "k" + std::to_string(i);
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, "claude-sonnet-4-6", -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, 1000 + i);
      sqlite3_bind_int64(st, 4, 200);
      sqlite3_bind_double(st, 5, 0.01);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  };
  auto metered = [&] {
    for (int i = 0; i < rows; ++i) {
      rez::spend::UsageBody b;
      b.key = "k" + std::to_string(i);
      b.source = "acp";
      b.model = "claude-sonnet-4-6";
      b.input_tokens = 1000 + static_cast<std::uint64_t>(i);
      b.output_tokens = 200;
      if (i % 4 != 0) b.cost_usd = 0.01;  // one row in four is priced from the table
      auto r = rez::spend::record_usage(b);
      if (!r || !r->recorded) all_booked = false;
    }
  };
  double bare_ms = 1e300, metered_ms = 1e300;
  for (int r = 0; r < 3; ++r) {
    bare_ms = std::min(bare_ms, rez::bench::best_ms(bare, [&] { bare_path = fresh("bare"); }, 1));
    metered_ms = std::min(metered_ms, rez::bench::best_ms(metered, [&] { fresh("meter"); }, 1));
  }
  aims.holds("every row is booked once", all_booked);
  const double ratio = bare_ms > 0 ? metered_ms / bare_ms : 0;
  std::printf("spend: %d usage rows on a fresh WAL file, best of 3 rounds\n", rows);
  std::printf("  bare INSERTs        %9.1f ms\n", bare_ms);
  std::printf("  record_usage        %9.1f ms\n", metered_ms);
  std::printf("  ratio               %9.2f (aim: at most 3)\n", ratio);
  aims.at_most("record_usage / bare INSERTs", ratio, 3.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
