#pragma once
// The story viewer the system runs for a component library
// (/api/components/storybook...): its state, start, stop and publish.
namespace rez::api {
class Routes;
}

namespace rez::storybook_service {

void router(api::Routes& routes);

}  // namespace rez::storybook_service
