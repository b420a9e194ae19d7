/*
 * Turns bursts of bus changes into single calls of refresh_notices. The bus subscription does no
 * more than ring an event; the coroutine reads the changes themselves by cursor, keeps a due time
 * for each plan they touch, refreshes the plans whose time has come one after another, and
 * otherwise sleeps until the next due time or ring. Listing and refreshing go through
 * run_blocking, and the errors they return are logged and do not end the loop.
 */
#include "planning/plan_drift/loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "planning/plan_drift/notices.hpp"
#include "project/projects/projects.hpp"
#include "service/bus/bus.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::plan_drift {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSettle = std::chrono::milliseconds(1500);
constexpr auto kLatest = std::chrono::seconds(10);
constexpr auto kIdle = std::chrono::seconds(3600);

// The bus callback and the loop share this through a shared_ptr. The mutex guards the pointer
// alone; each turn of the loop swaps in a new event instead of clearing the old one.
struct DriftWake {
  std::mutex m;
  std::shared_ptr<runtime::Event> event = std::make_shared<runtime::Event>();
  std::shared_ptr<runtime::Event> fresh() {
    std::lock_guard lk(m);
    event = std::make_shared<runtime::Event>();
    return event;
  }
  void ring() {
    // The copy keeps the event alive once the lock is released, even if fresh() replaces it before
    // set() runs.
    std::shared_ptr<runtime::Event> e;
    {
      std::lock_guard lk(m);
      e = event;
    }
    e->set();
  }
};

// The plans of the root; none when the listing fails, which is logged: the
// pass is skipped (and the next one lists again), never run as over a root
// without plans.
std::optional<std::set<std::string>> plan_ids(const std::filesystem::path& root) {
  auto metas = projects::list_meta(root);
  if (!metas) {
    logs::warn("plan-drift", "the plans could not be listed: " + metas.error().message);
    return std::nullopt;
  }
  std::set<std::string> out;
  for (const auto& m : *metas)
    if (m.project_type && *m.project_type == "plan") out.insert(m.id);
  return out;
}

void refresh_logged(const std::filesystem::path& root, const std::string& plan, bool startup) {
  if (auto r = refresh_notices(root, plan, startup); !r)
    logs::warn("plan-drift", "the drift of plan '" + plan + "' could not be computed: " + r.error().text);
}

// A plan's refresh is due 1.5 s after its latest change, at most 10 s
// after the first of the burst.
struct Due {
  Clock::time_point first, latest;
  // With a change every second from 0 s, the one at 9 s gives min(10.5, 10), so the refresh is due
  // at 10 s though changes keep coming. A lone change at 0 s is due at 1.5 s.
  Clock::time_point at() const { return std::min(latest + kSettle, first + kLatest); }
};

}  // namespace

loops::Body drift_loop(std::filesystem::path root) {
  return [root]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto& bus = bus::process_bus();
    auto wake = std::make_shared<DriftWake>();
    const auto sub = bus.subscribe([wake](std::uint64_t) { wake->ring(); }, /*own=*/true);
    struct Unsubscribe {
      bus::ChangeBus& bus;
      std::uint64_t id;
      ~Unsubscribe() { bus.unsubscribe(id); }
    } unsubscribe{bus, sub};
    // Taken before the first pass, so that changes made while it runs are still read afterwards.
    std::uint64_t cursor = bus.head();
    // Named jobs, never lambda temporaries inside a co_await: the compiler
    // destroys those twice.
    {
      auto at_start = [root] {
        if (auto ids = plan_ids(root))
          for (const auto& plan : *ids) refresh_logged(root, plan, true);
      };
      co_await runtime::run_blocking(std::move(at_start));
    }
    std::optional<std::set<std::string>> plans;
    std::map<std::string, Due> due;
    for (;;) {
      // Must come before the bus is read: a change published after the read then rings this event
      // and ends the wait below. Swapped in later, the ring could go to the old event and be
      // missed.
      auto event = wake->fresh();
      auto since = bus.events_since(cursor, 256);
      if (std::holds_alternative<bus::Gap>(since)) {
        // The changes in the gap are lost, so every plan is refreshed. The cursor moves first,
        // which leaves changes made during that pass to be read next.
        cursor = bus.head();
        auto all_again = [root] {
          if (auto ids = plan_ids(root))
            for (const auto& plan : *ids) refresh_logged(root, plan, false);
        };
        co_await runtime::run_blocking(std::move(all_again));
        continue;
      }
      auto& batch = std::get<std::vector<bus::ChangeNotice>>(since);
      const auto now = Clock::now();
      for (const auto& e : batch) {
        // Moves on for changes skipped below too; otherwise the same batch would come back each
        // turn.
        cursor = e.seq;
        if (e.entity == "*" || e.entity == "projects") plans.reset();
        // A refresh publishes plan.changed itself, so following it would make the loop feed on its
        // own output.
        if (!e.project || e.entity == "plan.changed" || !change_matters(e.entity, e.id)) continue;
        if (!plans) {
          auto list = [root] { return plan_ids(root); };
          plans = co_await runtime::run_blocking(std::move(list));
        }
        if (!plans || !plans->contains(*e.project)) continue;
        auto [it, fresh] = due.emplace(*e.project, Due{now, now});
        if (!fresh) it->second.latest = now;
      }
      std::vector<std::string> ready;
      auto next = Clock::now() + kIdle;
      for (auto it = due.begin(); it != due.end();) {
        if (it->second.at() <= Clock::now()) {
          ready.push_back(it->first);
          // Erased before its refresh runs, so a change that arrives meanwhile starts a new burst
          // with its own due time.
          it = due.erase(it);
        } else {
          next = std::min(next, it->second.at());
          ++it;
        }
      }
      for (const auto& plan : ready) {
        auto one = [root, plan] { refresh_logged(root, plan, false); };
        co_await runtime::run_blocking(std::move(one));
      }
      // A batch holds at most 256 changes and a refresh takes time, so the bus is read again
      // before sleeping; the wait is reached only with nothing read and nothing due.
      if (!ready.empty() || !batch.empty()) continue;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      // The cast drops fractions of a millisecond and the due time may just have passed, so the
      // wait is kept at 1 ms or more.
      co_await (event->wait() || runtime::sleep_for(std::max(wait, std::chrono::milliseconds(1))));
    }
  };
}

}  // namespace rez::plan_drift
