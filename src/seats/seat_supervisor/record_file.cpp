// The writes of seat-supervisor.json: each one loads the file, changes one
// seat's record and writes the whole file back (a temporary file, then a
// rename) under one process-wide lock; and the reads other parts ask.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "seats/seat_supervisor/memory.hpp"
#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "v2/project_records/ids.hpp"
#include "service/logs/logs.hpp"

namespace rez::seat_supervisor {

namespace {

// A function-local static is built on the first call, and C++ makes that thread-safe. Only
// file_change takes this lock; load and the reads built on it go without it and see the file as it
// stands at that moment.
std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

// Goes from false to true and is not set back, so once set_stopping has run no seat counts as kept
// running again in this process.
std::atomic<bool> g_stopping{false};


void file_write(const std::map<std::string, Watched>& seats) {
  Doc doc;
  doc.seats = seats;
  std::string text = json::write_pretty(json::to_value(doc));
  text.push_back('\n');
  // A failed write is logged and not returned, so the callers of file_change get the answer of
  // their change either way.
  if (auto w = project::write_file_mkdirs(record_path(), text); !w)
    logs::warn("seat-supervisor", "the record could not be written: " + w.error().message);
}

// One read-modify-write of the file.
template <class F>
auto file_change(F f) {
  // The lock spans load, change and write: otherwise two threads could load the same seats and the
  // later write would drop the other's change. The mutex is not recursive, so f must not call
  // anything that comes back here, such as set_state.
  std::lock_guard lk(file_lock());
  auto seats = load();
  auto out = f(seats);
  // Runs whatever f answered: a false from f says that no record changed, not that the write was
  // skipped.
  file_write(seats);
  return out;
}

}  // namespace

void append_death(Watched& w, Death d) {
  w.deaths.push_back(std::move(d));
  // With 11 deaths end() - 10 is the second element, so just the oldest goes. The size check is
  // needed because on a shorter list end() - 10 would point before begin().
  if (w.deaths.size() > 10) w.deaths.erase(w.deaths.begin(), w.deaths.end() - 10);
}

std::optional<Watched> record(std::string_view name) {
  auto seats = load();
  auto it = seats.find(std::string(name));
  if (it == seats.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> resuming_names() {
  std::vector<std::string> out;
  for (const auto& [n, w] : load())
    if (w.state == "resuming") out.push_back(n);
  return out;
}

std::optional<json::Value> resumed_json(std::string_view name) {
  auto w = record(name);
  // The check for deaths has to come before back(), which is undefined on an empty vector.
  if (!w || w->deaths.empty()) return std::nullopt;
  const Death& d = w->deaths.back();
  return json::Value(json::Object{{"resumes", static_cast<std::uint64_t>(w->resumes)},
                                  {"state", w->state},
                                  {"cause", d.cause},
                                  {"reason", d.reason},
                                  {"at", d.at},
                                  {"action", d.action}});
}

void set_stopping() { g_stopping.store(true); }
bool stopping() { return g_stopping.load(); }

namespace {

// A record the last service left "running" whose program died with it is
// not kept running by anyone.
bool file_program_alive(const Watched& w) { return w.pid == 0 || ::kill(static_cast<pid_t>(w.pid), 0) == 0 || errno == EPERM; }

}  // namespace

bool is_kept_running(std::string_view name) {
  if (stopping()) return false;
  auto w = record(name);
  // A pid of 0 (none known) counts as alive, and so does EPERM: signal 0 delivers nothing and only
  // tests for the process, and EPERM means it exists but may not be signalled.
  return w && w->state == "running" && file_program_alive(*w);
}

std::vector<std::string> kept_running() {
  std::vector<std::string> out;
  if (stopping()) return out;
  // One load serves all the names, so the answer is a single view of the file, where a call of
  // is_kept_running per name would read it each time.
  for (const auto& [n, w] : load())
    if (w.state == "running" && file_program_alive(w)) out.push_back(n);
  return out;
}

std::optional<std::string> scope_unit_of(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  if (!in) return std::nullopt;
  // The unified line first; else a line of another hierarchy (the memory
  // one of cgroup v1, where the service's own hold puts a seat).
  std::string line;
  std::optional<std::string> unified, other;
  while (std::getline(in, line)) {
    // The unit is the last part of the path: "0::/user.slice/run-u7.scope" gives "run-u7.scope".
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string last(text::trim(std::string_view(line).substr(slash + 1)));
    // ".scope" is itself 6 characters, so a bare suffix with no name before it is passed over too.
    if (last.size() <= 6 || !last.ends_with(".scope")) continue;
    if (line.starts_with("0::")) unified = last;
    else if (!other) other = last;
  }
  return unified ? unified : other;
}

void register_seat(const StartFacts& f) {
  if (f.project.empty()) return;
  // The record is built anew, so a seat that was stopped or had given up starts again with no
  // resumes and no deaths; only a "resuming" record hands its history on.
  file_change([&](std::map<std::string, Watched>& seats) {
    Watched w;
    w.name = f.name;
    w.project = f.project;
    w.profile = f.profile;
    w.kind = f.kind;
    w.role = f.role;
    w.coordinator = f.coordinator;
    w.worktree = f.worktree;
    w.loadout = f.loadout;
    w.tier = f.tier;
    w.session_id = f.session_id;
    w.task = f.task;
    w.task_ref = f.task_ref;
    w.grant_parent = f.grant_parent;
    w.grant_toolsets = f.grant_toolsets;
    w.grant_id = f.grant_id;
    w.pid = f.pid;
    w.unit = scope_unit_of(f.pid);
    const std::int64_t now = clock::now_unix_secs();
    w.started_at = now < 0 ? 0 : now;
    w.state = "running";
    // The supervisor's own restart keeps what the seat's earlier life had.
    if (auto it = seats.find(f.name); it != seats.end() && it->second.state == "resuming") {
      // What the new start brings wins; the earlier session, task and task reference only fill the
      // gaps.
      if (!w.session_id) w.session_id = it->second.session_id;
      if (!w.task) w.task = it->second.task;
      if (!w.task_ref) w.task_ref = it->second.task_ref;
      w.resumes = it->second.resumes;
      w.deaths = it->second.deaths;
      // The state stays "resuming" although the program has started; record_resumed or set_state
      // moves it on. Were it "running" here, a failed resume reported to record_resumed would be
      // ignored.
      w.state = "resuming";
    }
    seats[f.name] = std::move(w);
    // The answer is not used, but file_change keeps it in a variable, so the lambda has to return
    // a value.
    return true;
  });
}

bool note_stopped(std::string_view name) {
  {
    // A first look without the lock spares a rewrite of the file when there is nothing to stop. It
    // decides nothing for good: the state may change before the lock is taken, so the lambda tests
    // it again.
    auto w = record(name);
    if (!w || (w->state != "running" && w->state != "resuming")) return false;
  }
  return file_change([&](std::map<std::string, Watched>& seats) {
    auto it = seats.find(std::string(name));
    if (it == seats.end() || (it->second.state != "running" && it->second.state != "resuming")) return false;
    it->second.state = "stopped";
    return true;
  });
}

void refresh_processes(const std::function<std::optional<LiveSeat>(const std::string&)>& live_of,
                       const std::function<std::optional<std::string>(std::uint32_t)>& unit_of) {
  // Walks a snapshot, so live_of and unit_of run without the file lock; each seat that needs it
  // then gets its own read-modify-write.
  for (const auto& [name, w] : load()) {
    if (w.state != "running") continue;
    const auto live = live_of(name);
    if (!live) continue;
    if (live->pid == w.pid && w.unit) continue;
    auto unit = unit_of(live->pid);
    // The same process and still no unit: nothing new to store.
    if (!unit && live->pid == w.pid) continue;
    file_change([&](std::map<std::string, Watched>& seats) {
      auto it = seats.find(name);
      // The snapshot may be out of date by now; a seat stopped or marked resuming since then is
      // left alone.
      if (it == seats.end() || it->second.state != "running") return false;
      it->second.pid = live->pid;
      // Milliseconds become whole seconds, cut and not rounded: 1999 gives 1. A negative time is
      // stored as 0.
      it->second.started_at = live->started_ms < 0 ? 0 : live->started_ms / 1000;
      // Also stored when none, since the unit of the former process says nothing about the new
      // one.
      it->second.unit = unit;
      return true;
    });
  }
}

bool mark_resuming(std::string_view name) {
  return file_change([&](std::map<std::string, Watched>& seats) {
    auto it = seats.find(std::string(name));
    // Only "running" may become "resuming", so of two callers for the same end one gets true and
    // the other false.
    if (it == seats.end() || it->second.state != "running") return false;
    it->second.state = "resuming";
    return true;
  });
}

std::optional<Watched> give_up(std::string_view name) {
  return file_change([&](std::map<std::string, Watched>& seats) -> std::optional<Watched> {
    auto it = seats.find(std::string(name));
    if (it == seats.end() || it->second.state != "resuming") return std::nullopt;
    it->second.state = "gave-up";
    // Answers a copy taken after the change, for use once the lock is gone. A second call finds
    // "gave-up" and answers none, so a seat is given up once.
    return it->second;
  });
}

// Unlike mark_resuming and give_up, this sets the state whatever it was before; a name without a
// record is ignored.
void set_state(std::string_view name, std::string_view state, const std::optional<Death>& death) {
  file_change([&](std::map<std::string, Watched>& seats) {
    auto it = seats.find(std::string(name));
    if (it == seats.end()) return false;
    it->second.state = std::string(state);
    if (death) append_death(it->second, *death);
    return true;
  });
}

void record_resumed(std::string_view name, bool succeeded, std::string_view state, std::uint32_t attempt,
                    const Death& death) {
  file_change([&](std::map<std::string, Watched>& seats) {
    auto it = seats.find(std::string(name));
    // A failed resume counts only while the record is still "resuming": if note_stopped made it
    // "stopped" meanwhile, that stands. A success is recorded from any state.
    if (it == seats.end() || (!succeeded && it->second.state != "resuming")) return false;
    it->second.state = std::string(state);
    // Set to the attempt's number and not counted up here, so the caller owns the counting.
    it->second.resumes = attempt;
    append_death(it->second, death);
    return true;
  });
}

}  // namespace rez::seat_supervisor
