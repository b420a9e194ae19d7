#pragma once
// A template's manifest, `template.json`: the record every template reader
// goes through (built-in templates, the person's, the hosted builder's and a
// project's own copy), its reading with the rules a manifest must keep, and
// the stack block with its axes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "ui/templates/bindings.hpp"

namespace rez::templates {

// ---------------------------------------------------------------- vocabularies
inline constexpr std::string_view kKinds[] = {"website", "web-app", "ai-app", "full-stack", "function", "cross-platform"};
inline constexpr std::string_view kSurfaces[] = {"rez", "builder", "internal"};
inline constexpr std::string_view kPackageManagers[] = {"pnpm", "npm", "bun", "yarn"};
inline constexpr std::string_view kStackAxes[] = {"category", "framework", "router", "api", "orm",
                                                  "db",       "ui",        "state",  "auth", "forms"};
inline constexpr std::string_view kChoiceAxes[] = {"orm", "ui", "state", "forms"};
inline constexpr std::string_view kWizardIds[] = {"ai", "planning-workflow", "knowledge"};

// ---------------------------------------------------------------- sub-records
struct ServiceRequirementSpec {
  std::string id;
  std::string mode = "required";
  static const json::Record<ServiceRequirementSpec>& json_record();
};

struct ThemeSpec {
  std::optional<std::string> format;  // css (absent) or dart
  std::string brand_file;
  static const json::Record<ThemeSpec>& json_record();
};

struct DocRef {
  std::string title, path;
  static const json::Record<DocRef>& json_record();
};

struct AuthSpec {
  std::string provider;
  std::vector<std::string> methods, env, setup;
  std::optional<std::string> verify, recipe;
  static const json::Record<AuthSpec>& json_record();
};

struct TemplateAi {
  std::string mode;
  std::vector<std::string> skills, agents;
  static const json::Record<TemplateAi>& json_record();
};

struct TokenSpec {
  std::string token, file, field, note;
  static const json::Record<TokenSpec>& json_record();
};

struct TemplateOption {
  std::string id, label, description;
  bool default_on = false;  // key `default`
  std::vector<std::string> exclude_paths;
  std::optional<std::string> wrangler_binding_id;
  static const json::Record<TemplateOption>& json_record();
};

struct ChoiceValue {
  std::string value, label, description;
  std::optional<std::string> variant;
  static const json::Record<ChoiceValue>& json_record();
};

struct TemplateChoice {
  std::string id, label, description;
  std::optional<std::string> axis;
  std::vector<ChoiceValue> values;
  std::string default_value;  // key `default`
  static const json::Record<TemplateChoice>& json_record();
};

struct KnowledgeSpec {
  std::optional<bool> default_on;  // key `default`
  std::optional<bool> available;
  static const json::Record<KnowledgeSpec>& json_record();
};

struct LocalizedText {
  std::optional<std::string> label, summary, description;
  static const json::Record<LocalizedText>& json_record();
};

struct ManifestSource {
  std::string namespace_, repo, sha;  // key `namespace`
  static const json::Record<ManifestSource>& json_record();
};

// The stack as ten axes; the four list axes are the ones a choice steers.
struct StackBlock {
  std::optional<std::string> comment;  // key `$comment`
  std::optional<std::string> category, framework, router, api;
  std::optional<std::vector<std::string>> orm;
  std::optional<std::string> db;
  std::optional<std::vector<std::string>> ui, state;
  std::optional<std::string> auth;
  std::optional<std::vector<std::string>> forms;
  static const json::Record<StackBlock>& json_record();
  // The values of one axis: a single value as a list of one; empty for an
  // axis it does not set or a word that is no axis.
  std::vector<std::string> values(std::string_view axis) const;
};

struct StackPair {
  std::string layer, choice;
  static const json::Record<StackPair>& json_record();
};

// One skill of the manifest, from either written form.
struct SkillEntry {
  std::string slug;
  bool optional = false;
};

// ---------------------------------------------------------------- the manifest
struct Manifest {
  std::string id, label, summary;
  std::optional<std::string> description;
  std::string version = "0.1.0";
  std::optional<std::string> updated_at;
  std::vector<std::string> tags;
  std::string type_id = "coding";
  std::optional<std::string> package_manager;
  std::vector<std::string> requires_;  // key `requires`
  std::vector<ServiceRequirementSpec> required_services;
  std::vector<std::string> setup;
  std::optional<std::string> preview_url, dev, layout_preset;
  std::optional<ThemeSpec> theme;
  json::Value stack = json::Value(json::Array{});   // the list of pairs or one block, as written
  json::Value skills = json::Value(json::Array{});  // texts or {slug, optional}, as written
  std::vector<DocRef> docs;
  std::vector<BindingSpec> bindings;
  std::optional<AuthSpec> auth;
  std::vector<std::string> surfaces = {"rez"};
  std::string kind = "web-app";
  std::optional<TemplateAi> ai;
  std::vector<TokenSpec> tokens;
  std::vector<TemplateOption> options;
  std::vector<TemplateChoice> choices;
  std::optional<KnowledgeSpec> knowledge;
  std::map<std::string, json::Value> zevireru;
  std::map<std::string, LocalizedText> i18n;
  std::map<std::string, std::string> integrity;
  std::optional<ManifestSource> source;
  static const json::Record<Manifest>& json_record();

  // Read by parse_manifest from the written forms.
  std::vector<SkillEntry> skill_entries;
  std::optional<StackBlock> stack_block;  // when `stack` is written as a block
  std::vector<StackPair> stack_pairs;     // when it is written as a list
};

// The text of a template.json as a manifest, every rule checked; the first
// broken rule's sentence otherwise.
Result<Manifest> parse_manifest(std::string_view text);
// The rules after reading (label onward).
std::optional<std::string> check_manifest(const Manifest& m);
// A broken theme becomes one warning "<label>: <problem>" and is dropped.
void check_theme(Manifest& m, std::string_view label, std::vector<std::string>& warnings);

// Slug rule and its sentences.
bool is_slug(std::string_view s);
std::optional<std::string> check_template_id(std::string_view id);
std::optional<std::string> check_option_id(std::string_view id);
std::optional<std::string> check_environment_name(std::string_view name);
// The env-file path rule's sentence, or none.
std::optional<std::string> check_env_path(std::string_view path);
// The first flaw of a path ("drive letter", "backslash", ...), or none.
std::optional<std::string> path_flaw(std::string_view path);
std::optional<std::string> check_repo_path(std::string_view label, std::string_view path);
// Placeholder names of a value template, in order, repeats kept.
std::vector<std::string> placeholders(std::string_view value);

// The manifest written as JSON: absent optionals and empty maps left out.
json::Value manifest_value(const Manifest& m);

// ---------------------------------------------------------------- the stack
// The values an axis allows; none for a word that is no axis.
std::optional<std::vector<std::string>> axis_values(std::string_view axis);
// The manifest's own block, else one derived from its pairs, kind and type.
StackBlock derive_stack_block(const Manifest& m);
// {layer, choice} pairs: the list as written, or one pair per block value.
std::vector<StackPair> stack_pairs_of(const Manifest& m);

// Axis -> wanted values; axes visited in byte order.
using StackFilter = std::map<std::string, std::vector<std::string>>;
bool matches_stack_filter(const StackBlock& block, const StackFilter& filter);
// The list route's query pairs (other than `surface` and `refresh`) as a
// filter, or the sentence refusing the first bad key or value.
Result<StackFilter> read_stack_filter(const std::vector<std::pair<std::string, std::string>>& pairs);

// Joins with ", ".
std::string joined(const std::vector<std::string>& items, std::string_view sep = ", ");

}  // namespace rez::templates
