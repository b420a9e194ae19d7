#include "providers/project_auth/project_auth.hpp"

#include <algorithm>
#include <array>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "project/project_store/project.hpp"
#include "secrets/vault/local_file.hpp"
#include "ui/templates/catalogue.hpp"

namespace rez::project_auth {

namespace fs = std::filesystem;

namespace {

struct BuiltinRecipe {
  std::string_view id, provider;
  std::vector<std::string> methods, env;
};

// The sign-in blocks of the built-in recipes, by id.
const std::array<BuiltinRecipe, 4>& builtin_recipes() {
  static const std::array<BuiltinRecipe, 4> r = {{
      {"better-auth",
       "better-auth",
       {"email", "google", "microsoft"},
       {"BETTER_AUTH_SECRET", "BETTER_AUTH_URL", "GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET", "MICROSOFT_CLIENT_ID",
        "MICROSOFT_CLIENT_SECRET", "MICROSOFT_TENANT_ID"}},
      {"firebase-flutter", "firebase", {"email", "password-reset", "google"}, {"FIREBASE_PROJECT_ID"}},
      {"microsoft-msal", "microsoft-msal", {"microsoft"}, {"ENTRA_TENANT_ID", "ENTRA_CLIENT_ID"}},
      {"supabase-google",
       "supabase",
       {"email", "password-reset", "google"},
       {"SUPABASE_AUTH_EXTERNAL_GOOGLE_CLIENT_ID", "SUPABASE_AUTH_EXTERNAL_GOOGLE_SECRET"}},
  }};
  return r;
}

// The record's provider and recipe; none when the file is missing,
// unreadable or not a record.
struct RecordHead {
  std::string provider;
  std::optional<std::string> recipe;
};
std::optional<RecordHead> read_record_head(const fs::path& folder) {
  auto read = filesys::read_regular(folder / ".rez" / "auth.json", 1u << 20, false);
  if (!read.bytes) return std::nullopt;
  auto v = json::parse(*read.bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* provider = v->find("provider");
  if (!provider || !provider->is_string()) return std::nullopt;
  RecordHead h{provider->as_string(), std::nullopt};
  if (const json::Value* recipe = v->find("recipe"); recipe && recipe->is_string()) h.recipe = recipe->as_string();
  return h;
}

}  // namespace

std::optional<SignIn> recipe_sign_in(std::string_view id) {
  for (const auto& r : builtin_recipes())
    if (r.id == id) return SignIn{std::string(r.provider), r.methods, r.env, std::string(r.id), "project"};
  return std::nullopt;
}

std::optional<fs::path> repo_dir(const project::Meta& meta) {
  if (!meta.repo || meta.repo->empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*meta.repo, ec)) return std::nullopt;
  return fs::path(*meta.repo);
}

std::optional<SignIn> effective(const fs::path& root, const project::Meta& meta) {
  if (const auto folder = repo_dir(meta))
    if (const auto head = read_record_head(*folder); head && head->recipe)
      if (auto s = recipe_sign_in(*head->recipe); s && s->provider == head->provider) return s;
  if (!meta.template_ref) return std::nullopt;
  auto entry = templates::find_template(root, meta.template_ref->id);
  if (!entry || !entry->manifest.auth) return std::nullopt;
  const auto& a = *entry->manifest.auth;
  return SignIn{a.provider, a.methods, a.env, a.recipe, "template"};
}

std::optional<vault::VaultEntry> find_vault_entry(const std::optional<std::string>& scope, std::string_view provider,
                                                  std::string_view name) {
  auto entries = vault::list_entries(scope);
  if (!entries) return std::nullopt;
  for (auto& e : *entries)
    if (e.project == scope && e.name == name && (e.service == "auth" || e.service == provider)) return std::move(e);
  return std::nullopt;
}

std::map<std::string, std::string> run_env(const fs::path& root, std::string_view project_id,
                                           const std::set<std::string, std::less<>>& already_set) {
  std::map<std::string, std::string> out;
  auto meta = project::get_meta(root, project_id);
  if (!meta) return out;
  const auto sign_in = effective(root, *meta);
  if (!sign_in) return out;
  for (const auto& name : sign_in->env) {
    if (already_set.contains(name) || out.contains(name)) continue;
    auto entry = find_vault_entry(std::string(project_id), sign_in->provider, name);
    if (!entry) entry = find_vault_entry(std::nullopt, sign_in->provider, name);
    if (!entry) continue;
    if (auto value = vault::reveal_value(*entry)) out[name] = std::move(*value);
  }
  return out;
}

}  // namespace rez::project_auth
