/*
 * Turns two environment settings into a reason for staying on the old stores, or none.
 */
#include "kg/link/store_choice.hpp"

#include "base/env/env.hpp"

namespace rez::link {

std::optional<std::string> old_store_reason() {
  if (auto v = env::raw("DOZ_IRODAZ")) {
    auto on = env::flag_word(*v);
    if (on == false) return "DOZ_IRODAZ is off: this run keeps the knowledge graph on its old stores.";
    // Returning here lets an explicit on outrank REZ_DEV; an unrecognised word falls through to
    // that check.
    if (on == true) return std::nullopt;
  }
  if (env::flag("REZ_DEV") == true) {
    return "A development run (REZ_DEV) keeps the knowledge graph on its old stores; DOZ_IRODAZ=on gives it the "
           "daemon.";
  }
  return std::nullopt;
}

}  // namespace rez::link
