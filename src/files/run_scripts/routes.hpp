#pragma once
// A project's run scripts (/api/projects/:id/run-scripts...): the scripts it
// can run and the entries the person authors. Least form: the routes are
// served later; their query records are declared, so a query that does not
// decode is refused already.
namespace rez::api {
class Routes;
}

namespace rez::run_scripts {

void router(api::Routes& routes);

}  // namespace rez::run_scripts
