/*
 * Finds the manifest of the template a project was made from and turns its bindings into the
 * vault-held variables of a run. A project's template reference leads either to the copy in its
 * own code folder or to the person's templates, and both ways end in the same manifest reader. The
 * specs read there are matched by id and mode with the bindings recorded on the project, and the
 * names they list are looked up in the vault. Failures along the way yield an empty result, not an
 * error, so a caller cannot tell a missing manifest from an unreadable one.
 */
#include "ui/templates/bindings.hpp"

#include <algorithm>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "files/run_scripts/launch.hpp"

namespace rez::templates {
namespace {

namespace fs = std::filesystem;

// <root>/<id>/<id>, the code folder of a project that names none; none for
// an id that could climb out of the root.
std::optional<fs::path> default_code_folder(const fs::path& root, const std::string& id) {
  // Backslash and colon are refused as well, since Windows reads them as a separator and a drive
  // mark. "a..b" passes: without a separator it is one plain folder name.
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\:") != std::string::npos) return std::nullopt;
  return root / id / id;
}

// A folder named by the project is the only one tried; the default folder is not a second chance.
// The copy counts only if its id is the referenced one, otherwise the caller goes on to the
// person's templates.
std::optional<ManifestBindings> forked_copy(const fs::path& root, const project::Meta& meta, const std::string& id) {
  std::optional<fs::path> code = meta.repo ? std::optional<fs::path>(*meta.repo) : default_code_folder(root, meta.id);
  if (!code) return std::nullopt;
  auto m = read_manifest(*code / ".mossgate" / "template.json");
  if (m && m->id == id) return m;
  return std::nullopt;
}

// The first of the person's templates, in folder-name order, whose
// manifest names this id.
std::optional<ManifestBindings> find_template(const fs::path& root, const std::string& id) {
  std::error_code ec;
  std::vector<fs::path> folders;
  // A missing templates folder sets ec, so the loop does not run and the result is the same as for
  // an empty folder.
  for (fs::directory_iterator it(templates_folder(root), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) folders.push_back(it->path());
  // Directory iteration has no fixed order; sorting keeps the choice stable when two folders
  // declare the same id.
  std::sort(folders.begin(), folders.end());
  for (const auto& f : folders)
    if (auto m = read_manifest(f / "template.json"); m && m->id == id) return m;
  return std::nullopt;
}

}  // namespace

const json::Record<BindingEnv>& BindingEnv::json_record() {
  using R = BindingEnv;
  static const auto r = json::record<R>("BindingEnv", json::field("file", &R::file), json::field("format", &R::format),
                                        json::field("vars", &R::vars).defaulted(),
                                        json::field("vaultOnly", &R::vault_only).defaulted());
  return r;
}

const json::Record<BindingSpec>& BindingSpec::json_record() {
  using R = BindingSpec;
  static const auto r = json::record<R>(
      "BindingSpec", json::field("id", &R::id), json::field("label", &R::label), json::field("summary", &R::summary),
      json::field("modes", &R::modes).defaulted(), json::field("defaultMode", &R::default_mode),
      json::field("env", &R::env).defaulted(), json::field("environments", &R::environments).defaulted());
  return r;
}

const json::Record<ManifestBindings>& ManifestBindings::json_record() {
  using R = ManifestBindings;
  static const auto r =
      json::record<R>("Manifest", json::field("id", &R::id), json::field("label", &R::label),
                      json::field("summary", &R::summary), json::field("bindings", &R::bindings).defaulted());
  return r;
}

fs::path templates_folder(const fs::path& root) {
  // A variable that is set but empty still counts, giving an empty path and not the default.
  if (auto v = env::text("REZ_TEMPLATES")) return fs::path(*v);
  return root / "templates";
}

std::optional<ManifestBindings> read_manifest(const fs::path& file) {
  auto read = filesys::read_regular(file, kLargestManifest, /*no_links=*/true);
  if (!read.bytes) return std::nullopt;
  auto m = json::read<ManifestBindings>(*read.bytes);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::optional<ManifestBindings> read_template_json(const fs::path& root, const project::Meta& meta) {
  if (!meta.template_ref) return std::nullopt;
  const project::TemplateRef& ref = *meta.template_ref;
  if (ref.source && *ref.source == "git-artifacts")
    if (auto m = forked_copy(root, meta, ref.id)) return m;
  return find_template(root, ref.id);
}

std::vector<BindingSpec> project_binding_specs(const fs::path& root, const project::Meta& meta) {
  auto m = read_template_json(root, meta);
  return m ? std::move(m->bindings) : std::vector<BindingSpec>{};
}

std::map<std::string, std::string> binding_vault_env(const fs::path& root, const project::Meta& meta,
                                                     const std::set<std::string, std::less<>>& skip) {
  std::map<std::string, std::string> out;
  // Spares the manifest read for a project without bindings.
  if (meta.bindings.empty()) return out;
  const auto specs = project_binding_specs(root, meta);
  std::map<std::string, run_scripts::EnvValue> asked;  // by variable name, in ascending order
  for (const auto& b : meta.bindings) {
    const auto spec = std::find_if(specs.begin(), specs.end(), [&](const BindingSpec& s) { return s.id == b.id; });
    if (spec == specs.end()) continue;
    const auto env = spec->env.find(b.mode);
    if (env == spec->env.end()) continue;
    // Keyed by variable name, so a later binding replaces an earlier one. SERVICE_KEY under the
    // binding "supabase" becomes a lookup of "service_key" for that service in the project scope.
    for (const auto& name : env->second.vault_only)
      asked.insert_or_assign(name, run_scripts::EnvValue{text::ascii_lower(name), true, b.id, std::string("project")});
  }
  for (const auto& [name, ref] : asked) {
    if (skip.contains(name)) continue;
    // One name is asked for at a time, so a lookup that fails costs only that name and not the
    // others.
    auto got = run_scripts::vault_env(meta.id, run_scripts::Env{{name, ref}});
    if (!got) continue;
    if (auto v = got->find(name); v != got->end()) out[name] = std::move(v->second);
  }
  return out;
}

}  // namespace rez::templates

REZ_JSON_RECORD(rez::templates::BindingEnv);
REZ_JSON_RECORD(rez::templates::BindingSpec);
REZ_JSON_RECORD(rez::templates::ManifestBindings);
