/*
 * Proposes deploy targets that a project could declare, and changes nothing on disk. The project
 * is loaded first, and its failure ends the call; then the Workers index is read through a
 * callback, a second time with refresh when the first answer does not mention the project. The
 * project's entry is filtered by name, folder, scope and the targets already declared, and the
 * repository's deploy workflow is added after the Workers. An index that cannot be read costs the
 * Worker suggestions and leaves a note, while the workflow is still proposed.
 */
#include "providers/deployments/suggest.hpp"

#include <algorithm>
#include <set>

#include "base/text/text.hpp"
#include "project/deploy_rules/deploy_rules.hpp"
#include "project/project_store/project.hpp"
#include "providers/cloudflare_workers/workers.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::deploy_targets {

namespace fs = std::filesystem;

namespace {

// Null covers both a value that is not an object and an absent key, so callers test the pointer
// before they walk the list.
const json::Array* array_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v ? v->get_array() : nullptr;
}

bool names_project(const json::Array* list, std::string_view project_id) {
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const json::Value& e) {
    const json::Value* id = e.is_object() ? e.find("projectId") : nullptr;
    return id && id->is_string() && id->as_string() == project_id;
  });
}

// Trimming comes first so that "./" and the slashes are found behind blanks: " ./apps/web/ "
// becomes "apps/web". A lone "/" becomes empty while "." stays as it is, which is why
// path_in_scope tests for both.
std::string normalised_folder(std::string_view folder) {
  std::string_view f = text::trim(folder);
  if (f.starts_with("./")) f.remove_prefix(2);
  while (f.starts_with('/')) f.remove_prefix(1);
  while (f.ends_with('/')) f.remove_suffix(1);
  return std::string(f);
}

// Compares whole path segments, so "packages/examples/demo" is skipped for its middle segment
// while "my-examples" is not.
bool skipped_folder(std::string_view folder) {
  // std::less<> lets contains take a string_view without building a string for each segment.
  static const std::set<std::string, std::less<>> kSkipped = {
      "templates", "template", ".build", ".worktrees", ".claude", ".git", "examples", "fixtures", "node_modules"};
  std::size_t start = 0;
  while (true) {
    const auto end = folder.find('/', start);
    if (kSkipped.contains(folder.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)))
      return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Besides the resource name rule, this turns away names with two underscores at either end, such
// as "__x__", and unfilled placeholders such as "{{name}}".
bool suggestible_name(std::string_view name) {
  if (!deployments::is_resource_name(name)) return false;
  if (name.size() >= 2 && (name.starts_with("__") || name.ends_with("__"))) return false;
  return name.find("{{") == std::string_view::npos;
}

}  // namespace

// A project listed under errors counts as mentioned, so suggest does not pay for a refresh on its
// account.
bool index_mentions_project(const json::Value& index, std::string_view project_id) {
  return names_project(array_member(index, "projects"), project_id) || names_project(array_member(index, "errors"), project_id);
}

// `any` records whether the scope held a usable entry. A scope made up only of entries like ".",
// "" or "/" therefore takes every folder, just as an empty scope does.
bool path_in_scope(std::string_view folder, const std::vector<std::string>& scope) {
  const std::string f = normalised_folder(folder);
  bool any = false;
  for (const auto& raw : scope) {
    const std::string entry = normalised_folder(raw);
    if (entry.empty() || entry == ".") continue;
    any = true;
    // The character after the prefix has to be a slash: "apps/web" takes "apps/web/api" but not
    // "apps/website". The size test before it keeps the index in range.
    if (f == entry || (f.size() > entry.size() && f.starts_with(entry) && f[entry.size()] == '/')) return true;
  }
  return !any;
}

json::Array worker_suggestions(const json::Value& index, std::string_view project_id,
                               const std::vector<project::DeployTarget>& current, const std::vector<std::string>& scope) {
  const json::Value* entry = nullptr;
  if (const json::Array* projects = array_member(index, "projects"))
    for (const auto& p : *projects) {
      const json::Value* id = p.is_object() ? p.find("projectId") : nullptr;
      if (id && id->is_string() && id->as_string() == project_id) {
        entry = &p;
        break;
      }
    }
  if (!entry) return {};
  std::set<std::string> taken;
  // Only declared targets of kind "worker" reserve a name; a target of another kind with the same
  // name does not hold a Worker back.
  for (const auto& t : current)
    if (t.kind == "worker") taken.insert(t.name);
  json::Array deployed, idle;
  if (const json::Array* workers = array_member(*entry, "workers"))
    for (const auto& w : *workers) {
      const json::Value* name = w.is_object() ? w.find("name") : nullptr;
      if (!name || !name->is_string() || !suggestible_name(name->as_string())) continue;
      const json::Value* path = w.find("path");
      // A Worker without a path counts as lying at ".", which is outside any scope that has a
      // usable entry.
      const std::string folder = path && path->is_string() ? path->as_string() : ".";
      if (skipped_folder(folder) || !path_in_scope(folder, scope)) continue;
      // The name is reserved after the filters, so a Worker dropped for its folder does not block
      // a later one of the same name. Of two that pass, the first in the index wins.
      if (!taken.insert(name->as_string()).second) continue;
      std::optional<std::string> url;
      if (const json::Array* urls = array_member(w, "urls"))
        for (const auto& u : *urls) {
          if (!u.is_string()) continue;
          // The first text address is the fallback; the first one not ending in ".workers.dev"
          // replaces it and ends the search.
          if (!url) url = u.as_string();
          if (!u.as_string().ends_with(".workers.dev")) {
            url = u.as_string();
            break;
          }
        }
      const json::Value* d = w.find("deployed");
      // Only a JSON true counts as deployed; a text such as "yes" puts the Worker among the idle
      // ones.
      const bool is_deployed = d && d->is_bool() && d->as_bool();
      json::Object s;
      s.push_back("kind", "worker");
      s.push_back("name", name->as_string());
      s.push_back("path", folder);
      s.push_back("deployed", is_deployed);
      s.push_back("reason", is_deployed ? "a wrangler config at " + folder + " names this Worker, and it is deployed"
                                        : "a wrangler config at " + folder + " names this Worker (not deployed on this account)");
      if (url) s.push_back("url", *url);
      (is_deployed ? deployed : idle).emplace_back(std::move(s));
    }
  // Appending the idle list to the deployed one keeps the index's order within both groups.
  for (auto& s : idle) deployed.push_back(std::move(s));
  return deployed;
}

Result<json::Value> suggest(const fs::path& root, std::string_view project_id, const WorkersIndex& index) {
  auto p = project::get(root, project_id);
  if (!p) return std::unexpected(std::move(p.error()));
  const std::vector<project::DeployTarget> current = p->meta.deploy ? p->meta.deploy->targets : std::vector<project::DeployTarget>{};
  std::optional<std::string> repo;
  if (auto r = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, project_id)) repo = *r;

  // An unset callback is turned into a failed read here, because calling an empty std::function
  // would throw.
  Result<json::Value> read = index ? index(false) : fail("no Workers index");
  // The second answer replaces the first even when it is a failure; the result then has a null
  // account and the note.
  if (read && !index_mentions_project(*read, project_id)) read = index(true);

  json::Array suggestions;
  json::Value account;
  if (read) {
    suggestions = worker_suggestions(*read, project_id, current, p->meta.scope);
    if (const json::Value* a = read->is_object() ? read->find("account") : nullptr) account = *a;
  }
  const bool has_workflow = std::any_of(current.begin(), current.end(), [](const project::DeployTarget& t) {
    return t.kind == "github-actions" && t.name == "deploy.yml";
  });
  // The error_code overload makes a path that cannot be examined count as absent instead of
  // throwing. Without a resolved repository the check is skipped.
  if (std::error_code ec; repo && !has_workflow && fs::exists(fs::path(*repo) / ".github" / "workflows" / "deploy.yml", ec)) {
    json::Object w;
    w.push_back("kind", "github-actions");
    w.push_back("name", "deploy.yml");
    w.push_back("reason", "the repo has .github/workflows/deploy.yml (the 073 CI/CD workflow)");
    suggestions.emplace_back(std::move(w));
  }
  json::Object out;
  out.push_back("projectId", std::string(project_id));
  out.push_back("suggestions", json::Value(std::move(suggestions)));
  out.push_back("account", std::move(account));
  if (!read) out.push_back("notes", json::Value(json::Array{json::Value("the Cloudflare workers index could not be read")}));
  return json::Value(std::move(out));
}

Result<json::Value> suggest(const fs::path& root, std::string_view project_id) {
  return suggest(root, project_id, [&root](bool refresh) -> Result<json::Value> {
    auto index = cloudflare::workers_index(root, refresh);
    if (!index) {
      // The provider's own error text becomes the failure when its body carries one. The caller
      // above puts a fixed note in the result, so this text does not reach the output.
      const json::Value* e = index.error().body.find("error");
      return fail(e && e->is_string() ? e->as_string() : std::string("the Workers index could not be read"));
    }
    return std::move(*index);
  });
}

}  // namespace rez::deploy_targets
