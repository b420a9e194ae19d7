#pragma once
// Edits of the workspace document: each a whole-document read-modify-write
// under the "workspace" write lock, so that no two writers lose each
// other's changes. A refusal writes nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/config/store.hpp"
#include "project/config/workspace.hpp"
#include "project/locks/locks.hpp"

namespace rez::config {

// Lock, load, apply, save: one edit of the workspace document under its
// "workspace" write lock (a wait that runs out refuses the edit). The
// apply's refusal, or a load or save failure, ends it with nothing written.
// `apply` takes the document and returns Result<T>.
template <class F>
auto edit_workspace(WorkspaceStore& store, F&& apply) -> decltype(apply(std::declval<Workspace&>())) {
  auto lock = locks::write_lock_waiting(store.root, "", "workspace");
  if (lock.refused()) return fail(lock.refusal());
  auto w = load_workspace(store);
  if (!w) return std::unexpected(w.error());
  auto r = apply(*w);
  if (!r) return r;
  if (auto st = links::save_workspace(store, *w); !st) return std::unexpected(st.error());
  return r;
}

// The spaces revision: seeded with the clock (ms) at its first use, one
// more per successful write of the spaces data (the workspaces' own edits
// and a stack's changes of their types), each publishing "spaces".
std::uint64_t spaces_revision();
void bump_spaces_revision();

// Removes every group with the id; whether one was removed.
Result<bool> remove_project_group(WorkspaceStore& store, std::string_view id);
// Without an id a new group (order: the given one, else one past the
// largest, 0 for the first); with an id that group's label (and order when
// given). The list of all groups.
Result<std::vector<ProjectGroup>> save_project_group(WorkspaceStore& store, std::optional<std::string> id,
                                                     std::string label, std::optional<std::int64_t> order);
Status set_component_library(WorkspaceStore& store, bool on);
// graphql.allowMutations, under the "workspace" lock across load and save.
Status set_graphql_mutations(WorkspaceStore& store, bool on);
Status set_kg_settings(WorkspaceStore& store, json::Value kg);
// ai.handoff replaced whole (none removes it, so the defaults apply); the
// save's checks refuse settings out of range.
Status set_handoff_settings(WorkspaceStore& store, std::optional<json::Value> handoff);

Status add_widget(WorkspaceStore& store, std::string_view type_id, std::string_view target, Widget widget,
                  std::optional<std::string> after);
Status remove_widget(WorkspaceStore& store, std::string_view type_id, std::string_view target,
                     std::string_view widget_id);
Status add_view(WorkspaceStore& store, std::string_view type_id, View view, std::optional<std::string> after);
Status delete_type_view(WorkspaceStore& store, std::string_view type_id, std::string_view view_id);
Status set_view_hidden(WorkspaceStore& store, std::string_view type_id, std::string_view view_id, bool hidden);
Status add_project_type(WorkspaceStore& store, ProjectType type);
Status delete_project_type(WorkspaceStore& store, std::string_view type_id);

// A stack's skills and MCP servers joined to the space type made from the
// template (the first type with that id whose fromTemplate is the
// template's id): each name its list lacks is appended. The document is
// written whatever was added; gives the additions as "skill:{name}" and
// "mcp:{name}", empty when nothing was added or no type matched.
Result<std::vector<std::string>> add_stack_skills_and_mcp(WorkspaceStore& store, const std::vector<std::string>& skills,
                                                          const std::vector<std::string>& mcp,
                                                          std::string_view space_type_id,
                                                          std::string_view template_id);
// Settings of a stack's space template put back into the space type `type_id`:
// for each key of `keys` ("newProject", "process", "services.config"), in that
// order, the template's value where the type lacks it (for services.config,
// each service the type does not configure). Writes only when something was
// put back; gives "setting:{key}" for each key restored.
Result<std::vector<std::string>> restore_type_settings(WorkspaceStore& store, std::string_view type_id,
                                                       const std::vector<std::string>& keys,
                                                       const json::Object& template_overrides);
// Takes the project off every space's pins (a list left empty goes, but
// the one of "all"); writes only when a pin went. Whether one did.
Result<bool> unpin_project(WorkspaceStore& store, std::string_view project_id);

// A space's remembered project (ui.spaceLast): the space key is "all" or a
// space id. With a pair, its project becomes the one remembered for its
// space, unless it already is or the space is not "all" and not in the
// document; entries of spaces that have gone are dropped then. Gives what
// was remembered for the key before.
struct SpaceProject {
  std::string space;
  std::string project;
};
Result<std::optional<std::string>> remember_space_project(WorkspaceStore& store, std::string_view space_key,
                                                          std::optional<SpaceProject> pair);

// Under the "workspace" lock: the document loaded, layoutSweepPending set
// to false, saved.
Status clear_layout_sweep(const std::filesystem::path& root);
// The same for brainstormSweepPending.
Status clear_brainstorm_sweep(const std::filesystem::path& root);

// What every whole-document replacement keeps of the stored document: the
// workspaces, their types and templates, and this machine's selection, pins
// and pinned project (a ui section is made for them when the new document
// has none); ui.spaceLast and the rest stay as the new document has them.
void keep_spaces_on_replace(Workspace& incoming, const Workspace& stored);

// The whole document from a client. The parts with their own operations
// (spaces, the selected space, pins and the pinned project, the model
// tiers, role tiers and loadouts) keep their stored values; from any actor
// but the window ("ui") the agents' permission settings are kept too.
// Gives the document as written.
Result<Workspace> replace_workspace(WorkspaceStore& store, Workspace incoming, std::string_view actor);

// The agents' settings (terminal.agents) patched from an object of the keys
// default (agent id or null), models and perAgent (agent id to a value, null
// removing it) and permission, applied in that order under the "workspace"
// lock; a wait for the lock that runs out refuses, nothing is written
// unlocked. The whole section is checked before the save; when default,
// permission or perAgent was named and a default agent is set, the
// terminal's default profile becomes that agent's profile for its mode.
// Gives the settings as saved, or the first sentence met.
Result<AgentsConfig> patch_terminal_agents(WorkspaceStore& store, const json::Object& patch);

// Built-in types by name, for the type routes' presets.
ProjectType coding_type_preset();
ProjectType general_type_preset();

}  // namespace rez::config
