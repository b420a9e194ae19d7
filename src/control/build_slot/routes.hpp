#pragma once
// GET /api/build-slot: who holds the machine's build slot and who waits.
namespace rez::api {
class Routes;
}

namespace rez::build_slot {

void router(api::Routes& routes);

}  // namespace rez::build_slot
