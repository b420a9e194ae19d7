#pragma once
// The catalogue routes of the layout editors: GET /api/layout-presets and
// GET /api/config/components. Both read only and always answer 200.
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::api {
class Routes;
}

namespace rez::layout {

// {"presets": one summary per preset in effect, "userPath": where the
// user's presets file is (whether or not it exists), "warnings": what in
// that file could not be used}.
http::Response layout_presets();

// {"components", "badges", "railTargets", "viewLayouts", "widgetColumns",
// "terminalProfiles"}: the building blocks of a project screen.
http::Response config_components(const std::vector<std::string>& terminal_profiles);

void router(api::Routes& routes);

}  // namespace rez::layout
