// GET /api/mcp-servers: the merged MCP server catalogue, optionally with
// whether a project has each server switched on.
#include <algorithm>

#include "agents/materialize/materialize.hpp"
#include "agents/materialize/routes.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"

namespace rez::mcp_servers {

namespace {

// Answers 200 with the whole catalogue even when lists were faulty, since loading turns problems
// into warnings. Only a bad query or a projectId whose project cannot be read is refused.
Result<json::Value, api::Failure> list(api::Context& cx) {
  auto fields = api::query_fields(cx.request().query, {"projectId"});
  if (!fields) return std::unexpected(api::Failure(fields.error()));
  const std::optional<std::string>& project_id = (*fields)[0];
  const auto catalogue = materialize::load_mcp_servers(cx.state().root);
  std::vector<std::string> enabled;
  if (project_id) {
    auto meta = project::get(cx.state().root, *project_id);
    if (!meta) {
      const std::string& why = meta.error().message;
      // The status hangs on the wording of the project store's message: "no such" or "No such
      // file" gives 404, any other text 400. Rewording those errors changes the answer's status.
      const bool missing = why.find("no such") != std::string::npos || why.find("No such file") != std::string::npos;
      return std::unexpected(
          api::Failure(api::Refusal{static_cast<std::uint16_t>(missing ? 404 : 400), json::Object{{"error", why}}}));
    }
    enabled = meta->ai.mcp;
  }
  json::Array rows;
  for (const auto& d : catalogue.servers) {
    json::Value row = json::to_value(d);
    // The key is present only when a project was named, so a client can tell "not asked" from
    // "switched off".
    if (project_id)
      row.as_object().push_back("enabled", std::find(enabled.begin(), enabled.end(), d.id) != enabled.end());
    rows.push_back(std::move(row));
  }
  json::Array warnings;
  // An id in the project's list that the catalogue lacks gets no row and no warning here.
  for (const auto& w : catalogue.warnings) warnings.push_back(w);
  return json::Value(json::Object{{"servers", std::move(rows)}, {"warnings", std::move(warnings)}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/mcp-servers", &list);
  agent_ui_routes(routes);
  antigravity_routes(routes);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"POST /api/mcp-servers"}, "API handlers: runs, voice, automations opt-in");
  routes.later({"DELETE /api/mcp-servers/:server_id"}, "API handlers: installs, trash, terminals");
}

}  // namespace rez::mcp_servers
