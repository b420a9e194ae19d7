/*
 * Works out which stack a workspace belongs to, reports how the machine and the workspace's type
 * stand against that stack, and installs it. resolve_space loads the workspace document and
 * returns copies of the space, its type and the stack; the reports and the install work from those
 * copies, so an edit of the document shows only after resolving again. An install reads the
 * earlier applied record first, then edits the type, and writes the new record last, because the
 * old record decides which template additions count as new.
 */
#include "project/stack_sets/workspace.hpp"

#include <algorithm>
#include <map>

#include "project/config/edits.hpp"
#include "project/config/store.hpp"
#include "project/stack_sets/secrets.hpp"
#include "project/projects/projects.hpp"
#include "project/stack_sets/install.hpp"
#include "project/stack_sets/report.hpp"

namespace rez::stack_sets {

namespace {

// An absent key and a value that is not a string both give "", so callers test for empty, not for
// presence.
std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}
// The pointer reaches into `o`, so the object must outlive it; callers keep theirs in a named
// local.
const json::Object* object_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}
// JSON null counts as absent and a null object has nothing, but an empty object counts as present:
// "newProject":{} is a setting the type still has.
bool has(const json::Object* o, std::string_view key) {
  const json::Value* v = o ? o->find(key) : nullptr;
  return v && !v->is_null();
}
// The ids a `services.config` object configures.
std::vector<std::string> configured(const json::Object* overrides) {
  std::vector<std::string> out;
  // A missing level turns the next one null, so null overrides or overrides without services give
  // an empty list.
  const json::Object* services = overrides ? object_of(*overrides, "services") : nullptr;
  const json::Object* config = services ? object_of(*services, "config") : nullptr;
  if (config)
    for (const auto& [k, _] : *config) out.push_back(k);
  return out;
}

// Only 1 takes the singular: 1 gives "1 skill", 0 gives "0 skills".
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

Result<WorkspaceStack, api::ApiError> resolve_space(const fs::path& root, std::string_view id) {
  if (id == "all")
    return std::unexpected(api::ApiError{404, "“All” is not a stack workspace: it has no settings of its own."});
  auto doc = config::load_workspace(config::store_for(root));
  if (!doc) return std::unexpected(api::ApiError{500, doc.error().message});
  const json::Object* space = nullptr;
  // The first record with the id wins, and entries that are not objects are passed over.
  for (const auto& s : doc->spaces)
    if (s.is_object() && text_of(s.as_object(), "id") == id) {
      // Points into `doc`, which lives until the return copies the record out.
      space = &s.as_object();
      break;
    }
  if (!space) return std::unexpected(api::ApiError{404, "no such workspace '" + std::string(id) + "'"});
  // A typeId that matches no type is no error: the type stays empty and the space's own template
  // can still name the stack.
  std::optional<json::Object> type;
  if (const std::string type_id = text_of(*space, "typeId"); !type_id.empty())
    for (const auto& t : doc->space_types)
      if (t.is_object() && text_of(t.as_object(), "id") == type_id) {
        type = t.as_object();
        break;
      }
  // The space's own template is asked first and the type's only when that gives no stack. A space
  // with templateId "tauri-app", which has no stack, and a type made from "flutter-stack" resolves
  // to flutter.
  std::optional<std::string> stack_id;
  if (const std::string tid = text_of(*space, "templateId"); !tid.empty()) stack_id = template_stack_id(tid);
  if (!stack_id && type)
    if (const std::string from = text_of(*type, "fromTemplate"); !from.empty()) stack_id = template_stack_id(from);
  if (!stack_id)
    return std::unexpected(api::ApiError{
        404, "“" + text_of(*space, "name") +
                 "” is not a stack workspace: it was not made from the Flutter, Convex or Supabase app template, so "
                 "there is nothing to report."});
  // A template can name a stack id that the catalogue does not hold, hence a second and different
  // 404.
  auto stack = get(*stack_id);
  if (!stack)
    return std::unexpected(api::ApiError{404, "this build of Rez does not carry the stack '" + *stack_id + "'"});
  return WorkspaceStack{std::move(*stack), *space, std::move(type)};
}

// A setting is missing when the template has it and neither the space's own overrides nor the
// type's do. The keys come out in a fixed order, and setting_item looks its texts up by the same
// spellings.
std::vector<std::string> missing_settings(const WorkspaceStack& ws) {
  std::vector<std::string> out;
  // Without a type, or with a type made from another template, there is nothing to compare, so a
  // space tied to the stack only by its own templateId has no missing settings.
  if (!ws.space_type || text_of(*ws.space_type, "fromTemplate") != ws.stack.template_id) return out;
  const json::Object t = template_overrides(ws.stack);
  const json::Object* own = object_of(ws.space, "overrides");
  const json::Object* typed = object_of(*ws.space_type, "overrides");
  if (!has(own, "newProject") && !has(typed, "newProject") && has(&t, "newProject")) out.push_back("newProject");
  {
    // Services are compared by id, not by what their config holds. If the template configures
    // supabase, an entry "supabase":{} in the space or the type is enough; one template id found
    // in neither reports the key, and the break keeps it from being listed twice.
    const auto have_own = configured(own), have_type = configured(typed);
    for (const auto& id : configured(&t))
      if (std::ranges::find(have_own, id) == have_own.end() && std::ranges::find(have_type, id) == have_type.end()) {
        out.push_back("services.config");
        break;
      }
  }
  if (!has(own, "process") && !has(typed, "process") && has(&t, "process")) out.push_back("process");
  return out;
}

// Joins the space's members with the project list, asks the machine's probe about each one, and
// sums the answers up in one sentence.
json::Object antigravity(const fs::path& root, const json::Object& space) {
  std::vector<std::string> members;
  std::map<std::string, std::string, std::less<>> names;
  if (auto list = projects::list(root)) {
    for (const auto& m : *list) names.emplace(m.id, m.title);
    if (const json::Value* ms = space.find("members"); ms && ms->is_array())
      for (const auto& m : ms->as_array()) {
        const std::string pid = m.is_object() ? text_of(m.as_object(), "projectId") : std::string();
        // Keeps the order of the space, drops members whose project is not in the list and counts
        // a repeated member once.
        if (!pid.empty() && names.contains(pid) && std::ranges::find(members, pid) == members.end())
          members.push_back(pid);
      }
  }
  // The probe may be unset; the rows then keep their defaults and the state "none".
  const auto view = machine_probes().agy_view;
  json::Array rows;
  std::size_t most_skills = 0, most_mcp = 0, seeing = 0;
  // At most 40 projects are probed and listed, while `total` counts all members: 45 members give
  // total 45 and shown 40.
  for (std::size_t i = 0; i < members.size() && i < 40; ++i) {
    const std::string& pid = members[i];
    const auto name = names.find(pid);
    // The defaults give each row the same keys, whatever the probe leaves out.
    json::Object row{{"projectId", pid},
                     {"name", name != names.end() && !name->second.empty() ? name->second : pid},
                     {"state", "none"},
                     {"skills", json::Array{}},
                     {"mcp", json::Array{}},
                     {"skillsFile", nullptr},
                     {"mcpFile", nullptr},
                     {"notes", json::Array{}}};
    if (std::optional<json::Value> read = view ? view(root, pid) : std::nullopt; read && read->is_object()) {
      std::size_t ns = 0, nm = 0;
      for (const char* key : {"skills", "mcp", "skillsFile", "mcpFile", "notes"})
        if (const json::Value* v = read->find(key)) row[key] = *v;
      if (const json::Value* s = read->find("skills"); s && s->is_array()) ns = s->as_array().size();
      if (const json::Value* m = read->find("mcp"); m && m->is_array()) nm = m->as_array().size();
      // The state comes from the counts alone, so a project with only notes or file names stays
      // "none".
      if (ns + nm > 0) {
        row["state"] = "sees";
        ++seeing;
      }
      // The two maxima are taken apart and may come from different projects: one with 3 skills and
      // no server and one with 1 skill and 2 servers read as "up to 3 skills and 2 MCP servers in
      // 2 of 2 projects".
      most_skills = std::max(most_skills, ns);
      most_mcp = std::max(most_mcp, nm);
    }
    rows.push_back(std::move(row));
  }
  std::string line;
  if (members.empty())
    line = "No project in this workspace yet.";
  else if (seeing > 0)
    line = "Antigravity sees up to " + plural(most_skills, "skill", "skills") + " and " +
           plural(most_mcp, "MCP server", "MCP servers") + " in " + std::to_string(seeing) + " of " +
           plural(members.size(), "project", "projects") + ".";
  else
    line = "none: Rez writes the skills and the MCP servers into a project's folder when an Antigravity terminal "
           "opens in it.";
  // Taken before the return moves `rows` away.
  const std::size_t shown = rows.size();
  return json::Object{{"line", line}, {"projects", std::move(rows)}, {"total", members.size()}, {"shown", shown}};
}

namespace {

// The setting items, their texts by key.
ReportItem setting_item(const std::string& key) {
  struct Text {
    std::string_view key, why, reason;
  };
  static constexpr Text kTexts[] = {
      {"newProject",
       "What New project starts from in this workspace: the stack's project templates, its theme and its flows.",
       "this workspace's type no longer has it (an older Rez saving the workspace drops the key), so New project "
       "falls back to the plain dialog"},
      {"services.config", "The modes and the environment names (local, dev, prod) of the services the stack offers.",
       "this workspace's type no longer has them (an older Rez saving the workspace drops the key), so a service "
       "shows no environments"},
      {"process",
       "The checks the stack's loops name (type check, tests, build) declared against the stack's own run scripts, "
       "so a project shown in the workspace runs them with no set-up.",
       "this workspace's type was made before the stack's template named a process, so the loops' checks are "
       "declared by hand"},
  };
  // The install this fix offers reaches put_back_settings, which restores the key. A key without a
  // row in the table would keep an empty why and reason.
  ReportItem item{"setting", key, ItemState::Missing, "", "",
                  Fix{FixKind::Install, "Rez puts it back from the stack's template.", std::nullopt}, false};
  for (const auto& t : kTexts)
    if (t.key == key) {
      item.why = std::string(t.why);
      item.reason = std::string(t.reason);
    }
  return item;
}

// A record of another stack counts as none, so a workspace that changed its stack is treated as
// never installed.
std::optional<Applied> applied_for(const fs::path& root, std::string_view space_id, const StackSet& stack) {
  const AppliedStacks record = read_record(record_path(root));
  auto at = record.spaces.find(std::string(space_id));
  if (at == record.spaces.end() || at->second.stack != stack.id) return std::nullopt;
  return at->second;
}

}  // namespace

// If the space no longer resolves, the report is still made, only without setting items.
json::Object space_report(const fs::path& root, const WorkspaceStack& ws) {
  MachineEnv env(root);
  auto items = report_items(ws.stack, env, [&](std::string_view s) { return has_carried_skill(ws.stack.id, s); });
  const auto applied = applied_for(root, text_of(ws.space, "id"), ws.stack);
  // The settings are read from the document as it is now.
  if (auto fresh = resolve_space(root, text_of(ws.space, "id")))
    for (const auto& key : missing_settings(*fresh)) items.push_back(setting_item(key));
  // The setting items must be in the list by now, since the report's summary counts them too.
  json::Object out = report_object(ws.stack, items, applied ? &*applied : nullptr);
  out.push_back("antigravity", antigravity(root, ws.space));
  out.push_back("spaceId", text_of(ws.space, "id"));
  out.push_back("spaceName", text_of(ws.space, "name"));
  out.push_back("template", ws.stack.template_id);
  return out;
}

namespace {

// The template's skills and MCP servers a newer stack added since the
// workspace's last install, that this machine has, joined to its type.
Result<std::vector<std::string>> take_template_additions(const fs::path& root, const WorkspaceStack& ws,
                                                         const Applied& previous) {
  // Additions are written to the type, so a space that names none has nowhere to take them.
  const std::string type_id = text_of(ws.space, "typeId");
  if (type_id.empty()) return std::vector<std::string>{};
  const json::Object overrides = template_overrides(ws.stack);
  const json::Object* ai = object_of(overrides, "ai");
  if (!ai) return std::vector<std::string>{};
  MachineEnv env(root);
  // Recorded items are spelled "kind:id", such as "skill:rez-flutter"; one that the last record
  // does not hold is new to this workspace.
  auto fresh = [&](std::string_view kind, const std::string& id) {
    return std::ranges::find(previous.items, std::string(kind) + ":" + id) == previous.items.end();
  };
  auto ids = [&](std::string_view key) {
    std::vector<std::string> out;
    if (const json::Value* list = ai->find(key); list && list->is_array())
      for (const auto& v : list->as_array())
        if (v.is_string()) out.push_back(v.as_string());
    return out;
  };
  std::vector<std::string> skills, mcp;
  for (const auto& id : ids("skills"))
    if (fresh("skill", id) && env.bank_skills().contains(id)) skills.push_back(id);
  for (const auto& id : ids("mcp"))
    if (fresh("mcp", id) && env.mcp_entry(id)) mcp.push_back(id);
  // Returns before the edit, so the document is left alone when there is nothing to add.
  if (skills.empty() && mcp.empty()) return std::vector<std::string>{};
  return config::add_stack_skills_and_mcp(config::store_for(root), skills, mcp, type_id, ws.stack.template_id);
}

// The settings the type lost, put back from the stack's template; the
// values are checked for secrets before they are written.
Result<std::vector<std::string>> put_back_settings(const fs::path& root, std::string_view id) {
  // Resolves again instead of taking the caller's copy, because take_template_additions may just
  // have edited the type.
  auto ws = resolve_space(root, id);
  if (!ws) return fail(ws.error().message);
  const auto keys = missing_settings(*ws);
  if (keys.empty()) return std::vector<std::string>{};
  const json::Object overrides = template_overrides(ws->stack);
  // The whole template is searched, not only the missing keys, and a hit stops the restore before
  // anything is written.
  if (auto hit = find_secret(json::Value(overrides), "overrides"))
    return fail(*hit + std::string(kNotInWorkspace));
  // The typeId cannot be empty here: keys are reported only when resolve_space found a type, which
  // takes a typeId.
  return config::restore_type_settings(config::store_for(root), text_of(ws->space, "typeId"), keys, overrides);
}

}  // namespace

Result<json::Object, api::ApiError> install_for_space(const fs::path& root, std::string_view id) {
  auto ws = resolve_space(root, id);
  if (!ws) return std::unexpected(ws.error());
  // Must be read before record_applied below replaces it.
  const auto previous = applied_for(root, id, ws->stack);
  // Comes before the additions, which are taken only if the machine's skill bank has them.
  auto outcome = install_skills(root, ws->stack);
  if (!outcome) return std::unexpected(outcome.error());
  // Each edit of the type that changed it moves the spaces revision on.
  std::vector<std::string> type_added;
  // Only a repeated install takes additions. On a first one the type keeps its own choice of
  // skills and servers, and just the lost settings are restored.
  if (previous) {
    auto added = take_template_additions(root, *ws, *previous);
    if (!added) return std::unexpected(api::ApiError{500, added.error().message});
    if (!added->empty()) config::bump_spaces_revision();
    type_added = std::move(*added);
  }
  auto restored = put_back_settings(root, id);
  if (!restored) return std::unexpected(api::ApiError{500, restored.error().message});
  // Counted apart from the additions, so one install that does both moves the revision on by two.
  if (!restored->empty()) config::bump_spaces_revision();
  type_added.insert(type_added.end(), restored->begin(), restored->end());
  // Comes after the edits, so a failure above leaves the old record and the next install works out
  // the same additions again.
  if (auto rec = record_applied(root, id, ws->stack); !rec)
    return std::unexpected(api::ApiError{500, rec.error().message});
  json::Array added_json(type_added.begin(), type_added.end());
  // The report needs the type as edited; the copy from the start serves only if resolving fails
  // now.
  auto now = resolve_space(root, id);
  return json::Object{{"stackId", ws->stack.id},
                      {"version", ws->stack.version},
                      {"installed", outcome_json(*outcome)},
                      {"typeAdded", std::move(added_json)},
                      {"report", space_report(root, now ? *now : *ws)}};
}

std::optional<json::Object> install_for_template(const fs::path& root, const std::optional<std::string>& template_id) {
  if (!template_id) return std::nullopt;
  const auto stack_id = template_stack_id(*template_id);
  if (!stack_id) return std::nullopt;
  auto stack = get(*stack_id);
  if (!stack) return std::nullopt;
  json::Object out{{"stackId", stack->id}, {"version", stack->version}};
  // A failed install does not fail the call: the object then carries "error" in place of
  // "installed".
  if (auto outcome = install_skills(root, *stack))
    out.push_back("installed", outcome_json(*outcome));
  else
    out.push_back("error", outcome.error().message);
  return out;
}

void remember_template_stack(const fs::path& root, std::string_view space_id,
                             const std::optional<std::string>& template_id) {
  if (!template_id) return;
  const auto stack_id = template_stack_id(*template_id);
  if (!stack_id) return;
  // A failed write is not passed on. The space then has no record, and its next install takes no
  // template additions.
  if (auto stack = get(*stack_id)) (void)record_applied(root, space_id, *stack);
}

// No workspace is involved, so nothing is recorded as applied. The empty typeAdded keeps the
// answer's keys the same as those of install_for_space.
Result<json::Object, api::ApiError> install_stack(const fs::path& root, std::string_view stack_id) {
  auto stack = get_or_not_found(stack_id);
  if (!stack) return std::unexpected(stack.error());
  auto outcome = install_skills(root, *stack);
  if (!outcome) return std::unexpected(outcome.error());
  return json::Object{{"stackId", stack->id},
                      {"version", stack->version},
                      {"installed", outcome_json(*outcome)},
                      {"typeAdded", json::Array{}},
                      {"report", stack_report(root, *stack)}};
}

}  // namespace rez::stack_sets
