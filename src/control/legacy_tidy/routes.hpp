#pragma once
// The retired terminal add-on's routes: its old paths answer 410, its
// leftovers are reported and tidied under /api/legacy/.
namespace rez::api {
class Context;
class Routes;
}

namespace rez::legacy_tidy {

struct LegacyScan;
struct TidyAnswer;

// GET /api/legacy/<add-on>: the scan.
LegacyScan scan_route(api::Context& cx);
// POST /api/legacy/<add-on>/tidy: {found, tidied}.
TidyAnswer tidy_route(api::Context& cx);

void router(api::Routes& routes);

}  // namespace rez::legacy_tidy
