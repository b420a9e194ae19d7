#pragma once
// Where templates come from and how their files are read: the templates
// built into the program, the person's folders (REZ_TEMPLATES, else
// <projects root>/templates) and the hosted builder's list laid over them;
// one template looked up by id, and a catalogue entry shown as the
// `Template` record the routes answer with. Nothing here writes.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "ui/templates/manifest.hpp"
#include "ui/templates/template_error.hpp"

namespace rez::templates {

// One file of the built-in tree: its full path from the tree root.
struct EmbeddedFile {
  std::string_view path;
  const char* text;
};
// The built-in tree, sorted by path (generated from data/templates).
std::span<const EmbeddedFile> builtin_files();

// Where a template's files are.
struct Place {
  enum class Kind : std::uint8_t { Builtin, Folder, None };
  Kind kind = Kind::None;
  std::string builtin;          // the built-in folder ("web-starter")
  std::filesystem::path folder;  // a folder on disk
};

struct TemplateFiles {
  Place place;
  bool project_layout = false;  // the place holds .mossgate/template.json
};

// The hosted builder's record of a template.
struct BuilderRecord {
  std::string source, status;
  std::optional<std::string> sha, repo, namespace_;
};

struct CatalogueEntry {
  Manifest manifest;
  std::optional<std::filesystem::path> path;
  std::optional<BuilderRecord> builder;
  TemplateFiles files;
  bool builtin = false;
};

struct Catalogue {
  std::vector<CatalogueEntry> entries;
  std::vector<std::string> warnings;
};

// REZ_TEMPLATES when set (even empty), else <root>/templates.
std::filesystem::path user_templates_folder(const std::filesystem::path& root);

TemplateFiles files_view(Place place);
// A file of a place without mapping; none when absent or unreadable.
std::optional<std::string> read_file(const Place& place, std::string_view path);
// Every file below <place>/<path>, paths relative to it, sorted by bytes;
// skipped paths, links and unreadable entries left out.
std::vector<std::pair<std::string, std::string>> walk_files(const Place& place, std::string_view path);
// The same through the project-layout mapping; text must be UTF-8.
std::optional<std::string> read_text(const TemplateFiles& files, std::string_view path);
std::vector<std::pair<std::string, std::string>> list_files(const TemplateFiles& files, std::string_view folder);
bool is_hidden_project_path(std::string_view path);
// Dependency and build folders, local secrets and generated files.
bool skip_path(std::string_view path);
// A folder that holds template.json or .mossgate/template.json.
bool is_template_folder(const std::filesystem::path& dir);
// The names of the folder's sub-folders, links left out, in listing order.
std::vector<std::string> subfolder_names(const std::filesystem::path& dir);

Catalogue catalogue(const std::filesystem::path& root);
// The catalogue with the builder's latest list laid over it.
Catalogue load_offered(const std::filesystem::path& root);
Result<CatalogueEntry, TemplateError> find_template(const std::filesystem::path& root, std::string_view id);
// The template a folder holds (its template.json, or .mossgate/template.json
// of the project layout); the sentence saying why it holds none.
Result<CatalogueEntry> folder_entry(const std::filesystem::path& dir);
Result<CatalogueEntry, TemplateError> find_offered(const std::filesystem::path& root, std::string_view id);

// One program a template requires and whether PATH has it now.
struct Required {
  std::string bin;
  bool available = false;
  static const json::Record<Required>& json_record();
};

// A template as the routes show it.
struct Template {
  std::string id, label, summary;
  std::optional<std::string> description;
  std::string version;
  std::optional<std::string> updated_at;
  std::vector<std::string> tags;
  std::string type_id;
  std::optional<std::string> package_manager;
  std::vector<StackPair> stack;
  StackBlock stack_block;
  std::vector<std::string> skills, optional_skills;
  std::vector<Required> requires_;
  std::vector<ServiceRequirementSpec> required_services;
  bool available = true;
  std::optional<std::string> missing, preview_url, dev, layout_preset, brand_file;
  std::vector<DocRef> docs;
  bool builtin = false;
  std::optional<std::string> path;
  std::vector<BindingSpec> bindings;
  std::optional<AuthSpec> auth;
  std::vector<std::string> surfaces;
  std::string kind;
  std::optional<TemplateAi> ai;
  std::vector<TemplateOption> options;
  std::vector<TemplateChoice> choices;
  std::string source;
  std::optional<std::string> sha, status, repo, namespace_;
  bool offline_copy = true;
  static const json::Record<Template>& json_record();
};

Template summary_of(const CatalogueEntry& e);
// The list's templates as the routes show them, one for each entry, in order.
std::vector<Template> convert(const std::vector<CatalogueEntry>& entries);
// Whether a program is found in a folder of PATH.
bool on_path(std::string_view program);

}  // namespace rez::templates
