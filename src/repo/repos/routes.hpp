#pragma once
// The provider-neutral repositories API (/api/repos...): the connected
// providers, their repositories browsed, made and cloned, their tokens and
// connections. Least form: the routes are served later; their query records
// are declared, so a query that does not decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::repos {

void router(api::Routes& routes);

}  // namespace rez::repos
