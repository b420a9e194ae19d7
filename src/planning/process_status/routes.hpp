#pragma once
// The process routes: the document a project works under (read, replaced,
// patched, copied to its group), the status of its stages, and the tick of
// a manual stage.
namespace rez::api {
class Routes;
}

namespace rez::process_status {

void router(api::Routes& routes);

}  // namespace rez::process_status
