#pragma once
// The account's routes (/api/cloud/...): its status, R2 buckets and
// listings, and the D1 database list.
namespace rez::api {
class Routes;
}

namespace rez::cloudflare_api {

void router(api::Routes& routes);

}  // namespace rez::cloudflare_api
