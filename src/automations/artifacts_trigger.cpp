/*
 * Makes the shared state on first use and registers a trigger object that holds it.
 */
#include "automations/artifacts_trigger.hpp"

namespace rez::artifacts_trigger {

const std::shared_ptr<State>& state() {
  static const std::shared_ptr<State> s = std::make_shared<State>();
  return s;
}

void register_kind() { automations::register_second(std::make_shared<Trigger>(state())); }

}  // namespace rez::artifacts_trigger
