#pragma once
// The shared UI component library (/api/components...): its listing and
// switch, its sets and components, their moves and pushes. Least form: the
// routes are served later; their query records are declared, so a query
// that does not decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::component_library {

void router(api::Routes& routes);

}  // namespace rez::component_library
