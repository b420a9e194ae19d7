#pragma once
// The knowledge-graph read routes: the built-in registry, one node with its
// chunks and neighbours, the graph view and the search of a project.
#include "control/api/adapter.hpp"

namespace rez::kg_api {

void read_routes(api::Routes& routes);

}  // namespace rez::kg_api
