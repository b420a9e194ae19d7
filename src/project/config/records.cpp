// The field tables of the workspace document: key order, the value a
// missing key takes, and when the writer leaves a key out.
#include <atomic>

#include "base/json/record.hpp"
#include "project/config/workspace.hpp"
#include "v2/project_records/records.hpp"
#include "zid/embed/settings.hpp"

namespace rez::config {

using json::field;
using json::record;

namespace {
template <class T>
bool is_default(const T& v) {
  return v == T{};
}
bool is_auto(const std::string& s) { return s == "auto"; }

std::atomic<SectionForms::Reader> g_tiers_form{nullptr};
std::atomic<SectionForms::Reader> g_handoff_form{nullptr};
std::atomic<SectionForms::Reader> g_look_form{nullptr};

// A section kept as its JSON value but read through its record's reader:
// what that reader refuses fails the document with its message, and the
// value kept is what Form gives.
template <class Form>
struct ReadThrough {
  static bool read(json::TextIn& in, json::Value& out) {
    json::Value given;
    if (!in.value(given)) return false;
    std::string why;
    if (!Form::read(given, out, why)) return in.fail_data(std::move(why));
    return true;
  }
  static bool read(json::ValueIn& in, const json::Value& given, json::Value& out) {
    std::string why;
    if (!Form::read(given, out, why)) return in.fail(std::move(why));
    return true;
  }
  static json::Value write(const json::Value& v) { return v; }
  static void write_text(json::TextOut& out, const json::Value& v) { out.value(v); }
};
template <class Form>
using OptionalThrough = json::OptionalCodec<json::Value, ReadThrough<Form>>;

// Read as record R; kept as R writes itself, or as given.
template <class R, bool written>
struct AsRecord {
  static bool read(const json::Value& given, json::Value& kept, std::string& why) {
    auto r = json::from_value<R>(given);
    if (!r) {
      why = r.error().message;
      return false;
    }
    kept = written ? json::to_value(*r) : given;
    return true;
  }
};
using AgentUiForm = AsRecord<project::AgentUi, true>;
using KgForm = AsRecord<embed::KgSettings, false>;

// Read by the reader the composition set; kept as given without one.
template <std::atomic<SectionForms::Reader>& slot>
struct Hooked {
  static bool read(const json::Value& given, json::Value& kept, std::string& why) {
    if (SectionForms::Reader reader = slot.load(std::memory_order_acquire)) return reader(given, kept, why);
    kept = given;
    return true;
  }
};
using TiersForm = Hooked<g_tiers_form>;
using HandoffForm = Hooked<g_handoff_form>;
using LookForm = Hooked<g_look_form>;
}  // namespace

void set_section_forms(SectionForms forms) {
  g_tiers_form.store(forms.tiers, std::memory_order_release);
  g_handoff_form.store(forms.handoff, std::memory_order_release);
  g_look_form.store(forms.look, std::memory_order_release);
}

const json::Words<DocFormat>& json_words(DocFormat) {
  static const json::Words<DocFormat> w{{"mdx", DocFormat::Mdx}, {"md", DocFormat::Md}};
  return w;
}

const json::Words<BudgetMode>& json_words(BudgetMode) {
  static const json::Words<BudgetMode> w{{"economy", BudgetMode::Economy}, {"quality", BudgetMode::Quality}};
  return w;
}

const json::Record<Brand>& Brand::json_record() {
  static const auto r = record<Brand>("Brand", field("eyebrow", &Brand::eyebrow).defaulted(),
                                      field("title", &Brand::title).defaulted());
  return r;
}

const json::Record<TerminalTab>& TerminalTab::json_record() {
  static const auto r = record<TerminalTab>("TerminalTab", field("title", &TerminalTab::title),
                                            field("profile", &TerminalTab::profile).defaults_to("shell"),
                                            field("startup", &TerminalTab::startup).defaulted().read_only());
  return r;
}

const json::Record<FloatingConfig>& FloatingConfig::json_record() {
  static const auto r = record<FloatingConfig>(
      "FloatingConfig", field("workingDir", &FloatingConfig::working_dir).defaulted().skip_if_empty(),
      field("defaultProfile", &FloatingConfig::default_profile).defaulted().skip_if_empty());
  return r;
}

const json::Record<RestoreConfig>& RestoreConfig::json_record() {
  static const auto r = record<RestoreConfig>("RestoreConfig", field("agents", &RestoreConfig::agents).defaults_to("ask"),
                                              field("history", &RestoreConfig::history).defaults_to(true),
                                              field("daemonHost", &RestoreConfig::daemon_host).defaulted());
  return r;
}

const json::Record<AgentsConfig>& AgentsConfig::json_record() {
  static const auto r = record<AgentsConfig>(
      "AgentsConfig", field("permission", &AgentsConfig::permission).defaults_to(agent_config::default_permission()),
      field("perAgent", &AgentsConfig::per_agent).defaulted().skip_if_empty(),
      field("default", &AgentsConfig::default_agent).defaulted().skip_if_empty(),
      field("models", &AgentsConfig::models).defaulted().skip_if_empty());
  return r;
}

const json::Record<TerminalMemory>& TerminalMemory::json_record() {
  static const auto r = record<TerminalMemory>("TerminalMemory",
                                               field("high", &TerminalMemory::high).defaulted().skip_if_empty(),
                                               field("max", &TerminalMemory::max).defaulted().skip_if_empty(),
                                               field("swap", &TerminalMemory::swap).defaulted().skip_if_empty(),
                                               field("scope", &TerminalMemory::scope).defaulted().skip_if_empty());
  return r;
}

const json::Record<TerminalEnv>& TerminalEnv::json_record() {
  static const auto r = record<TerminalEnv>("TerminalEnv", field("keep", &TerminalEnv::keep).defaulted().skip_if_empty(),
                                            field("strip", &TerminalEnv::strip).defaulted().skip_if_empty());
  return r;
}

const json::Record<TerminalConfig>& TerminalConfig::json_record() {
  using T = TerminalConfig;
  static const auto r = record<T>(
      "TerminalConfig", field("enabled", &T::enabled).defaults_to(true),
      field("defaultOpen", &T::default_open).defaults_to(true),
      field("defaultProfile", &T::default_profile).defaults_to("claude-interactive"),
      field("tabs", &T::tabs).defaulted(),
      field("floating", &T::floating).defaulted(),
      field("centerWidth", &T::center_width).defaulted().skip_if_empty(),
      field("previewByDefault", &T::preview_by_default).defaults_to(true),
      field("restore", &T::restore).defaulted().skip_if(&is_default<RestoreConfig>),
      field("agents", &T::agents).defaulted().skip_if(&is_default<AgentsConfig>),
      field("defaultShell", &T::default_shell).defaults_to("auto").skip_if(&is_auto),
      field("grid", &T::grid).defaulted().skip_if_empty(),
      field<OptionalThrough<AgentUiForm>>("agentUi", &T::agent_ui).defaulted().skip_if_empty(),
      field("externalTerminal", &T::external_terminal).defaults_to("auto").skip_if(&is_auto),
      field<json::ListCodec<json::Value, ReadThrough<LookForm>>>("looks", &T::looks).defaulted().skip_if_empty(),
      field("defaultLook", &T::default_look).defaulted().skip_if_empty(),
      field("shellLooks", &T::shell_looks).defaulted().skip_if_empty(),
      field("memory", &T::memory).defaulted().skip_if_empty(), field("env", &T::env).defaulted().skip_if_empty());
  return r;
}

const json::Record<Rails>& Rails::json_record() {
  static const auto r = record<Rails>("Rails", field("left", &Rails::left).defaulted().skip_if_empty(),
                                      field("right", &Rails::right).defaulted().skip_if_empty());
  return r;
}

const json::Record<ProjectType>& ProjectType::json_record() {
  using T = ProjectType;
  static const auto r = record<T>(
      "ProjectType", field("id", &T::id), field("label", &T::label),
      field("icon", &T::icon).defaulted().skip_if_empty(),
      field("description", &T::description).defaulted().skip_if_empty(), field("views", &T::views).defaulted(),
      field("sections", &T::sections).defaulted().skip_if_empty(),
      field("rails", &T::rails).defaulted().skip_if_empty(), field("layout", &T::layout).defaulted().skip_if_empty(),
      field("family", &T::family).defaulted().skip_if_empty(), field("shell", &T::shell).defaulted().skip_if_empty(),
      field("graphEnabled", &T::graph_enabled).defaulted().skip_if_empty(),
      field("look", &T::look).defaulted().skip_if_empty());
  return r;
}

const json::Record<ProjectGroup>& ProjectGroup::json_record() {
  using T = ProjectGroup;
  static const auto r = record<T>("ProjectGroup", field("id", &T::id), field("label", &T::label),
                                  field("color", &T::color).defaulted().skip_if_empty(),
                                  field("order", &T::order).defaulted(),
                                  field("collapsed", &T::collapsed).defaulted().skip_if_empty());
  return r;
}

const json::Record<SpaceLast>& SpaceLast::json_record() {
  static const auto r = record<SpaceLast>("SpaceLast", field("projectId", &SpaceLast::project_id));
  return r;
}

const json::Record<UiSettings>& UiSettings::json_record() {
  using T = UiSettings;
  static const auto r = record<T>(
      "UiSettings", field("engine", &T::engine).defaults_to("base"), field("mode", &T::mode).defaults_to("dark"),
      field("theme", &T::theme).defaults_to("orca"), field("overrides", &T::overrides).defaulted(),
      field("fontBody", &T::font_body).defaulted().skip_if_empty(),
      field("fontMono", &T::font_mono).defaulted().skip_if_empty(),
      field("pinnedProjectId", &T::pinned_project_id).defaulted().skip_if_empty(),
      field("selectedSpaceId", &T::selected_space_id).defaulted().skip_if_empty(),
      field("spacePins", &T::space_pins).defaulted().skip_if_empty(),
      field("spaceLast", &T::space_last).defaulted().skip_if_empty());
  return r;
}

const json::Record<NotificationSettings>& NotificationSettings::json_record() {
  using T = NotificationSettings;
  static const auto r = record<T>(
      "NotificationSettings", field("enabled", &T::enabled).defaults_to(true),
      field("onDone", &T::on_done).defaults_to(true), field("onWaiting", &T::on_waiting).defaults_to(true),
      field("onError", &T::on_error).defaults_to(true),
      field("suppressWhenFocused", &T::suppress_when_focused).defaults_to(true),
      field("sound", &T::sound).defaults_to("ding"), field("volume", &T::volume).defaults_to(80));
  return r;
}

const json::Record<FilesConfig>& FilesConfig::json_record() {
  using T = FilesConfig;
  static const auto r = record<T>("FilesConfig", field("defaultDocsFolder", &T::default_docs_folder).defaults_to("docs"),
                                  field("autosave", &T::autosave).defaults_to(true),
                                  field("codeFolder", &T::code_folder).defaulted().skip_if_empty(),
                                  field("projectsFolderAsked", &T::projects_folder_asked).defaulted().skip_if_empty());
  return r;
}

const json::Record<GithubConfig>& GithubConfig::json_record() {
  static const auto r = record<GithubConfig>("GithubConfig",
                                             field("cloneRoot", &GithubConfig::clone_root).defaulted().skip_if_empty(),
                                             field("scanDirs", &GithubConfig::scan_dirs).defaulted().skip_if_empty());
  return r;
}

const json::Record<ServicesConfig>& ServicesConfig::json_record() {
  static const auto r =
      record<ServicesConfig>("ServicesConfig", field("openInternal", &ServicesConfig::open_internal).defaults_to(true));
  return r;
}

const json::Record<GraphqlConfig>& GraphqlConfig::json_record() {
  static const auto r =
      record<GraphqlConfig>("GraphqlConfig", field("allowMutations", &GraphqlConfig::allow_mutations).defaulted());
  return r;
}

const json::Record<DodezidovSettings>& DodezidovSettings::json_record() {
  using T = DodezidovSettings;
  static const auto r = record<T>(
      "DodezidovSettings", field("enabled", &T::enabled).defaulted(),
      field("projectsSweepPending", &T::projects_sweep_pending).defaulted(),
      field("monthlyBudgetUsd", &T::monthly_budget_usd).defaulted().skip_if_empty(),
      field("dailyOperationCap", &T::daily_operation_cap).defaults_to(50),
      field("autoCaptureEnabled", &T::auto_capture_enabled).defaults_to(true),
      field("recallMinScore", &T::recall_min_score).defaults_to(0.03f));
  return r;
}

const json::Record<ArtifactsSettings>& ArtifactsSettings::json_record() {
  using T = ArtifactsSettings;
  static const auto r = record<T>("ArtifactsSettings", field("publishUrl", &T::publish_url).defaulted().skip_if_empty(),
                                  field("pdfBrowser", &T::pdf_browser).defaulted().skip_if_empty());
  return r;
}

const json::Record<ChangesSettings>& ChangesSettings::json_record() {
  static const auto r = record<ChangesSettings>(
      "ChangesSettings", field("patchRetentionDays", &ChangesSettings::patch_retention_days).defaulted().skip_if_empty());
  return r;
}

const json::Record<HistorySettings>& HistorySettings::json_record() {
  using T = HistorySettings;
  static const auto r = record<T>("HistorySettings", field("recordMachineScope", &T::record_machine_scope).defaulted(),
                                  field("changes", &T::changes).defaulted().skip_if(&is_default<ChangesSettings>));
  return r;
}

const json::Record<PlanningDefaults>& PlanningDefaults::json_record() {
  using T = PlanningDefaults;
  static const auto r = record<T>(
      "PlanningDefaults", field("folderStructure", &T::folder_structure).defaulted().skip_if_empty(),
      field("taskFormat", &T::task_format).defaulted().skip_if_empty(),
      field("prdTemplateId", &T::prd_template_id).defaulted().skip_if_empty(),
      field("docFormat", &T::doc_format).defaults_to(DocFormat::Mdx).skip_if([](const DocFormat& f) {
        return f == DocFormat::Mdx;
      }));
  return r;
}

const json::Record<CloudConfig>& CloudConfig::json_record() {
  static const auto r = record<CloudConfig>(
      "CloudConfig", field("identityDatabase", &CloudConfig::identity_database).defaulted().skip_if_empty());
  return r;
}

const json::Record<ExecutorHostSettings>& ExecutorHostSettings::json_record() {
  static const auto r = record<ExecutorHostSettings>(
      "ExecutorHostSettings", field("enabled", &ExecutorHostSettings::enabled).defaults_to(true));
  return r;
}

const json::Record<DesignSettings>& DesignSettings::json_record() {
  static const auto r = record<DesignSettings>(
      "DesignSettings", field("componentLibrary", &DesignSettings::component_library).defaults_to(true));
  return r;
}

const json::Record<AiMcpSettings>& AiMcpSettings::json_record() {
  static const auto r = record<AiMcpSettings>("AiMcpSettings", field("shared", &AiMcpSettings::shared).defaults_to(true));
  return r;
}

const json::Record<OrchestrationSettings>& OrchestrationSettings::json_record() {
  static const auto r = record<OrchestrationSettings>(
      "OrchestrationSettings",
      field("budgetMode", &OrchestrationSettings::budget_mode).defaults_to(BudgetMode::Economy))
      .deny_unknown();
  return r;
}

const json::Record<AiSettings>& AiSettings::json_record() {
  using T = AiSettings;
  static const auto r = record<T>(
      "AiSettings", field("mcp", &T::mcp).defaulted().skip_if(&is_default<AiMcpSettings>),
      field<OptionalThrough<TiersForm>>("tiers", &T::tiers).defaulted().skip_if_empty(),
      field("roleTiers", &T::role_tiers).defaulted().skip_if_empty(),
      field("loadouts", &T::loadouts).defaulted().skip_if_empty(),
      field<OptionalThrough<HandoffForm>>("handoff", &T::handoff).defaulted().skip_if_empty(),
      field("orchestration", &T::orchestration).defaulted().skip_if_empty());
  return r;
}

const json::Record<WorktreeSettings>& WorktreeSettings::json_record() {
  static const auto r = record<WorktreeSettings>(
      "WorktreeSettings", field("autoRemoveMerged", &WorktreeSettings::auto_remove_merged).defaults_to(true));
  return r;
}

const json::Record<Workspace>& Workspace::json_record() {
  using W = Workspace;
  static const auto r = record<W>(
      "Workspace", field("version", &W::version).defaults_to(1u),
      field("brand", &W::brand).default_with(&absent_brand),
      field("terminal", &W::terminal).default_with(&default_terminal_settings),
      field("rails", &W::rails).defaulted(), field("projectTypes", &W::project_types).defaulted(),
      field("projectGroups", &W::project_groups).defaulted().skip_if_empty(),
      field("spaces", &W::spaces).defaulted().skip_if_empty(),
      field("spaceTypes", &W::space_types).defaulted().skip_if_empty(),
      field("spaceTemplates", &W::space_templates).defaulted().skip_if_empty(),
      field("ui", &W::ui).defaulted().skip_if_empty(),
      field("notifications", &W::notifications).defaulted().skip_if_empty(), field("files", &W::files).defaulted(),
      field("github", &W::github).defaulted().skip_if(&is_default<GithubConfig>),
      field("services", &W::services).defaulted().skip_if(&is_default<ServicesConfig>),
      field("graphql", &W::graphql).defaulted().skip_if(&is_default<GraphqlConfig>),
      field<OptionalThrough<KgForm>>("kg", &W::kg).defaulted().skip_if_empty(), field("dodezidov", &W::dodezidov).defaulted().skip_if_empty(),
      field("brainstormSweepPending", &W::brainstorm_sweep_pending).defaulted().skip_if_empty(),
      field("artifacts", &W::artifacts).defaulted().skip_if(&is_default<ArtifactsSettings>),
      field("history", &W::history).defaulted().skip_if(&is_default<HistorySettings>),
      field("planning", &W::planning).defaulted().skip_if(&is_default<PlanningDefaults>),
      field("cloud", &W::cloud).defaulted().skip_if(&is_default<CloudConfig>),
      field("executorHost", &W::executor_host).defaulted().skip_if(&is_default<ExecutorHostSettings>),
      field("layoutSweepPending", &W::layout_sweep_pending).defaulted().skip_if_empty(),
      field("design", &W::design).defaulted().skip_if(&is_default<DesignSettings>),
      field("ai", &W::ai).defaulted().skip_if(&is_default<AiSettings>),
      field("worktrees", &W::worktrees).defaulted().skip_if(&is_default<WorktreeSettings>));
  return r;
}

json::Value to_value(const Workspace& w) { return json::to_value(w); }
std::string to_pretty(const Workspace& w) { return json::write_pretty(json::to_value(w)); }

}  // namespace rez::config

REZ_JSON_RECORD(rez::config::Workspace);
REZ_JSON_RECORD(rez::config::ProjectType);
REZ_JSON_RECORD(rez::config::ProjectGroup);
REZ_JSON_RECORD(rez::config::TerminalConfig);
REZ_JSON_RECORD(rez::config::UiSettings);
REZ_JSON_RECORD(rez::config::Brand);
REZ_JSON_RECORD(rez::config::TerminalTab);
REZ_JSON_RECORD(rez::config::FloatingConfig);
REZ_JSON_RECORD(rez::config::RestoreConfig);
REZ_JSON_RECORD(rez::config::AgentsConfig);
REZ_JSON_RECORD(rez::config::TerminalMemory);
REZ_JSON_RECORD(rez::config::TerminalEnv);
REZ_JSON_RECORD(rez::config::Rails);
REZ_JSON_RECORD(rez::config::SpaceLast);
REZ_JSON_RECORD(rez::config::NotificationSettings);
REZ_JSON_RECORD(rez::config::FilesConfig);
REZ_JSON_RECORD(rez::config::GithubConfig);
REZ_JSON_RECORD(rez::config::ServicesConfig);
REZ_JSON_RECORD(rez::config::GraphqlConfig);
REZ_JSON_RECORD(rez::config::DodezidovSettings);
REZ_JSON_RECORD(rez::config::ArtifactsSettings);
REZ_JSON_RECORD(rez::config::ChangesSettings);
REZ_JSON_RECORD(rez::config::HistorySettings);
REZ_JSON_RECORD(rez::config::PlanningDefaults);
REZ_JSON_RECORD(rez::config::CloudConfig);
REZ_JSON_RECORD(rez::config::ExecutorHostSettings);
REZ_JSON_RECORD(rez::config::DesignSettings);
REZ_JSON_RECORD(rez::config::AiMcpSettings);
REZ_JSON_RECORD(rez::config::OrchestrationSettings);
REZ_JSON_RECORD(rez::config::AiSettings);
REZ_JSON_RECORD(rez::config::WorktreeSettings);
