/*
 * Carries run requests from trigger sources to the engine and keeps the set of started sources in
 * step with the automations. Sources queue into the Inbox, and the engine takes whole queues out
 * of it. Supervisor::sync compares the wanted automations with the running ones by fingerprint,
 * then stops, starts or delays each as needed. Calls into a source are made without the
 * supervisor's lock. A process-wide slot lets other code ask for health while an engine is
 * installed, and a separate table counts fires per source key.
 */
#include "automations/trigger_sources/sources.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <shared_mutex>

#include "base/json/write.hpp"
#include "service/logs/logs.hpp"

namespace rez::trigger_sources {

json::Value health_json(const SourceHealth& h) {
  return json::Value(json::Object{{"ok", h.ok},
                                  {"lastError", h.last_error ? json::Value(*h.last_error) : json::Value()},
                                  {"lastEventMs", h.last_event_ms ? json::Value(*h.last_event_ms) : json::Value()}});
}

SourceHealth health_of_messages(std::optional<std::int64_t> last_event, const std::optional<std::string>& first,
                                const std::optional<std::string>& second) {
  SourceHealth h;
  h.last_event_ms = last_event;
  // The first message hides the second, so callers pass the more important one first.
  h.last_error = first ? first : second;
  h.ok = !h.last_error;
  return h;
}

// Comparing components rather than characters keeps "/a/bc" out of "/a/b". Nothing is resolved
// here, so ".." and symbolic links are compared as they are written.
bool path_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

void Inbox::queue_start(SourceRequest request) {
  {
    std::lock_guard lk(mu_);
    starts_.push_back(std::move(request));
  }
  queued_.notify_all();
  // The lock is released by now, so the callback may itself take from the inbox without deadlock.
  if (on_queued) on_queued();
}

void Inbox::queue_skip(SourceSkip skip) {
  {
    std::lock_guard lk(mu_);
    skips_.push_back(std::move(skip));
  }
  // queued_ is not notified, because wait_starts counts only queued runs.
  if (on_queued) on_queued();
}

std::deque<SourceRequest> Inbox::take_starts() {
  std::lock_guard lk(mu_);
  return std::exchange(starts_, {});
}

std::deque<SourceRequest> Inbox::wait_starts(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The result of the wait is not needed: on a timeout whatever has arrived is taken, possibly
  // nothing.
  queued_.wait_for(lk, limit, [&] { return starts_.size() >= n; });
  return std::exchange(starts_, {});
}

std::deque<SourceSkip> Inbox::take_skips() {
  std::lock_guard lk(mu_);
  return std::exchange(skips_, {});
}

void register_source(std::shared_ptr<TriggerSource> source) { automations::register_second(std::move(source)); }

std::shared_ptr<TriggerSource> source_for(std::string_view key) {
  // The cast gives null both when the key has no trigger and when the registered one is not a
  // TriggerSource.
  return std::dynamic_pointer_cast<TriggerSource>(automations::registered_trigger(key));
}

std::optional<std::string> registry_key(const json::Value& doc) {
  const json::Value* t = doc.find("trigger");
  const json::Value* k = t ? t->find("kind") : nullptr;
  if (!k || !k->is_string()) return std::nullopt;
  if (k->as_string() != "event") return k->as_string();
  const json::Value* s = t->find("source");
  // An event trigger without a text source still gets a key, "event:", which then has to be found
  // in the registry like any other.
  return "event:" + (s && s->is_string() ? s->as_string() : std::string());
}

std::string kind_name(std::string_view key) {
  return key.starts_with("event:") ? std::string("event") : std::string(key);
}

// A change of either part makes sync restart the source; a missing part counts as empty.
std::string fingerprint(const json::Value& doc) {
  const json::Value* u = doc.find("updatedAt");
  const json::Value* t = doc.find("trigger");
  return (u && u->is_string() ? u->as_string() : std::string()) + "|" + (t ? json::write(*t) : std::string());
}

std::int64_t backoff_ms(std::uint32_t failures) {
  // The shift is capped at 8 so that a large count cannot overflow; the limit below already
  // applies from 4 on. Example: 3 failures give 30,000 << 3 = 240,000, and 4 give 480,000, cut to
  // 300,000.
  const std::int64_t base = 30'000LL << std::min<std::uint32_t>(failures, 8);
  return std::min<std::int64_t>(base, 300'000);
}

namespace {

std::string panic_text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return std::string("the source panicked: ") + e.what();
  } catch (...) {
    return "the source panicked: it panicked";
  }
}

}  // namespace

// Works in three steps: choose the wanted automations, decide under the lock what to stop and
// start, then call the sources without it. Automations without a document or a registered source
// are left out, so they get no status.
void Supervisor::sync(const std::vector<automations::AutomationEntry>& automations, const EngineHandle& engine,
                      std::int64_t now) {
  // The pointers refer to the caller's vector and are used only during this call. If an id occurs
  // twice, the later entry wins.
  std::map<std::string, const automations::AutomationEntry*, std::less<>> wanted;
  for (const auto& a : automations) {
    if (!a.document) continue;
    auto key = registry_key(*a.document);
    if (key && source_for(*key)) wanted[a.id] = &a;
  }
  // Copies, because the sources are called after mu_ is released. A source that calls note_event
  // or health_of from start or stop would otherwise deadlock.
  std::vector<automations::AutomationEntry> stops, starts;
  {
    std::lock_guard lk(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      auto w = wanted.find(it->first);
      if (w != wanted.end() && fingerprint(*w->second->document) == it->second.fingerprint) {
        ++it;
        continue;
      }
      // The stored entry is handed to stop, not the new one, so a changed trigger kind still
      // reaches the source that was started.
      stops.push_back(std::move(it->second.automation));
      it = running_.erase(it);
    }
    // An automation that left the list loses its failure count, so it starts at once if it
    // returns. One that merely changed keeps its back-off.
    std::erase_if(failures_, [&](const auto& f) { return !wanted.contains(f.first); });
    // A restarted automation keeps its old status here, from which its last event time is read
    // below.
    std::erase_if(statuses_, [&](const auto& s) { return !wanted.contains(s.first) && !running_.contains(s.first); });
    for (const auto& [id, a] : wanted) {
      if (running_.contains(id)) continue;
      if (auto f = failures_.find(id); f != failures_.end() && now < f->second.retry_at) continue;
      starts.push_back(*a);
    }
  }
  // Stops come before starts, so a changed automation is never started while its old watch is
  // still held by this supervisor.
  for (const auto& a : stops) {
    const std::string key = registry_key(*a.document).value_or("");
    auto source = source_for(key);
    if (!source) continue;
    try {
      source->stop(a);
    } catch (...) {
      logs::warn("automations", "stopping the " + kind_name(key) + " source of " + a.id + ": " +
                                    panic_text(std::current_exception()));
    }
  }
  for (const auto& a : starts) {
    const std::string key = registry_key(*a.document).value_or("");
    auto source = source_for(key);
    if (!source) continue;
    std::optional<std::string> error;
    try {
      // A refused start and a thrown exception both end as `error` and share the same back-off.
      if (auto st = source->start(a, engine); !st) error = st.error().message;
    } catch (...) {
      error = panic_text(std::current_exception());
    }
    std::lock_guard lk(mu_);
    std::optional<std::int64_t> last_event;
    // Read after start has returned, so an event noted meanwhile on an existing status is kept.
    if (auto s = statuses_.find(a.id); s != statuses_.end()) last_event = s->second.last_event;
    if (!error) {
      failures_.erase(a.id);
      statuses_[a.id] = Status_{now, std::nullopt, last_event, std::nullopt, kind_name(key), std::nullopt, false};
      running_[a.id] = Running{a, fingerprint(*a.document)};
    } else {
      Failures& f = failures_[a.id];
      // Uses the count before this failure: the first failure waits backoff_ms(0), 30 s, the
      // second 60 s.
      const std::int64_t retry = now + backoff_ms(f.count);
      f = Failures{f.count + 1, retry};
      logs::warn("automations", "the " + kind_name(key) + " source of " + a.id + " did not start: " + *error);
      statuses_[a.id] = Status_{std::nullopt, now, last_event, retry, kind_name(key), error, true};
    }
  }
}

void Supervisor::stop_all() {
  std::map<std::string, Running, std::less<>> taken;
  {
    std::lock_guard lk(mu_);
    failures_.clear();
    statuses_.clear();
    // The running set is moved out under the lock, so each source is stopped without it.
    taken.swap(running_);
  }
  for (auto& [id, r] : taken) {
    auto source = source_for(registry_key(*r.automation.document).value_or(""));
    if (!source) continue;
    try {
      source->stop(r.automation);
    } catch (...) {
    }
  }
}

// Joins the supervisor's own record with the source's word. The source is asked outside the lock
// and only if it is running; if it throws, the record alone answers.
std::optional<SourceHealth> Supervisor::health_of(std::string_view id) {
  Status_ status;
  std::optional<automations::AutomationEntry> running;
  {
    std::lock_guard lk(mu_);
    auto s = statuses_.find(id);
    if (s == statuses_.end()) return std::nullopt;
    status = s->second;
    if (auto r = running_.find(id); r != running_.end()) running = r->second.automation;
  }
  std::optional<SourceHealth> said;
  if (running)
    if (auto source = source_for(registry_key(*running->document).value_or(""))) try {
        said = source->health(*running);
      } catch (...) {
        said.reset();
      }
  SourceHealth out;
  out.last_event_ms = status.last_event;
  if (said && said->last_event_ms && (!out.last_event_ms || *said->last_event_ms > *out.last_event_ms))
    out.last_event_ms = said->last_event_ms;
  // A failed start's error goes before the source's message.
  out.last_error = status.error ? status.error : (said ? said->last_error : std::nullopt);
  out.ok = !status.failed && (!said || said->ok);
  return out;
}

void Supervisor::note_event(std::string_view id, std::int64_t at) {
  std::lock_guard lk(mu_);
  // An event for an id without a status is dropped, so no entry appears for an automation that
  // sync does not know.
  if (auto s = statuses_.find(id); s != statuses_.end()) s->second.last_event = at;
}

namespace {

std::shared_mutex g_slot_mu;
std::shared_ptr<Supervisor> g_slot;

struct FireWindow {
  std::int64_t start = 0;
  std::uint32_t count = 0;
  std::uint32_t limit = 30;
};
std::mutex g_fire_mu;
std::map<std::string, FireWindow, std::less<>> g_fires;

}  // namespace

void install(std::shared_ptr<Supervisor> supervisor) {
  std::unique_lock lk(g_slot_mu);
  g_slot = std::move(supervisor);
}

void uninstall() {
  std::unique_lock lk(g_slot_mu);
  g_slot.reset();
}

std::optional<SourceHealth> source_health(std::string_view id) {
  std::shared_ptr<Supervisor> s;
  {
    std::shared_lock lk(g_slot_mu);
    // The copied pointer keeps the supervisor alive during the health call, even if uninstall runs
    // meanwhile.
    s = g_slot;
  }
  if (!s) return std::nullopt;
  return s->health_of(id);
}

// Counts in fixed windows that open with a fire, not in a sliding one. With a start at 1,000, a
// fire at 60,999 still belongs to the window and one at 61,000 opens the next. Refused fires are
// not counted.
bool allow_fire(std::string_view key, std::int64_t now) {
  std::uint32_t limit = 30;
  if (auto source = source_for(key); source && source->fire_limit() != 0) limit = source->fire_limit();
  std::lock_guard lk(g_fire_mu);
  auto it = g_fires.find(key);
  if (it == g_fires.end()) it = g_fires.emplace(std::string(key), FireWindow{now, 0, limit}).first;
  FireWindow& w = it->second;
  // Refreshed on each call, so a changed limit applies within the current window too.
  w.limit = limit;
  // A clock that was set back also opens a new window; otherwise the key could stay blocked until
  // the clock caught up.
  if (now - w.start > 59'999 || now < w.start) {
    w.start = now;
    w.count = 0;
  }
  if (w.count < w.limit) {
    ++w.count;
    return true;
  }
  return false;
}

bool allow_fire_now(std::string_view key) {
  return allow_fire(key, std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
}

}  // namespace rez::trigger_sources
