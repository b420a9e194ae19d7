#pragma once
// A project's side of its template: the template state, the brand block
// written into its code between the markers, the project saved as a new
// template of the person's own, and its backend bindings.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "ui/templates/catalogue.hpp"
#include "ui/templates/template_error.hpp"
#include "v2/project_records/records.hpp"

namespace rez::templates {

inline constexpr std::string_view kBrandStart = "/* @rez:brand:start */";
inline constexpr std::string_view kBrandEnd = "/* @rez:brand:end */";

// Meta.repo trimmed when given, else <root>/<id>/<id>.
Result<std::filesystem::path, TemplateError> code_folder(const std::filesystem::path& root, const project::Meta& meta);
// The catalogue entry of the template the project was made from: a fork's
// own copy of the manifest, else the catalogue's template of that id.
std::optional<CatalogueEntry> project_template(const std::filesystem::path& root, const project::Meta& meta);
// The run entry that installs the project's packages and runs the
// template's setup lines (then its dev command) with bash -ec in the code
// folder.
Result<json::Value, TemplateError> setup_run_script(const std::filesystem::path& root, const project::Meta& meta);
// {template, target, installed, script, brandFile?, error?, requiredServices}
json::Value template_state(const std::filesystem::path& root, const project::Meta& meta);

// What a project keeps of its template: {template, templateFound, charter,
// decisions, design, guide, technology, skills, agentsFile}: the records of
// the three kinds each saying whether the template's bundle brought them,
// the approved guide rules, "AGENTS.md" when the code folder holds it.
Result<json::Value, TemplateError> template_patterns(const std::filesystem::path& root, const project::Project& p);
// One record of a collection as the patterns show it: {id, title,
// fromTemplate, status, fields}; it came from the template when it was
// seeded (origin "seed") or the template's bundle holds its id; its status
// is the record's, else its fields'; a status or title that is no text is
// null.
json::Value collection_row(const json::Value& record, const std::set<std::string>& bundled);

// The generated block laid between the markers (or appended with them).
std::string replace_brand_block(std::string_view content, std::string_view generated);
// The resolved branding's brand text (CSS, or Dart when the template's
// theme says so) written between the markers of the template's brand file;
// {path, bytes, note, contrast?, warnings?}.
Result<json::Value, TemplateError> write_theme(const std::filesystem::path& root, std::string_view id);

struct SaveBody {
  std::string id, label;
  std::optional<std::string> summary;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> surfaces;
  std::optional<std::string> kind;
  std::optional<TemplateAi> ai;
  static const json::Record<SaveBody>& json_record();
};
Result<json::Value, TemplateError> save_as_template(const std::filesystem::path& root, std::string_view id,
                                                    const SaveBody& body);

// One binding as asked.
struct BindingAnswer {
  std::string id;
  std::optional<std::string> mode;  // the spec's default mode when absent
  std::optional<std::string> url, site_url, admin_key, deploy_key, instance_name, anon_key, project_ref, environment;
  static const json::Record<BindingAnswer>& json_record();
};
struct BindBody {
  std::vector<BindingAnswer> bindings;
  static const json::Record<BindBody>& json_record();
};
// The answers checked against the template's specs; the sentence of the
// first one the template does not know.
std::optional<std::string> check_binding_answers(const std::vector<BindingSpec>& specs,
                                                 const std::vector<BindingAnswer>& answers);
// What probing the local deployment of a binding found: its state
// ("managed-running", "managed-stopped", "unmanaged", "absent"), one
// sentence, the address it answers at, and whether it took the key sent.
struct LocalProbe {
  std::string state, detail;
  std::optional<std::string> url;
  std::optional<bool> key_ok;
};
// The managed local services give the probe (unset: local answers are
// taken as ready).
using LocalProbeSource = LocalProbe (*)(std::string_view id, const std::optional<std::string>& key);
void set_local_probe_source(LocalProbeSource source);
// The local answers whose deployment is not ready to be bound: the sentence
// of the first one, before anything is written.
std::optional<std::string> check_local_bindings_ready(const std::vector<BindingSpec>& specs,
                                                      const std::vector<BindingAnswer>& answers);
// Binds the asked backends: env files, .gitignore and vault written, the
// bindings recorded on the project ("project_bind"); {bindings, written,
// warnings}.
Result<json::Value, TemplateError> bind_backends(const std::filesystem::path& root, std::string_view id, const BindBody& body);
Result<json::Value, TemplateError> bindings_state(const std::filesystem::path& root, std::string_view id);

}  // namespace rez::templates
