#include "seats/seats/routes_roles.hpp"

#include "seats/agent_roles/agent_roles.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"

namespace rez::seats {

namespace {

using RoleAnswer = Result<json::Value, api::Failure>;
using Texts = std::vector<std::string>;

// The body of POST /api/agent-roles: a merge over the stored role (or a new
// one). An absent key keeps; null clears the lists and the format.
struct RoleBody {
  std::string id;
  std::optional<std::string> label, profile, instructions;
  json::Patch<Texts> skills, mcp, tools;
  std::optional<bool> subagent;
  json::Patch<agent_roles::DocFormat> doc_format;
  static const json::Record<RoleBody>& json_record() {
    static const auto r = json::record<RoleBody>(
        "RoleBody", json::field("id", &RoleBody::id), json::field("label", &RoleBody::label),
        json::field("profile", &RoleBody::profile), json::field("instructions", &RoleBody::instructions),
        json::field("skills", &RoleBody::skills), json::field("mcp", &RoleBody::mcp),
        json::field("subagent", &RoleBody::subagent), json::field("tools", &RoleBody::tools),
        json::field("docFormat", &RoleBody::doc_format));
    return r;
  }
};

api::Failure refused_roles(std::string sentence) { return api::error_body(std::move(sentence)); }

void merge_list_roles(std::optional<Texts>& into, const json::Patch<Texts>& p) {
  if (p.is_clear()) into.reset();
  if (p.is_set()) into = p.value();
}

RoleAnswer list_agent_roles(api::Context& cx) {
  auto roles = agent_roles::list_roles(cx.state().root);
  if (!roles) return std::unexpected(refused_roles(roles.error().message));
  json::Array rows;
  for (const auto& r : *roles) rows.push_back(json::to_value(r));
  return json::Value(json::Object{{"roles", json::Value(std::move(rows))}});
}

RoleAnswer get_agent_role(api::Context& cx, const api::Param<"role_id">& id) {
  auto role = agent_roles::find(cx.state().root, id.value);
  if (!role) return std::unexpected(refused_roles(role.error().message));
  return json::to_value(*role);
}

RoleAnswer save_agent_role(api::Context& cx, const RoleBody& b) {
  const auto& root = cx.state().root;
  agent_roles::Role role;
  if (auto found = agent_roles::find(root, b.id)) {
    role = std::move(*found);
  } else {
    role.id = b.id;
    role.label = b.id;
    role.profile = "claude";
  }
  if (b.doc_format.is_clear()) role.doc_format.reset();
  if (b.doc_format.is_set()) role.doc_format = b.doc_format.value();
  if (b.label) role.label = *b.label;
  if (b.profile) role.profile = *b.profile;
  if (b.instructions) role.instructions = *b.instructions;
  merge_list_roles(role.skills, b.skills);
  merge_list_roles(role.mcp, b.mcp);
  merge_list_roles(role.tools, b.tools);
  if (b.subagent) role.subagent = *b.subagent;
  if (auto ok = agent_roles::save(root, role); !ok) return std::unexpected(refused_roles(ok.error().message));
  return json::Value(json::Object{{"ok", true}, {"role", json::to_value(role)}});
}

RoleAnswer remove_agent_role(api::Context& cx, const api::Param<"role_id">& id) {
  if (auto ok = agent_roles::remove(cx.state().root, id.value); !ok)
    return std::unexpected(refused_roles(ok.error().message));
  return json::Value(json::Object{{"ok", true}, {"removed", id.value}});
}

}  // namespace

void role_routes(api::Routes& routes) {
  routes.get("/api/agent-roles", &list_agent_roles);
  routes.post("/api/agent-roles", &save_agent_role);
  routes.get("/api/agent-roles/:role_id", &get_agent_role);
  routes.del("/api/agent-roles/:role_id", &remove_agent_role);
}

}  // namespace rez::seats
