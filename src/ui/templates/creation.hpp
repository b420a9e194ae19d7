#pragma once
// Making a project from a template: the checks before any write, the
// project's data, the code copied with its name, title and package name
// filled in, the installs and the features engine around each other when
// features are asked for, the project's copy of the manifest, the first
// commit and `.rez-created`. The creation registry says which creations run
// and in which step, for the creation status.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/template_remote/template_remote.hpp"
#include "ui/templates/catalogue.hpp"
#include "ui/templates/project_side.hpp"
#include "ui/templates/template_error.hpp"

namespace rez::project {
struct Meta;
}

namespace rez::templates {

// One feature pick for the features engine.
struct FeatureArg {
  std::string id;
  std::optional<std::string> provider;
  std::optional<std::map<std::string, json::Value>> options;
  static const json::Record<FeatureArg>& json_record();
};

// An on/off answer for one of the template's options, and the value picked
// for one of its choices.
struct OptionAnswer {
  std::string id;
  bool enabled = false;
  static const json::Record<OptionAnswer>& json_record();
};
struct ChoiceAnswer {
  std::string id, value;
  static const json::Record<ChoiceAnswer>& json_record();
};

struct InstantiateBody {
  std::string id, title;
  std::optional<std::string> type_id;
  std::vector<std::string> enabled_services;  // the optional services turned on
  std::vector<BindingAnswer> bindings;
  std::optional<std::string> auth;  // a sign-in recipe id
  std::vector<OptionAnswer> options;
  std::optional<bool> cloud;
  std::vector<ChoiceAnswer> choices;
  std::vector<FeatureArg> features;
  std::vector<std::string> optional_skills;  // the optional skills chosen
  std::optional<std::string> folder;
  static const json::Record<InstantiateBody>& json_record();
};

// ---------------------------------------------------------------- registry
// The phases a creation reports, by their names.
inline constexpr std::string_view kStepForking = "forking";
inline constexpr std::string_view kStepImporting = "importing";
inline constexpr std::string_view kStepCopying = "copying";
inline constexpr std::string_view kStepInstalling = "installing";
inline constexpr std::string_view kStepFeatures = "features";
inline constexpr std::string_view kStepInstallingFeatures = "installingFeatures";
inline constexpr std::string_view kStepFinishing = "finishing";

// 42s, 3m, 3m 5s, 2h, 2h 5m.
std::string format_secs(std::uint64_t s);

// Enters a creation; false when one of this id is already registered.
bool creation_begin(const std::string& id, std::vector<std::string> features);
void creation_step(const std::string& id, std::string_view step);
void creation_end(const std::string& id);
bool creation_running(const std::string& id);
// {creating, step, text, elapsedSecs, stepSecs, features, check}
json::Value creation_status(const std::string& id);

// One progress report of the features engine: a line of its standard error
// made of "mg-progress " and this record's JSON.
struct EngineProgress {
  std::string step, state;
  std::optional<std::string> id;
  std::optional<std::uint32_t> n, of, attempt;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<bool> ok;
  std::optional<std::uint64_t> duration_ms;
  static const json::Record<EngineProgress>& json_record();
};
// The record of a progress line; none for any other line.
std::optional<EngineProgress> parse_progress_line(std::string_view line);
// The creation's check moved on by one report: a start begins a check, any
// other state ends it (a first attempt that failed is not counted).
void apply_progress(const std::string& id, const EngineProgress& p);
// The words of a check for the status text.
std::string check_label(std::string_view id);

// The `creating` stamp of a project being made by this process:
// "<pid>@<RFC 3339 time>".
std::string creating_stamp();
// The process id a stamp names, none when it names none.
std::optional<long> stamp_pid(std::string_view stamp);

// The option answers over the manifest's defaults and the choice answers,
// checked against the template; the sentence of the first one it refuses.
struct Answers {
  std::map<std::string, bool> options;
  std::map<std::string, std::string> choices;
};
Result<Answers> resolve_answers(const Manifest& m, const std::vector<OptionAnswer>& options,
                                const std::vector<ChoiceAnswer>& choices);

// ---------------------------------------------------------------- neighbours
// A fork of the template's repository in Ruz Irazuzaru cloned into
// `staging`, through the hosted builder as the signed-in person; the
// fork's sentence when it did not come about (what it made on disk gone
// again). A creation starts from the clone: its history and its template.
Result<template_remote::ForkedRepo> fork_template(std::string_view template_id, std::string_view title,
                                                  const std::filesystem::path& staging);
// The sign-in steps of a creation, which the module that keeps the recipes
// gives (unset: every recipe id is unknown and nothing is applied):
// whether the template takes the recipe, and applying the chosen recipe
// (none: the template's own) to the new repository folder, an error
// sentence when it fails.
struct SignInHooks {
  std::optional<std::string> (*check)(std::string_view recipe, const Manifest& m) = nullptr;
  std::optional<std::string> (*apply)(const std::filesystem::path& repo, const Manifest& m,
                                      const std::optional<std::string>& recipe) = nullptr;
};
void set_sign_in_hooks(SignInHooks hooks);
// What the managed local services say of one service, which the module
// that runs them gives (unset, or none: the state cannot be read).
struct ServiceState {
  bool running = false;
  bool installed = false;
};
using ServiceStateSource = std::optional<ServiceState> (*)(std::string_view id);
void set_service_state_source(ServiceStateSource source);
std::optional<ServiceState> service_state(std::string_view id);
// The warnings of the services a new project counts on (the required ones
// and the optional ones turned on) that are neither running nor installed,
// or whose state cannot be read.
std::vector<std::string> service_warnings(const Manifest& m, const std::vector<std::string>& enabled);
// Each service the template names, in order, with its status:
// {id, mode, available (running now), enabled (required, or turned on)}.
json::Array with_service_status(const std::vector<ServiceRequirementSpec>& services,
                                const std::vector<std::string>& enabled);
// A sign-in recipe the template's app would run.
std::optional<std::string> check_recipe(const Manifest& m, std::string_view recipe);

// ---------------------------------------------------------------- the run
struct CreationLimits {
  std::chrono::seconds child = std::chrono::seconds(1800);  // each install and the features run
};
void set_creation_limits_for_tests(CreationLimits limits);

// The whole creation; the answer {project, state, warnings, features}.
Result<json::Value, TemplateError> instantiate(const std::filesystem::path& root, std::string_view template_id,
                                               const InstantiateBody& body);

// The install line of a package manager ("pnpm install --ignore-workspace"),
// none for a name without one.
std::optional<std::string> install_line(std::string_view package_manager);

// The copy of repo/ into the code folder: option blocks kept or dropped,
// placeholders filled (the title escaped for each file's kind), options
// that are off leave their paths out, every path confined to the code
// folder; the number of files written.
Result<std::size_t> copy_repo(const CatalogueEntry& e, const std::filesystem::path& code, std::string_view name,
                              std::string_view title, const std::map<std::string, bool>& options);
// `.gitignore` of a new repository made to ignore node_modules (when the
// folder has one) and the code graph's cache, each when no line ignores it
// yet; "read <path>: <error>" or "write <path>: <error>".
Status ignore_node_modules(const std::filesystem::path& folder);
Status ignore_razud_cache(const std::filesystem::path& folder);

// The features engine on a template: "list" (no features) or "plan" in a
// scratch copy of the template, removed afterwards; the run record
// {ok, exitCode, result, stdout, stderr, timedOut, argv, cleaned}. A
// missing engine answers 424.
struct TemplateFeaturesBody {
  std::vector<FeatureArg> features;
  std::vector<OptionAnswer> options;
  std::vector<ChoiceAnswer> choices;
  std::optional<std::string> lang;
  static const json::Record<TemplateFeaturesBody>& json_record();
};
Result<json::Value, TemplateError> run_features(const std::filesystem::path& root, std::string_view template_id,
                                                std::string_view mode, const TemplateFeaturesBody& body);

// POST /api/projects/:id/features: one run of the features engine in the
// project's own repository.
struct BlocksArgs {
  std::string subcommand;  // list, plan, add, remove or upgrade
  std::vector<FeatureArg> features;
  bool dry_run = false, checks = false, no_checks = false, drop_data = false, confirm = false;
  std::optional<std::string> on_conflict;
  bool installed = false;
  std::optional<std::string> lang, check_timeout;
  static const json::Record<BlocksArgs>& json_record();
};
// The engine's arguments after `blocks <subcommand>` checked and built, and
// the run's time limit; the first refusal's sentence otherwise.
struct BlocksRun {
  std::vector<std::string> args;
  std::chrono::seconds limit{60};
};
// With `progress`, a run that checks asks for the engine's progress lines.
Result<BlocksRun> blocks_argv(const BlocksArgs& body, const std::filesystem::path& repo, bool progress = false);
// The run report {ok, exitCode, result, stdout?, stderr, timedOut, argv}; 424
// when the engine cannot be run.
Result<json::Value, TemplateError> run_project_features(const std::filesystem::path& root, std::string_view id,
                                                        const BlocksArgs& body);

// Whether the project whose record this is is still being made: a
// `creating` stamp without a template record, whose folder lacks
// `.rez-created` (or whose id names no folder). Reads only the disk.
bool creation_pending(const std::filesystem::path& root, const project::Meta& meta);

// The start-up sweep: half-made projects (a `creating` stamp, no
// `.rez-created`) of processes other than this one are deleted; the log
// lines it wrote.
std::vector<std::string> sweep_half_made(const std::filesystem::path& root);

}  // namespace rez::templates
