#include "storedb/vault_sync/loop.hpp"

#include <chrono>
#include <exception>

#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"
#include "storedb/vault_sync/vault_sync.hpp"

namespace rez::secrets_sync {

loops::Body sync_loop() {
  return []() -> boost::asio::awaitable<void> {
    const auto stopped = [] { return runtime::global().stop_signal().is_set(); };
    for (;;) {
      // Named jobs, never lambda temporaries inside a co_await.
      auto pass = [] {
        try {
          if (is_enabled()) (void)run();
        } catch (const std::exception& e) {
          logs::warn("secrets_sync", std::string("reconcile task panicked: ") + e.what());
        }
      };
      co_await runtime::run_blocking(std::move(pass));
      // Until the next tick, a wake or the stop, looked at every 100 ms.
      for (int tick = 0; tick < 300; ++tick) {
        co_await runtime::sleep_for(std::chrono::milliseconds(100));
        if (stopped()) co_return;
        if (take_wake()) break;
      }
    }
  };
}

}  // namespace rez::secrets_sync
