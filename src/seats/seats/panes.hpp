#pragma once
// POST /api/agents/panes: a plain shell in a terminal of the project's
// folder, with the credential of whoever asked: the owner's terminal
// credential, or for an agent a grant narrowed from its own, recorded against
// the pane and revoked when the pane's terminal ends.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Context;
}
namespace rez::http {
struct Response;
}

namespace rez::seats {

struct PaneBody {
  std::optional<std::string> place, project_id, target_pane_id, label;
  static const json::Record<PaneBody>& json_record();
};

http::Response open_pane(api::Context& cx, const PaneBody& body);

}  // namespace rez::seats
