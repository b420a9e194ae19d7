#pragma once
// The emulator routes under /api/emulator.
namespace rez::api {
class Routes;
}

namespace rez::emulator {

void router(api::Routes& routes);

}  // namespace rez::emulator
