#pragma once
// The API catalogue's route.
namespace rez::api {
class Routes;
}

namespace rez::schema {

// GET /api/schema.
void router(api::Routes& routes);

}  // namespace rez::schema
