#pragma once
// A project's sign-in, as far as its runs need it: which provider signs the
// application's users in and the keys it needs, from the sign-in record a
// recipe left in the repository (`.rez/auth.json`) or else the `auth`
// block of the project's template; and the values of those keys from the
// vault, for a run's environment.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "v2/project_records/records.hpp"

namespace rez::vault {
struct VaultEntry;
}

namespace rez::project_auth {

// A sign-in block: the provider, its methods and the keys (variable names)
// it needs.
struct SignIn {
  std::string provider;
  std::vector<std::string> methods, env;
  std::optional<std::string> recipe;
  std::string source;  // "project" or "template"
};

// The sign-in of a built-in recipe by its id; none for an id the catalogue
// does not hold.
std::optional<SignIn> recipe_sign_in(std::string_view id);

// The project's repository folder when it is set and names a folder.
std::optional<std::filesystem::path> repo_dir(const project::Meta& meta);

// The project's current sign-in: the record's recipe, when the catalogue
// holds it with the record's provider; else its template's `auth` block;
// else none.
std::optional<SignIn> effective(const std::filesystem::path& root, const project::Meta& meta);

// The first vault entry of the scope (the project's id, none: the
// machine's) named `name` whose service is "auth" or the provider.
std::optional<vault::VaultEntry> find_vault_entry(const std::optional<std::string>& scope, std::string_view provider,
                                                  std::string_view name);

// The values of the sign-in's keys a run gets, each name not already set:
// the project's entry, else the machine's; an entry whose value cannot be
// read leaves its name out. A project with no sign-in gets none.
std::map<std::string, std::string> run_env(const std::filesystem::path& root, std::string_view project_id,
                                           const std::set<std::string, std::less<>>& already_set);

}  // namespace rez::project_auth
