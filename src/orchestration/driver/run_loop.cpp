// The loop "task-loops" and the seats the driver starts: both on the
// runtime, the steps themselves on the blocking pool.
#include "orchestration/driver/run_loop.hpp"

#include <functional>

#include "orchestration/task_loop/seat_start.hpp"

#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::driver {

namespace asio = boost::asio;

// The captures live in the closure and not in the coroutine's frame, so the returned Body must
// outlive the coroutine it makes.
loops::Body body(Shared st) {
  return [st]() -> asio::awaitable<void> {
    note_boot();
    const fs::path root = st->root;
    std::function<std::size_t()> scan = [root] { return startup_scan(root); };
    std::size_t n = 0;
    try {
      n = co_await runtime::run_blocking(std::move(scan));
    } catch (const std::exception&) {
      // The count only feeds the log line below, so a failed scan does not keep the driver from
      // starting.
      n = 0;
    }
    if (n > 0)
      logs::info_with_details("task-loops", std::to_string(n) +
                                                " project(s) have a loop that was running: the driver carries them on");
    for (;;) {
      for (const auto& id : active_projects()) {
        std::function<void()> step = [st, id] { step_project(st, id); };
        try {
          // Awaited before the next project is taken, so this loop runs one step at a time; a step
          // that throws is logged and the pass goes on.
          co_await runtime::run_blocking(std::move(step));
        } catch (const std::exception& e) {
          logs::warn("task-loops", id + ": the step failed: " + e.what());
        }
      }
      // The rest follows a whole pass, so the time between two steps of a project grows with the
      // work of the others.
      co_await runtime::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPassRest));
    }
  };
}

void carry_on(const Shared& st, const std::string& project, const std::string& key, const task_loop::Loop& loop,
              const std::optional<NextSeat>& next) {
  if (!next || !loop.autorun || loop.status != "running") return;
  task_loop::SeatAsker asker;
  // Built here and copied into the callback, which may run after this function has returned.
  const std::string where = project + "/" + key + ": the " + next->stage + " seat did not start: ";
  task_loop::start_stage_seat(st, project, *next, asker)
      .start([where](std::optional<Result<std::string>> got, std::exception_ptr e) {
        if (e) {
          logs::warn("task-loops", where + "the start failed");
          return;
        }
        if (got && !*got) logs::warn("task-loops", where + got->error().message);
      });
}

}  // namespace rez::driver
