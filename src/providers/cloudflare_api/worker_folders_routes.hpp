#pragma once
// The routes that change a project's Worker folders: a new Worker, the
// probe of a folder offered as its source, removal (and undeploying),
// marking a Worker as a template, converting a folder, and the function
// template catalogue.
namespace rez::api {
class Routes;
}

namespace rez::cloudflare_api {

void worker_folder_routes(api::Routes& routes);

}  // namespace rez::cloudflare_api
