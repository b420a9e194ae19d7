#pragma once
// GET /api/supabase/details: the running local stack's status document with
// its secrets put in the vault and redacted, null while it is not running.
namespace rez::api {
class Routes;
}

namespace rez::supabase {

void router(api::Routes& routes);

}  // namespace rez::supabase
