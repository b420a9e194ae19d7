#pragma once
// The GraphQL playground routes: POST /api/graphql, GET /api/graphql/status,
// PUT /api/graphql/settings.
namespace rez::api {
class Routes;
}
namespace rez::graphql {
void router(api::Routes& routes);
}
