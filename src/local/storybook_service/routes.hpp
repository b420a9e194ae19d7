#pragma once
// The story viewer the system runs for a component library
// (/api/components/storybook...): its state, start, stop and publish. Least
// form: the routes are served later; their query records are declared, so
// a query that does not decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::storybook_service {

void router(api::Routes& routes);

}  // namespace rez::storybook_service
