#pragma once
// A project's attachments (/api/projects/:id/attachments...): add, list
// (with a validator for pollers), edit the title and note, detach; the
// grouped view GET /attached and the house standards GET /standards.
namespace rez::api {
class Routes;
}

namespace rez::attachments {

void router(api::Routes& routes);

}  // namespace rez::attachments
