#pragma once
// The workspace document: the installation-wide settings of one projects
// root (brand, terminal, rails, project types and groups, spaces, interface
// and the other sections). Records and their JSON form; the reader fills a
// missing key with its default, the writer leaves out what reads back the
// same.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "v2/layout_records/layout.hpp"

namespace rez::config {

inline constexpr std::uint32_t kWorkspaceVersion = 33;

using layout::SectionSpec;
using layout::View;
using layout::Widget;

struct Brand {
  std::string eyebrow;
  std::string title;
  bool operator==(const Brand&) const = default;
  static const json::Record<Brand>& json_record();
};

struct TerminalTab {
  std::string title;
  std::string profile = "shell";
  std::optional<std::string> startup;  // read, never written
  bool operator==(const TerminalTab&) const = default;
  static const json::Record<TerminalTab>& json_record();
};

struct FloatingConfig {
  std::optional<std::string> working_dir;
  std::optional<std::string> default_profile;
  bool operator==(const FloatingConfig&) const = default;
  static const json::Record<FloatingConfig>& json_record();
};

struct RestoreConfig {
  std::string agents = "ask";
  bool history = true;
  bool daemon_host = false;
  bool operator==(const RestoreConfig&) const = default;
  static const json::Record<RestoreConfig>& json_record();
};

}  // namespace rez::config

namespace rez::agent_config {
// The permission mode the agent settings use when none is stored.
inline constexpr const char* default_permission() { return "skip"; }
}  // namespace rez::agent_config

namespace rez::config {

struct AgentsConfig {
  std::string permission = agent_config::default_permission();
  std::map<std::string, std::string> per_agent;
  std::optional<std::string> default_agent;
  std::map<std::string, std::string> models;
  bool operator==(const AgentsConfig&) const = default;
  static const json::Record<AgentsConfig>& json_record();
};

// The agents' terminal settings checked in order: the permission word, each
// perAgent entry (a known agent id, then its word), the default agent, each
// models entry (a known agent id, then the model check); the first sentence.
std::optional<std::string> validate_agents(const AgentsConfig& a);

struct TerminalMemory {
  std::optional<std::string> high, max, swap, scope;
  bool operator==(const TerminalMemory&) const = default;
  static const json::Record<TerminalMemory>& json_record();
};

struct TerminalEnv {
  std::vector<std::string> keep, strip;
  bool operator==(const TerminalEnv&) const = default;
  static const json::Record<TerminalEnv>& json_record();
};

struct TerminalConfig {
  bool enabled = true;
  bool default_open = true;
  std::string default_profile = "claude-interactive";
  std::vector<TerminalTab> tabs;
  FloatingConfig floating;
  std::optional<std::uint8_t> center_width;
  bool preview_by_default = true;
  RestoreConfig restore;
  AgentsConfig agents;
  std::string default_shell = "auto";
  std::optional<std::string> grid;
  std::optional<json::Value> agent_ui;  // read as the agent look record, kept in its written form
  std::string external_terminal = "auto";
  std::vector<json::Value> looks;  // each read as a terminal look (section_forms)
  std::optional<std::string> default_look;
  std::map<std::string, std::string> shell_looks;
  std::optional<TerminalMemory> memory;
  std::optional<TerminalEnv> env;
  bool operator==(const TerminalConfig&) const = default;
  static const json::Record<TerminalConfig>& json_record();
};

struct Rails {
  std::optional<std::vector<Widget>> left;
  std::optional<std::vector<Widget>> right;
  bool operator==(const Rails&) const = default;
  static const json::Record<Rails>& json_record();
};

struct ProjectType {
  std::string id;
  std::string label;
  std::optional<std::string> icon;
  std::optional<std::string> description;
  std::vector<View> views;
  std::vector<SectionSpec> sections;
  std::optional<Rails> rails;
  std::optional<std::string> layout;
  std::optional<std::string> family;
  std::optional<json::Value> shell;  // a text, or an object kept as read
  std::optional<bool> graph_enabled;
  std::optional<std::string> look;
  bool operator==(const ProjectType&) const = default;
  static const json::Record<ProjectType>& json_record();
};

struct ProjectGroup {
  std::string id;
  std::string label;
  std::optional<std::string> color;
  std::int64_t order = 0;
  bool collapsed = false;
  bool operator==(const ProjectGroup&) const = default;
  static const json::Record<ProjectGroup>& json_record();
};

struct SpaceLast {
  std::string project_id;
  bool operator==(const SpaceLast&) const = default;
  static const json::Record<SpaceLast>& json_record();
};

struct UiSettings {
  std::string engine = "base";
  std::string mode = "dark";
  std::string theme = "orca";
  std::map<std::string, std::string> overrides;
  std::optional<std::string> font_body;
  std::optional<std::string> font_mono;
  std::optional<std::string> pinned_project_id;
  std::optional<std::string> selected_space_id;
  std::map<std::string, std::vector<std::string>> space_pins;
  std::map<std::string, SpaceLast> space_last;
  bool operator==(const UiSettings&) const = default;
  static const json::Record<UiSettings>& json_record();
};

struct NotificationSettings {
  bool enabled = true;
  bool on_done = true;
  bool on_waiting = true;
  bool on_error = true;
  bool suppress_when_focused = true;
  std::string sound = "ding";
  std::uint8_t volume = 80;
  bool operator==(const NotificationSettings&) const = default;
  static const json::Record<NotificationSettings>& json_record();
};

struct FilesConfig {
  std::string default_docs_folder = "docs";
  bool autosave = true;
  std::optional<std::string> code_folder;
  bool projects_folder_asked = false;
  bool operator==(const FilesConfig&) const = default;
  static const json::Record<FilesConfig>& json_record();
};

struct GithubConfig {
  std::optional<std::string> clone_root;
  std::vector<std::string> scan_dirs;
  bool operator==(const GithubConfig&) const = default;
  static const json::Record<GithubConfig>& json_record();
};

struct ServicesConfig {
  bool open_internal = true;
  bool operator==(const ServicesConfig&) const = default;
  static const json::Record<ServicesConfig>& json_record();
};

struct GraphqlConfig {
  bool allow_mutations = false;
  bool operator==(const GraphqlConfig&) const = default;
  static const json::Record<GraphqlConfig>& json_record();
};

// The memory engine's settings.
struct DodezidovSettings {
  bool enabled = false;
  bool projects_sweep_pending = false;
  std::optional<double> monthly_budget_usd;
  std::uint32_t daily_operation_cap = 50;
  bool auto_capture_enabled = true;
  float recall_min_score = 0.03f;
  bool operator==(const DodezidovSettings&) const = default;
  static const json::Record<DodezidovSettings>& json_record();
};

struct ArtifactsSettings {
  std::optional<std::string> publish_url;
  std::optional<std::string> pdf_browser;
  bool operator==(const ArtifactsSettings&) const = default;
  static const json::Record<ArtifactsSettings>& json_record();
};

struct ChangesSettings {
  std::optional<std::uint32_t> patch_retention_days;
  bool operator==(const ChangesSettings&) const = default;
  static const json::Record<ChangesSettings>& json_record();
};

struct HistorySettings {
  bool record_machine_scope = false;
  ChangesSettings changes;
  bool operator==(const HistorySettings&) const = default;
  static const json::Record<HistorySettings>& json_record();
};

enum class DocFormat { Mdx, Md };
const json::Words<DocFormat>& json_words(DocFormat);

struct PlanningDefaults {
  std::optional<std::string> folder_structure;
  std::optional<std::string> task_format;
  std::optional<std::string> prd_template_id;
  DocFormat doc_format = DocFormat::Mdx;
  bool operator==(const PlanningDefaults&) const = default;
  static const json::Record<PlanningDefaults>& json_record();
};

struct CloudConfig {
  std::optional<std::string> identity_database;
  bool operator==(const CloudConfig&) const = default;
  static const json::Record<CloudConfig>& json_record();
};

struct ExecutorHostSettings {
  bool enabled = true;
  bool operator==(const ExecutorHostSettings&) const = default;
  static const json::Record<ExecutorHostSettings>& json_record();
};

struct DesignSettings {
  bool component_library = true;
  bool operator==(const DesignSettings&) const = default;
  static const json::Record<DesignSettings>& json_record();
};

struct AiMcpSettings {
  bool shared = true;
  bool operator==(const AiMcpSettings&) const = default;
  static const json::Record<AiMcpSettings>& json_record();
};

enum class BudgetMode { Economy, Quality };
const json::Words<BudgetMode>& json_words(BudgetMode);

struct OrchestrationSettings {
  BudgetMode budget_mode = BudgetMode::Economy;
  bool operator==(const OrchestrationSettings&) const = default;
  static const json::Record<OrchestrationSettings>& json_record();
};

struct AiSettings {
  AiMcpSettings mcp;
  std::optional<json::Value> tiers;  // the model tiers, read as tiers (section_forms), ordered by name
  std::map<std::string, std::string> role_tiers;
  std::map<std::string, json::Value> loadouts;
  std::optional<json::Value> handoff;  // read as the hand-off settings (section_forms)
  std::optional<OrchestrationSettings> orchestration;
  bool operator==(const AiSettings&) const = default;
  static const json::Record<AiSettings>& json_record();
};

struct WorktreeSettings {
  bool auto_remove_merged = true;
  bool operator==(const WorktreeSettings&) const = default;
  static const json::Record<WorktreeSettings>& json_record();
};

struct Workspace {
  std::uint32_t version = 0;
  Brand brand;
  TerminalConfig terminal;
  Rails rails;
  std::vector<ProjectType> project_types;
  std::vector<ProjectGroup> project_groups;
  // Spaces, their types and templates: kept as stored until the spaces
  // subsystem owns their records.
  std::vector<json::Value> spaces;
  std::vector<json::Value> space_types;
  std::vector<json::Value> space_templates;
  std::optional<UiSettings> ui;
  std::optional<NotificationSettings> notifications;
  FilesConfig files;
  GithubConfig github;
  ServicesConfig services;
  GraphqlConfig graphql;
  std::optional<json::Value> kg;  // read as the knowledge-graph settings, kept as given
  std::optional<DodezidovSettings> dodezidov;
  bool brainstorm_sweep_pending = false;
  ArtifactsSettings artifacts;
  HistorySettings history;
  PlanningDefaults planning;
  CloudConfig cloud;
  ExecutorHostSettings executor_host;
  bool layout_sweep_pending = false;
  DesignSettings design;
  AiSettings ai;
  WorktreeSettings worktrees;
  bool operator==(const Workspace&) const = default;
  static const json::Record<Workspace>& json_record();
};

// The readers of the sections whose records belong to the engines above this
// module: each reads a stored value as its record, answers the value to keep
// (its record written back) or the reader's message. The composition fills
// them; a section without one is kept as it is given.
struct SectionForms {
  using Reader = bool (*)(const json::Value& given, json::Value& kept, std::string& why);
  Reader tiers = nullptr;    // ai.tiers: a map of tiers
  Reader handoff = nullptr;  // ai.handoff
  Reader look = nullptr;     // one of terminal.looks
};
void set_section_forms(SectionForms forms);

// The document as a JSON value and as the stored text (pretty, two-space
// indentation).
json::Value to_value(const Workspace& w);
std::string to_pretty(const Workspace& w);

// ---- defaults ----------------------------------------------------------------

namespace config_defaults {
inline constexpr const char* base = "base";
inline constexpr const char* dark = "dark";
inline constexpr const char* orca = "orca";
inline constexpr const char* auto_ = "auto";
inline constexpr const char* shell = "shell";
}  // namespace config_defaults

struct DefaultTabs {
  std::string profile;
  std::vector<TerminalTab> tabs;
};
DefaultTabs default_terminal_tabs();
UiSettings default_ui_settings();
TerminalConfig default_terminal_settings();
// The brand of a document without one: what the reader gives an absent key.
Brand absent_brand();
// The brand a fresh installation's document is written with.
Brand default_brand();
// The document a fresh installation gets (version 33, the coding and the
// general type, the default rails).
Workspace default_workspace();

}  // namespace rez::config
