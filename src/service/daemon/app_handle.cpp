/*
 * Keeps two separate copies of the window's handle, one for the desktop bridge and one for the
 * browser operations, and works out the interface's address from the first. Setting one leaves the
 * other empty.
 */
#include "service/daemon/app_handle.hpp"

#include <cstdlib>
#include <mutex>

#include "base/env/env.hpp"

namespace rez {

namespace {

class HandleCell {
 public:
  void set(desktop::AppHandle h) {
    std::lock_guard lk(mu_);
    if (!value_) value_ = std::move(h);
  }
  // Answers a copy, so callers run the handle's functions without holding the lock.
  std::optional<desktop::AppHandle> get() {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  std::optional<desktop::AppHandle> value_;
};

// Both live as long as the process: window threads may read them at exit.
HandleCell& bridge_cell() {
  static auto* c = new HandleCell;
  return *c;
}
HandleCell& browser_cell() {
  static auto* c = new HandleCell;
  return *c;
}

}  // namespace

void desktop::set_app_handle(AppHandle handle) { bridge_cell().set(std::move(handle)); }
std::optional<desktop::AppHandle> desktop::app_handle() { return bridge_cell().get(); }

void browser::set_app_handle(desktop::AppHandle handle) { browser_cell().set(std::move(handle)); }
std::optional<desktop::AppHandle> browser::app_handle() { return browser_cell().get(); }

std::string daemon::ui_origin() {
  if (auto dev = env::given("REZ_WEB_DEV_URL")) return *dev;
  // A stored handle with an empty origin counts as none, and the development server's address is
  // used.
  if (auto h = desktop::app_handle(); h && !h->origin.empty()) return h->origin;
  return std::string(desktop::kDevServerOrigin);
}

}  // namespace rez
