#pragma once
// The lead lease's routes: the lead's ready call (the others come with the
// lease's own area).
namespace rez::api {
class Routes;
}

namespace rez::lead_lease {
void router(api::Routes& routes);
}
