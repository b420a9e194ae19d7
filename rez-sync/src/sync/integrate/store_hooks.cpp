/*
 * Wraps each write step in the project's folder lock: the step's own result is passed on, while a
 * lock that cannot be had becomes an IntegrateError and the step does not run.
 */
#include "sync/integrate/store_hooks.hpp"

#include <chrono>

#include "store/lock/lock.hpp"

namespace rez::sync::integrate {

StoreHooks folder_lock_hooks(std::filesystem::path project,
                             std::function<void(const std::vector<std::string>&)> changed) {
  StoreHooks hooks;
  hooks.with_write_lock = [project = std::move(project)](const Step& step) -> Result<void, IntegrateError> {
    auto held = store::lock::acquire(project, std::chrono::seconds(30));
    if (!held) return std::unexpected(IntegrateError::failure(held.error().text()));
    return step();
  };
  hooks.paths_changed = std::move(changed);
  return hooks;
}

}  // namespace rez::sync::integrate
