#pragma once
// The stacks a workspace can be made for (Flutter, Convex, Supabase): their
// definitions and the skills they carry, built into the program from
// data/stacks. Nothing is cached and nothing outside the program adds,
// replaces or edits a stack.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "control/errors/errors.hpp"

namespace rez::stack_sets {

struct SkillSource {
  std::string kind;  // "vendored" or "ours"
  std::optional<std::string> repo, path, commit, licence;
  static const json::Record<SkillSource>& json_record();
};
struct StackSkill {
  std::string id, why;
  SkillSource source;
  static const json::Record<StackSkill>& json_record();
};
struct StackMcp {
  std::string id, why;
  std::vector<std::string> needs;
  static const json::Record<StackMcp>& json_record();
};
struct StackLibrary {
  std::string name;
  std::optional<std::string> version;
  std::string why;
  std::vector<std::string> templates;
  static const json::Record<StackLibrary>& json_record();
};
struct StackTemplate {
  std::string id, why;
  static const json::Record<StackTemplate>& json_record();
};
struct StackTemplates {
  std::string default_id;  // key `default`
  std::vector<StackTemplate> items;
  static const json::Record<StackTemplates>& json_record();
};
struct FlowWhen {
  std::vector<std::string> any_file;
  static const json::Record<FlowWhen>& json_record();
};
struct StackFlow {
  std::string id, kind, label, why;
  std::optional<FlowWhen> when;
  static const json::Record<StackFlow>& json_record();
};
struct StackService {
  std::string id, mode;
  std::vector<std::string> modes, environments, guarded, needs;
  std::string why;
  static const json::Record<StackService>& json_record();
};
struct StackTool {
  std::string id, why;
  std::optional<std::string> link;
  bool optional = false;
  static const json::Record<StackTool>& json_record();
};
struct StackRunScript {
  std::string id, why;
  static const json::Record<StackRunScript>& json_record();
};
struct StackTheme {
  std::string palette_id, typography_id, writer, why;
  static const json::Record<StackTheme>& json_record();
};

struct StackSet {
  std::string id;
  std::string label;
  std::uint32_t version = 0;
  bool draft = false;
  std::string description;
  std::string template_id;  // key `template`: the space template made for the stack
  std::vector<StackSkill> skills;
  std::vector<StackMcp> mcp;
  std::vector<StackLibrary> libraries;
  StackTemplates project_templates;
  std::vector<StackFlow> flows;
  std::vector<StackService> services;
  std::vector<StackTool> tools;
  std::vector<StackRunScript> run_scripts;
  std::optional<StackTheme> theme;
  std::vector<std::string> blocks;
  std::vector<std::string> notes;
  static const json::Record<StackSet>& json_record();
};

// The carried ids in catalogue order: flutter, convex, supabase.
std::vector<std::string_view> carried_ids();
// Exactly one of the carried ids (case-sensitive).
bool is_known(std::string_view id);
// The text of the carried <id>.json; none when there is none.
std::optional<std::string> carried_json(std::string_view id);
// A definition read from its text: the reader's sentence on a refusal.
Result<StackSet> read_stack(std::string_view text);
// Every carried stack that reads and validates, in catalogue order.
std::vector<StackSet> all();
std::optional<StackSet> get(std::string_view id);
// 404 "no such stack '<id, first 40 characters>': the stacks are flutter,
// convex, supabase."
Result<StackSet, api::ApiError> get_or_not_found(std::string_view id);

// Every problem of a definition, in rule order; empty when it is sound.
std::vector<std::string> validate(const StackSet& stack);

// A skill package the build carries under <stack>/skills/<skill>/.
struct CarriedSkill {
  std::string name;
  std::string skill_md;
  std::string description;
  std::string body;
  std::vector<std::pair<std::string, std::string>> files;  // every other file, sorted by path
};
std::optional<CarriedSkill> carried_skill(std::string_view stack_id, std::string_view skill_id);
bool has_carried_skill(std::string_view stack_id, std::string_view skill_id);
// The description of a SKILL.md's front matter as the bank shows it: the
// reader's, else the "description:" line with its indented continuation
// lines; line breaks become spaces.
std::string carried_description(std::string_view skill_md, std::string_view parsed);

// "8 skills, 1 MCP server, 3 project templates, 1 service, 3 flows".
std::string brings_line(const StackSet& stack);
// {skills, mcp, projectTemplates, services, flows, tools, libraries}.
json::Object counts(const StackSet& stack);
// "skill:<id>", "mcp:<id>", "template:<id>", "service:<id>", "flow:<id>",
// "tool:<id>", kind by kind in the stack's order.
std::vector<std::string> item_ids(const StackSet& stack);
std::string flow_key(const StackFlow& flow);
std::string tool_key(const StackTool& tool);

// The built-in space templates (objects as the spaces module carries them)
// come through a hook the composition fills; none until then.
using BuiltinTemplates = std::vector<json::Value> (*)();
void set_builtin_templates(BuiltinTemplates source);
std::vector<json::Value> builtin_templates();
// The first built-in template of that id whose `kind` is "stack".
std::optional<json::Value> find_stack_template(std::string_view id);
// The `stackId` of the built-in template of that id; none without one.
std::optional<std::string> template_stack_id(std::string_view template_id);
// The `overrides` object of the stack's template; an empty object without.
json::Object template_overrides(const StackSet& stack);

}  // namespace rez::stack_sets
