#include "kg/supervisor/loop.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <set>

#include "service/pool_watch/hold.hpp"
#include "kg/kg/backend.hpp"
#include "kg/link/store_choice.hpp"
#include "kg/supervisor/supervisor.hpp"
#include "service/daemon/daemon.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::supervisor {

namespace {

// What the graph daemon's coming up changes: the knowledge graph moves onto
// it when it is the chosen store and not linked yet, and kivd.json, when
// this process wrote it, learns where the daemon listens.
std::function<void()> zavava_came_up(std::filesystem::path root) {
  return [root] {
    (void)link::adopt_when_up(root);
    const auto data = daemon::written_data_dir();
    if (!data) return;
    if (auto r = daemon::refresh_info(*data); !r)
      logs::warn("daemon", "kivd.json could not say where the graph daemon is: " + r.error().message);
  };
}

struct Shared {
  std::mutex mu;
  std::unique_ptr<Supervisor> sup;
  std::set<std::string> held;  // the services seen on the hold list
};

void pass(const std::filesystem::path& root, Shared& s) {
  std::lock_guard lock(s.mu);
  if (!s.sup) {
    s.sup = std::make_unique<Supervisor>(supervised_list(root, zavava_came_up(root)));
  }
  for (const auto& svc : s.sup->services()) {
    const std::string id = svc->id();
    const bool held = pool_watch::is_held(id);
    if (held && !s.held.contains(id)) {
      s.held.insert(id);
      s.sup->mark_stopped(id);
    } else if (!held && s.held.erase(id)) {
      s.sup->start_requested(id);
    }
  }
  apply_changes(*s.sup, std::chrono::steady_clock::now(), [](const ServiceHealth& row) { record_event(row); });
}

}  // namespace

loops::Body run_loop(std::filesystem::path root) {
  return [root]() -> boost::asio::awaitable<void> {
    auto shared = std::make_shared<Shared>();
    const auto stopped = [] { return runtime::global().stop_signal().is_set(); };
    for (;;) {
      for (int half = 0; half < 2; ++half) {
        co_await runtime::sleep_for(std::chrono::milliseconds(500));
        if (stopped()) co_return;
      }
      // The start-up decision starts the daemon itself; the supervisor
      // takes over once it is made.
      if (!kg::wait_started(std::chrono::milliseconds(0))) continue;
      // Named first: a temporary inside the co_await would not outlive the
      // wait. A pass that throws is reported and the next one runs.
      auto one = [root, shared] {
        try {
          pass(root, *shared);
        } catch (const std::exception& e) {
          logs::warn("supervisor", std::string("a supervision pass failed: ") + e.what());
        }
      };
      co_await runtime::run_blocking(std::move(one));
    }
  };
}

}  // namespace rez::supervisor
