#pragma once
// The D1 browser's routes (/api/cloud/d1/:id/...): the SQL console with its
// read-only mode and the saved queries.
namespace rez::api {
class Routes;
}

namespace rez::cloudflare_d1 {

void router(api::Routes& routes);

}  // namespace rez::cloudflare_d1
