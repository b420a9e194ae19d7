/*
 * Decides from repeated probes when a stopped service is started again, and keeps the latest row
 * of each for the rest of the process. In a pass, apply_changes drains the queue filled by watch,
 * unwatch and came_back, then tick probes the services that are due and combines the result with
 * their Track. The queue, the watched list and the row table are process-wide with a mutex each. A
 * Supervisor and its tracks have no lock, so calls on one must not overlap.
 */
#include "kg/supervisor/supervisor.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "service/bus/bus.hpp"
#include "service/logs/logs.hpp"

namespace rez::supervisor {

namespace {

constexpr std::chrono::seconds kDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
                                            std::chrono::seconds(10), std::chrono::seconds(30)};

// The count follows kMostRestarts, but the ten minutes are written out, so a change to
// kRestartWindow needs this text changed too.
std::string give_up_detail(const ServiceStatus& s) {
  return s.message + " It stopped " + std::to_string(kMostRestarts) +
         " times in ten minutes, so REZ stopped starting it again. Start tries once more; the logs say why it stops.";
}

}  // namespace

json::Value action(std::string_view label, std::string_view method, std::string_view path) {
  json::Object o;
  o.push_back("label", std::string(label));
  o.push_back("method", std::string(method));
  o.push_back("path", std::string(path));
  return json::Value(std::move(o));
}

json::Value to_json(const ServiceHealth& h) {
  json::Object o;
  o.push_back("id", h.id);
  o.push_back("name", h.name);
  o.push_back("description", h.description);
  o.push_back("state", h.state);
  o.push_back("detail", h.detail);
  o.push_back("action", h.action ? *h.action : json::Value(nullptr));
  o.push_back("restarts", static_cast<std::int64_t>(h.restarts));
  o.push_back("port", h.port ? json::Value(static_cast<std::int64_t>(*h.port)) : json::Value(nullptr));
  o.push_back("supervised", h.supervised);
  return json::Value(std::move(o));
}

// Attempts past the table's end use its last entry: 0 gives 1 s, 3 gives 10 s, 4 and 9 both give
// 30 s.
std::chrono::seconds restart_delay(std::uint64_t attempts) {
  constexpr std::uint64_t last = std::size(kDelays) - 1;
  return kDelays[attempts > last ? last : attempts];
}

Supervisor::Supervisor(std::vector<std::unique_ptr<ManagedService>> services) : services_(std::move(services)) {}

// Makes the track if no pass has yet, so a Stop before the first pass holds; ids not in services_
// are ignored. The mark lasts until start_requested, reset or a look that finds the service up.
void Supervisor::mark_stopped(std::string_view id) {
  for (const auto& s : services_) {
    if (s->id() != id) continue;
    auto& t = tracks_[std::string(id)];
    t.user_stopped = true;
    t.retry_at.reset();
    t.next_check.reset();
    return;
  }
}

// The restart history is left alone, so starts already made still count toward kMostRestarts.
void Supervisor::start_requested(std::string_view id) {
  auto it = tracks_.find(id);
  if (it == tracks_.end()) return;
  auto& t = it->second;
  t.attempts = 0;
  t.gave_up = false;
  t.user_stopped = false;
  t.retry_at.reset();
  t.last_start.reset();
  t.next_check.reset();
}

// operator[] makes a fresh track only when there is none; an existing one keeps its pending times
// and counts.
void Supervisor::add_service(std::string_view id) {
  for (const auto& s : services_)
    if (s->id() == id) {
      (void)tracks_[std::string(id)];
      return;
    }
}

void Supervisor::reset(std::string_view id) {
  auto it = tracks_.find(id);
  if (it == tracks_.end()) return;
  auto& t = it->second;
  t.next_check.reset();
  t.retry_at.reset();
  t.last_start.reset();
  t.attempts = 0;
  t.gave_up = false;
  t.user_stopped = false;
}

void Supervisor::recheck(std::string_view id) {
  auto it = tracks_.find(id);
  if (it == tracks_.end() || it->second.retry_at) return;
  it->second.next_check.reset();
}

// The pointer stays valid while the Supervisor lives: std::map does not move its nodes and no
// track is erased.
const Track* Supervisor::track(std::string_view id) const {
  auto it = tracks_.find(id);
  return it == tracks_.end() ? nullptr : &it->second;
}

void Supervisor::tick(Instant now, const std::function<void(const ServiceHealth&)>& on_change) {
  for (const auto& svc : services_) {
    auto& t = tracks_[svc->id()];
    // No next_check means due now, which is how the other methods ask for an early look.
    if (t.next_check && now < *t.next_check) continue;

    ServiceHealth row;
    row.id = svc->id();
    row.name = svc->name();
    row.description = svc->description();
    if (auto e = svc->endpoint()) row.port = e->port;
    const auto fix = [&] {
      auto acts = svc->actions();
      if (!acts.empty()) row.action = std::move(acts.front());
    };
    Instant next = now + svc->check_interval();

    if (!svc->wanted()) {
      // Forgetting that it was up makes on_up run again once the service is switched back on and
      // seen up.
      t.was_up = false;
      row.state = "off";
      row.detail = "Switched off for this run.";
    } else {
      while (!t.restarts.empty() && now - t.restarts.front() > kRestartWindow) t.restarts.pop_front();
      const ServiceStatus st = svc->status();
      const bool up = st.up && st.own && st.this_folder;
      const bool self_managed = st.keeper == Keeper::ThisService;
      if (up) {
        // Must be read before last_start is cleared below.
        row.restarted = t.last_start.has_value();
        t.attempts = 0;
        t.retry_at.reset();
        t.last_start.reset();
        t.gave_up = false;
        t.user_stopped = false;
        // Remembered past this look: a service whose restart_when_down is false is started again
        // only if it was under this service's keeping when last seen up.
        t.owned = self_managed;
        if (!t.was_up) svc->on_up();
        t.was_up = true;
        row.supervised = !svc->left_to_systemd(st) && (svc->restart_when_down() || t.owned);
        row.state = "up";
        row.detail = st.message;
      } else {
        t.was_up = false;
        fix();
        if (t.user_stopped) {
          row.state = "down";
          row.detail = st.message + " You stopped it; Start runs it again.";
        } else if (svc->left_to_systemd(st) || !(svc->restart_when_down() || t.owned) || !st.own || st.other_root) {
          // Another folder's daemon on its port is never started over: a
          // second one could not listen there.
          if (st.other_root) {
            row.state = "other_root";
            row.detail = st.message;
          } else {
            row.state = "down";
            row.detail = self_managed ? st.message
                                      : st.message + " systemd starts it again when it failed; Start runs it now.";
          }
        } else if (t.gave_up) {
          row.state = "failed";
          row.detail = give_up_detail(st);
        } else if (t.last_start && now - *t.last_start < kStartGrace) {
          // Still coming up.
          if (t.last && t.last->state == "starting") {
            // Keeping the last row leaves state and detail unchanged, so on_change stays quiet and
            // a failed start's message remains visible.
            row = *t.last;
          } else {
            row.state = "starting";
            row.detail = st.message + " Started again; waiting for it to answer.";
          }
          next = now + std::chrono::seconds(2);
        } else if (!t.retry_at) {
          // The first look that finds it down only schedules the start. Down at 0 s with no
          // attempts, it is started at 1 s. If it never answers, looks at 2, 4 and so on up to 32
          // s outlast the grace, and with one attempt the delay is 2 s, so the next start is at 34
          // s.
          const auto delay = restart_delay(t.attempts);
          t.retry_at = now + delay;
          row.state = "starting";
          row.detail = st.message + " REZ starts it again in " + std::to_string(delay.count()) + " s.";
          next = *t.retry_at;
        } else if (*t.retry_at > now) {
          if (t.last) {
            row = *t.last;
          } else {
            row.state = "starting";
            row.detail = st.message;
          }
          next = *t.retry_at;
        } else if (t.restarts.size() >= kMostRestarts) {
          // Being seen up resets attempts but not restarts, so a service that answers and falls
          // each time is retried after 1 s but refused a sixth start within the window. gave_up
          // outlasts the window, until the service is seen up, started by the person or reset.
          t.gave_up = true;
          t.retry_at.reset();
          row.state = "failed";
          row.detail = give_up_detail(st);
        } else {
          // Counted before start() runs, so a start that fails uses up one of the five and also
          // gets the grace period.
          t.restarts.push_back(now);
          ++t.attempts;
          t.retry_at.reset();
          t.last_start = now;
          auto started = svc->start();
          const auto count = std::to_string(t.restarts.size());
          if (started) {
            row.detail = "Started again after it stopped (restart " + count + " of at most " +
                         std::to_string(kMostRestarts) + " in ten minutes).";
            logs::info_with_details("supervisor",
                                    row.id + " stopped and was started again (" + count + " in ten minutes)");
          } else {
            row.detail = "It could not be started again: " + started.error().message;
            logs::warn("supervisor", row.id + ": " + started.error().message);
          }
          row.state = "starting";
          next = now + std::chrono::seconds(1);
        }
      }
    }
    // Set after the branches because a row copied from t.last carries an old count, and this pass
    // may have added a restart.
    row.restarts = t.restarts.size();
    t.next_check = next;
    // A new port or restart count alone is kept in t.last without a notice.
    if (!t.last || t.last->state != row.state || t.last->detail != row.detail) on_change(row);
    t.last = std::move(row);
  }
}

namespace {

// Each of the three mutexes here is released before another is taken, so they need no lock order
// among them.
std::mutex g_table_mu;
std::map<std::string, ServiceHealth, std::less<>>& table() {
  static std::map<std::string, ServiceHealth, std::less<>> t;
  return t;
}

std::mutex g_watch_mu;
std::vector<std::string> g_watched;
std::mutex g_changes_mu;
std::vector<std::pair<std::string, Change>> g_changes;

void queue(std::string_view id, Change c) {
  std::lock_guard lock(g_changes_mu);
  g_changes.emplace_back(std::string(id), c);
}

}  // namespace

void watch(std::string_view id) {
  {
    std::lock_guard lock(g_watch_mu);
    if (std::find(g_watched.begin(), g_watched.end(), id) == g_watched.end()) g_watched.emplace_back(id);
  }
  queue(id, Change::Added);
}

void unwatch(std::string_view id) {
  {
    std::lock_guard lock(g_watch_mu);
    std::erase(g_watched, id);
  }
  queue(id, Change::Removed);
}

bool is_watched(std::string_view id) {
  std::lock_guard lock(g_watch_mu);
  return std::find(g_watched.begin(), g_watched.end(), id) != g_watched.end();
}

void came_back(std::string_view id) {
  {
    std::lock_guard lock(g_table_mu);
    if (auto it = table().find(id); it != table().end()) it->second.restarted = false;
  }
  queue(id, Change::CameBack);
}

std::vector<std::pair<std::string, Change>> take_changes() {
  std::lock_guard lock(g_changes_mu);
  // Empties the queue under the lock, so each change is handed out once.
  return std::exchange(g_changes, {});
}

// Changes come before tick, so a next_check they clear is due in this same pass. A change queued
// while the pass runs waits for the next one.
void apply_changes(Supervisor& sup, Instant now, const std::function<void(const ServiceHealth&)>& on_change) {
  for (const auto& [id, change] : take_changes()) {
    switch (change) {
      case Change::Added: sup.add_service(id); break;
      case Change::Removed: sup.reset(id); break;
      case Change::CameBack: sup.recheck(id); break;
    }
  }
  sup.tick(now, on_change);
}

// The row is stored before the notice goes out, so a reader acting on the notice can find it
// through last_event. The lock is released first, so publishing does not hold up readers of the
// table.
void record_event(const ServiceHealth& row) {
  {
    std::lock_guard lock(g_table_mu);
    table()[row.id] = row;
  }
  // A change of no project: the service's row under "services", its state
  // changed, the row itself as the notice's data.
  bus::publish(std::nullopt, "services", row.id, std::nullopt, {"state"}, "supervisor", to_json(row));
  const std::string line = row.id + ": " + row.state + " (" + row.detail + ")";
  if (row.state == "up" || row.state == "off")
    logs::info_with_details("supervisor", line);
  else
    logs::warn("supervisor", line);
}

std::optional<ServiceHealth> last_event(std::string_view id) {
  std::lock_guard lock(g_table_mu);
  auto it = table().find(id);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

// Rows come sorted by id, the map's order, not in the order the services are supervised.
std::vector<ServiceHealth> latest() {
  std::lock_guard lock(g_table_mu);
  std::vector<ServiceHealth> out;
  for (const auto& [_, row] : table()) out.push_back(row);
  return out;
}

}  // namespace rez::supervisor
