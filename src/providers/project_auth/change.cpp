/*
 * Answers requests about a project's sign-in and carries out its change. status() gathers the
 * effective sign-in, its key states and the fitting recipes into one JSON document. change() runs
 * its checks first, then applies the recipe's files, writes the record, notes the change and
 * builds its answer with status(). apply_for_new_project() takes the same apply, build and write
 * steps for a new repository, with no earlier record to pass on.
 */
#include "providers/project_auth/change.hpp"

#include "base/json/record.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "service/bus/bus.hpp"
#include "ui/templates/catalogue.hpp"

namespace rez::project_auth {

namespace fs = std::filesystem;

const json::Record<ChangeBody>& ChangeBody::json_record() {
  using R = ChangeBody;
  static const auto r = json::record<R>("ChangeBody", json::field("recipe", &R::recipe),
                                        json::field("recipes", &R::recipes));
  return r;
}

namespace {

std::unexpected<ProjectAuthError> refuse(std::uint16_t status, std::string code, std::string message) {
  return std::unexpected(ProjectAuthError{std::move(message), std::move(code), status});
}

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

template <class T>
json::Value list_of(const std::vector<T>& v) {
  json::Array a;
  for (const auto& x : v) a.push_back(json::to_value(x));
  return json::Value(std::move(a));
}

}  // namespace

// change() takes no agent flag, so its caller has to make this check before calling it.
Result<void, ProjectAuthError> owner_only(bool agent) {
  if (agent) return refuse(403, "owner_only", "a project's sign-in is changed by this computer's owner");
  return {};
}

json::Value status(const fs::path& root, const project::Meta& meta) {
  const auto current = effective(root, meta);
  const auto tmpl = template_of(root, meta);
  const auto recipes = recipe_views(&meta, tmpl ? &*tmpl : nullptr, current);
  // Without a template recipe_views() is empty, so this is false, as it is without a folder on
  // disk; change() refuses both cases too.
  const bool can_change = !recipes.empty() && repo_dir(meta).has_value();
  json::Object o;
  o.push_back("projectId", json::Value(meta.id));
  // The short document: provider is null and keys such as recipe, methods and history are absent,
  // so a reader has to test provider first. Recipes are still listed, because a template without
  // an auth block can have fitting ones.
  if (!current) {
    o.push_back("provider", json::Value());
    o.push_back("keys", json::Value(json::Array{}));
    o.push_back("recipes", list_of(recipes));
    o.push_back("canChange", json::Value(can_change));
    o.push_back("note", json::Value("this project's template says nothing about sign-in"));
    return json::Value(std::move(o));
  }
  const auto keys = key_states(meta.id, *current);
  // The text must match the one key_states() sets. With three keys in the states project, missing,
  // missing the document gets the number 2, not the names.
  const auto missing = std::count_if(keys.begin(), keys.end(), [](const KeyState& k) { return k.state == "missing"; });
  o.push_back("provider", json::Value(current->provider));
  o.push_back("recipe", text_or_null(current->recipe));
  o.push_back("methods", strings(current->methods));
  o.push_back("keys", list_of(keys));
  o.push_back("missing", json::Value(static_cast<std::uint64_t>(missing)));
  o.push_back("setup", strings(current->setup));
  o.push_back("verify", text_or_null(current->verify));
  o.push_back("source", json::Value(current->source));
  o.push_back("changedAt", text_or_null(current->changed_at));
  o.push_back("history", list_of(current->history));
  o.push_back("recipes", list_of(recipes));
  o.push_back("canChange", json::Value(can_change));
  // find_vault_entry() accepts an entry under this service whatever the provider is, so a key
  // stored there is found.
  o.push_back("vaultService", json::Value("auth"));
  return json::Value(std::move(o));
}

Result<Changed, ProjectAuthError> change(const fs::path& root, std::string_view project_id, const ChangeBody& body) {
  // After these three checks exactly one id is left, which is what lets front() be called. An
  // empty list is refused by the size test with the same 409 as a list of two.
  if (!body.recipe && !body.recipes) return refuse(400, "bad_request", "name the recipe to change to");
  if (body.recipe && body.recipes) return refuse(400, "bad_request", "send recipe or recipes, not both");
  if (body.recipes && body.recipes->size() != 1)
    return refuse(409, "one_provider", "a project signs in with one provider; name one recipe");
  const std::string id = body.recipe ? *body.recipe : body.recipes->front();

  auto project = project::get(root, project_id);
  if (!project) return refuse(404, "no_such_project", project.error().message);
  const auto repo = repo_dir(project->meta);
  if (!repo) return refuse(400, "bad_request", "no such repository: this project has no folder to write into");
  const auto tmpl = template_of(root, project->meta);
  if (!tmpl) return refuse(400, "bad_request", "this project has no template to read its sign-in from");
  const Recipe* recipe = find_recipe(id);
  if (!recipe) return refuse(404, "no_such_recipe", "no such sign-in recipe: " + id);

  // Both are read before anything is written, since the history needs the old state. They can
  // differ: when the record names a recipe the catalogue lacks, previous holds that record while
  // current comes from the template.
  const auto previous = read_record(*repo);
  const auto current = effective(root, project->meta);
  if (current && current->recipe == id)
    return refuse(409, "already", "this project already signs in with " + recipe->label);
  const auto check = switch_check(&project->meta, *tmpl,
                                  current ? std::optional<std::string>(current->provider) : std::nullopt, *recipe);
  if (check.error) return refuse(409, "blocked", *check.error);

  auto applied = apply_recipe(*repo, *recipe, previous);
  if (!applied) return refuse(400, "bad_request", applied.error().message);
  if (check.warning) applied->result.warnings.push_back(*check.warning);
  const AuthRecord record = build_record(*recipe, std::move(applied->files), previous, current);
  if (auto w = write_record(*repo, record); !w) return refuse(400, "bad_request", w.error().message);

  json::Object args;
  args.push_back("provider", json::Value(record.provider));
  args.push_back("recipe", text_or_null(record.recipe));
  args.push_back("written", strings(applied->result.written));
  args.push_back("removed", strings(applied->result.removed));
  (void)changelog::append(root, project_id, "project_auth_change", json::Value(std::move(args)));
  // Sent after the record is written, so a listener that reloads the project can read the new
  // sign-in.
  bus::publish_projects_changed();

  auto again = project::get(root, project_id);
  if (!again) return refuse(400, "bad_request", again.error().message);
  // status() reads the record again, so the answer shows the new sign-in; current above still
  // describes the old one.
  return Changed{status(root, again->meta), std::move(applied->result)};
}

std::optional<std::string> check_recipe_for_template(std::string_view recipe_id, const templates::Manifest& tmpl) {
  const Recipe* recipe = find_recipe(recipe_id);
  if (!recipe) return "no such sign-in recipe: " + std::string(recipe_id);
  if (!fits_template(*recipe, tmpl))
    return "the sign-in '" + std::string(recipe_id) + "' is not for a " + tmpl.label + " project";
  return std::nullopt;
}

Result<std::optional<NewProjectSignIn>> apply_for_new_project(const fs::path& repo,
                                                                           const templates::Manifest& tmpl,
                                                                           const std::optional<std::string>& recipe_id) {
  std::optional<std::string> id = recipe_id;
  if (!id && tmpl.auth) id = tmpl.auth->recipe;
  // Success with an empty value: the project has no sign-in and nothing is written.
  if (!id) return std::optional<NewProjectSignIn>();
  if (auto bad = check_recipe_for_template(*id, tmpl)) return fail(*bad);
  const Recipe& recipe = *find_recipe(*id);
  auto applied = apply_recipe(repo, recipe, std::nullopt);
  if (!applied) return std::unexpected(applied.error());
  std::optional<SignIn> current;
  if (tmpl.auth) {
    const auto& a = *tmpl.auth;
    current = SignIn{a.provider, a.methods, a.env, a.setup, a.verify, a.recipe, {}, std::nullopt, "template"};
  }
  AuthRecord record = build_record(recipe, std::move(applied->files), std::nullopt, current);
  // build_record() puts the template's sign-in into the history when the recipe differs from it.
  // With a firebase template and a chosen microsoft-msal recipe that one entry stays; when the
  // template's own recipe is taken nothing was switched, so the list is emptied.
  if (!recipe_id) record.history.clear();
  if (auto w = write_record(repo, record); !w) return std::unexpected(w.error());
  return std::optional<NewProjectSignIn>(NewProjectSignIn{std::move(record), std::move(applied->result)});
}

}  // namespace rez::project_auth

REZ_JSON_RECORD(rez::project_auth::ChangeBody);
