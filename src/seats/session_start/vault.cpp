// The vault member of an agent's session start: the values its servers
// name, resolved on a thread of its own and waited for a bounded time, so
// a vault that waits on its back end never holds the terminal up.
#include <atomic>
#include <mutex>

#include "seats/session_start/session_start.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/bounded.hpp"

namespace rez::session_start {

namespace {

std::mutex& vault_resolver_lock() {
  static std::mutex m;
  return m;
}
VaultResolver& vault_resolver_slot() {
  static VaultResolver r;
  return r;
}
std::atomic<int>& vault_running() {
  static std::atomic<int> n{0};
  return n;
}

}  // namespace

void set_vault_resolver(VaultResolver resolver) {
  std::lock_guard held(vault_resolver_lock());
  vault_resolver_slot() = std::move(resolver);
}

int vault_threads_running() { return vault_running().load(); }

std::optional<Result<VaultValues>> run_bounded(const VaultRefs& refs, std::chrono::milliseconds within,
                                               const std::optional<std::string>& project) {
  VaultResolver resolve;
  {
    std::lock_guard held(vault_resolver_lock());
    resolve = vault_resolver_slot();
  }
  if (!resolve) return Result<VaultValues>(std::unexpected(Error{std::string(kNoVaultResolver)}));
  auto answered = runtime_threads::call_within<Result<VaultValues>>(
      "session-start", vault_running(), kMaxVaultThreads, within,
      [resolve = std::move(resolve), refs, project]() -> Result<VaultValues> {
        // A failure inside the thread is its answer.
        try {
          return resolve(refs, project);
        } catch (const std::exception& e) {
          return std::unexpected(Error{std::string("the vault failed: ") + e.what()});
        }
      });
  if (!answered) logs::warn("session-start", kVaultTimeoutWarning);
  return answered;
}

}  // namespace rez::session_start
