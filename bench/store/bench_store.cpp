// The project store beside its floors, in one run:
//  1. writing N records through the store (folder lock, atomic batch with
//     flush, index write-through) against the same bytes written with
//     temp file + fsync + rename;
//  2. refreshing N unchanged files against a full build of the index, and the
//     full build against the same rows inserted into a bare SQLite table;
//  3. indexed queries on N records (a page in rank order, one item, counts).
// Prints times and ratios. Aims: writes within 2x of the floor; an unchanged
// refresh under 10% of a full build; a query under 1 ms. Exits 1 when one is
// missed.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock/clock.hpp"
#include "store/atomic/atomic.hpp"
#include "store/index/index.hpp"
#include "store/lock/lock.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez::store;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string id_of(int i) { return "task_" + std::to_string(100000 + i); }

std::string record(int i) {
  std::string rank = std::to_string(100000 + (i * 7919) % 100000);
  return "---\nid: " + id_of(i) + "\nkind: task\ntitle: Task number " + std::to_string(i) +
         "\nstatus: " + (i % 3 ? "open" : "done") + "\nrank: a" + rank +
         "\nneeds:\n  - " + id_of(i / 2) + "\ncreatedAt: 2026-01-02T03:04:05Z\nupdatedAt: 2026-01-02T03:04:05Z\n---\n" +
         "A body of a few lines describing the task.\nIt has two lines.\n";
}

bool floor_write(const fs::path& target, const std::string& bytes, int n) {
  fs::path tmp = target;
  tmp += ".tmp.floor." + std::to_string(n);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), target.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  fs::path root = fs::temp_directory_path() / ("rez-bench-store-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path project = root / "p";
  fs::path tasks = project / "tasks";
  fs::path floor_dir = root / "floor";
  fs::create_directories(tasks);
  fs::create_directories(floor_dir);
  std::vector<std::string> texts;
  texts.reserve(n);
  for (int i = 0; i < n; ++i) texts.push_back(record(i));

  // 1. Writes, in rounds of the same records' share: each round writes its
  // share through the floor and through the store back to back (the one
  // that goes first changing every round), so a moment of load on a shared
  // machine falls on both alike; the aim takes the median round's ratio.
  auto idx = index::open(root, "p");
  if (!idx) return std::fprintf(stderr, "%s\n", store_db::error_display(idx.error()).c_str()), 1;
  auto builder = index::record_row_builder();
  constexpr int kRounds = 20;
  const int share = (n + kRounds - 1) / kRounds;
  int round = 0;
  std::string failure;
  const auto range = [&](int r) { return std::pair{std::min(n, r * share), std::min(n, (r + 1) * share)}; };
  const auto floor_share = [&] {
    const auto [from, to] = range(round);
    for (int i = from; i < to && failure.empty(); ++i)
      if (!floor_write(floor_dir / (id_of(i) + ".md"), texts[i], i)) failure = "floor write failed";
  };
  const auto store_share = [&] {
    const auto [from, to] = range(round);
    for (int i = from; i < to && failure.empty(); ++i) {
      auto guard = lock::acquire(project, std::chrono::seconds(30));
      if (!guard) {
        failure = guard.error().text();
        break;
      }
      auto stamp = atomic::write_one(tasks / (id_of(i) + ".md"), texts[i]);
      if (!stamp) {
        failure = stamp.error().text();
        break;
      }
      auto row = builder(id_of(i), texts[i]);
      if (!row) {
        failure = row.error().to_string();
        break;
      }
      if (auto st = index::apply(**idx, "tasks", {index::IndexUpsert{*row, *stamp, index::content_hash(texts[i])}}, {});
          !st)
        failure = store_db::error_display(st.error());
    }
  };
  rez::bench::Turns writes;
  const auto time_ms = [](auto& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (; round < kRounds && failure.empty(); ++round) {
    if (round % 2 == 0) {
      writes.floor_ms.push_back(time_ms(floor_share));
      writes.code_ms.push_back(time_ms(store_share));
    } else {
      writes.code_ms.push_back(time_ms(store_share));
      writes.floor_ms.push_back(time_ms(floor_share));
    }
  }
  if (!failure.empty()) return std::fprintf(stderr, "%s\n", failure.c_str()), 1;
  double floor_s = 0, store_s = 0;
  for (double ms : writes.floor_ms) floor_s += ms / 1000;
  for (double ms : writes.code_ms) store_s += ms / 1000;
  rez::bench::Aims aims;
  aims.at_most("store writes / temp file, fsync and rename", writes.ratio(), 2.0);
  std::printf("write %d records in %d rounds: store %.3f s, floor %.3f s, ratio %.2f the median round's (aim <= 2)\n",
              n, kRounds, store_s, floor_s, writes.ratio());

  Clock::time_point t0;

  // 2. Refresh: full build into an empty index, then unchanged files.
  if (auto st = index::clear_group(**idx, "tasks"); !st) return 1;
  t0 = Clock::now();
  auto full = index::refresh(**idx, "tasks", tasks, "md", std::nullopt, builder, index::refresh_threads(), false);
  double full_s = secs_since(t0);
  if (!full || static_cast<int>(full->added.size()) != n) return std::fprintf(stderr, "full refresh failed\n"), 1;

  double unchanged_s = 0;
  {
    rez::clock::ManualClock later(rez::clock::now_unix_ms() + 3000);  // files older than two seconds
    t0 = Clock::now();
    auto again = index::refresh(**idx, "tasks", tasks, "md", std::nullopt, builder, index::refresh_threads(), false);
    unchanged_s = secs_since(t0);
    if (!again || static_cast<int>(again->unchanged) != n) return std::fprintf(stderr, "unchanged refresh failed\n"), 1;
  }

  sqlite3* bare = nullptr;
  fs::path bare_path = root / "bare.sqlite";
  sqlite3_open(bare_path.c_str(), &bare);
  sqlite3_exec(bare,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
               "CREATE TABLE items (grp TEXT, id TEXT, kind TEXT, status TEXT, parent TEXT, title TEXT, rank TEXT, "
               "hlc TEXT, updated_at TEXT, mtime_ns INTEGER, size INTEGER, hash TEXT, row TEXT, PRIMARY KEY (grp, id)) "
               "WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  t0 = Clock::now();
  sqlite3_exec(bare, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(bare, "INSERT INTO items VALUES ('tasks', ?1, 'task', ?2, NULL, ?3, ?4, NULL, NULL, 0, ?5, '', ?6)",
                     -1, &ins, nullptr);
  for (int i = 0; i < n; ++i) {
    std::string title = "Task number " + std::to_string(i);
    sqlite3_bind_text(ins, 1, id_of(i).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, i % 3 ? "open" : "done", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, ("a" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 5, static_cast<sqlite3_int64>(texts[i].size()));
    sqlite3_bind_text(ins, 6, texts[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(bare, "COMMIT", nullptr, nullptr, nullptr);
  double bare_s = secs_since(t0);
  sqlite3_close(bare);
  std::printf("refresh %d files: full build %.3f s (bare SQLite rows %.3f s, ratio %.2f); unchanged %.3f s, %.1f%% "
              "of the full build (aim < 10%%)\n",
              n, full_s, bare_s, full_s / bare_s, unchanged_s, 100.0 * unchanged_s / full_s);
  aims.at_most("unchanged refresh / full build", unchanged_s / full_s, 0.10);

  // 3. Queries, each timed on its own.
  const int rounds = 500;
  auto time_query = [&](const char* what, auto&& q) {
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r)
      if (!q(r)) {
        std::fprintf(stderr, "query failed: %s\n", what);
        std::exit(1);
      }
    double ms = 1000.0 * secs_since(start) / rounds;
    std::printf("query on %d records, %s: %.3f ms (aim < 1 ms)\n", n, what, ms);
    aims.at_most(std::string("query, ") + what + ", ms", ms, 1.0);
  };
  time_query("first page of 50 in rank order",
             [&](int) { return index::rows_page(**idx, "tasks", 50, 0).has_value(); });
  time_query("one item with its needs",
             [&](int r) { return index::get_item(**idx, "tasks", id_of((r * 7919) % n)).has_value(); });
  time_query("count", [&](int) { return index::count(**idx, "tasks").has_value(); });
  time_query("counts by status", [&](int) { return index::count_by(**idx, "tasks", "status").has_value(); });

  fs::remove_all(root);
  return aims.exit_code();
}
