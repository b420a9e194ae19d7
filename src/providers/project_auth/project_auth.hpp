#pragma once
// A project's sign-in: which provider signs the application's users in and
// the keys it needs, from the sign-in record a recipe left in the repository
// (`.rez/auth.json`) or else the `auth` block of the project's template; the
// built-in recipes that switch it (recipes.hpp); the state of its keys in the
// vault and their values for a run's environment.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "providers/project_auth/recipes.hpp"
#include "v2/project_records/records.hpp"

namespace rez::vault {
struct VaultEntry;
}
namespace rez::templates {
struct Manifest;
}

namespace rez::project_auth {

// A file the applied recipe owns: the bytes written there hash to sha256.
struct AppliedFile {
  std::string dest, sha256;
  static const json::Record<AppliedFile>& json_record();
};

// An earlier sign-in of the project.
struct Change {
  std::string provider;
  std::optional<std::string> recipe;
  std::string at;
  static const json::Record<Change>& json_record();
};

// The content of `.rez/auth.json`.
struct AuthRecord {
  std::uint32_t version = 1;
  std::string provider;
  std::optional<std::string> recipe;
  std::vector<std::string> methods, env;
  std::vector<AppliedFile> files;
  std::string changed_at;  // key `changedAt`
  std::vector<Change> history;
  static const json::Record<AuthRecord>& json_record();
};

// The project's current sign-in.
struct SignIn {
  std::string provider;
  std::vector<std::string> methods, env, setup;
  std::optional<std::string> verify, recipe;
  std::vector<Change> history;
  std::optional<std::string> changed_at;
  std::string source;  // "project" or "template"
};

// Where one key of the sign-in is kept: "project", "global" or "missing".
struct KeyState {
  std::string name, state;
  std::optional<std::string> service;
  static const json::Record<KeyState>& json_record();
};

// A recipe as offered for a project or a template.
struct RecipeView {
  std::string id, label, summary, provider;
  std::vector<std::string> methods, env;
  bool current = false;
  std::optional<std::string> blocked, warning;
  static const json::Record<RecipeView>& json_record();
};

// The project's repository folder when it is set and names a folder.
std::optional<std::filesystem::path> repo_dir(const project::Meta& meta);

// `.rez/auth.json` under the folder; none when missing, unreadable or not a
// record.
std::optional<AuthRecord> read_record(const std::filesystem::path& folder);
// Writes the record whole (through `.rez/auth.json.tmp`): "create {path}:
// {error}", "write {path}: {error}" or a safe_join sentence.
Status write_record(const std::filesystem::path& folder, const AuthRecord& record);
// The record as it is written: two-space indented, no final line break.
std::string record_text(const AuthRecord& record);

// folder/rel, refused when rel is not a plain relative path or when a part
// of it that exists is a link: a recipe never writes through one.
Result<std::filesystem::path> safe_join(const std::filesystem::path& folder, std::string_view rel);

// Whether one of the recipe's stacks is the template's id or one of its tags.
bool fits_template(const Recipe& recipe, const templates::Manifest& tmpl);

// The template the project was made from; none without one or when the
// catalogue no longer has it.
std::optional<templates::Manifest> template_of(const std::filesystem::path& root, const project::Meta& meta);

// The project's current sign-in: the record's recipe, when the catalogue
// holds it with the record's provider; else its template's `auth` block;
// else none.
std::optional<SignIn> effective(const std::filesystem::path& root, const project::Meta& meta);

// The record a recipe leaves: its sign-in, the files it owns, and the
// history carried over from the previous record or the template's sign-in
// (the newest 20 entries).
AuthRecord build_record(const Recipe& recipe, std::vector<AppliedFile> files, const std::optional<AuthRecord>& previous,
                        const std::optional<SignIn>& current);

// The first vault entry of the scope (the project's id, none: the
// machine's) named `name` whose service is "auth" or the provider.
std::optional<vault::VaultEntry> find_vault_entry(const std::optional<std::string>& scope, std::string_view provider,
                                                  std::string_view name);
// One state per key of the sign-in, in order: the project's entry, else the
// machine's, else missing.
std::vector<KeyState> key_states(std::string_view project_id, const SignIn& sign_in);

// The values of the sign-in's keys a run gets, each name not already set:
// the project's entry, else the machine's; an entry whose value cannot be
// read leaves its name out. A project with no sign-in gets none.
std::map<std::string, std::string> run_env(const std::filesystem::path& root, std::string_view project_id,
                                           const std::set<std::string, std::less<>>& already_set);

// Whether the recipe can serve a project of the template: the error
// sentence when it cannot; else a warning when switching costs the
// database's access rules.
struct SwitchCheck {
  std::optional<std::string> error, warning;
};
SwitchCheck switch_check(const project::Meta* project, const templates::Manifest& tmpl,
                         const std::optional<std::string>& current_provider, const Recipe& recipe);

// The recipes that fit the template, by id, each marked current or not and
// with its warning. Empty without a template.
std::vector<RecipeView> recipe_views(const project::Meta* project, const templates::Manifest* tmpl,
                                     const std::optional<SignIn>& current);

}  // namespace rez::project_auth
