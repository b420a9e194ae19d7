#pragma once
// Whether the examples of a project's .mdx files may run in the window's
// preview: GET /api/projects/:id/mdx/run-examples?path= reads a file's
// switch (every caller the gate admits), PUT sets it (the window only).
namespace rez::api {
class Routes;
}

namespace rez::mdx_examples {

void router(api::Routes& routes);

}  // namespace rez::mdx_examples
