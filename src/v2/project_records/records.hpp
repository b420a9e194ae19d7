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
#include "v2/layout_records/layout.hpp"

namespace rez::project {

// ------------------------------------------------------------ guard settings

namespace guards {

enum class Level { Minimal, Standard, Strict };
const json::Words<Level>& json_words(Level);

// The guard settings of one project (meta key `guards`).
struct Settings {
  std::optional<Level> seats;  // none: "standard"
  std::optional<Level> tabs;   // none: "minimal"
  std::vector<std::string> off;
  std::vector<std::string> opt_in;
  std::map<std::string, std::string> rules_trusted;
  bool operator==(const Settings&) const = default;
  static const json::Record<Settings>& json_record();
};

}  // namespace guards

// ------------------------------------------------------- small nested records

// A project's icon, tagged by `kind`.
struct LucideIcon {
  static constexpr std::string_view json_tag = "lucide";
  std::string name;
  bool operator==(const LucideIcon&) const = default;
  static const json::Record<LucideIcon>& json_record();
};
struct ImageIcon {
  static constexpr std::string_view json_tag = "image";
  std::string src;
  bool operator==(const ImageIcon&) const = default;
  static const json::Record<ImageIcon>& json_record();
};
struct EmojiIcon {
  static constexpr std::string_view json_tag = "emoji";
  std::string emoji;
  bool operator==(const EmojiIcon&) const = default;
  static const json::Record<EmojiIcon>& json_record();
};
using ProjectIcon = std::variant<LucideIcon, EmojiIcon, ImageIcon>;

// The project's link to Asana.
struct AsanaConfig {
  std::string workspace_gid;
  std::optional<std::string> project_gid;
  bool operator==(const AsanaConfig&) const = default;
  static const json::Record<AsanaConfig>& json_record();
};

enum class Appearance { Follow, Dark, Light };
const json::Words<Appearance>& json_words(Appearance);
enum class EditorMode { Default, Vim };
const json::Words<EditorMode>& json_words(EditorMode);
enum class OnOff { On, Off };
const json::Words<OnOff>& json_words(OnOff);
enum class NewlineKey { ShiftEnter, AltEnter, CtrlJ };
const json::Words<NewlineKey>& json_words(NewlineKey);

// How the agent terminals look and behave; every value optional.
struct AgentUi {
  std::optional<Appearance> appearance;
  std::optional<EditorMode> editor_mode;
  std::optional<bool> copy_on_select;
  std::optional<bool> tips;
  std::optional<OnOff> notifications;
  std::optional<NewlineKey> newline;
  bool operator==(const AgentUi&) const = default;
  static const json::Record<AgentUi>& json_record();
};

// The scaffolder a project was made with.
struct ScaffoldSpec {
  std::string scaffolder;
  std::optional<std::string> package_manager;
  std::optional<std::vector<std::string>> flags;  // an empty list differs from none
  bool operator==(const ScaffoldSpec&) const = default;
  static const json::Record<ScaffoldSpec>& json_record();
};

// The template a project was made from.
struct TemplateRef {
  std::string id;
  std::string version;
  std::string applied_at;
  std::optional<std::string> sha;
  std::optional<std::string> source;
  std::optional<std::string> repo;
  std::optional<std::string> namespace_;  // key `namespace`
  bool operator==(const TemplateRef&) const = default;
  static const json::Record<TemplateRef>& json_record();
};

// One typed link from a record to another ("spawnedFrom", "decides" ...).
struct Link {
  std::string rel;
  std::string id;
  std::optional<std::string> project_id;  // none: the linking record's own project
  std::optional<std::string> kind;
  std::optional<std::string> path;
  std::optional<std::string> rev;
  bool operator==(const Link&) const = default;
  static const json::Record<Link>& json_record();
};

// The plan a project was made from.
struct PlanRef {
  std::string plan_id;
  std::string link_id;
  bool operator==(const PlanRef&) const = default;
  static const json::Record<PlanRef>& json_record();
};

// A step's narration.
struct Narration {
  std::optional<std::string> short_text;  // key `short`
  std::optional<std::string> long_text;   // key `long`
  bool operator==(const Narration&) const = default;
  static const json::Record<Narration>& json_record();
};

// ------------------------------------------------------------- application

enum class SourceKind { Folder, Github };
const json::Words<SourceKind>& json_words(SourceKind);

struct AppSource {
  std::string id;
  SourceKind kind = SourceKind::Folder;
  std::string path;
  std::optional<std::string> full_name;
  std::optional<std::string> label;
  std::optional<std::string> job_id;
  std::string added_at;
  bool operator==(const AppSource&) const = default;
  static const json::Record<AppSource>& json_record();
};

struct AppScanSettings {
  std::string mode = "light";
  bool auto_scan = false;  // key `auto`
  bool operator==(const AppScanSettings&) const = default;
  static const json::Record<AppScanSettings>& json_record();
};

// A project's application role (meta key `application`).
struct ApplicationMeta {
  bool enabled = false;
  std::vector<AppSource> sources;
  AppScanSettings scan;
  std::optional<std::string> member_of;  // the application this project belongs to
  bool excluded = false;
  bool operator==(const ApplicationMeta&) const = default;
  static const json::Record<ApplicationMeta>& json_record();
};

// ----------------------------------------------------------------- targets
// The project's targets: .rez/targets.json and this machine's part of them.
namespace targets {


// A command of a target: a run script, a file with an optional entry, or a
// command line with an optional working folder.
struct ScriptRef {
  std::string script;
  bool operator==(const ScriptRef&) const = default;
  static const json::Record<ScriptRef>& json_record();
};
struct FileRef {
  std::string file;
  std::optional<std::string> entry;
  bool operator==(const FileRef&) const = default;
  static const json::Record<FileRef>& json_record();
};
struct TypedRef {
  std::string command;
  std::optional<std::string> cwd;
  bool operator==(const TypedRef&) const = default;
  static const json::Record<TypedRef>& json_record();
};
using CommandRef = std::variant<ScriptRef, FileRef, TypedRef>;

struct Preview {
  std::optional<CommandRef> command;
  std::optional<std::string> url;
  bool operator==(const Preview&) const = default;
  static const json::Record<Preview>& json_record();
};

// The folders the feature, graph and component scans of an application take.
struct Scan {
  std::vector<std::string> features;
  std::vector<std::string> graph;
  std::vector<std::string> components;
  bool operator==(const Scan&) const = default;
  static const json::Record<Scan>& json_record();
};

// One application of the project's repository.
struct App {
  std::string id;
  std::string label;
  std::string folder;
  std::optional<std::string> kind;
  std::map<std::string, CommandRef> commands;  // "run", "build", "test" ...
  Preview preview;
  std::vector<std::string> deploy;
  Scan scan;
  bool operator==(const App&) const = default;
  static const json::Record<App>& json_record();
};

// .rez/targets.json
struct TargetsFile {
  std::uint32_t version = 1;
  std::vector<App> apps;
  bool operator==(const TargetsFile&) const = default;
  static const json::Record<TargetsFile>& json_record();
};

struct Migrated {
  std::string at;
  std::vector<std::string> changes;
  std::vector<std::string> kept;
  bool operator==(const Migrated&) const = default;
  static const json::Record<Migrated>& json_record();
};

struct Mark {
  std::string by;
  std::string at;
  std::string how;  // for the first-open card "confirmed" or "later"
  bool operator==(const Mark&) const = default;
  static const json::Record<Mark>& json_record();
};

// This machine's part of the targets (meta key `targets`).
struct Local {
  std::optional<std::string> current;
  std::vector<App> apps;
  std::map<std::string, Mark> marks;
  std::optional<Migrated> migrated;
  std::vector<std::string> hand_written;
  bool operator==(const Local&) const = default;
  static const json::Record<Local>& json_record();
};

}  // namespace targets

// ---------------------------------------------------- AI, knowledge, memory

struct AiBudget {
  std::optional<double> monthly_usd;
  std::optional<double> per_user_daily_usd;
  bool operator==(const AiBudget&) const = default;
  static const json::Record<AiBudget>& json_record();
};

}  // namespace rez::project

// The defaults of the hosted AI card's `mode` and `agents`.
namespace rez::config_defaults {
inline std::string workers_ai() { return "workers-ai"; }
inline std::vector<std::string> chat_list() { return {"chat"}; }
}  // namespace rez::config_defaults

namespace rez::project {

// The project's card at the hosted AI service (meta key `ai`).
struct ProjectAi {
  std::string tenant_id;
  std::string mode = config_defaults::workers_ai();
  std::vector<std::string> agents = config_defaults::chat_list();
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

// One content block of a guide step: its id and type, then its other keys
// kept as they were read (a repeated one keeps its first place and last
// value). Read from an object only.
struct Block {
  std::string id;
  std::string type;
  json::Object rest;
  bool operator==(const Block&) const = default;
};

// One step of the project's guide.
struct Step {
  std::string id;
  std::string title;
  std::optional<std::string> eyebrow;
  std::optional<Narration> narration;
  std::vector<Block> blocks;  // in the step's order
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

// One colour of the palette.
struct Swatch {
  std::string name;
  std::string hex;
  std::optional<std::string> role;
  std::optional<std::string> note;
  bool operator==(const Swatch&) const = default;
  static const json::Record<Swatch>& json_record();
};

struct FontChoice {
  std::string role;  // what the font is used for
  std::string family;
  std::vector<std::string> weights;
  std::optional<std::string> source;
  std::optional<std::string> note;
  bool operator==(const FontChoice&) const = default;
  static const json::Record<FontChoice>& json_record();
};

struct BrandAsset {
  std::string kind;
  std::string path;
  std::optional<std::string> size;
  std::optional<std::string> note;
  bool operator==(const BrandAsset&) const = default;
  static const json::Record<BrandAsset>& json_record();
};

struct GuideSection {
  std::string id;
  std::string title;
  std::string body;
  TechStatus status = TechStatus::Proposed;  // the same three words
  std::optional<std::string> note;
  bool operator==(const GuideSection&) const = default;
  static const json::Record<GuideSection>& json_record();
};

// The generated style guide.
struct StyleGuide {
  std::string generated_at;
  std::vector<GuideSection> sections;
  bool operator==(const StyleGuide&) const = default;
  static const json::Record<StyleGuide>& json_record();
};

struct Branding {
  std::optional<std::string> name;
  std::optional<std::string> tagline;
  std::vector<Swatch> palette;
  std::vector<FontChoice> fonts;
  std::vector<BrandAsset> assets;
  std::optional<StyleGuide> guide;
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

// ------------------------------------------------------------ the process

// When a stage counts as done: one of the rule words, or every record of a
// collection holding a value in a field.
struct CollectionRule {
  std::string collection;
  std::string field;
  std::string all;
  bool operator==(const CollectionRule&) const = default;
};
using StageRule = std::variant<std::string, CollectionRule>;
// The nine rule words.
const std::vector<std::string_view>& stage_rule_words();

// One stage as it is kept and written (read through StageWire).
struct Stage {
  std::string id;
  std::string label;
  std::optional<std::string> view_id;
  bool hidden = false;
  std::optional<StageRule> rule;
  std::vector<std::string> checks;  // check ids
  bool operator==(const Stage&) const = default;
  static const json::Record<Stage>& json_record();
};

// One stage as read: a `gate` of "off" hides it; the gate is not kept.
struct StageWire {
  std::string id;
  std::string label;
  std::optional<std::string> view_id;
  bool hidden = false;
  std::optional<json::Value> gate;
  std::optional<StageRule> rule;
  std::vector<std::string> checks;
  static const json::Record<StageWire>& json_record();
};

struct CheckSpec {
  std::string script;  // a run-script id
  std::optional<std::string> kind;
  bool required = false;
  bool operator==(const CheckSpec&) const = default;
  static const json::Record<CheckSpec>& json_record();
};

struct PerfFloor {
  std::optional<std::uint64_t> lcp_ms;  // the largest contentful paint allowed
  bool operator==(const PerfFloor&) const = default;
  static const json::Record<PerfFloor>& json_record();
};

// The floors the verify stage measures against; each absent one is not declared.
struct Floors {
  std::optional<std::string> a11y;
  std::optional<PerfFloor> perf;
  std::optional<std::string> security;
  bool operator==(const Floors&) const = default;
  static const json::Record<Floors>& json_record();
};

namespace process {
// One hand-off of the process.
struct Edge {
  std::string from;
  std::string to;
  std::optional<std::string> brief;
  bool operator==(const Edge&) const = default;
  static const json::Record<Edge>& json_record();
};
}  // namespace process

// The process document (project key `process`).
struct ProcessSpec {
  std::string profile;
  std::vector<Stage> stages;
  std::map<std::string, CheckSpec> checks;
  Floors floors;
  std::vector<std::string> dod;  // the definition of done, one line each
  std::vector<process::Edge> handoffs;
  bool operator==(const ProcessSpec&) const = default;
  static const json::Record<ProcessSpec>& json_record();
};

// ------------------------------------------------------ record collections

enum class FieldType { String, Text, Markdown, Number, Bool, Date, Enum, List, Checklist, Ref, Json };
const json::Words<FieldType>& json_words(FieldType);
enum class CollectionOrder { Manual, Created };
const json::Words<CollectionOrder>& json_words(CollectionOrder);

// One field of a collection's records.
struct FieldSpec {
  std::string name;
  FieldType type = FieldType::String;
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> values;  // the allowed values
  std::optional<std::string> ref;
  bool required = false;
  std::optional<json::Value> default_value;  // key `default`; null reads as none
  std::optional<std::vector<std::string>> human_only;
  std::optional<std::string> human_unless_set;
  bool operator==(const FieldSpec&) const = default;
  static const json::Record<FieldSpec>& json_record();
};

// Display hints of a collection.
struct Hints {
  std::optional<std::string> presentation;
  std::optional<std::string> group_by;
  std::optional<std::string> badge;
  std::optional<std::string> title_label;
  bool operator==(const Hints&) const = default;
  static const json::Record<Hints>& json_record();
};

// The declaration of one record collection.
struct CollectionSpec {
  std::string id;
  std::string label;
  std::string item;  // the noun of one record
  std::vector<FieldSpec> fields;
  std::optional<std::string> status;
  CollectionOrder order = CollectionOrder::Manual;
  std::optional<Hints> hints;
  std::vector<std::string> body_fields;
  bool operator==(const CollectionSpec&) const = default;
  static const json::Record<CollectionSpec>& json_record();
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
  std::optional<ProjectIcon> icon;
  std::optional<std::string> badge_color;
  std::optional<std::string> default_terminal;  // the retired profile reads as none
  std::optional<ShellChoice> default_shell;     // an unusable value reads as none
  std::optional<bool> graph_enabled;
  std::optional<bool> history_record;
  std::optional<AgentUi> agent_ui;  // an unusable value reads as none
  std::optional<std::string> look;  // an invalid look id reads as none
  std::optional<std::string> working_dir;
  std::optional<std::string> code_folder;
  std::optional<std::uint8_t> center_width;
  std::optional<std::string> docs_folder;
  std::optional<ScaffoldSpec> scaffold;
  std::optional<TemplateRef> template_ref;  // key `template`
  std::optional<std::string> preview_url;
  TaskBackend task_backend = TaskBackend::Internal;
  std::optional<AsanaConfig> asana;
  std::optional<std::string> prd_template_id;
  std::vector<std::string> enabled_services;
  std::map<std::string, ServiceChoice> service_choices;
  std::vector<ProjectBinding> bindings;
  std::optional<ProjectKg> kg;
  std::optional<::rez::project::guards::Settings> guards;
  std::optional<DeployConfig> deploy;
  std::optional<ProjectAi> ai;
  std::optional<std::string> memory_bank;
  std::optional<bool> memory_sync;
  std::optional<MemoryAuto> memory_auto;
  std::optional<std::string> zevireru_project_id;
  std::optional<std::string> parent_id;
  std::optional<PlanRef> plan;
  std::vector<std::string> scope;
  std::optional<bool> kg_watch;
  std::optional<std::string> auto_commit;
  std::optional<std::string> component_library;
  std::optional<bool> stories_in_submodules;
  std::optional<std::string> doc_format;
  std::optional<CodeRef> code;
  std::optional<ApplicationMeta> application;  // an unusable value reads as none
  std::optional<::rez::project::targets::Local> targets;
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
  std::vector<CollectionSpec> collections;
  std::optional<ProcessSpec> process;
  bool operator==(const Project&) const = default;
  static const json::Record<Project>& json_record();
};

// The id of a new technology decision: "tech_" and a number of at least
// three digits, one more than the larger of technology_next and the highest
// number among the ids "tech_<n>" already there (other ids are passed over).
// The number is kept in technology_next.
std::string take_technology_id(Project& p);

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
