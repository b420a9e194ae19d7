// GET /api/mcp-servers: the merged MCP server catalogue, optionally with
// whether a project has each server switched on; POST adds a URL server to
// the data plane, DELETE …/:server_id takes one out of it.
#include <algorithm>

#include "seats/materialize/data_plane.hpp"
#include "seats/materialize/materialize.hpp"
#include "seats/materialize/routes.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"
#include "project/project_store/handler_steps.hpp"
#include "project/skills/queries.hpp"

namespace rez::mcp_servers {

// The body of POST /api/mcp-servers.
struct McpAddBody {
  std::string id;
  std::string url;
  std::string transport = "stdio";  // an entry without one is a command line
  std::map<std::string, std::string> headers;
  static const json::Record<McpAddBody>& json_record();
};

const json::Record<McpAddBody>& McpAddBody::json_record() {
  using T = McpAddBody;
  static const auto r = json::record<T>("McpAddBody", json::field("id", &T::id), json::field("url", &T::url),
                                        json::field("transport", &T::transport).defaults_to(std::string("stdio")),
                                        json::field("headers", &T::headers).defaulted());
  return r;
}

}  // namespace rez::mcp_servers

REZ_JSON_RECORD(rez::mcp_servers::McpAddBody);

namespace rez::mcp_servers {

namespace {

Result<json::Value, api::Failure> list(api::Context& cx, const skills::ProjectIdQuery& q) {
  const std::optional<std::string>& project_id = q.project_id;
  const auto catalogue = materialize::load_mcp_servers(cx.state().root);
  std::vector<std::string> enabled;
  if (project_id) {
    auto meta = api::load_project(cx.state().root, *project_id);
    if (!meta) return std::unexpected(api::error_body(meta.error().status, std::move(meta.error().message)));
    enabled = meta->ai.mcp;
  }
  json::Array rows;
  for (const auto& d : catalogue.servers) {
    json::Value row = json::to_value(d);
    if (project_id)
      row.as_object().push_back("enabled", std::find(enabled.begin(), enabled.end(), d.id) != enabled.end());
    rows.push_back(std::move(row));
  }
  json::Array warnings;
  for (const auto& w : catalogue.warnings) warnings.push_back(w);
  return json::Value(json::Object{{"servers", std::move(rows)}, {"warnings", std::move(warnings)}});
}

// What the review of a stored entry found; the audit of agent
// configuration surfaces fills it once it exists.
json::Value review_of(const materialize::ServerDef&) { return json::Object{{"findings", json::Array{}}}; }

Result<json::Value, api::Failure> add(api::Context& cx, const McpAddBody& body) {
  auto stored = materialize::add_data_entry(cx.state().root, body.id, body.url, body.transport, body.headers);
  if (!stored) return std::unexpected(api::error_body(stored.error().message));
  refresh_antigravity_later(cx.state().root);
  json::Value review = review_of(*stored);
  return json::Value(json::Object{{"ok", true}, {"server", json::to_value(*stored)}, {"review", std::move(review)}});
}

Result<json::Value, api::Failure> remove(api::Context& cx, const api::Param<"server_id">& id) {
  if (auto done = materialize::remove_data_entry(cx.state().root, id.value); !done)
    return std::unexpected(api::error_body(done.error().message));
  refresh_antigravity_later(cx.state().root);
  return json::Value(json::Object{{"ok", true}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/mcp-servers", &list);
  routes.post("/api/mcp-servers", &add);
  routes.del("/api/mcp-servers/:server_id", &remove);
  agent_ui_routes(routes);
  antigravity_routes(routes);
}

}  // namespace rez::mcp_servers
