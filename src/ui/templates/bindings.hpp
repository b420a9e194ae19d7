#pragma once
// The backends a project's template binds it to: the `bindings` of the
// manifest (`template.json`) of the template the project was made from. A
// project forked from a template's repository carries its own copy of the
// manifest (`.mossgate/template.json` in its code folder); any other is
// looked up by id among the person's templates (REZ_TEMPLATES, else
// <projects root>/templates). This reader takes only what the bindings need
// from a manifest: its id, label and summary (a manifest without them is no
// manifest) and its binding specs.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "v2/project_records/records.hpp"

namespace rez::templates {

struct BindingEnv {
  std::string file;                   // the env file written in the code folder
  std::optional<std::string> format;  // env or json; env when absent
  std::map<std::string, std::string> vars;
  std::vector<std::string> vault_only;
  static const json::Record<BindingEnv>& json_record();
};

struct BindingSpec {
  std::string id, label, summary;
  std::vector<std::string> modes;  // local, cloud
  std::optional<std::string> default_mode;
  std::map<std::string, BindingEnv> env;  // by mode
  std::vector<std::string> environments;
  static const json::Record<BindingSpec>& json_record();
};

// The manifest as far as the bindings read it.
struct ManifestBindings {
  std::string id, label, summary;
  std::vector<BindingSpec> bindings;
  static const json::Record<ManifestBindings>& json_record();
};

inline constexpr std::uint64_t kLargestManifest = 1 << 20;

// REZ_TEMPLATES when set (as it stands), else <root>/templates.
std::filesystem::path templates_folder(const std::filesystem::path& root);
// The manifest in `file`, read as a regular file (no link, no FIFO) of at
// most 1 MiB; none when it cannot be read or parsed.
std::optional<ManifestBindings> read_manifest(const std::filesystem::path& file);
// The manifest of the template the project was made from; none without a
// template reference, or when the template is gone or unreadable.
std::optional<ManifestBindings> read_template_json(const std::filesystem::path& root, const project::Meta& meta);
// Its binding specs in the template's order; empty when there is none.
std::vector<BindingSpec> project_binding_specs(const std::filesystem::path& root, const project::Meta& meta);

// The vault-only variables of the services the project is bound to, as a
// run gets them: for each binding the template declares, the `vaultOnly`
// names of its env block for the binding's mode (a name two bindings ask
// for keeps the later one), each looked up in the project's own scope as
// the lower-cased name under the binding's id. A name in `skip`, one the
// vault does not hold, or a vault that fails is left out, unreported.
std::map<std::string, std::string> binding_vault_env(const std::filesystem::path& root, const project::Meta& meta,
                                                     const std::set<std::string, std::less<>>& skip);

}  // namespace rez::templates
