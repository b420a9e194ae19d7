#pragma once
// The item-thread routes: an item's thread, a decision recorded from an
// answered question, and the tasks a decision sets in motion.
namespace rez::api {
class Routes;
}

namespace rez::thread {

void router(api::Routes& routes);

}  // namespace rez::thread
