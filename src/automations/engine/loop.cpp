/*
 * Opens the automation engine on the blocking pool, publishes it for the rest of the program, then
 * alternates frequent pumps with rarer ticks until the stop signal. The coroutine awaits each job
 * before it hands over the next, so a pump and a tick from this loop do not overlap. The engine
 * sits in a shared holder that the coroutine and its jobs keep alive together.
 */
#include "automations/engine/loop.hpp"

#include <memory>

#include "automations/engine/engine.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::automation_engine {

loops::Body engine_loop(std::filesystem::path root) {
  return [root]() -> boost::asio::awaitable<void> {
    const auto stopped = [] { return runtime::global().stop_signal().is_set(); };
    struct Held {
      std::shared_ptr<AutomationEngine> engine;
    };
    // Stays null when opening fails; the check after the job reads that as its result.
    auto held = std::make_shared<Held>();
    // Named jobs, never lambda temporaries inside a co_await.
    auto open_job = [root, held] {
      auto e = AutomationEngine::open(Options{root, automations::approved_store(root), {}});
      if (!e) {
        logs::warn("automations", "the automation engine did not start: " + e.error().message);
        return;
      }
      held->engine = *e;
      // The first tick's recovery runs before any run can start.
      held->engine->tick();
      automations::set_engine(held->engine);
      trigger_sources::install(held->engine->supervisor());
    };
    co_await runtime::run_blocking(std::move(open_job));
    if (!held->engine) {
      co_await runtime::global().stop_signal().wait();
      co_return;
    }
    // Runs on every way out from here on, an exception included. It is built after the null check,
    // so its destructor can rely on engine being set.
    struct Clear {
      std::shared_ptr<AutomationEngine> engine;
      ~Clear() {
        engine->stop_sources();
        trigger_sources::uninstall();
        automations::clear_engine();
      }
    } clear{held->engine};
    for (;;) {
      // Ten waits of 500 ms put 5 s between ticks, plus whatever the pumps take.
      for (int half = 0; half < 10; ++half) {
        co_await runtime::sleep_for(std::chrono::milliseconds(500));
        if (stopped()) co_return;
        // What the trigger sources queued starts now, not at the next tick.
        auto pump_job = [held] {
          try {
            held->engine->pump();
          } catch (const std::exception& e) {
            logs::error_detail("automations", std::string("taking in the triggers' runs panicked: ") + e.what());
          }
        };
        co_await runtime::run_blocking(std::move(pump_job));
      }
      auto tick_job = [held] {
        try {
          held->engine->tick();
        } catch (const std::exception& e) {
          logs::error_detail("automations", std::string("a tick of the automation engine panicked: ") + e.what());
        }
      };
      co_await runtime::run_blocking(std::move(tick_job));
    }
  };
}

}  // namespace rez::automation_engine
