#pragma once
// POST /api/projects/:id/find; the project ask (POST /api/projects/:id/ask)
// and the ask jobs' read and follow-up routes under /api/ask/, whichever
// route started the job.
namespace rez::api {
class Routes;
}

namespace rez::find {
void router(api::Routes& routes);
}
