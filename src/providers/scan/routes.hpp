#pragma once
// POST /api/projects/:id/scan/repo and …/scan/url: the project's own
// repository, or a page it has deployed, read for its technology, the
// proposals landed as choices when asked.
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::scan {

struct ScanRepoBody {
  bool record = false;  // land the proposals as technology choices
  static const json::Record<ScanRepoBody>& json_record();
};

// POST /api/projects/:id/scan/url: a deployed page's technology.
struct ScanUrlBody {
  std::string url;
  bool record = false;  // land the proposals as technology choices
  static const json::Record<ScanUrlBody>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::scan
