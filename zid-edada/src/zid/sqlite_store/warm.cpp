// The read-ahead of newly opened databases: at most 16 wait, at most two
// "graph-warm" threads read them on read-only connections of their own.
// The threads end when nothing waits; the process's end stops the one
// read under way and joins them.
#include <sqlite3.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

#include "zid/graph_util/graph_util.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::sqlite_store {

namespace {

struct Warmer {
  std::thread thread;
  pid_t owner = -1;   // the process that started it
  bool done = false;  // under the queue's lock: the thread has left its loop
};

struct WarmQueue {
  std::mutex mu;
  std::deque<std::pair<fs::path, std::string>> entries;
  std::list<Warmer> warmers;         // under mu
  std::atomic<bool> stopping{false};  // the process ends: no new read, the one under way stops
};

void stop_warm(WarmQueue& q);

// At the process's end: the read under way is stopped, the threads joined.
struct WarmStop {
  WarmQueue& q;
  ~WarmStop() { stop_warm(q); }
};

WarmQueue& warm_queue() {
  // Lives as long as the process: a store dropped by a static destroyed
  // after the stop may still look at it.
  static auto* q = new WarmQueue;
  static WarmStop stop{*q};
  return *q;
}

void read_ahead_until(const fs::path& path, const std::string& project_id, const std::atomic<bool>* stop);

void warm_loop(Warmer* self) {
  ::prctl(PR_SET_NAME, "graph-warm", 0, 0, 0);
  WarmQueue& q = warm_queue();
  for (;;) {
    std::pair<fs::path, std::string> next;
    {
      std::lock_guard lock(q.mu);
      if (q.entries.empty() || q.stopping.load()) {
        self->done = true;
        return;
      }
      next = std::move(q.entries.front());
      q.entries.pop_front();
    }
    try {
      read_ahead_until(next.first, next.second, &q.stopping);
    } catch (...) {
      std::lock_guard lock(q.mu);
      self->done = true;
      return;
    }
  }
}

// Joins this process's threads; those a process this one was forked from
// started are not here to join and stay as they are.
void stop_warm(WarmQueue& q) {
  std::list<Warmer> ours;
  {
    std::lock_guard lock(q.mu);
    q.stopping.store(true);
    q.entries.clear();
    const pid_t self = ::getpid();
    for (auto it = q.warmers.begin(); it != q.warmers.end();) {
      auto next = std::next(it);
      if (it->owner == self) ours.splice(ours.end(), q.warmers, it);
      it = next;
    }
  }
  for (auto& w : ours) w.thread.join();
}

// The read, stopped at the next step of SQLite's once *stop holds (no line
// is logged then).
void read_ahead_until(const fs::path& path, const std::string& project_id, const std::atomic<bool>* stop) {
  const auto started = std::chrono::steady_clock::now();
  auto conn = sqlite::open_read_only(path);
  if (!conn) return;
  sqlite::Conn& c = **conn;
  if (stop)
    sqlite3_progress_handler(
        c.raw(), 1000, +[](void* flag) -> int { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
        const_cast<std::atomic<bool>*>(stop));
  (void)c.exec("PRAGMA cache_size = -2048;");
  json::Value nodes, fts;
  if (auto st = c.prepare("SELECT count(*), sum(length(id) + length(title) + length(props)) FROM nodes WHERE removed = 0")) {
    if (auto row = st->step(); row && *row) nodes = json::Value(static_cast<long long>(st->int64(0)));
  }
  if (auto st = c.prepare("SELECT sum(length(block)) FROM chunks_fts_data")) {
    if (auto row = st->step(); row && *row && !st->is_null(0)) fts = json::Value(static_cast<long long>(st->int64(0)));
  }
  if (stop && stop->load()) return;
  json::Object f;
  f.push_back("project", json::Value(project_id));
  f.push_back("ms", json::Value(static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - started)
                                                          .count())));
  f.push_back("nodes", nodes);
  f.push_back("ftsBytes", fts);
  graph_util::log_line("info", "graph pages a search reads first were read ahead", json::Value(std::move(f)));
}

}  // namespace

void read_ahead(const fs::path& path, const std::string& project_id) { read_ahead_until(path, project_id, nullptr); }

void schedule_warm(const GraphStore& s) {
  WarmQueue& q = warm_queue();
  std::list<Warmer> ended;
  {
    std::lock_guard lock(q.mu);
    if (q.stopping.load()) return;
    for (const auto& [p, _] : q.entries)
      if (p == s.path()) return;
    q.entries.emplace_back(s.path(), s.project_id());
    if (q.entries.size() > 16) q.entries.pop_front();
    for (auto it = q.warmers.begin(); it != q.warmers.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), q.warmers, it);
      it = next;
    }
    if (q.warmers.size() < 2) {
      Warmer& w = q.warmers.emplace_back();
      w.owner = ::getpid();
      try {
        w.thread = std::thread(warm_loop, &w);
      } catch (...) {
        q.warmers.pop_back();
      }
    }
  }
  // An ended thread has only its return left: the join is short.
  for (auto& w : ended) w.thread.join();
}

std::size_t warm_waiting() {
  WarmQueue& q = warm_queue();
  std::lock_guard lock(q.mu);
  return q.entries.size();
}

}  // namespace rez::sqlite_store
