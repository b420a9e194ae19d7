#pragma once
// The UI intelligence routes. Not served yet: each answers 501, and the two
// searches' query records are declared, so a query that does not decode is
// refused before that.
namespace rez::api {
class Routes;
}

namespace rez::ui_intel {

void router(api::Routes& routes);

}  // namespace rez::ui_intel
