#pragma once
// GET /api/release-notes: every feature of the system, release by release,
// listed and searched from the catalogue built into the program.
namespace rez::api {
class Routes;
}

namespace rez::release_notes {

void router(api::Routes& routes);

}  // namespace rez::release_notes
