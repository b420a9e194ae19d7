/*
 * Works out which sign-in a project has and finds the keys it needs. effective() checks the
 * repository's record against the recipe catalogue and falls back to the template's block;
 * key_states() and run_env() then look up each key name of the result in the vault, the project's
 * scope before the machine's. In the other direction build_record() makes a new record from a
 * recipe and write_record() stores it. Reading and writing the record both go through safe_join(),
 * and switch_check() supplies the warnings recipe_views() shows.
 */
#include "providers/project_auth/project_auth.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "project/project_store/project.hpp"
#include "secrets/vault/local_file.hpp"
#include "ui/templates/catalogue.hpp"

namespace rez::project_auth {

namespace fs = std::filesystem;

const json::Record<AppliedFile>& AppliedFile::json_record() {
  using R = AppliedFile;
  static const auto r = json::record<R>("AppliedFile", json::field("dest", &R::dest), json::field("sha256", &R::sha256));
  return r;
}

const json::Record<Change>& Change::json_record() {
  using R = Change;
  static const auto r = json::record<R>("Change", json::field("provider", &R::provider),
                                        json::field("recipe", &R::recipe).skip_if_empty(), json::field("at", &R::at));
  return r;
}

// A record with only version, provider, recipe and changedAt still reads, because the defaulted
// fields may be absent. A new field should be defaulted too, so that records already on disk keep
// reading.
const json::Record<AuthRecord>& AuthRecord::json_record() {
  using R = AuthRecord;
  static const auto r = json::record<R>(
      "AuthRecord", json::field("version", &R::version), json::field("provider", &R::provider),
      json::field("recipe", &R::recipe).skip_if_empty(), json::field("methods", &R::methods).defaulted(),
      json::field("env", &R::env).defaulted(), json::field("files", &R::files).defaulted(),
      json::field("changedAt", &R::changed_at), json::field("history", &R::history).defaulted());
  return r;
}

const json::Record<KeyState>& KeyState::json_record() {
  using R = KeyState;
  static const auto r = json::record<R>("KeyState", json::field("name", &R::name), json::field("state", &R::state),
                                        json::field("service", &R::service).skip_if_empty());
  return r;
}

const json::Record<RecipeView>& RecipeView::json_record() {
  using R = RecipeView;
  static const auto r = json::record<R>(
      "RecipeView", json::field("id", &R::id), json::field("label", &R::label), json::field("summary", &R::summary),
      json::field("provider", &R::provider), json::field("methods", &R::methods), json::field("env", &R::env),
      json::field("current", &R::current), json::field("blocked", &R::blocked).skip_if_empty(),
      json::field("warning", &R::warning).skip_if_empty());
  return r;
}

namespace {

constexpr std::string_view kRecordPath = ".rez/auth.json";
constexpr std::size_t kHistoryLimit = 20;

// The relative-path rules of a recipe's files: not empty, not absolute, no
// drive letter, backslash or control character, no empty, ".", "..",
// ".git" or "__proto__" segment.
bool is_safe_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.size() >= 2 && rel[1] == ':' &&
      ((rel[0] >= 'a' && rel[0] <= 'z') || (rel[0] >= 'A' && rel[0] <= 'Z')))
    return false;
  // The unsigned type matters: as signed chars, the bytes of a non-ASCII UTF-8 name would be
  // negative, count as below 0x20 and be refused.
  for (unsigned char c : rel)
    if (c == '\\' || c < 0x20 || c == 0x7f) return false;
  std::size_t start = 0;
  // Each round takes one segment. "a/b/" gives "a", "b" and an empty one after the last slash, so
  // a trailing slash is refused, as is "a//b".
  while (true) {
    const auto slash = rel.find('/', start);
    const auto seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg == ".git" || seg == "__proto__") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::optional<fs::path> repo_dir(const project::Meta& meta) {
  if (!meta.repo || meta.repo->empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*meta.repo, ec)) return std::nullopt;
  return fs::path(*meta.repo);
}

// The text of rel is checked first, then each part on disk from the top down. For ".rez/auth.json"
// that is folder/.rez, then folder/.rez/auth.json; the folder itself is not tested.
Result<fs::path> safe_join(const fs::path& folder, std::string_view rel) {
  const std::string unsafe = "'" + std::string(rel) + "' is not a safe path inside a project";
  if (!is_safe_relative_path(rel)) return fail(unsafe);
  fs::path at = folder;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const auto slash = rel.find('/', start);
    const auto seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    at /= std::string(seg);
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. A part that does not exist yet
    // makes lstat fail and passes, since the caller may be about to create it.
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail("'" + std::string(rel) + "' goes through a link (" + at.string() +
                  "); a recipe does not write through links");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return at;
}

// Every failure gives the same empty result, so effective() treats a broken record like a missing
// one: a file holding just "{" leaves the project on its template's sign-in.
std::optional<AuthRecord> read_record(const fs::path& folder) {
  auto path = safe_join(folder, kRecordPath);
  if (!path) return std::nullopt;
  auto read = filesys::read_regular(*path, 1u << 20, true);
  if (!read.bytes) return std::nullopt;
  auto r = json::read<AuthRecord>(*read.bytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string record_text(const AuthRecord& record) { return json::write_pretty(json::to_value(record)); }

Status write_record(const fs::path& folder, const AuthRecord& record) {
  // Joined before any folder is made, so a link at .rez is refused with nothing created.
  auto path = safe_join(folder, kRecordPath);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail("create " + path->parent_path().string() + ": " + ec.message());
  fs::path tmp = *path;
  tmp.replace_extension("json.tmp");
  fs::remove(tmp, ec);  // a leftover of a write that failed
  auto done = paths::replace_via(tmp, *path, record_text(record), 0644);
  if (!done) return fail("write " + path->string() + ": " + std::strerror(done.error().error));
  return {};
}

bool fits_template(const Recipe& recipe, const templates::Manifest& tmpl) {
  return std::any_of(recipe.stacks.begin(), recipe.stacks.end(), [&](const std::string& s) {
    return s == tmpl.id || std::find(tmpl.tags.begin(), tmpl.tags.end(), s) != tmpl.tags.end();
  });
}

std::optional<templates::Manifest> template_of(const fs::path& root, const project::Meta& meta) {
  if (!meta.template_ref) return std::nullopt;
  auto entry = templates::find_template(root, meta.template_ref->id);
  if (!entry) return std::nullopt;
  return std::move(entry->manifest);
}

namespace {

// The values go by position, so a change to SignIn's field order has to be repeated here and in
// apply_for_new_project(). History and change time start empty; effective() fills them from the
// record.
SignIn sign_in_of(const templates::AuthSpec& a, std::string source) {
  return SignIn{a.provider, a.methods, a.env, a.setup, a.verify, a.recipe, {}, std::nullopt, std::move(source)};
}

}  // namespace

// The record only chooses the recipe. Methods, env, setup and verify come from the catalogue, not
// from the copies in the record, so an edited recipe takes effect in projects that already use it.
// The provider must agree too: a record with provider supabase and recipe microsoft-msal is passed
// over when the catalogue has that recipe under another provider, and the template's block is
// used.
std::optional<SignIn> effective(const fs::path& root, const project::Meta& meta) {
  if (const auto folder = repo_dir(meta))
    if (auto record = read_record(*folder); record && record->recipe)
      if (const Recipe* r = find_recipe(*record->recipe); r && r->auth.provider == record->provider) {
        SignIn s = sign_in_of(r->auth, "project");
        s.history = std::move(record->history);
        s.changed_at = std::move(record->changed_at);
        return s;
      }
  auto tmpl = template_of(root, meta);
  if (!tmpl || !tmpl->auth) return std::nullopt;
  return sign_in_of(*tmpl->auth, "template");
}

AuthRecord build_record(const Recipe& recipe, std::vector<AppliedFile> files, const std::optional<AuthRecord>& previous,
                        const std::optional<SignIn>& current) {
  AuthRecord r;
  r.version = 1;
  r.provider = recipe.auth.provider;
  r.recipe = recipe.id;
  r.methods = recipe.auth.methods;
  r.env = recipe.auth.env;
  r.files = std::move(files);
  r.changed_at = time::now_rfc3339();
  // A previous record wins over current, because it names the last recipe recorded even when
  // effective() passes over it. Applying the same provider and recipe again adds no entry.
  if (previous) {
    r.history = previous->history;
    if (!(previous->provider == r.provider && previous->recipe == r.recipe))
      r.history.push_back({previous->provider, previous->recipe, previous->changed_at});
  } else if (current) {
    // A sign-in from the template has no change time of its own, so the entry gets the time of
    // this change.
    if (!(current->provider == r.provider && current->recipe == r.recipe))
      r.history.push_back({current->provider, current->recipe, r.changed_at});
  }
  // Entries are appended, so the oldest are at the front. With 21 entries the range from begin()
  // to end() - 20 covers one, and the first is dropped.
  if (r.history.size() > kHistoryLimit)
    r.history.erase(r.history.begin(), r.history.end() - static_cast<std::ptrdiff_t>(kHistoryLimit));
  return r;
}

// A vault that cannot be listed looks the same as a missing key. An entry of another service is
// passed over even when its name matches, and the first match wins, whichever of the two services
// it has.
std::optional<vault::VaultEntry> find_vault_entry(const std::optional<std::string>& scope, std::string_view provider,
                                                  std::string_view name) {
  auto entries = vault::list_entries(vault::ScopeFilter{scope});
  if (!entries) return std::nullopt;
  for (auto& e : *entries)
    if (e.project == scope && e.name == name && (e.service == "auth" || e.service == provider)) return std::move(e);
  return std::nullopt;
}

std::vector<KeyState> key_states(std::string_view project_id, const SignIn& sign_in) {
  std::vector<KeyState> out;
  for (const auto& name : sign_in.env) {
    // This order and the one in run_env() must stay the same, or the state shown would not match
    // the entry a run uses.
    if (auto e = find_vault_entry(std::string(project_id), sign_in.provider, name))
      out.push_back({name, "project", e->service});
    else if (auto g = find_vault_entry(std::nullopt, sign_in.provider, name))
      out.push_back({name, "global", g->service});
    else
      out.push_back({name, "missing", std::nullopt});
  }
  return out;
}

std::map<std::string, std::string> run_env(const fs::path& root, std::string_view project_id,
                                           const std::set<std::string, std::less<>>& already_set) {
  std::map<std::string, std::string> out;
  auto meta = project::get_meta(root, project_id);
  if (!meta) return out;
  const auto sign_in = effective(root, *meta);
  if (!sign_in) return out;
  for (const auto& name : sign_in->env) {
    // The second test skips a name that env lists twice.
    if (already_set.contains(name) || out.contains(name)) continue;
    auto entry = find_vault_entry(std::string(project_id), sign_in->provider, name);
    // The machine's entry is tried only when the project has none. If the project's entry exists
    // but its value cannot be read, the name is left out instead of taking the machine's.
    if (!entry) entry = find_vault_entry(std::nullopt, sign_in->provider, name);
    if (!entry) continue;
    if (auto value = vault::reveal_value(*entry)) out[name] = std::move(*value);
  }
  return out;
}

SwitchCheck switch_check(const project::Meta* project, const templates::Manifest& tmpl,
                         const std::optional<std::string>& current_provider, const Recipe& recipe) {
  if (!fits_template(recipe, tmpl)) return {recipe.label + " is not for a " + tmpl.label + " project", std::nullopt};
  if (recipe.auth.provider == "supabase") return {};
  const bool template_binds = std::any_of(tmpl.bindings.begin(), tmpl.bindings.end(),
                                          [](const templates::BindingSpec& b) { return b.id == "supabase"; });
  // Either side can call for the warning. A template with a supabase binding warns even if the
  // project now uses firebase; one without it warns only while the current provider is supabase.
  if (!template_binds && current_provider != "supabase") return {};
  std::string warning =
      "the database's access rules in supabase/ use Supabase's sign-in (auth.uid()); another provider means "
      "rewriting them. Only the recipe's files and the record change; the screens are yours to port";
  if (project && std::any_of(project->bindings.begin(), project->bindings.end(),
                             [](const project::ProjectBinding& b) { return b.id == "supabase"; }))
    warning = "this project is connected to a Supabase project, whose users and rules stay there: " + warning;
  return {std::nullopt, std::move(warning)};
}

std::vector<RecipeView> recipe_views(const project::Meta* project, const templates::Manifest* tmpl,
                                     const std::optional<SignIn>& current) {
  std::vector<RecipeView> out;
  if (!tmpl) return out;
  const std::optional<std::string> current_provider =
      current ? std::optional<std::string>(current->provider) : std::nullopt;
  for (const auto& r : all_recipes()) {
    if (!fits_template(r, *tmpl)) continue;
    RecipeView v{r.id, r.label, r.summary, r.auth.provider, r.auth.methods, r.auth.env, false, std::nullopt,
                 std::nullopt};
    // A sign-in with no recipe name is matched by provider, so several recipes of that provider
    // can be marked current at once.
    if (current) v.current = current->recipe ? *current->recipe == r.id : current->provider == r.auth.provider;
    // Recipes that do not fit were skipped above, so switch_check() gives no error here and only
    // its warning is taken.
    v.warning = switch_check(project, *tmpl, current_provider, r).warning;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace rez::project_auth

REZ_JSON_RECORD(rez::project_auth::AppliedFile);
REZ_JSON_RECORD(rez::project_auth::Change);
REZ_JSON_RECORD(rez::project_auth::AuthRecord);
REZ_JSON_RECORD(rez::project_auth::KeyState);
REZ_JSON_RECORD(rez::project_auth::RecipeView);
