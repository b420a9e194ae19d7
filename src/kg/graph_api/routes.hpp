#pragma once
// GET and POST /api/projects/:id/graph/node, POST …/graph/node/remove,
// …/graph/link, …/graph/unlink and …/graph/query: forwarded to the
// code-graph service with the verified caller as the writer.
namespace rez::api {
class Routes;
}

namespace rez::graph_api {
void router(api::Routes& routes);
}
