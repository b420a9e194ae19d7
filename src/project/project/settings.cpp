/*
 * Applies a settings patch to a project's meta. Keys that belong to other routes are refused
 * first; the rest is merged over the JSON form of the current meta, parsed back into a Meta, then
 * checked and normalised. update_meta runs the whole path and does the merge inside the store's
 * edit, on the meta that edit hands it. A null in the patch removes a setting. The per-key rules
 * run just for keys the patch names, so an old stored value that would fail today does not block
 * an unrelated change.
 */
#include "project/project/settings.hpp"

#include <algorithm>

#include "base/json/record_fwd.hpp"
#include "base/text/text.hpp"
#include "project/services/services.hpp"
#include "project/scope/scope.hpp"
#include "project/config/lookups.hpp"
#include "project/prd_templates/prd_templates.hpp"
#include "project/project/engine_hooks.hpp"
#include "project/project_store/project.hpp"
#include "project/asana/asana.hpp"
#include "project/deploy_rules/deploy_rules.hpp"
#include "repo/docs_folder/docs_folder.hpp"
#include "project/stack_sets/stack_sets.hpp"

namespace rez::project {

namespace fs = std::filesystem;

// An exact match: "On" or " on" is not accepted.
bool is_tristate(std::string_view s) { return s == "on" || s == "off" || s == "inherit"; }

namespace {

// Both views point at string literals in the table below, so nothing here owns memory.
struct Owned {
  std::string_view key;
  std::string_view sentence;
};

// In the order they are tested.
constexpr Owned kOwned[] = {
    {"id", "meta.id cannot be changed — export and re-import under a new id"},
    {"guards", "meta.guards cannot be set here: a project's guards are the person's, in project Settings > Guards"},
    {"bindings",
     "meta.bindings is not editable here — it records what POST /api/projects/:id/bindings actually wrote (the env "
     "file and the vault entries). Re-bind through that route instead."},
    {"zevireruProjectId",
     "meta.zevireruProjectId is not editable here — link or unlink the project through rez_project_link / "
     "rez_project_unlink instead."},
    {"targets",
     "meta.targets is not editable here — set a target with PATCH /api/projects/:id/targets or rez_target_set, which "
     "check it and journal who set it"},
    {"application",
     "meta.application is not editable here — use rez_application_set (PUT /api/projects/:id/application), which "
     "checks the application and its sources."},
    {"parentId",
     "meta.parentId is not editable here — set it with PUT /api/projects/:id/parent (rez_project_set_parent), which "
     "checks the parent exists and that the move makes no cycle."},
    {"plan",
     "meta.plan is not editable here — a project gets its plan when it is made from one (POST /api/plans/:id/convert, "
     "the Plan screen's Projects)."},
};

// The patch's value of a key: none when the patch does not name it.
const json::Value* named(const json::Object& patch, std::string_view key) { return patch.find(key); }
// True when the patch gives the key a real value. It guards the checks that read the raw patch
// value, where a null means removal and has nothing to check.
bool set_in(const json::Object& patch, std::string_view key) {
  const json::Value* v = named(patch, key);
  return v && !v->is_null();
}

// Tests the shape first, then leaves the shell ids to check_shell_setting. "zsh" and {"linux":
// "zsh"} have the right shape; {"linux": 5} does not.
Status check_shell(const json::Value& v) {
  constexpr std::string_view kShape =
      "defaultShell: a shell is a shell id, or a map of OS to shell id such as {\"windows\": \"pwsh\", \"linux\": "
      "\"zsh\"}.";
  bool shaped = v.is_string();
  if (const json::Object* o = v.get_object()) {
    shaped = true;
    // The running && keeps the result false once one entry is not a string, whatever follows it.
    for (const auto& [os, shell] : *o) shaped = shaped && shell.is_string();
  }
  if (!shaped) return fail(std::string(kShape));
  if (auto st = check_shell_setting(v); !st) return fail("defaultShell: " + st.error().message);
  return {};
}

Status check_look(const json::Value& v) {
  const std::string* id = v.get_string();
  if (!id)
    return fail(
        "look: a look is a look id such as \"production-red\" (lower-case letters, digits and '-').");
  // A look id follows the same slug rule as stack sets; the prefix tells the caller which setting
  // failed.
  if (auto st = stack_sets::check_slug(*id); !st) return fail("look: " + st.error().message);
  return {};
}

Status check_repo(const std::string& repo) {
  const std::string_view t = text::trim(repo);
  // Empty or blank text passes, as it names no folder. What counts as absolute follows the
  // platform the server runs on.
  if (!t.empty() && !fs::path(std::string(t)).is_absolute())
    return fail("repo '" + repo + "' must be an absolute path");
  return {};
}

Status check_services(const std::vector<std::string>& enabled) {
  // With nothing enabled there is nothing to look up, so the catalogue is not fetched.
  if (enabled.empty()) return {};
  const std::vector<std::string> known = services::catalogue();
  for (const auto& e : enabled)
    if (std::find(known.begin(), known.end(), e) == known.end())
      return fail("'" + e + "' is not a known service. Known: " + text::join(known));
  return {};
}

Status check_deploy(const DeployConfig& deploy) {
  std::vector<deployments::Target> targets;
  targets.reserve(deploy.targets.size());
  // Copies each target into the type that check_targets takes. The values are given by position,
  // so their order has to match the member order of deployments::Target.
  for (const auto& t : deploy.targets) targets.push_back({t.id, t.kind, t.name, t.url, t.env, t.path});
  return deployments::check_targets(targets);
}

// The rules of the checked keys, in order; each runs only when the patch
// names its key, on what the merged meta holds.
Status check_and_normalise(Meta& m, const json::Object& patch) {
  // True for a null as well. Then the merged meta no longer holds the value, so the second half of
  // each condition skips the check: {"repo": null} names repo, but m.repo is empty.
  auto names = [&](std::string_view key) { return named(patch, key) != nullptr; };
  if (names("defaultTerminal") && m.default_terminal)
    if (auto st = resolve_terminal_profile("defaultTerminal", *m.default_terminal); !st) return st;
  if (set_in(patch, "defaultShell"))
    if (auto st = check_shell(*named(patch, "defaultShell")); !st) return st;
  if (set_in(patch, "look"))
    if (auto st = check_look(*named(patch, "look")); !st) return st;
  // Parsed for its error alone; the parsed value is dropped.
  if (set_in(patch, "agentUi"))
    if (auto ui = json::from_value<AgentUi>(*named(patch, "agentUi")); !ui) return fail("agentUi: " + ui.error().detail());
  if (names("workingDir") && m.working_dir)
    if (auto st = config::check_folder_setting("workingDir", *m.working_dir); !st) return st;
  if (names("repo") && m.repo)
    if (auto st = check_repo(*m.repo); !st) return st;
  if (names("codeFolder") && m.code_folder)
    if (auto st = config::check_folder_setting("codeFolder", *m.code_folder); !st) return st;
  if (names("centerWidth") && m.center_width)
    if (auto st = config::check_percentage("centerWidth", *m.center_width); !st) return st;
  // This rule also rewrites: the normalised folder replaces the one sent, so m must be stored
  // after this function, not before.
  if (names("docsFolder") && m.docs_folder) {
    auto d = docs_folder::normalise(*m.docs_folder);
    if (!d) return std::unexpected(d.error());
    m.docs_folder = std::move(*d);
  }
  if (names("previewUrl") && m.preview_url)
    if (auto st = config::check_http_url("previewUrl", *m.preview_url); !st) return st;
  if (names("asana") && m.asana)
    if (auto st = asana::check_config(m.asana->workspace_gid, m.asana->project_gid); !st) return st;
  if (names("prdTemplateId") && m.prd_template_id)
    if (auto st = prd_templates::check_id(*m.prd_template_id); !st) return st;
  // The list is not optional. Removing the key leaves it empty, which check_services accepts.
  if (names("enabledServices"))
    if (auto st = check_services(m.enabled_services); !st) return st;
  if (names("scope")) {
    auto s = scope::normalise(m.scope);
    if (!s) return std::unexpected(s.error());
    m.scope = std::move(*s);
  }
  if (names("autoCommit") && m.auto_commit) {
    const std::string& a = *m.auto_commit;
    if (a != "off" && a != "step" && a != "turn")
      return fail("'" + a + "' is not an autoCommit mode — use 'off', 'step' or 'turn' (null means the default, 'step')");
  }
  if (names("componentLibrary") && m.component_library) {
    const std::string& c = *m.component_library;
    if (!is_tristate(c))
      return fail("'" + c + "' is not a componentLibrary mode — use 'inherit', 'on' or 'off' (null means inherit)");
    // Inherit is stored as no value, so sending "inherit" and sending null end up the same. c
    // refers into the optional and must not be read after the reset.
    if (c == "inherit") m.component_library.reset();
  }
  if (names("docFormat") && m.doc_format) {
    const std::string& raw = *m.doc_format;
    // A trimmed, lower-case copy, so " MDX " is stored as "mdx" and "Markdown" as "md". "inherit"
    // is compared with the text as sent.
    const std::string f = text::ascii_lower(text::trim(raw));
    if (raw == "inherit") {
      m.doc_format.reset();
    } else if (f == "mdx") {
      m.doc_format = "mdx";
    } else if (f == "md" || f == "markdown") {
      m.doc_format = "md";
    } else {
      return fail("'" + raw + "' is not a docFormat — use 'mdx', 'md' or 'inherit' (null means inherit)");
    }
  }
  if (names("kg") && m.kg && m.kg->code_engine) {
    const std::string& e = *m.kg->code_engine;
    if (e != "auto" && e != "razud" && e != "tree-sitter")
      return fail("'" + e + "' is not a known kg.codeEngine — use 'auto', 'razud' or 'tree-sitter'");
  }
  if (names("deploy") && m.deploy)
    if (auto st = check_deploy(*m.deploy); !st) return st;
  return {};
}

}  // namespace

// Tests for presence, so even a null for an owned key is refused. With several in one patch, the
// first in table order gives the sentence: a patch with both plan and id answers for id.
Status refuse_owned_keys(const json::Object& patch) {
  for (const auto& o : kOwned)
    if (patch.contains(o.key)) return fail(std::string(o.sentence));
  return {};
}

// Builds the new meta without touching the store or current. With title A and repo /x stored, the
// patch {"title": "B", "repo": null} gives title B and no repo. The refusal of owned keys and the
// serviceChoices check are in update_meta, so a direct caller does not get them.
Result<Meta> patched_meta(const Meta& current, const json::Object& patch) {
  json::Value doc = meta_to_value(current);
  // Points into doc, so the edits below change the document that is parsed afterwards.
  json::Object* merged = doc.get_object();
  if (!merged) return fail("meta is not an object");
  // The merge goes one level deep: a nested object such as kg replaces the stored one whole, so
  // inner keys the patch leaves out are not carried over.
  for (const auto& [key, value] : patch) {
    if (value.is_null())
      merged->erase(key);
    else
      merged->set(key, value);
  }
  // Parsing the merged document back is what checks the types of the new values, before the finer
  // rules run on the result.
  auto meta = json::from_value<Meta>(doc);
  if (!meta) return fail("patch produced invalid meta: " + meta.error().detail());
  if (auto st = check_and_normalise(*meta, patch); !st) return std::unexpected(st.error());
  return std::move(*meta);
}

Status update_meta(const fs::path& root, std::string_view id, const json::Object& patch) {
  if (auto st = refuse_owned_keys(patch); !st) return st;
  // Checked on the raw patch value. Null is let through because it removes the choices.
  if (const json::Value* choices = named(patch, "serviceChoices"); choices && !choices->is_null())
    if (auto st = check_service_choices(*choices); !st) return st;
  // Separates a failed lookup, which passes on its own message, from a lookup that worked and
  // found no project.
  if (auto there = exists(root, id); !there || !*there)
    return fail(there ? "no such project: " + std::string(id) : there.error().message);
  auto edited = edit(root, id, "meta_update", [&](Project& p) -> Result<json::Value> {
    auto meta = patched_meta(p.meta, patch);
    if (!meta) return std::unexpected(meta.error());
    // Assigned once every check has passed, so a refused patch leaves p.meta as it was.
    p.meta = std::move(*meta);
    // Hands back the patch as sent, not the merged meta or its normalised values.
    return json::Value(patch);
  });
  if (!edited) return std::unexpected(edited.error());
  return {};
}

}  // namespace rez::project
