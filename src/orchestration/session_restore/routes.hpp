#pragma once
// The restore routes: what the start-up restore did and which panes wait
// (GET /api/restore), their go-ahead (POST /api/restore/resume, /wake) and
// the restore gate's breaker (POST /api/restore/gate/reset).
namespace rez::api {
class Routes;
}

namespace rez::session_restore {

void router(api::Routes& routes);

}  // namespace rez::session_restore
