#pragma once
// The retired terminal add-on's routes: its old paths answer 410, its
// leftovers are reported and tidied under /api/legacy/.
namespace rez::api {
class Routes;
}

namespace rez::legacy_tidy {

void router(api::Routes& routes);

}  // namespace rez::legacy_tidy
