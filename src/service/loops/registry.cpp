/*
 * Keeps the rows in one list behind one mutex and bumps a version counter with each change, so a
 * watcher can poll the counter without taking the lock. Writers read the clock first and then find
 * or add the row under the lock, while readers get a copy and build JSON from it unlocked. A
 * StateGuard feeds the same path: its destructor calls end_guard, which picks the final state with
 * end_state and stores it through set_state.
 */
#include "service/loops/registry.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include "base/clock/clock.hpp"
#include "service/remote_slot/slot.hpp"

namespace rez::loops {

namespace {
struct Registry {
  std::mutex mu;
  std::vector<LoopEntry> rows;
  std::atomic<std::uint64_t> version{0};  // bumped under mu, read without it
};
// Created on first use and never deleted, so a guard that ends while the process shuts down still
// finds it.
Registry& reg() {
  static Registry* r = new Registry();
  return *r;
}
// Times before 1970 become 0.
std::int64_t now_secs() {
  std::int64_t s = clock::now_unix_secs();
  return s < 0 ? 0 : s;
}
}  // namespace

std::string_view kind_text(LoopKind k) { return k == LoopKind::Once ? "once" : "loop"; }

std::string_view state_text(LoopState s) {
  switch (s) {
    case LoopState::Running: return "running";
    case LoopState::Done: return "done";
    case LoopState::Idle: return "idle";
    case LoopState::Exited: return "exited";
    case LoopState::Failed: return "failed";
  }
  // Reached only by a value outside the enum, which is shown as failed.
  return "failed";
}

namespace {
// The row of `name` (exact bytes), or null. The registry lock is held.
LoopEntry* find_row(std::vector<LoopEntry>& rows, std::string_view name) {
  for (auto& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}
}  // namespace

void set_state(std::string_view name, LoopKind kind, LoopState state, std::optional<std::string> detail) {
  auto& r = reg();
  std::int64_t now = now_secs();
  std::lock_guard lk(r.mu);
  ++r.version;
  if (LoopEntry* row = find_row(r.rows, name)) {
    row->state = state;
    row->kind = kind;
    row->since = now;
    row->detail = std::move(detail);
    return;
  }
  // A new name goes to the end with 0 restarts; an existing row keeps its place and its count.
  r.rows.push_back(LoopEntry{std::string(name), kind, state, now, 0, std::move(detail)});
}

void note_restart(std::string_view name) {
  auto& r = reg();
  std::int64_t now = now_secs();
  std::lock_guard lk(r.mu);
  // The detail stays as it was, unlike in set_state, which replaces it.
  if (LoopEntry* row = find_row(r.rows, name)) {
    ++r.version;
    ++row->restarts;
    row->state = LoopState::Running;
    row->since = now;
  }
}

bool all_ok() {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  // Relies on the enum's numbers: running, done and idle are 0 to 2, exited and failed are 3 and
  // 4. Reordering LoopState would change the answer.
  for (const auto& row : r.rows)
    if (static_cast<int>(row.state) > 2) return false;
  return true;
}

std::vector<LoopEntry> rows() {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  return r.rows;
}

json::Value snapshot_with(const std::vector<LoopEntry>& rs, const std::optional<std::string>& remote_addr) {
  json::Array out;
  // One more than the rows, for the remote listener added at the end.
  out.reserve(rs.size() + 1);
  for (const auto& row : rs) {
    json::Object o;
    o.members().reserve(6);
    o.push_back("name", row.name);
    o.push_back("kind", kind_text(row.kind));
    o.push_back("state", state_text(row.state));
    o.push_back("since", static_cast<long long>(row.since));
    o.push_back("restarts", static_cast<unsigned long long>(row.restarts));
    if (row.detail) o.push_back("detail", *row.detail);
    out.emplace_back(std::move(o));
  }
  json::Object remote;
  remote.push_back("name", "remote-listener");
  remote.push_back("kind", "loop");
  if (remote_addr) {
    remote.push_back("state", "running");
    remote.push_back("detail", *remote_addr);
  } else {
    remote.push_back("state", "idle");
    remote.push_back("detail", "serving is off (Settings, Serve)");
  }
  out.emplace_back(std::move(remote));
  return json::Value(std::move(out));
}

json::Value snapshot() {
  auto rs = rows();  // the registry lock is released before the listener's
  return snapshot_with(rs, remote_slot::listening_addr());
}

// The counter rises before the row is written, but under the lock, so a caller that sees the new
// number and then calls rows() waits for the finished change.
std::uint64_t version() { return reg().version.load(std::memory_order_acquire); }

void reset_for_tests() {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  r.rows.clear();
  ++r.version;
}

StateGuard::StateGuard(std::string name, LoopKind kind)
    : name_(std::move(name)), kind_(kind), uncaught_(std::uncaught_exceptions()) {}

LoopState end_state(LoopKind kind, bool finished, bool panicked) {
  if (panicked) return LoopState::Failed;
  if (finished && kind == LoopKind::Once) return LoopState::Done;
  return LoopState::Exited;
}

void end_guard(const StateGuard& g) {
  if (!g.armed_) return;
  // Compares with the count taken at construction, not with zero: a guard made and destroyed while
  // an older exception unwinds sees 1 both times and is not marked failed.
  const bool panicked = g.failed_ || std::uncaught_exceptions() > g.uncaught_;
  set_state(g.name_, g.kind_, end_state(g.kind_, g.finished_, panicked));
}

StateGuard::~StateGuard() { end_guard(*this); }

}  // namespace rez::loops
