/*
 * Edits the authored entries of a repository's run file and builds the listing and the agent
 * prompt from a discovery. Both edits do their checks inside the callback given to edit_run_file,
 * so the guard is judged on the same entries that are changed. When an edit succeeds, discovery
 * runs again and the reply shows the repository as it then stands. The person flag lifts the check
 * on entries already guarded, but not the one on production steps.
 */
#include "files/run_scripts/api.hpp"

#include "files/run_scripts/entry.hpp"

namespace rez::run_scripts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGuardedByPerson =
    "this entry is guarded (a production step): taking its mark off or removing it is the person's, from the Run "
    "scripts editor";
constexpr std::string_view kAlwaysGuarded =
    "this entry is a production step (a deploy, a push to a hosted project or a store step) and Rez always keeps it "
    "guarded: no check, automation or agent can run it, and you press Run in its tab";

RunScriptError api_error(RunScriptError::Kind kind, std::string message) { return RunScriptError{kind, std::move(message)}; }

// An entry that is no object, or whose id is missing or not text, matches no name, so it is
// neither replaced nor removed by these edits.
bool has_id(const json::Value& entry, std::string_view name) {
  const json::Value* id = entry.is_object() ? entry.find("id") : nullptr;
  return id && id->is_string() && id->as_string() == name;
}

// Sets a member where it stands, or adds it last.
void set_member(json::Object& o, std::string_view key, json::Value v) {
  if (json::Value* at = o.find(key)) *at = std::move(v);
  else o.push_back(std::string(key), std::move(v));
}

}  // namespace

Result<SetResult, RunScriptError> set_custom(const fs::path& repo, std::string_view name, json::Value body,
                                             bool person) {
  using K = RunScriptError::Kind;
  // This points into body, so each member set through it below changes the value that is validated
  // and stored.
  json::Object* o = body.get_object();
  if (!o) return std::unexpected(api_error(K::BadRequest, "body must be a JSON object"));
  // Only a text id that differs is refused. A missing id or one such as 7 passes and is
  // overwritten with the route's name just below.
  if (const json::Value* id = o->find("id"); id && id->is_string() && id->as_string() != name)
    return std::unexpected(api_error(K::BadRequest, "body \"id\" (" + id->as_string() +
                                                        ") does not match the route name (" + std::string(name) + ")"));
  set_member(*o, "id", json::Value(std::string(name)));
  // Filled in the callback before it returns any entries, which is what allows the dereference
  // after a successful edit.
  std::optional<RunScript> stored;
  auto edited = edit_run_file(repo, [&](json::Array entries) -> Result<json::Array, RunScriptError> {
    const json::Value* g = o->find("guarded");
    if (!person)
      for (const auto& e : entries)
        if (has_id(e, name) && entry_is_guarded(repo, e)) {
          // An agent that sends false is refused; one that leaves the mark out, or sends null,
          // gets it set to true, so replacing a guarded entry cannot drop the mark unnoticed.
          if (g && g->is_bool() && !g->as_bool()) return std::unexpected(api_error(K::Forbidden, std::string(kGuardedByPerson)));
          if (!g || g->is_null()) set_member(*o, "guarded", json::Value(true));
          break;
        }
    // This first validation only tells whether the entry counts as guarded, whoever asks. Its
    // failure is passed over here because the validation below reports it.
    if (auto first = validate_entry(repo, body); first && first->guarded) {
      // Looked up again: set_member may have added the mark since, and adding a member can move
      // the others in memory.
      g = o->find("guarded");
      if (g && g->is_bool() && !g->as_bool()) return std::unexpected(api_error(K::Forbidden, std::string(kAlwaysGuarded)));
      if (!g || !g->is_bool()) set_member(*o, "guarded", json::Value(true));
    }
    // Validated once more because the mark may have been set above; the record kept must match the
    // body that is stored.
    auto checked = validate_entry(repo, body);
    if (!checked) return std::unexpected(api_error(K::BadRequest, checked.error().message));
    stored = std::move(*checked);
    bool replaced = false;
    // The first match is replaced where it stands, which keeps the file's order. Later entries
    // with the same id stay, unlike in remove_custom, which drops them all.
    for (auto& e : entries)
      if (e.is_object() && has_id(e, name)) {
        e = body;
        replaced = true;
        break;
      }
    if (!replaced) entries.push_back(body);
    return entries;
  });
  if (!edited) return std::unexpected(edited.error());
  Discovery found = discover_noted(repo);
  // The validated record is the fallback for when discovery leaves the entry out. A discovered
  // copy is preferred, as its preview has been resolved.
  SetResult out{*stored, std::move(found.custom)};
  for (auto& s : found.scripts)
    if (s.id == stored->id) {
      out.script = std::move(s);
      break;
    }
  return out;
}

Result<CustomState, RunScriptError> remove_custom(const fs::path& repo, std::string_view name, bool person) {
  using K = RunScriptError::Kind;
  auto edited = edit_run_file(repo, [&](json::Array entries) -> Result<json::Array, RunScriptError> {
    // One guarded entry among several of the same name is enough to refuse the whole removal to an
    // agent.
    if (!person)
      for (const auto& e : entries)
        if (has_id(e, name) && entry_is_guarded(repo, e))
          return std::unexpected(api_error(K::Forbidden, std::string(kGuardedByPerson)));
    json::Array kept;
    for (auto& e : entries)
      if (!(e.is_object() && has_id(e, name))) kept.push_back(std::move(e));
    // Moving elements out does not shrink entries, so equal sizes mean that nothing matched.
    if (kept.size() == entries.size())
      return std::unexpected(api_error(K::NotFound, "no custom script \"" + std::string(name) + "\""));
    return kept;
  });
  if (!edited) return std::unexpected(edited.error());
  return discover_noted(repo).custom;
}

// Each script becomes one line, for example "- package.json:.:dev — . (pnpm run dev)". The
// arguments are joined by spaces without quoting, so the line is for reading and not for running.
std::string setup_prompt(std::string_view id, const fs::path& repo, const Discovery& found) {
  std::string list;
  for (const auto& s : found.scripts) {
    std::string argv;
    for (const auto& a : s.argv) argv += (argv.empty() ? "" : " ") + a;
    list += (list.empty() ? "" : "\n") + ("- " + s.id + " — " + s.path + " (" + argv + ")");
  }
  if (list.empty()) list = "- none";
  const std::string pid(id);
  return "You are setting up run scripts for the Rez project \"" + pid + "\" (repository: " + repo.string() +
         ").\nGoal: every service a developer needs while working here (dev servers, APIs, workers, build, tests) "
         "should be one click away as a run-script tab.\n\nAlready detected from manifests (" +
         std::to_string(found.scripts.size()) + "):\n" + list +
         "\n\nSteps:\n1. Inspect the repository (READMEs, manifests, docker files, env examples) and decide how each "
         "service is started in development.\n2. Prefer scripts that already exist in manifests. For anything else, "
         "call `rez_run_script_set` once per script (projectId \"" +
         pid +
         "\"). An entry has an id [a-z0-9-], a label, a kind (dev|build|test|lint|typecheck|start|other), a "
         "repo-relative cwd, optional env, optional packageManager (pnpm|npm|bun|yarn), optional install:true to run "
         "the package manager's install first, optional before: [shell lines], and exactly one main step: argv (no "
         "shell), command (one shell line) or script (a multi-line bash script). Example: { \"id\": \"api\", "
         "\"label\": \"API server\", \"kind\": \"dev\", \"cwd\": \"services/api\", \"packageManager\": \"pnpm\", "
         "\"install\": true, \"command\": \"pnpm dev --port 4000\" }.\n3. Call the Rez MCP tool `rez_run_scripts` "
         "with projectId \"" +
         pid +
         "\" to confirm everything resolves, then `rez_run_script_open` once per script the developer should have as "
         "a tab (dev servers first). Do not start long-running servers yourself.\n4. Reply with a short list of the "
         "tabs you added and anything that needs a secret or a port choice.";
}

json::Value scripts_listing(std::string_view project_id, const fs::path& repository,
                            const std::optional<std::string>& preview_url) {
  // The limit is the calling thread's, so a ListLimit held by the caller applies here too. The
  // prompt below is built from this same discovery and names the scripts the reply lists.
  const Discovery found = discover_noted(repository, list_limit(), preview_url);
  json::Array scripts, limits;
  scripts.reserve(found.scripts.size());
  for (const auto& s : found.scripts) scripts.push_back(to_json(s));
  for (const auto& l : found.limits) limits.emplace_back(l);
  json::Object o;
  o.push_back("repo", repository.string());
  o.push_back("scripts", std::move(scripts));
  o.push_back("custom", to_json(found.custom));
  o.push_back("limits", std::move(limits));
  o.push_back("packageManagers", to_json(package_managers(repository)));
  o.push_back("aiPrompt", setup_prompt(project_id, repository, found));
  return json::Value(std::move(o));
}

// Holds the message alone; the kind is not in the body, so the caller has to take the status from
// the error itself.
json::Value error_body(const RunScriptError& e) { return json::Value(json::Object{{"error", e.message}}); }

}  // namespace rez::run_scripts
