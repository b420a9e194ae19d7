#pragma once
// POST /api/projects/:id/unfurl: a link-preview card for a public address.
namespace rez::api {
class Routes;
}

namespace rez::unfurl {

void router(api::Routes& routes);

}  // namespace rez::unfurl
