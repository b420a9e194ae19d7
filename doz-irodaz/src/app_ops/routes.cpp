// The application-graph routes under /v1/projects/:id/app.
#include "app_ops/app_ops.hpp"
#include "server/stores.hpp"

namespace rez::app_ops {

std::vector<zavava_server::Route> routes() { return {}; }

}  // namespace rez::app_ops
