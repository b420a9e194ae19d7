#pragma once
// POST /api/mdx/check and GET /api/mdx/components.
namespace rez::api {
class Routes;
}

namespace rez::mdx_check {

void router(api::Routes& routes);

}  // namespace rez::mdx_check
