#pragma once
// Loop templates: the stages a task loop runs through, who does each one,
// what passes it and where the loop goes next. The eight built-in
// templates ship inside the program; a project adds its own as
// `.rez/loops/<id>.json` in its repository (project_templates below).
// Every template passes `validate` before a loop uses it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::loop_templates {

// Who does a stage: an agent seat, the system itself, the project's checks,
// or a person.
enum class StageKind : std::uint8_t { Seat, Zevireru, Check, Human };
enum class GateRule : std::uint8_t { None, Note, Commit, NoteOrCheck, Verdict, CommitAfterVerdict, ManualTest };
enum class StageOp : std::uint8_t { Ticket, Knowledge, Deploy };
enum class DeployEnv : std::uint8_t { Preview, Production };
enum class SkipCondition : std::uint8_t { TaskHasBody };
const json::Words<StageKind>& json_words(StageKind);
const json::Words<GateRule>& json_words(GateRule);
const json::Words<StageOp>& json_words(StageOp);
const json::Words<DeployEnv>& json_words(DeployEnv);
const json::Words<SkipCondition>& json_words(SkipCondition);
std::string_view kind_name(StageKind k);

struct Stage {
  std::string id, label;
  StageKind kind = StageKind::Seat;
  std::optional<std::string> role;
  std::string gate;
  GateRule gate_rule = GateRule::None;
  std::string instructions;
  std::optional<std::string> needs;
  std::optional<StageOp> op;
  std::optional<DeployEnv> env;
  std::vector<std::string> checks;
  std::optional<std::string> next;
  std::map<std::string, std::string> on;  // outcome -> target, sorted by outcome
  std::optional<std::int64_t> max_rounds;
  std::optional<SkipCondition> skip_when;
  std::optional<std::string> skip_note;
  bool show_verdict = false;
  std::optional<std::string> task_status, agent, tier;
  bool operator==(const Stage&) const = default;
  static const json::Record<Stage>& json_record();
};

struct Clause {
  std::string id, text, kind;
  std::optional<std::string> ref;
  bool must_not = false;
  bool operator==(const Clause&) const = default;
  static const json::Record<Clause>& json_record();
};

struct Template {
  std::string id, label, description;
  std::vector<Stage> stages;
  std::vector<Clause> contract;
  bool operator==(const Template&) const = default;
  static const json::Record<Template>& json_record();
};
using TemplatePtr = std::shared_ptr<const Template>;

// A template file as a project keeps it: its own stages, or a built-in it
// extends with stage overrides; the stages stay plain values until the
// extension is settled. Keys outside the seven are refused.
struct File {
  std::string id, label;
  std::optional<std::string> description, extends;
  std::optional<std::vector<json::Value>> stages;
  std::optional<json::OrderedMap<json::Value>> overrides;
  std::optional<std::vector<Clause>> contract;
  static const json::Record<File>& json_record();
};

// Template, stage, role, agent and tier ids: 1 to 24 bytes, a lowercase
// ASCII letter first, then lowercase letters, digits and '-'.
bool valid_id(std::string_view id);
// Check ids: 1 to 64 bytes of ASCII letters, digits, '-', '_', '.', ':'.
bool is_check_id(std::string_view id);

// Every problem of the template, each prefixed with the path of what is
// wrong ("stages[2].gate: ..."); empty when it is valid.
std::vector<std::string> validate(const Template& t);

// The built-ins in their fixed order, read and checked once per process.
const std::vector<TemplatePtr>& builtins();
// The built-in of that id (none: "task"), else "loop template '{id}' —
// accepted: task, feature, ...".
Result<TemplatePtr> builtin(const std::optional<std::string>& id);
std::string builtin_ids();

// A copy of the text that lives as long as the process; equal texts give
// the same copy.
std::string_view intern(std::string_view text);
// The one shared copy of a template of that content.
TemplatePtr intern_template(Template t);
// The compact JSON the interning hashes.
std::string content_text(const Template& t);

// The stage of that id, and its place.
const Stage* stage_by_name(const Template& t, std::string_view id);
std::optional<std::size_t> stage_index(const Template& t, std::string_view id);
// `next`, else the following stage's id, else "@end".
std::string default_target(const Template& t, std::size_t index);

}  // namespace rez::loop_templates

namespace rez::project_templates {

using loop_templates::Template;
using loop_templates::TemplatePtr;

// `.rez/loops` of the repository folder.
std::filesystem::path loops_dir(const std::filesystem::path& repo);
// A template file read into a template, or every problem of it: the file
// form (own stages, or extends with overrides), the id rule of its name,
// the 64 KB bound and the validation.
Result<Template, std::vector<std::string>> read_file(const std::filesystem::path& repo, std::string_view id);
// A template file's form turned into the stages it stands for; problems are
// appended to `problems`.
std::optional<std::vector<loop_templates::Stage>> apply_extends(const json::Value& file,
                                                                std::vector<std::string>& problems);
// The template a loop of this repository runs on for that id: the built-ins
// for "task" and ids that break the id rule, else the project's own file,
// else the built-in of that id.
Result<TemplatePtr> resolve(const std::optional<std::filesystem::path>& repo, std::string_view id);
// {templates, broken}: the built-ins, each replaced by a project file of the
// same id, then the project's own; the files that cannot be used with their
// problems.
json::Value list(const std::optional<std::filesystem::path>& repo);
// The summary of one template the lists show.
json::Value summary(const Template& t, bool builtin);

}  // namespace rez::project_templates
