#include "seats/agent_changes/changes_loop.hpp"

#include <exception>
#include <optional>

#include "base/clock/clock.hpp"
#include "seats/agent_changes/capture.hpp"
#include "seats/agent_changes/retention.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::agent_changes {

namespace {
constexpr const char* kScope = "agent_changes";
}  // namespace

loops::Body changes_loop(std::filesystem::path root) {
  return [root]() -> boost::asio::awaitable<void> {
    std::optional<std::int64_t> last_retention;  // monotonic ms
    for (;;) {
      // Live capture records edits as they happen; what the hooks missed
      // (a dropped payload, a session without the hook) is read back here
      // from the sessions of the last 9 hours.
      try {
        const CatchUpCounts c = co_await runtime::run_blocking([root] {
          const std::int64_t at = clock::now_unix_ms();
          auto rows = claude_sessions::list_sessions(true).rows;
          // Not kept as the listing others answer from: a session that
          // starts in the next seconds must be found by its id at once.
          claude_sessions::forget_listing();
          return catch_up_sweep(take_settings(root, at), rows, at);
        });
        logs::info_with_details(kScope, catch_up_line(c, dropped_payloads()));
        if (const auto failures = catch_up_failures_line(c)) logs::warn(kScope, *failures);
      } catch (const std::exception& e) {
        logs::warn(kScope, std::string("the catch-up failed: ") + e.what());
      }
      const std::int64_t now = clock::monotonic_ms();
      if (!last_retention || now - *last_retention >= kRetentionEveryMs) {
        try {
          const RetentionCounts c =
              co_await runtime::run_blocking([root] { return retention(root, clock::now_unix_ms()); });
          if (c.patches > 0 || c.orphans > 0) logs::info_with_details(kScope, retention_line(c));
        } catch (const std::exception& e) {
          logs::warn(kScope, std::string("the retention sweep failed: ") + e.what());
        }
        last_retention = clock::monotonic_ms();
      }
      co_await runtime::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kChangesPass));
    }
  };
}

void start_loop(const std::filesystem::path& root) {
  if (!enabled()) {
    start(root);  // says that capture is off
    return;
  }
  loops::spawn_loop("agent-changes", changes_loop(root));
}

}  // namespace rez::agent_changes
