#pragma once
// What a space changes for one project: the space layer (which space
// applies, whether the project is a member, what the space and its type
// set), the answer of GET /api/spaces/resolve built over it (each setting
// chosen among the levels, where it came from, what this machine lacks),
// and the one-setting readers the other routes use. Nothing here writes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "project/config/workspace.hpp"
#include "project/spaces/overrides.hpp"
#include "project/spaces/shell_lookup.hpp"
#include "v2/project_records/records.hpp"

namespace rez::spaces_resolve {

// The levels a value may come from, highest first.
enum class Level : std::uint8_t { Space, SpaceType, Project, ProjectType, Shell, Global, Default };
// "space", "spaceType", "project", "projectType", "shell", "global",
// "default".
std::string_view level_word(Level level);
// "This workspace", "Workspace type “<name>”", "This project", "Project type
// “<label>”", "The shell", "Global settings", "Built in" ("?" for a type
// without a name).
std::string level_label(Level level, std::string_view name = {});

// ---- the answer's records -------------------------------------------------

struct ShadowedText {
  std::string value;
  std::string source;
  static const json::Record<ShadowedText>& json_record();
};
struct ResolvedText {
  std::string value;
  std::string source;
  std::string label;
  std::vector<ShadowedText> shadowed;  // the lower levels that set another value
  static const json::Record<ResolvedText>& json_record();
};
struct ShadowedFlag {
  bool value = false;
  std::string source;
  static const json::Record<ShadowedFlag>& json_record();
};
struct ResolvedFlag {
  bool value = false;
  std::string source;
  std::string label;
  std::vector<ShadowedFlag> shadowed;
  static const json::Record<ResolvedFlag>& json_record();
};
struct ResolvedView {
  std::string id;
  std::string label;
  bool hidden = false;
  std::string source;
  std::vector<ShadowedFlag> shadowed;
  static const json::Record<ResolvedView>& json_record();
};
struct ResolvedAiItem {
  std::string id;
  std::string source;
  bool available = false;
  static const json::Record<ResolvedAiItem>& json_record();
};
struct ResolvedAi {
  std::vector<ResolvedAiItem> skills;
  std::vector<ResolvedAiItem> mcp;
  static const json::Record<ResolvedAi>& json_record();
};
struct ResolvedOpenTerminal {
  std::string profile;
  std::optional<std::string> run_script_id;
  std::optional<std::string> label;
  std::string source;
  bool found = false;
  static const json::Record<ResolvedOpenTerminal>& json_record();
};
struct ResolvedOpenPreview {
  std::string run_script_id;
  std::optional<std::string> label;
  std::string source;
  bool found = false;
  static const json::Record<ResolvedOpenPreview>& json_record();
};
struct ResolvedOpen {
  std::vector<ResolvedOpenTerminal> terminals;
  std::vector<ResolvedOpenPreview> previews;
  static const json::Record<ResolvedOpen>& json_record();
};
struct ResolvedService {
  std::string id;
  std::string name;
  std::string mode;  // "enable" or "offer"
  std::string source;
  bool opted_in = false;
  bool available = false;
  std::optional<ServiceConfig> config;
  std::optional<std::string> config_source;
  static const json::Record<ResolvedService>& json_record();
};
struct ResolvedNewProject {
  NewProjectOverrides value;                  // the space's parts over its type's
  std::map<std::string, std::string> sources;  // a key of value -> the level it came from
  static const json::Record<ResolvedNewProject>& json_record();
};
struct UnavailableItem {
  std::string kind;  // skill, mcp, agent, shell, look, service, template, process
  std::string id;
  std::string why;
  bool operator==(const UnavailableItem&) const = default;
  static const json::Record<UnavailableItem>& json_record();
};

struct SpaceResolution {
  std::string space_id;
  std::string project_id;
  bool member = false;
  ResolvedText default_agent;
  ResolvedText shell;
  ResolvedFlag graph;
  ResolvedText look;
  std::vector<ResolvedView> views;
  ResolvedAi ai;
  ResolvedOpen open;
  std::vector<ResolvedService> services;
  std::optional<ResolvedNewProject> new_project;
  ResolvedText process;
  ResolvedText doc_format;
  ResolvedText family;
  std::vector<UnavailableItem> unavailable;
  static const json::Record<SpaceResolution>& json_record();
};

// ---- choosing among the levels ----------------------------------------------

// What one level sets (none: no opinion), with its label.
template <class T>
struct Candidate {
  Level level;
  std::string label;
  std::optional<T> value;
};
// The first level that sets a value wins; the lower ones that set another
// value are what it shadowed. The last candidate is expected to set one
// (the built-in default).
ResolvedText pick(const std::vector<Candidate<std::string>>& levels);
ResolvedFlag pick(const std::vector<Candidate<bool>>& levels);

// ---- the space layer ------------------------------------------------------------

// An id with the level that named it.
using Named = std::pair<std::string, Level>;

struct SpaceLayer {
  std::optional<SpaceOverrides> effective;  // the type's settings with the space's laid over them
  std::optional<SpaceOverrides> space;
  std::optional<SpaceOverrides> type;  // every field absent for a space without a type
  std::vector<Named> skills, mcp;      // the effective ai ids, each with its level
  std::string space_id = "all";
  std::optional<std::string> type_name;
  bool member = false;
};

// The space layer of project `project_id` under `space` (an id, "selected"
// or "all"; "selected" stands for ui.selectedSpaceId when it names a space,
// else "all"). `metas` is every project's document, for the parent chain.
// 404 "no such workspace '<id>'" for an id that names no space; 500 for a
// stored space or type that does not read.
Result<SpaceLayer, api::ApiError> resolve_for_project(const config::Workspace& workspace,
                                                      std::span<const project::Meta> metas,
                                                      std::string_view project_id, std::string_view space);

// The type's overrides with the space's laid over them (a value or map
// entry the space sets replaces the type's); the ai ids each with its level.
SpaceOverrides effective_overrides(const std::optional<SpaceOverrides>& type, const SpaceOverrides& space,
                                   std::vector<Named>* skills = nullptr, std::vector<Named>* mcp = nullptr);

// ---- what this machine has -----------------------------------------------------

// Each unset test lets its names through.
struct Machine {
  const ShellLookup* shells = nullptr;
  // Why a terminal profile cannot start here; none when it can.
  std::function<std::optional<std::string>(std::string_view)> agent_missing;
  std::function<bool(std::string_view)> has_skill;
  std::function<bool(std::string_view)> has_mcp;
  // The problem the MCP server list records for an id, when it records one.
  std::function<std::optional<std::string>(std::string_view)> mcp_problem;
  // A service's name in this machine's services catalogue; none when it is
  // not there.
  std::function<std::optional<std::string>(std::string_view)> service_name;
  std::function<bool(std::string_view)> has_template;
  std::function<bool(std::string_view)> has_preset;
  // Whether the project has a runnable script of this id.
  std::function<bool(std::string_view project, std::string_view script)> has_run_script;
};

// The answer of GET /api/spaces/resolve for a project under `space`: 404
// "no such project: <id>" (400 with the loader's text for another failure),
// 500 for a workspace document or project list that cannot be read, 404 for
// an unknown space.
Result<SpaceResolution, api::ApiError> resolve(const std::filesystem::path& root, std::string_view project_id,
                                               std::string_view space, const Machine& machine);
// The same over documents already loaded.
SpaceResolution resolve(const config::Workspace& workspace, const project::Project& project,
                        const config::ProjectType* project_type, const SpaceLayer& layer, const Machine& machine);

// ---- the one-setting readers ------------------------------------------------------

// The project's type in the workspace document: the type its record names
// (its own when set, else its domain's canonical type), first match.
const config::ProjectType* find_project_type(const config::Workspace& workspace, const project::Meta& project);

// The layer of the selected space when the project is a member and the
// space or its type passes `wants`; none for an empty id or the settings
// key, a document without spaces, "all" or an unknown selection, or a
// project list that cannot be read.
std::optional<SpaceLayer> selected_layer(const std::filesystem::path& root, const config::Workspace& workspace,
                                         std::string_view project_id,
                                         const std::function<bool(const SpaceOverrides&)>& wants);

// The selected space's document format for a project: "mdx", "md" (also
// for "markdown", any case, trimmed) or none, and the level that set it.
enum class DocFormat : std::uint8_t { None, Mdx, Md };
struct FormatChoice {
  DocFormat format = DocFormat::None;
  std::optional<Level> source;
};
FormatChoice parse_doc_format(std::string_view text);
FormatChoice project_flags(const std::filesystem::path& root, const config::Workspace& workspace,
                           std::string_view project_id);

// The skills and MCP servers the selected space adds to a project's own,
// each with the level that named it; both empty when nothing applies.
struct AiAdditions {
  std::vector<Named> skills, mcp;
};
AiAdditions ai_additions(const std::filesystem::path& root, const config::Workspace& workspace,
                         std::string_view project_id);

// The views a space lays over a project's layout: none for an empty or
// "all" space (no document read), an unknown space, a project that is not
// a member, or a layer without views; 500 for a document or list that
// cannot be read.
Result<std::optional<ViewOverrides>, api::ApiError> views_for(const std::filesystem::path& root,
                                                              std::string_view project_id, std::string_view space);

// The shell a project's shell tab opens, over the space's and type's shell
// (from the layer, when it applies), the project's own, its type's, the
// machine's terminal.defaultShell and "auto"; a level naming a shell this
// machine lacks is passed over and listed, a level whose OS map does not
// name this OS has no opinion.
struct ShellChoiceAnswer {
  ResolvedText shell;
  std::vector<UnavailableItem> unavailable;
};
ShellChoiceAnswer shell_for(const config::Workspace& workspace, const SpaceLayer* layer,
                            const project::Meta* project, const config::ProjectType* project_type,
                            const ShellLookup& shells);

// The shell a level chose for a project's terminals (its selected space's
// and type's, its own, its type's, terminal.defaultShell), as its shell tab
// would open it; none where nothing chose one ("auto"), it is "none", or
// the project or the workspace cannot be read.
std::optional<std::string> chosen_shell(const std::filesystem::path& root, std::string_view project_id,
                                        const ShellLookup& shells);

// The look a terminal pane opens with: over the space's and type's look,
// the project's, its type's, terminal.shellLooks[shell] and
// terminal.defaultLook ("" by default); a look that is not in
// terminal.looks is passed over and listed.
struct LookChoiceAnswer {
  ResolvedText look;
  std::vector<UnavailableItem> unavailable;
};
LookChoiceAnswer resolve_look(const config::Workspace& workspace, const SpaceLayer* layer,
                              const project::Meta* project, const config::ProjectType* project_type,
                              const std::optional<std::string>& shell);

// GET /api/terminal/look: {look, definition, shell, unavailable} for the
// query's project, space and shell (each the decoded text, untrimmed).
Result<json::Value, api::ApiError> look_answer(const std::filesystem::path& root,
                                               const std::optional<std::string>& project,
                                               const std::optional<std::string>& space,
                                               const std::optional<std::string>& shell, const ShellLookup& shells);

}  // namespace rez::spaces_resolve
