#pragma once
// POST /api/projects/:id/scan/repo: the project's own repository read for
// its technology, the proposals landed as choices when asked.
#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::scan {

struct ScanRepoBody {
  bool record = false;  // land the proposals as technology choices
  static const json::Record<ScanRepoBody>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::scan
