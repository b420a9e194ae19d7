/*
 * Repeats a sync_all pass and a 20-second pause until the stop signal is set, handing the blocking
 * pass to run_blocking and logging each error with its project id.
 */
#include "pipeline/pipeline_routes/watcher.hpp"

#include <chrono>
#include <string>

#include "pipeline/pipeline_routes/sync.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::pipeline_routes {

namespace {

constexpr std::chrono::milliseconds kEvery{20000};
constexpr std::chrono::milliseconds kStep{500};

void note_error(std::string_view project_id, std::string_view sentence) {
  logs::info_with_details("pipeline", std::string(project_id) + ": " + std::string(sentence));
}

}  // namespace

loops::Body watcher_loop(std::filesystem::path root) {
  return [root]() -> boost::asio::awaitable<void> {
    const auto stopped = [] { return runtime::global().stop_signal().is_set(); };
    for (;;) {
      // A named job, never a lambda temporary inside a co_await.
      auto pass = [root] { sync_all(root, &note_error); };
      co_await runtime::run_blocking(std::move(pass));
      // Sleeps in half-second steps so a stop is noticed soon; a pass already running finishes
      // first. The pause starts after the pass, so passes never overlap within one loop.
      for (auto left = kEvery; left.count() > 0; left -= kStep) {
        co_await runtime::sleep_for(std::min(left, kStep));
        if (stopped()) co_return;
      }
    }
  };
}

}  // namespace rez::pipeline_routes
