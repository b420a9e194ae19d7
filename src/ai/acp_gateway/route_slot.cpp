#include "ai/acp_gateway/route_slot.hpp"

#include <mutex>
#include <shared_mutex>

namespace rez::acp_gateway {

namespace {
struct Slot {
  std::shared_mutex m;
  std::shared_ptr<const InstalledRoute> route;
};
Slot& slot() {
  static Slot s;
  return s;
}
}  // namespace

void set_builtin_route(std::shared_ptr<const InstalledRoute> route) {
  std::shared_ptr<const InstalledRoute> old;
  {
    std::unique_lock lk(slot().m);
    old = std::exchange(slot().route, std::move(route));
  }
  // The route taken out is let go outside the lock.
}

std::shared_ptr<const InstalledRoute> builtin_route() {
  std::shared_lock lk(slot().m);
  return slot().route;
}

std::string builtin_status() {
  auto route = builtin_route();
  return route ? route->status() : std::string(kNotListening);
}

}  // namespace rez::acp_gateway
