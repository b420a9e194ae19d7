#pragma once
// The window's registration routes, /api/desktop.
#include <cstdint>
#include <optional>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::daemon {

// DELETE /api/desktop: a closing window removes its registration.
struct DesktopQuery {
  // The closing window's process id: only its registration goes; none:
  // the registration goes whatever window holds it.
  std::optional<std::uint32_t> pid;
  static constexpr bool kQuery = true;
  static const json::Record<DesktopQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::daemon
