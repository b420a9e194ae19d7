#pragma once
// POST /api/search/files: the window's search box, streamed as JSON lines.
namespace rez::api {
class Routes;
}

namespace rez::search_files {

void router(api::Routes& routes);

}  // namespace rez::search_files
