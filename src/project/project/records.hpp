#pragma once
// The project record (project.json) and the project document under its
// `meta` key, with the records nested in them. Each record reads from a JSON
// object or from an array of its values in declaration order, and is written
// as an object in that order, leaving out what is absent, empty or default as
// its table says. Unknown keys are skipped.
//
// Reading and writing go through the entry points at the end of this file
// (or json::read / json::from_value / json::to_value on any record here).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/layout/layout.hpp"

namespace rez::project {

// ------------------------------------------------------------ guard settings

enum class GuardLevel { Minimal, Standard, Strict };
const json::Words<GuardLevel>& json_words(GuardLevel);

// The guard settings of one project (meta key `guards`).
struct GuardSettings {
  std::optional<GuardLevel> seats;  // none: "standard"
  std::optional<GuardLevel> tabs;   // none: "minimal"
  std::vector<std::string> off;
  std::vector<std::string> opt_in;
  std::map<std::string, std::string> rules_trusted;
  bool operator==(const GuardSettings&) const = default;
  static const json::Record<GuardSettings>& json_record();
};

// ---------------------------------------------------- AI, knowledge, memory

struct AiBudget {
  std::optional<double> monthly_usd;
  std::optional<double> per_user_daily_usd;
  bool operator==(const AiBudget&) const = default;
  static const json::Record<AiBudget>& json_record();
};

// The project's card at the hosted AI service (meta key `ai`).
struct ProjectAi {
  std::string tenant_id;
  std::string mode = "workers-ai";
  std::vector<std::string> agents{"chat"};
  AiBudget budget;
  std::optional<std::string> model;
  std::optional<std::string> app_key;  // the tenant's publishable key
  bool operator==(const ProjectAi&) const = default;
  static const json::Record<ProjectAi>& json_record();
};

// Skills and MCP servers of the project's agents (project key `ai`).
struct Ai {
  std::vector<std::string> skills;
  std::vector<std::string> mcp{"rez"};
  bool operator==(const Ai&) const = default;
  // No skills and exactly the one MCP server "rez".
  bool is_default() const;
  static const json::Record<Ai>& json_record();
};

struct ProjectKg {
  std::optional<std::string> code_engine;
  bool deep = false;
  std::optional<std::string> deep_key_ref;  // a reference to the key, never the key
  bool follow_submodules = false;
  bool lsp = false;
  std::vector<std::string> include_dirs;
  std::vector<std::string> only_dirs;
  std::optional<std::uint32_t> file_cap;
  std::optional<bool> push;
  bool operator==(const ProjectKg&) const = default;
  static const json::Record<ProjectKg>& json_record();
};

// Where the project's code lives (meta key `code`).
struct CodeRef {
  std::optional<std::string> remote;
  std::vector<std::string> scope;
  std::optional<std::string> branch;
  std::optional<bool> inside;
  bool operator==(const CodeRef&) const = default;
  static const json::Record<CodeRef>& json_record();
};

struct MemoryAuto {
  bool recall = false;
  bool retain = false;
  bool operator==(const MemoryAuto&) const = default;
  static const json::Record<MemoryAuto>& json_record();
};

// Which secrets a saved SSH connection keeps in the vault.
struct SecretFlags {
  bool password = false;
  bool passphrase = false;
  bool operator==(const SecretFlags&) const = default;
  static const json::Record<SecretFlags>& json_record();
};

// ---------------------------------------------- content, services, deploys

// One step of the project's guide.
struct Step {
  std::string id;
  std::string title;
  std::optional<std::string> eyebrow;
  std::optional<json::Value> narration;
  std::vector<json::Value> blocks;  // each an object with at least `id` and `type`
  bool operator==(const Step&) const = default;
  static const json::Record<Step>& json_record();
};

struct Artifact {
  std::string path;
  std::optional<std::string> description;
  bool operator==(const Artifact&) const = default;
  static const json::Record<Artifact>& json_record();
};

// One line of the parts list.
struct Part {
  std::string sku;
  std::string label;
  std::uint32_t qty = 1;
  std::vector<std::string> substitutes;
  std::optional<std::string> note;
  bool operator==(const Part&) const = default;
  static const json::Record<Part>& json_record();
};

enum class TechStatus { Proposed, Approved, Rejected };
const json::Words<TechStatus>& json_words(TechStatus);

struct TechChoice {
  std::string id;
  std::string layer;
  std::string choice;
  std::optional<std::string> why;
  std::vector<std::string> rejected;
  TechStatus status = TechStatus::Proposed;
  std::optional<std::string> updated_at;
  bool operator==(const TechChoice&) const = default;
  static const json::Record<TechChoice>& json_record();
};

struct Branding {
  std::optional<std::string> name;
  std::optional<std::string> tagline;
  std::vector<json::Value> palette;
  std::vector<json::Value> fonts;
  std::vector<json::Value> assets;
  std::optional<json::Value> guide;
  bool operator==(const Branding&) const = default;
  static const json::Record<Branding>& json_record();
};

// What was chosen for a service before it was bound (never a key).
struct ServiceChoice {
  std::string mode;
  std::optional<std::string> environment;
  bool operator==(const ServiceChoice&) const = default;
  static const json::Record<ServiceChoice>& json_record();
};

// What binding a managed service wrote: its environment file and vault entries.
struct ProjectBinding {
  std::string id;
  std::string mode;
  std::optional<std::string> url;
  std::optional<std::string> site_url;
  std::optional<std::string> instance_name;
  std::vector<std::string> secret_refs;  // vault entry names, never values
  std::optional<std::string> environment;
  std::optional<std::string> project_ref;
  std::string bound_at;
  bool operator==(const ProjectBinding&) const = default;
  static const json::Record<ProjectBinding>& json_record();
};

struct DeployTarget {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> url;
  std::optional<std::string> env;
  std::optional<std::string> path;  // inside the repository; its root when none
  bool operator==(const DeployTarget&) const = default;
  static const json::Record<DeployTarget>& json_record();
};

struct DeployConfig {
  bool enabled = true;
  std::string branch = "master";
  std::string provider = "github-actions";
  std::optional<std::string> last_url;
  std::vector<DeployTarget> targets;
  bool operator==(const DeployConfig&) const = default;
  static const json::Record<DeployConfig>& json_record();
};

// ------------------------------------------------------------- the document

enum class TaskBackend { Internal, Asana };
const json::Words<TaskBackend>& json_words(TaskBackend);

// A shell choice: one shell id, or OS name -> shell id.
using ShellChoice = std::variant<std::string, std::map<std::string, std::string>>;

// The project document: one project's own settings.
struct Meta {
  std::string id;
  std::string title;
  std::string domain;
  std::optional<std::string> project_type;
  std::string difficulty;
  std::uint32_t version = 1;
  std::optional<std::string> forked_from;
  std::optional<std::string> summary;
  std::optional<std::string> repo;
  std::optional<std::string> app_dir;
  bool archived = false;
  std::optional<std::string> creating;
  std::optional<std::string> group_id;
  std::optional<std::int64_t> group_order;
  std::optional<json::Value> icon;
  std::optional<std::string> badge_color;
  std::optional<std::string> default_terminal;  // the retired profile reads as none
  std::optional<ShellChoice> default_shell;     // an unusable value reads as none
  std::optional<bool> graph_enabled;
  std::optional<bool> history_record;
  std::optional<json::Value> agent_ui;
  std::optional<std::string> look;  // an invalid look id reads as none
  std::optional<std::string> working_dir;
  std::optional<std::string> code_folder;
  std::optional<std::uint8_t> center_width;
  std::optional<std::string> docs_folder;
  std::optional<json::Value> scaffold;
  std::optional<json::Value> template_ref;  // key `template`
  std::optional<std::string> preview_url;
  TaskBackend task_backend = TaskBackend::Internal;
  std::optional<json::Value> asana;
  std::optional<std::string> prd_template_id;
  std::vector<std::string> enabled_services;
  std::map<std::string, ServiceChoice> service_choices;
  std::vector<ProjectBinding> bindings;
  std::optional<ProjectKg> kg;
  std::optional<GuardSettings> guards;
  std::optional<DeployConfig> deploy;
  std::optional<ProjectAi> ai;
  std::optional<std::string> memory_bank;
  std::optional<bool> memory_sync;
  std::optional<MemoryAuto> memory_auto;
  std::optional<std::string> zevireru_project_id;
  std::optional<std::string> parent_id;
  std::optional<json::Value> plan;
  std::vector<std::string> scope;
  std::optional<bool> kg_watch;
  std::optional<std::string> auto_commit;
  std::optional<std::string> component_library;
  std::optional<bool> stories_in_submodules;
  std::optional<std::string> doc_format;
  std::optional<CodeRef> code;
  std::optional<json::Value> application;
  std::optional<json::Value> targets;
  bool operator==(const Meta&) const = default;
  static const json::Record<Meta>& json_record();
};

// A whole project record read for its meta alone: every other key is only
// checked to be well-formed JSON. Never written.
struct MetaOnly {
  Meta meta;
  static const json::Record<MetaOnly>& json_record();
};

// One project as it is loaded and saved: project.json.
struct Project {
  Meta meta;
  std::vector<Part> parts;
  std::vector<Step> steps;
  std::vector<Artifact> artifacts;
  std::optional<Branding> branding;
  std::vector<TechChoice> technology;
  std::optional<std::uint64_t> technology_next;
  Ai ai;
  std::optional<layout::LayoutOverlay> layout;
  std::vector<json::Value> collections;
  std::optional<json::Value> process;
  bool operator==(const Project&) const = default;
  static const json::Record<Project>& json_record();
};

// ------------------------------------------------------------- entry points
// Errors are the reader's sentences ("missing field `meta` at line 1 column
// 2" from text; no position from a value).

Result<Project> read_project(std::string_view text);
Result<Project> project_from_value(const json::Value& v);
json::Value project_to_value(const Project& p);
// Two-space indent, no final line feed.
std::string project_to_pretty(const Project& p);
std::string project_to_compact(const Project& p);

Result<Meta> read_meta(std::string_view text);
Result<Meta> meta_from_value(const json::Value& v);
json::Value meta_to_value(const Meta& m);
std::string meta_to_compact(const Meta& m);
std::string meta_to_pretty(const Meta& m);

// The meta of a whole project record (text or value).
Result<Meta> read_meta_only(std::string_view text);
Result<Meta> meta_only_from_value(const json::Value& v);

// The words of a task backend and a guard level.
std::string_view task_backend_word(TaskBackend b);

// The checks the document applies to its lenient keys.
bool is_valid_look_id(std::string_view id);
bool is_valid_shell_id(std::string_view id);
bool is_valid_shell_choice(const ShellChoice& c);
// The terminal profile the system no longer starts.
inline constexpr std::string_view kRetiredTerminalProfile = "wezterm";

}  // namespace rez::project
