/*
 * Turns project templates whose repo/ holds a wrangler configuration into starting points for a
 * Worker. Listing walks the catalogue and silently leaves out entries that do not qualify, while
 * the two calls that take an id go through one shared lookup that answers with a failure instead.
 * Both routes decide by the same configuration check, so a listed entry is also one that can be
 * previewed and written. No state is kept between calls: the catalogue or the template is looked
 * up afresh from the projects root.
 */
#include "providers/worker_folders/project_templates.hpp"

#include <algorithm>
#include <map>

#include "base/text/text.hpp"
#include "providers/cloudflare_workers/folders.hpp"
#include "ui/templates/catalogue.hpp"
#include "ui/templates/creation.hpp"
#include "ui/templates/tokens.hpp"

namespace rez::cloudflare {

namespace {

// The template's configuration: its name and text, the first of the three
// names repo/ holds as UTF-8 text.
std::optional<std::pair<std::string, std::string>> repo_config(const templates::CatalogueEntry& e) {
  // The order is the precedence: a repo/ with both wrangler.json and wrangler.toml is read by its
  // wrangler.json. The file name is returned with the text because the caller picks the parser by
  // it.
  for (const char* n : {"wrangler.json", "wrangler.jsonc", "wrangler.toml"})
    if (auto text = templates::read_text(e.files, std::string("repo/") + n)) return std::pair(std::string(n), std::move(*text));
  return std::nullopt;
}

// Finds the template and insists on a configuration, so callers may use the entry without checking
// again. A failed lookup keeps its own status and sentence; a template that exists but holds no
// Worker gives 400.
Result<templates::CatalogueEntry, JobFailure> function_template(const std::filesystem::path& root, std::string_view id) {
  auto e = templates::find_template(root, id);
  if (!e) return std::unexpected(JobFailure{e.error().status, e.error().sentence});
  if (!repo_config(*e))
    return std::unexpected(JobFailure{400, "template '" + std::string(id) +
                                               "' is not a function template (its repo/ has no wrangler config at the root)"});
  return std::move(*e);
}

json::Value texts(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

}  // namespace

ProjectTemplateEntries project_template_entries(const std::filesystem::path& projects_root) {
  ProjectTemplateEntries out;
  auto cat = templates::catalogue(projects_root);
  out.warnings = cat.warnings;
  for (const auto& e : cat.entries) {
    const auto& m = e.manifest;
    // Both tests skip without a warning, since a template for another surface or without a Worker
    // is normal here.
    if (std::find(m.surfaces.begin(), m.surfaces.end(), "rez") == m.surfaces.end()) continue;
    auto config = repo_config(e);
    if (!config) continue;
    // The flag is true for wrangler.toml alone; both JSON names share the other parser.
    auto summary = summarize_wrangler_config(config->second, config->first == "wrangler.toml");
    // Stays null when the configuration cannot be summarised or names no main, and the template is
    // listed all the same.
    json::Value main(nullptr);
    if (summary && summary->main) main = json::Value(*summary->main);
    out.entries.push_back(json::Value(json::Object{
        {"id", "project:" + m.id},
        {"kind", "project"},
        {"label", m.label},
        {"summary", m.summary},
        {"tags", texts(m.tags)},
        {"main", std::move(main)},
        {"projectTemplateId", m.id},
        {"updatedAt", m.updated_at ? json::Value(*m.updated_at) : json::Value(nullptr)}}));
  }
  return out;
}

Result<std::vector<std::string>, JobFailure> project_template_files(const std::filesystem::path& projects_root,
                                                                    std::string_view id, std::string_view name) {
  auto e = function_template(projects_root, id);
  if (!e) return std::unexpected(std::move(e.error()));
  const std::string pkg = templates::package_name(name);
  std::vector<std::string> out;
  // The token is replaced in the paths, not just in file contents, so a folder named after the
  // package shows its final name. Nothing is written.
  for (const auto& [path, bytes] : templates::list_files(e->files, "repo"))
    out.push_back(text::replace_all(path, templates::kPkgToken, pkg));
  return out;
}

Result<std::vector<std::string>, JobFailure> scaffold_project_template(const std::filesystem::path& projects_root,
                                                                       std::string_view id,
                                                                       const std::filesystem::path& target,
                                                                       std::string_view name) {
  auto e = function_template(projects_root, id);
  if (!e) return std::unexpected(std::move(e.error()));
  // Each option is passed explicitly at its default, because this call gives the user no choice of
  // options.
  std::map<std::string, bool> defaults;
  for (const auto& o : e->manifest.options) defaults[o.id] = o.default_on;
  if (auto copied = templates::copy_repo(*e, target, name, name, defaults); !copied)
    return std::unexpected(text_failure(std::move(copied.error().message)));
  // The setup commands are handed back, not run; that is left to the caller.
  return e->manifest.setup;
}

}  // namespace rez::cloudflare
