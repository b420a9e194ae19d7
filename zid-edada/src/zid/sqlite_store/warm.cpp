// The read-ahead of newly opened databases: at most 16 wait, at most two
// "graph-warm" threads read them on read-only connections of their own.
#include <sys/prctl.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "zid/graph_util/graph_util.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::sqlite_store {

namespace {

struct WarmQueue {
  std::mutex mu;
  std::deque<std::pair<fs::path, std::string>> entries;
  int threads = 0;
};

WarmQueue& warm_queue() {
  static WarmQueue q;
  return q;
}

void warm_loop() {
  ::prctl(PR_SET_NAME, "graph-warm", 0, 0, 0);
  WarmQueue& q = warm_queue();
  struct CountDown {
    WarmQueue& q;
    ~CountDown() {
      std::lock_guard lock(q.mu);
      --q.threads;
    }
  };
  for (;;) {
    std::pair<fs::path, std::string> next;
    {
      std::unique_lock lock(q.mu);
      if (q.entries.empty()) {
        --q.threads;
        return;
      }
      next = std::move(q.entries.front());
      q.entries.pop_front();
    }
    try {
      read_ahead(next.first, next.second);
    } catch (...) {
      CountDown done{q};
      return;
    }
  }
}

}  // namespace

void read_ahead(const fs::path& path, const std::string& project_id) {
  const auto started = std::chrono::steady_clock::now();
  auto conn = sqlite::open_read_only(path);
  if (!conn) return;
  sqlite::Conn& c = **conn;
  (void)c.exec("PRAGMA cache_size = -2048;");
  json::Value nodes, fts;
  if (auto st = c.prepare("SELECT count(*), sum(length(id) + length(title) + length(props)) FROM nodes WHERE removed = 0")) {
    if (auto row = st->step(); row && *row) nodes = json::Value(static_cast<long long>(st->int64(0)));
  }
  if (auto st = c.prepare("SELECT sum(length(block)) FROM chunks_fts_data")) {
    if (auto row = st->step(); row && *row && !st->is_null(0)) fts = json::Value(static_cast<long long>(st->int64(0)));
  }
  json::Object f;
  f.push_back("project", json::Value(project_id));
  f.push_back("ms", json::Value(static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - started)
                                                          .count())));
  f.push_back("nodes", nodes);
  f.push_back("ftsBytes", fts);
  graph_util::log_line("info", "graph pages a search reads first were read ahead", json::Value(std::move(f)));
}

void schedule_warm(const GraphStore& s) {
  WarmQueue& q = warm_queue();
  std::lock_guard lock(q.mu);
  for (const auto& [p, _] : q.entries)
    if (p == s.path()) return;
  q.entries.emplace_back(s.path(), s.project_id());
  if (q.entries.size() > 16) q.entries.pop_front();
  if (q.threads >= 2) return;
  ++q.threads;
  try {
    std::thread(warm_loop).detach();
  } catch (...) {
    --q.threads;
  }
}

std::size_t warm_waiting() {
  WarmQueue& q = warm_queue();
  std::lock_guard lock(q.mu);
  return q.entries.size();
}

}  // namespace rez::sqlite_store
