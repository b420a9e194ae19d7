#pragma once
// A project's sign-in routes: GET and POST /api/projects/:id/auth and
// GET /api/auth-recipes?template=.
#include "net/http/http.hpp"
#include "providers/project_auth/change.hpp"

namespace rez::api {
class Routes;
}

namespace rez::project_auth {

// {"error": message, "code": code} with the error's status.
http::Response error_answer(const ProjectAuthError& e);

void router(api::Routes& routes);

}  // namespace rez::project_auth
