/*
 * Drives review runs to their end in background coroutines, one per run at a time. spawn_driver
 * claims the run's key in a locked registry and posts drive(), which repeats pass() until the run
 * is done, an error occurs or the host is stopping. The run file is the shared state: a pass loads
 * it, starts waiting slots, ends lost or late ones and then calls advance(). wake() rouses both
 * wait_done() callers and the driver after a change.
 */
#include "seats/review_run/driver.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "control/api/adapter.hpp"
#include "control/api/key_wakes.hpp"
#include "seats/review_run/change.hpp"
#include "service/logs/logs.hpp"

namespace rez::review_run {

namespace {

using namespace std::chrono_literals;

std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}
std::set<std::string>& registry() {
  static std::set<std::string> keys;
  return keys;
}

api::KeyedWakes& wakes() {
  static api::KeyedWakes w;
  return w;
}

std::string run_key(std::string_view project, std::string_view id) {
  return std::string(project) + "/" + std::string(id);
}
// The driver sleeps on a key of its own, so its own changes do not wake it.
std::string driver_key(std::string_view project, std::string_view id) { return "driver:" + run_key(project, id); }

// Held by value, with a shared host, because the driver outlives the call that spawned it.
struct Drive {
  std::filesystem::path root;
  std::string project, id;
  std::shared_ptr<ReviewHost> host;
  std::optional<std::string> diff_text;
};

void warn(const Drive& d, const std::string& error) { logs::warn("review-run", d.project + " " + d.id + ": " + error); }

// A run-file step on the blocking pool; the pool's own failure is a sentence too.
template <class F>
api::Async<Said<Run>> on_file(F job) {
  // Two layers can fail: the pool, whose error is wrapped here, and the job, whose own Said<Run>
  // is passed on.
  auto got = co_await api::on_pool(std::move(job));
  if (!got) co_return Said<Run>(std::unexpect, Error{std::move(got.error())});
  co_return std::move(*got);
}

SeatLaunch launch_for(const Run& run, const Slot& slot, std::string brief) {
  SeatLaunch l;
  l.project = run.project;
  l.cwd = run.diff.cwd;
  l.seat = slot.seat;
  l.role = slot.role;
  l.brief = std::move(brief);
  l.by = run.by;
  l.client = run.client;
  l.profile = run.profile;
  l.grant = run.grant;
  l.worktree = run.diff.worktree;
  return l;
}

// What a pass leaves: the run ended, or goes on after the sleep, or at
// once (its phase just changed: its verifiers start now).
enum class Next { End, Sleep, Now };

api::Async<Said<Next>> pass(const Drive& d) {
  auto loaded = co_await on_file([&] { return load(d.root, d.project, d.id); });
  if (!loaded) co_return Said<Next>(std::unexpect, loaded.error());
  Run run = std::move(*loaded);
  if (run.state == "done") co_return Next::End;
  // One clock reading serves the whole pass, so the marks and the deadline test agree even when
  // starting seats takes long.
  const std::int64_t now = d.host->now_ms();
  // 2. The seats of the slots still waiting to start, one after the other.
  for (std::size_t i = 0; i < run.slots.size(); ++i) {
    // A copy, since `run` is replaced further down in this loop body and a reference into its
    // slots would dangle.
    const Slot slot = run.slots[i];
    if (slot.state != SlotState::Starting) continue;
    std::string brief;
    if (slot.kind == "reviewer") {
      brief = reviewer_brief(run, slot, d.diff_text);
    } else {
      const Finding* f = find_finding(run, slot.finding);
      if (!f) continue;
      brief = verifier_brief(run, slot, *f);
    }
    auto started = co_await d.host->start_seat(launch_for(run, slot, std::move(brief)));
    // The start's result is handed over unexamined, so a failed start is recorded by mark_started
    // rather than ending the pass. The run it returns replaces the local one, so the next slot is
    // judged on fresh state.
    auto marked = co_await on_file(
        [&] { return mark_started(d.root, d.project, d.id, slot.id, started, now); });
    if (!marked) co_return Said<Next>(std::unexpect, marked.error());
    run = std::move(*marked);
    wake(d.project, d.id);
  }
  // 3. The running seats: gone, or out of time.
  std::vector<SlotEnd> ends;
  for (const auto& s : run.slots) {
    if (s.state != SlotState::Running) continue;
    // A seat already gone is tested first, so it counts as died even after the deadline.
    if (d.host->seat_done(s.seat)) {
      ends.push_back({s.id, SlotState::Died, std::string(kDiedText)});
    } else if (now >= run.deadline) {
      // Asked before the stop, so the text reflects the seat as it was when time ran out.
      const bool waiting = d.host->seat_waiting(s.seat);
      d.host->stop_seat(s.seat);
      ends.push_back({s.id, SlotState::TimedOut, std::string(waiting ? kWaitedText : kTimedOutText)});
    }
  }
  if (!ends.empty()) {
    auto ended = co_await on_file([&] { return end_slots(d.root, d.project, d.id, ends, now); });
    if (!ended) co_return Said<Next>(std::unexpect, ended.error());
  }
  // 5. The phase step.
  auto stepped = co_await api::on_pool([&] { return advance(d.root, d.project, d.id, now); });
  if (!stepped) co_return Said<Next>(std::unexpect, Error{stepped.error()});
  if (!*stepped) co_return Said<Next>(std::unexpect, stepped->error());
  const auto& [done, after] = **stepped;
  if (done || !ends.empty() || after.state != run.state) wake(d.project, d.id);
  if (done) {
    for (const auto& s : after.slots)
      if (s.state != SlotState::Failed) d.host->stop_seat(s.seat);
    co_return Next::End;
  }
  co_return after.state != run.state ? Next::Now : Next::Sleep;
}

api::Async<bool> drive(Drive d) {
  const std::string key = driver_key(d.project, d.id);
  while (!d.host->stopping()) {
    // Subscribed before the pass: a report during it cuts the sleep short.
    auto sub = wakes().subscribe(key);
    Said<Next> next(Next::End);
    // An exception becomes an ordinary error, so the warning and the unsubscribe below still
    // happen before the loop ends.
    try {
      next = co_await pass(d);
    } catch (const std::exception& e) {
      next = Said<Next>(std::unexpect, Error{std::string("the driver failed: ") + e.what()});
    }
    if (!next) warn(d, next.error().message);
    if (next && *next == Next::Sleep && !d.host->stopping()) (void)co_await sub.later.wait(d.host->pass_interval());
    wakes().unsubscribe(key, sub.id);
    if (!next || *next == Next::End) break;
  }
  co_return true;
}

}  // namespace

void spawn_driver(const std::filesystem::path& root, const std::string& project, const std::string& id,
                  std::shared_ptr<ReviewHost> host, std::optional<std::string> diff_text) {
  const std::string key = run_key(project, id);
  {
    std::lock_guard lk(registry_lock());
    // A run that is already driven keeps its first driver; the new host and diff text are dropped.
    if (!registry().insert(key).second) return;
  }
  // Started on the runtime's executor, never on the caller's thread.
  runtime::post([d = Drive{root, project, id, std::move(host), std::move(diff_text)}, key]() mutable {
    // The callback runs on completion, with a value or an exception alike, and frees the key so a
    // later spawn can drive the run again.
    drive(std::move(d)).start([key](std::optional<bool>, std::exception_ptr) {
      std::lock_guard lk(registry_lock());
      registry().erase(key);
    });
  });
}

void kick(const std::filesystem::path& root, const Run& run, std::shared_ptr<ReviewHost> host) {
  // No diff text is passed on, so reviewers started by this driver get the command to run instead.
  if (run.state != "done") spawn_driver(root, run.project, run.id, std::move(host), std::nullopt);
}

bool driving(std::string_view project, std::string_view id) {
  std::lock_guard lk(registry_lock());
  return registry().count(run_key(project, id)) > 0;
}

std::size_t live_drivers() {
  std::lock_guard lk(registry_lock());
  return registry().size();
}

void wake(std::string_view project, std::string_view id) {
  wakes().wake(run_key(project, id));
  wakes().wake(driver_key(project, id));
}

// The path and strings are taken by value because the coroutine keeps using them after it
// suspends.
api::Async<Said<Run>> wait_done(std::filesystem::path root, std::string project, std::string id,
                                std::uint64_t seconds) {
  // The wait is capped at ten minutes: 900 seconds become 600, while 0 loads the run once and
  // returns.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::min<std::uint64_t>(seconds, 600));
  const std::string key = run_key(project, id);
  for (;;) {
    // Subscribing before the load means a change between load and wait still wakes this caller.
    auto sub = wakes().subscribe(key);
    auto run = co_await on_file([&] { return load(root, project, id); });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A timeout is no error: the unfinished run is returned, so callers must check its state.
    if (!run || run->state == "done" || left <= 0ms) {
      wakes().unsubscribe(key, sub.id);
      co_return run;
    }
    (void)co_await sub.later.wait(left);
    wakes().unsubscribe(key, sub.id);
  }
}

}  // namespace rez::review_run
