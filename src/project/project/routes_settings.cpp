// The settings and switches of one project: the settings patch, the type,
// the agents' skills and MCP servers, the branding and hiding.
#include <algorithm>
#include <string>
#include <utility>

#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/config/store.hpp"
#include "project/project/engine_hooks.hpp"
#include "project/project_store/project.hpp"
#include "project/project/routes.hpp"
#include "project/spaces/edit.hpp"
#include "project/styles/styles.hpp"
#include "project/project/settings.hpp"
#include "project/project/switches.hpp"
#include "project/skills/skills.hpp"
#include "repo/worktrees/scan.hpp"
#include "files/agent_launch/agent_launch.hpp"
#include "control/errors/errors.hpp"

namespace rez::project {

namespace {

// Binds the JSON key typeId to type_id. The record is a function-local static, so it is built on
// the first call and the same one is returned after that.
struct ProjectTypeBody {
  std::string type_id;
  static const json::Record<ProjectTypeBody>& json_record() {
    static const auto r = json::record<ProjectTypeBody>("ProjectTypeBody", json::field("typeId", &ProjectTypeBody::type_id));
    return r;
  }
};

// The skill is named by slug and enabled carries the state wanted, not a toggle, so the request
// says outright whether the skill should be on or off.
struct SkillEnableBody {
  std::string slug;
  bool enabled = false;
  static const json::Record<SkillEnableBody>& json_record() {
    static const auto r = json::record<SkillEnableBody>("SkillEnableBody", json::field("slug", &SkillEnableBody::slug),
                                                        json::field("enabled", &SkillEnableBody::enabled));
    return r;
  }
};

struct McpEnableBody {
  std::string id;
  bool enabled = false;
  static const json::Record<McpEnableBody>& json_record() {
    static const auto r = json::record<McpEnableBody>("McpEnableBody", json::field("id", &McpEnableBody::id),
                                                      json::field("enabled", &McpEnableBody::enabled));
    return r;
  }
};

// The field is marked defaulted, so a body that leaves archived out keeps the member's initial
// false and is handled as a request to take the project out of the archive.
struct ArchiveBody {
  bool archived = false;
  static const json::Record<ArchiveBody>& json_record() {
    static const auto r =
        json::record<ArchiveBody>("ArchiveBody", json::field("archived", &ArchiveBody::archived).defaulted());
    return r;
  }
};

using Answer = Result<json::Value, api::Failure>;

const std::filesystem::path& root_of(const api::Context& cx) { return cx.state().root; }
// A failure sentence as every project route answers one: {"error":
// sentence}, 404 when it names something missing, else 400.
api::Failure refusal(std::uint16_t status, std::string text) {
  return api::error_body(status, std::move(text));
}
// The status is derived from the wording of the message by api::from_text, so changing an error
// sentence in a store can change the HTTP status a client gets.
api::Failure by_text(const Error& e) { return refusal(api::from_text(e.message).status, e.message); }
// A change that failed on a project that is not there answers as every
// project route does for one.
api::Failure missing_or(const api::Context& cx, const Error& e, const api::Param<"id">& path_id) {
  auto there = exists(root_of(cx), path_id.value);
  // The 404 needs a lookup that worked and said no. When the lookup itself fails, the original
  // error is answered instead.
  if (there && !*there)
    return refusal(404, "no such project: " + path_id.value);
  return by_text(e);
}
json::Value texts(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

// An agent or a tool may set the default terminal only to a variant whose
// mode the person allows that agent; a more permissive one is replaced by
// the allowed one. The window sets what it sends.
Result<void, api::Failure> allowed_terminal(const api::Context& cx, json::Object& patch,
                                            const api::Param<"id">& path_id) {
  if (!actor::client_is_not_ui()) return {};
  // This points into the caller's patch, so the assignment at the end rewrites the value that
  // update_meta_route goes on to store.
  json::Value* asked = patch.find("defaultTerminal");
  // A missing key, a null that clears the setting, or a value of another type picks no terminal
  // level, so it passes through unchanged.
  if (!asked || !asked->is_string()) return {};
  auto current = get(root_of(cx), path_id.value);
  // Sending back the value already stored is no change, so it stays even if it is more permissive
  // than the agent may pick. If the project cannot be read, the check below still runs.
  if (current && current->meta.default_terminal == asked->as_string()) return {};
  // The permission settings live in the workspace config. If they cannot be read the whole patch
  // is refused, so no level is stored without having been compared with them.
  auto workspace = config::load_workspace(config::store_for(root_of(cx)));
  if (!workspace) return std::unexpected(by_text(workspace.error()));
  // A reference into workspace. The call below takes the address of per_agent, so workspace has to
  // stay alive until it returns.
  const auto& agents = workspace->terminal.agents;
  *asked = agent_launch::configured_level(asked->as_string(), {.permission = agents.permission, .per_agent = &agents.per_agent});
  return {};
}

// Applies a settings patch in a fixed order: read the body, limit the terminal level, store, nudge
// the worktree scan, then read the project again for the answer.
Answer update_meta_route(api::Context& cx, const api::Param<"id">& path_id) {
  const auto& req = cx.request();
  // Read as an open map rather than a record, because the patch must keep a key that was left out
  // (no change) apart from one sent as null (remove the setting).
  auto body = json::read_body<json::OrderedMap<json::Value>>(req.headers.get("content-type"), req.body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  json::Object patch;
  for (auto& [key, value] : *body) patch.push_back(key, std::move(value));
  // Must come before update_meta, since it may replace a value inside the patch.
  if (auto ok = allowed_terminal(cx, patch, path_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto st = update_meta(root_of(cx), path_id.value, patch); !st) return std::unexpected(by_text(st.error()));
  // The project's repository or folders may have changed.
  worktrees::nudge(*cx.state().worktrees);
  // Read back rather than echoed, because update_meta can change what was sent: a docFormat of
  // "Markdown" is stored, and so answered, as "md".
  auto stored = get(root_of(cx), path_id.value);
  if (!stored) return std::unexpected(by_text(stored.error()));
  return json::Value(json::Object{{"ok", true}, {"meta", meta_to_value(stored->meta)}});
}

// The type is checked against the workspace's list before the project is touched, so an unknown
// type gets the 400 with the known ids even when the project does not exist either.
Answer set_type_route(api::Context& cx, const ProjectTypeBody& body, const api::Param<"id">& path_id) {
  auto workspace = config::load_workspace(config::store_for(root_of(cx)));
  if (!workspace) return std::unexpected(by_text(workspace.error()));
  std::vector<std::string> known;
  for (const auto& t : workspace->project_types) known.push_back(t.id);
  if (std::find(known.begin(), known.end(), body.type_id) == known.end())
    return std::unexpected(refusal(400, "no such project type '" + body.type_id + "'. Known: " + text::join(known)));
  // Goes through missing_or, so that a failure on an absent project becomes the usual 404 sentence
  // instead of the store's own wording.
  if (auto st = set_type(root_of(cx), path_id.value, body.type_id); !st) return std::unexpected(missing_or(cx, st.error(), path_id));
  return json::Value(json::Object{{"ok", true}});
}

Answer ai_route(api::Context& cx, const api::Project&, const api::Param<"id">& path_id) {
  auto p = get(root_of(cx), path_id.value);
  if (!p) return std::unexpected(by_text(p.error()));
  return json::Value(json::Object{{"skills", texts(p->ai.skills)}, {"mcp", texts(p->ai.mcp)}});
}

Answer ai_skill_route(api::Context& cx, const api::Project&, const SkillEnableBody& body,
                      const api::Param<"id">& path_id) {
  // The skill has to load from the shared bank only when it is being turned on. Turning one off
  // skips this, so a slug that has left the bank can still be taken off the project.
  if (body.enabled)
    if (auto found = skills::load(skills::shared_bank(root_of(cx)), body.slug); !found)
      return std::unexpected(by_text(found.error()));
  auto list = ai_skill_enable(root_of(cx), path_id.value, body.slug, body.enabled);
  if (!list) return std::unexpected(by_text(list.error()));
  // The list is already changed by the time rematerialize_project runs, so it works from the new
  // choice. Its result is passed on under materialized.
  return json::Value(json::Object{{"ok", true}, {"skills", texts(*list)}, {"materialized", rematerialize_project(root_of(cx), path_id.value)}});
}

Answer ai_mcp_route(api::Context& cx, const api::Project&, const McpEnableBody& body, const api::Param<"id">& path_id) {
  // As with skills, the id is looked up only when enabling, so a server that is no longer
  // configured can still be switched off.
  if (body.enabled) {
    const auto ids = mcp_server_ids(root_of(cx));
    if (std::find(ids.begin(), ids.end(), body.id) == ids.end())
      return std::unexpected(refusal(404, "no such MCP server: " + body.id + ". Known: " + text::join(ids)));
  }
  auto list = ai_mcp_enable(root_of(cx), path_id.value, body.id, body.enabled);
  if (!list) return std::unexpected(by_text(list.error()));
  // Follows the same order as the skill route: change the list first, then rematerialize the
  // project.
  return json::Value(json::Object{{"ok", true}, {"mcp", texts(*list)}, {"materialized", rematerialize_project(root_of(cx), path_id.value)}});
}

Answer branding_route(api::Context& cx, const api::Project&, const api::Param<"id">& path_id) {
  auto p = get(root_of(cx), path_id.value);
  if (!p) return std::unexpected(by_text(p.error()));
  // A project without branding gets an empty one, so the answer still lists the icon slots. This
  // is the project's own branding; the branding/resolved route answers the one worked out with the
  // project tree.
  const Branding own = p->branding.value_or(Branding{});
  json::Array icons;
  for (const auto& slot : styles::icon_slots()) {
    // Each slot is tested against the project's assets, which lets the client show which icon
    // sizes are filled and what each is for.
    const styles::IconSlot s = styles::icon_slot(slot, own.assets);
    icons.emplace_back(json::Object{{"size", s.slot}, {"why", s.what}, {"have", s.present}});
  }
  return json::Value(json::Object{{"branding", json::to_value(own)}, {"icons", std::move(icons)}});
}

Answer put_branding_route(api::Context& cx, const api::Project&, const Branding& body,
                          const api::Param<"id">& path_id) {
  if (auto st = set_branding(root_of(cx), path_id.value, body); !st) return std::unexpected(by_text(st.error()));
  return json::Value(json::Object{{"ok", true}});
}

Answer archive_route(api::Context& cx, const api::Project&, const ArchiveBody& body, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  // Storing the flag comes first and a failure returns here, so a project that could not be
  // archived keeps its pins and causes no rescan.
  if (auto st = set_archived(root_of(cx), id, body.archived); !st) return std::unexpected(by_text(st.error()));
  // The registry leaves archived projects out.
  worktrees::nudge(*cx.state().worktrees);
  // The && calls clear_project_pins only when archiving. Taking a project out of the archive
  // leaves the pins alone and answers unpinned as false; it does not bring old pins back.
  const bool unpinned = body.archived && spaces::clear_project_pins(root_of(cx), id);
  return json::Value(json::Object{{"ok", true}, {"id", id}, {"archived", body.archived}, {"unpinned", unpinned}});
}

}  // namespace

// The :id segment is what the handlers receive as api::Param<"id">, so the name in the path and
// the one in the handler's signature have to change together.
void bind_settings_routes(api::Routes& routes) {
  routes.post("/api/projects/:id/meta", &update_meta_route);
  routes.post("/api/projects/:id/type", &set_type_route);
  routes.get("/api/projects/:id/ai", &ai_route);
  routes.post("/api/projects/:id/ai/skills", &ai_skill_route);
  routes.post("/api/projects/:id/ai/mcp", &ai_mcp_route);
  routes.get("/api/projects/:id/branding", &branding_route);
  routes.put("/api/projects/:id/branding", &put_branding_route);
  routes.post("/api/projects/:id/archive", &archive_route);
}

}  // namespace rez::project

// These stand at global scope with full names. The bodies sit in an unnamed namespace, which
// qualified lookup sees through within the same source file.
REZ_JSON_RECORD(rez::project::ProjectTypeBody);
REZ_JSON_RECORD(rez::project::SkillEnableBody);
REZ_JSON_RECORD(rez::project::McpEnableBody);
REZ_JSON_RECORD(rez::project::ArchiveBody);
