#pragma once
// The fast lane of a project's guide: its steps reduced to what the service
// can do itself, what needs the person's hands and the warnings that
// survive, with every command it will run (`lane_plan`); which actions are
// done by the marks of the state document (`done_keys`); where a led build
// stands (`build_cursor`); and what a completion records
// (`completion_target`). Pure computations over the project document and
// its state: no files, no clock.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/project_state/state_doc.hpp"
#include "v2/project_records/records.hpp"

namespace rez::lead {

inline constexpr std::uint64_t kDefaultTimeoutMs = 900000;

struct LaneAction {
  std::string id;
  std::string kind;  // "manual", "verify", "flash", "run"
  std::string label;
  std::optional<std::string> detail;
  std::optional<std::string> command;
  std::optional<std::string> skip_if;
  std::optional<std::string> cwd;
  std::optional<std::string> verify;
  std::optional<std::string> item_id;
  bool danger = false;
  bool auto_ = false;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  // The key its done mark is kept under: the checklist item's id, else the
  // block's.
  const std::string& done_key() const { return item_id ? *item_id : id; }
};

struct LaneNote {
  std::string id;
  std::string variant;
  std::optional<std::string> title;
  std::string text;
};

struct LaneStage {
  std::string step_id;
  std::uint64_t step_index = 0;
  std::string title;
  std::vector<LaneNote> notes;
  std::vector<LaneAction> actions;
  bool fully_automatic = false;
};

struct LanePlan {
  std::string project_id;
  std::string title;
  std::vector<LaneStage> stages;
  std::uint64_t auto_count = 0;
  std::uint64_t manual_count = 0;
  std::vector<std::string> commands;
  bool has_danger = false;
};

enum class LaneTag : std::uint8_t { Fast, Full, Both, Unknown };

// A text prop: a JSON string of at least one character, else none.
std::optional<std::string> prop_text(const json::Object& props, std::string_view key);
LaneTag lane_tag(std::string_view lane);
LanePlan lane_plan(const project::Project& p);

json::Value action_json(const LaneAction& a);
json::Value note_json(const LaneNote& n);
json::Value plan_json(const LanePlan& plan);

// Done keys, sorted: a manual action's by `checks` true or its block's
// `humanVerdict` "pass"; any other by `verdicts` "pass".
using DoneKeys = std::map<std::string, bool, std::less<>>;
DoneKeys done_keys(const LanePlan& plan, const project::Project& p, const project_state::ProjectState& st);
json::Value done_json(const DoneKeys& done);
// The actions over all stages whose done key is done.
std::uint64_t done_count(const LanePlan& plan, const DoneKeys& done);
// The first action with the id, walking the stages in order.
const LaneAction* find_action(const LanePlan& plan, std::string_view id);

struct StageRef {
  std::string step_id;
  std::uint64_t step_index = 0;
  std::string title;
};
struct UpcomingAction {
  std::string id, label, owner;
};
struct BuildProgress {
  std::uint64_t done = 0, total = 0, stage_done = 0, stage_total = 0, stage_number = 0, stage_count = 0;
};
struct BuildCursor {
  bool finished = true;
  std::optional<LaneAction> action;
  std::string owner = "human";
  std::optional<std::string> handoff;
  std::optional<StageRef> stage;
  std::vector<LaneNote> notes;
  BuildProgress progress;
  std::vector<UpcomingAction> upcoming;
  std::optional<std::string> blocked;
};

BuildCursor build_cursor(const LanePlan& plan, const DoneKeys& done);
BuildCursor build_cursor(const project::Project& p, const project_state::ProjectState& st);
json::Value stage_progress_json(const BuildCursor& c);

// The lane view's stage rows: {stepId, stepIndex, title, notes, actions},
// each action as {id, itemId, kind, label, detail, owner, danger, done}.
// The read-only build view names the stage's step `step` and leaves the
// action's `id` out.
enum class RowForm { Lane, BuildView };
json::Value stage_rows(const LanePlan& plan, const DoneKeys& done, RowForm form = RowForm::Lane);

// What a completion records.
struct CheckTarget {
  std::string key;
};
struct HumanVerdictTarget {
  std::string block_id;
};
struct VerdictTarget {
  std::string block_id;
  std::string outcome;  // "pass" or "fail"
};
using CompletionTarget = std::variant<CheckTarget, HumanVerdictTarget, VerdictTarget>;
// Its four refusals are the caller's answer unchanged.
Result<CompletionTarget> completion_target(const project::Project& p, std::string_view block_id,
                                           const std::optional<std::string>& item_id, bool pass);

}  // namespace rez::lead
