#pragma once
// GET /api/projects/:id/mcp-approvals: the repository's own MCP servers the
// project's sessions would start, each approved, new or changed; PUT: the
// person's answer for one of them. Only the person answers: an agent grant
// or the terminal credential is refused.
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::mcp_approvals {

struct ApprovalBody {
  std::string file;
  std::string name;
  std::string digest;
  bool approved = true;
  static const json::Record<ApprovalBody>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::mcp_approvals
