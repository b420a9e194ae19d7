#pragma once
// The service's own memory: GET /api/diag/memory, POST /api/diag/malloc-trim
// and POST /api/diag/heap-profile.
namespace rez::api {
class Routes;
}

namespace rez::diag {

void router(api::Routes& routes);

}  // namespace rez::diag
