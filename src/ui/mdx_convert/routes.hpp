#pragma once
// POST /api/mdx/convert: a Markdown text turned into MDX.
namespace rez::api {
class Routes;
}
namespace rez::mdx_convert {
void router(api::Routes& routes);
}
