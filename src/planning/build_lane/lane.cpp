/*
 * Reduces a project's steps to stages of actions and notes, then derives progress and JSON from
 * that reduction without changing it. lane_plan hands each block that `taken` accepts to `take`,
 * which appends to the stage being built. done_keys matches the plan's actions against the state
 * document, and build_cursor joins plan and done keys into the current position, so both must come
 * from the same project: they meet only through the done_key strings. completion_target reads the
 * project's blocks directly, and its choice of check or verdict has to agree with where done_keys
 * looks.
 */
#include "planning/build_lane/lane.hpp"

#include "base/text/text.hpp"
#include "project/plan/plan.hpp"

namespace rez::lead {

namespace {

// An absent or non-boolean value gives nullopt rather than false, so each caller picks its own
// default: a missing `auto` on a command reads as true, a missing `danger` as false.
std::optional<bool> prop_flag(const json::Object& props, std::string_view key) {
  const json::Value* v = props.find(key);
  if (v && v->is_bool()) return v->as_bool();
  return std::nullopt;
}

// Only an integer that fits 64 unsigned bits is used: 0 is kept as 0, while -1 or the string "5"
// falls back to 900000.
std::uint64_t prop_timeout(const json::Object& props) {
  const json::Value* v = props.find("timeoutMs");
  std::uint64_t n = 0;
  if (v && v->is_integer() && v->get_u64(n)) return n;
  return kDefaultTimeoutMs;
}

// Leaves `auto_` false and the timeout at its default, so a branch of `take` that adds nothing
// yields a manual step for the person.
LaneAction new_action(const project::Block& b, std::string kind, std::string label) {
  LaneAction a;
  a.id = b.id;
  a.kind = std::move(kind);
  a.label = std::move(label);
  a.detail = prop_text(b.rest, "detail");
  return a;
}

// An empty `explain` counts as absent, because prop_text rejects empty strings, and `detail` is
// then used.
std::optional<std::string> explain_or_detail(const json::Object& props) {
  if (auto e = prop_text(props, "explain")) return e;
  return prop_text(props, "detail");
}

// The first line of a command, its line end gone and trimmed.
std::string first_line(const std::string& run) {
  // The view borrows from `run` until the return copies the result. For "  make\r\nmore" the cut
  // at the newline leaves "  make\r", dropping the carriage return leaves "  make", and trimming
  // gives "make".
  std::string_view line(run);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(text::trim(line));
}

// `text` wins over `body`; with neither, the block leaves no trace in the plan. The variant falls
// back to "info" for block types that have none, such as a heading.
std::optional<LaneNote> note_of(const project::Block& b) {
  auto body = prop_text(b.rest, "text");
  if (!body) body = prop_text(b.rest, "body");
  if (!body) return std::nullopt;
  return LaneNote{b.id, prop_text(b.rest, "variant").value_or("info"), prop_text(b.rest, "title"), std::move(*body)};
}

// An explicit lane word overrides the block type: "full" drops even a task, and "fast" or "both"
// admits even a heading. A missing or unrecognised word leaves the decision to the type, where a
// callout passes only as "warn" or "danger".
bool taken(const project::Block& b) {
  const auto tag = lane_tag(prop_text(b.rest, "lane").value_or(""));
  if (tag == LaneTag::Full) return false;
  if (tag == LaneTag::Fast || tag == LaneTag::Both) return true;
  const std::string& t = b.type;
  if (t == "task" || t == "slot" || t == "check" || t == "sketch" || t == "command" || t == "checklist") return true;
  if (t == "callout") {
    const std::string variant = prop_text(b.rest, "variant").value_or("info");
    return variant == "warn" || variant == "danger";
  }
  return false;
}

// Appends what one accepted block amounts to: one action, several for a checklist, a note, or
// nothing. The action branches return early, so the note at the end is reached only by the
// remaining types and by checklists that gave no action.
void take(const project::Block& b, std::vector<LaneAction>& actions, std::vector<LaneNote>& notes) {
  const json::Object& p = b.rest;
  const std::string& t = b.type;
  if (t == "task") {
    actions.push_back(new_action(b, "manual", prop_text(p, "text").value_or("")));
    return;
  }
  if (t == "slot") {
    auto a = new_action(b, "manual", "Capture a photo \u2014 " + prop_text(p, "name").value_or("photo"));
    // handoff_of tests for this word to choose the photo wording.
    a.verify = "photo";
    actions.push_back(std::move(a));
    return;
  }
  if (t == "check") {
    const std::string verify = prop_text(p, "verify").value_or("human");
    // These two words make the check automatic and give it the kind "verify", which sends
    // done_keys to the verdicts. Any other word, known or not, stays manual and is kept in
    // `verify`. completion_target tests the same pair, so change both together.
    const bool machine = verify == "serial" || verify == "compile";
    auto a = new_action(b, machine ? "verify" : "manual", prop_text(p, "text").value_or(""));
    a.verify = verify;
    a.auto_ = machine;
    actions.push_back(std::move(a));
    return;
  }
  if (t == "sketch") {
    std::string label;
    if (auto l = prop_text(p, "label")) {
      label = std::move(*l);
    } else {
      const std::string path = prop_text(p, "artifactPath").value_or("");
      // "fw/build/main.hex" has its last slash at index 8, so the label ends in "main.hex"; a path
      // without a slash is used whole.
      const auto slash = path.rfind('/');
      label = "Compile and upload " + (slash == std::string::npos ? path : path.substr(slash + 1));
    }
    auto a = new_action(b, "flash", std::move(label));
    a.detail = explain_or_detail(p);
    // Automatic unless the guide says false outright, which hands the step to the person while the
    // kind stays "flash".
    a.auto_ = prop_flag(p, "auto").value_or(true);
    actions.push_back(std::move(a));
    return;
  }
  if (t == "command") {
    const std::string run = prop_text(p, "run").value_or("");
    // Only the label is shortened to the first line; `command` below keeps the whole text. A block
    // without `run` still gets a command, the empty string, so lane_plan lists it too.
    auto a = new_action(b, "run", prop_text(p, "label").value_or(first_line(run)));
    a.detail = explain_or_detail(p);
    a.command = run;
    a.skip_if = prop_text(p, "skipIf");
    a.cwd = prop_text(p, "cwd");
    a.danger = prop_flag(p, "danger").value_or(false);
    a.auto_ = prop_flag(p, "auto").value_or(true);
    a.timeout_ms = prop_timeout(p);
    actions.push_back(std::move(a));
    return;
  }
  if (t == "checklist") {
    // The vector already holds actions from earlier blocks of the step, so only growth past this
    // size shows that the checklist itself gave any.
    const std::size_t before = actions.size();
    if (const json::Value* items = p.find("items"); items && items->is_array())
      for (const json::Value& item : items->as_array()) {
        const json::Value* text = item.find("text");
        if (!item.is_object() || !text || !text->is_string()) continue;
        LaneAction a;
        // Items of one checklist share the block's id and are told apart by `item_id`. An item
        // without its own id uses the block's id as its done key.
        a.id = b.id;
        a.kind = "manual";
        a.label = text->as_string();
        if (const json::Value* id = item.find("id"); id && id->is_string()) a.item_id = id->as_string();
        actions.push_back(std::move(a));
      }
    // A checklist with no usable item falls through to the note below, so {"items":[1],"text":"no
    // items"} still shows its text.
    if (actions.size() > before) return;
  }
  if (auto n = note_of(b)) notes.push_back(std::move(*n));
}

// Leaves the member out when there is no value, where opt_or_null writes an explicit null.
void put_opt(json::Object& o, const char* key, const std::optional<std::string>& v) {
  if (v) o.push_back(key, *v);
}

json::Value opt_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

const char* owner_of(const LaneAction& a) { return a.auto_ ? "agent" : "human"; }

// Tests for the key, not its value, which works because done_keys inserts an entry only when it is
// true.
bool is_done(const DoneKeys& done, const LaneAction& a) { return done.contains(a.done_key()); }

// The order of tests matters: `verify` decides first, and only then does an item id separate a
// checklist item from a plain step. A task or a sketch with `auto` false has neither and gets the
// physical-step wording.
std::string handoff_of(const LaneAction& a) {
  if (a.verify == "photo")
    return "Needs a photo of the bench. A camera could answer this once one is set up \u2014 until then it is your eyes.";
  if (a.verify == "human") return "Only you can confirm this \u2014 it is a judgement about the thing in front of you.";
  if (!a.item_id) return "A physical step \u2014 it needs your hands.";
  return "Confirm this yourself.";
}

void append_notes(std::vector<LaneNote>& out, const std::vector<LaneNote>& from) {
  out.insert(out.end(), from.begin(), from.end());
}

json::Value notes_json(const std::vector<LaneNote>& notes) {
  json::Array out;
  out.reserve(notes.size());
  for (const auto& n : notes) out.push_back(note_json(n));
  return json::Value(std::move(out));
}

}  // namespace

std::optional<std::string> prop_text(const json::Object& props, std::string_view key) {
  const json::Value* v = props.find(key);
  if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
  return std::nullopt;
}

// The match is exact, including case; anything else, the empty string too, is Unknown and makes
// `taken` go by block type.
LaneTag lane_tag(std::string_view lane) {
  if (lane == "fast") return LaneTag::Fast;
  if (lane == "full") return LaneTag::Full;
  if (lane == "both") return LaneTag::Both;
  return LaneTag::Unknown;
}

LanePlan lane_plan(const project::Project& p) {
  LanePlan plan;
  plan.project_id = p.meta.id;
  plan.title = p.meta.title;
  for (std::size_t i = 0; i < p.steps.size(); ++i) {
    const project::Step& step = p.steps[i];
    LaneStage stage;
    for (const project::Block& b : step.blocks)
      if (taken(b)) take(b, stage.actions, stage.notes);
    // Steps that leave nothing are dropped, but `step_index` keeps the position in the project. If
    // steps 0 and 2 survive out of three, the stages sit at 0 and 1 with step indexes 0 and 2.
    if (stage.actions.empty() && stage.notes.empty()) continue;
    stage.step_id = step.id;
    stage.step_index = i;
    stage.title = step.title;
    // Starting from "has actions" keeps a stage of notes alone from counting as automatic, which
    // the loop below would otherwise leave true.
    stage.fully_automatic = !stage.actions.empty();
    for (const auto& a : stage.actions) stage.fully_automatic = stage.fully_automatic && a.auto_;
    plan.stages.push_back(std::move(stage));
  }
  for (const auto& stage : plan.stages)
    for (const auto& a : stage.actions) {
      ++(a.auto_ ? plan.auto_count : plan.manual_count);
      // Tests for presence, not content, so an empty command is listed and repeated ones stay
      // repeated. Past this point only commands remain, so `has_danger` speaks for commands alone.
      if (!a.command) continue;
      plan.commands.push_back(*a.command);
      plan.has_danger = plan.has_danger || a.danger;
    }
  return plan;
}

// Members appear in the order they are pushed and the tests compare the written text exactly, so
// reordering these lines changes the output.
json::Value action_json(const LaneAction& a) {
  json::Object o;
  o.push_back("id", a.id);
  o.push_back("kind", a.kind);
  o.push_back("label", a.label);
  put_opt(o, "detail", a.detail);
  put_opt(o, "command", a.command);
  put_opt(o, "skipIf", a.skip_if);
  put_opt(o, "cwd", a.cwd);
  put_opt(o, "verify", a.verify);
  put_opt(o, "itemId", a.item_id);
  o.push_back("danger", a.danger);
  o.push_back("auto", a.auto_);
  o.push_back("timeoutMs", a.timeout_ms);
  return json::Value(std::move(o));
}

json::Value note_json(const LaneNote& n) {
  json::Object o;
  o.push_back("id", n.id);
  o.push_back("variant", n.variant);
  put_opt(o, "title", n.title);
  o.push_back("text", n.text);
  return json::Value(std::move(o));
}

json::Value plan_json(const LanePlan& plan) {
  json::Array stages;
  for (const auto& s : plan.stages) {
    json::Object o;
    o.push_back("stepId", s.step_id);
    o.push_back("stepIndex", s.step_index);
    o.push_back("title", s.title);
    o.push_back("notes", notes_json(s.notes));
    json::Array actions;
    for (const auto& a : s.actions) actions.push_back(action_json(a));
    o.push_back("actions", std::move(actions));
    o.push_back("fullyAutomatic", s.fully_automatic);
    stages.push_back(std::move(o));
  }
  json::Array commands(plan.commands.begin(), plan.commands.end());
  json::Object o;
  o.push_back("projectId", plan.project_id);
  o.push_back("title", plan.title);
  o.push_back("stages", std::move(stages));
  o.push_back("autoCount", plan.auto_count);
  o.push_back("manualCount", plan.manual_count);
  o.push_back("commands", std::move(commands));
  o.push_back("hasDanger", plan.has_danger);
  return json::Value(std::move(o));
}

// Collects the ids of all blocks with a passing human verdict first, then walks the plan's
// actions. A verdict on a block outside the plan therefore adds no key.
DoneKeys done_keys(const LanePlan& plan, const project::Project& p, const project_state::ProjectState& st) {
  std::set<std::string, std::less<>> human_passed;
  for (const auto& step : p.steps)
    for (const auto& b : step.blocks)
      if (const json::Value* v = b.rest.find("humanVerdict"); v && v->is_string() && v->as_string() == "pass")
        human_passed.insert(b.id);
  DoneKeys out;
  for (const auto& stage : plan.stages)
    for (const auto& a : stage.actions) {
      const std::string& key = a.done_key();
      bool done = false;
      // The kind, not the owner, picks the source: a command the person runs still needs a passing
      // verdict, and a verdict never completes a manual action.
      if (a.kind != "manual") {
        auto v = st.verdicts.find(key);
        done = v != st.verdicts.end() && v->second == "pass";
      } else {
        auto c = st.checks.find(key);
        // The check is looked up by done key but the human verdict by block id, so a passing
        // verdict on a checklist block completes all its items.
        done = (c != st.checks.end() && c->second) || human_passed.contains(a.id);
      }
      if (done) out[key] = true;
    }
  return out;
}

json::Value done_json(const DoneKeys& done) {
  json::Object o;
  for (const auto& [k, v] : done) o.push_back(k, v);
  return json::Value(std::move(o));
}

// Counts actions rather than keys, so two actions sharing a key count twice, in step with the
// total in build_cursor, which also counts actions.
std::uint64_t done_count(const LanePlan& plan, const DoneKeys& done) {
  std::uint64_t n = 0;
  for (const auto& stage : plan.stages)
    for (const auto& a : stage.actions) n += is_done(done, a) ? 1 : 0;
  return n;
}

// The pointer refers into `plan` and is valid only while the plan lives unchanged; null means no
// match. For a checklist's block id it is the first item.
const LaneAction* find_action(const LanePlan& plan, std::string_view id) {
  for (const auto& stage : plan.stages)
    for (const auto& a : stage.actions)
      if (a.id == id) return &a;
  return nullptr;
}

// The position is worked out afresh on each call: the first action not done, in stage order, is
// current, even when later ones are already done.
BuildCursor build_cursor(const LanePlan& plan, const DoneKeys& done) {
  BuildCursor c;
  for (const auto& stage : plan.stages) c.progress.total += stage.actions.size();
  c.progress.done = done_count(plan, done);
  c.progress.stage_count = plan.stages.size();
  std::size_t current = plan.stages.size();
  const LaneAction* action = nullptr;
  // The inner break leaves only one loop; the `!action` test ends the outer one, so `current`
  // stays at the stage that was found.
  for (std::size_t i = 0; i < plan.stages.size() && !action; ++i)
    for (const auto& a : plan.stages[i].actions)
      if (!is_done(done, a)) {
        current = i;
        action = &a;
        break;
      }
  if (!action) {
    c.progress.stage_number = plan.stages.size();
    // Reaches the stages of notes alone after the last action, whose text no later action would
    // bring up. The index is tested before it is decremented, so an empty plan skips the loop and
    // the unsigned value is never used after wrapping.
    for (std::size_t i = plan.stages.size(); i-- > 0 && plan.stages[i].actions.empty();)
      append_notes(c.notes, plan.stages[i].notes);
    return c;
  }
  const LaneStage& stage = plan.stages[current];
  // The cursor starts out finished with owner "human", so the early return above relies on those
  // defaults and this path must overwrite them.
  c.finished = false;
  c.action = *action;
  c.owner = owner_of(*action);
  if (!action->auto_) c.handoff = handoff_of(*action);
  if (action->kind == "flash" || (action->kind == "verify" && (action->verify == "compile" || action->verify == "serial")))
    c.blocked = "this action needed a board, which REZ no longer drives (0.5.2); do it outside REZ and mark it done";
  c.stage = StageRef{stage.step_id, stage.step_index, stage.title};
  // Steps back over the unbroken run of note-only stages before the current one, so their warnings
  // appear with the action they precede. With current 3 and stages 1 and 2 holding only notes, it
  // stops at 1 and the notes come from 1, 2, then 3.
  std::size_t run_start = current;
  while (run_start > 0 && plan.stages[run_start - 1].actions.empty()) --run_start;
  for (std::size_t i = run_start; i < current; ++i) append_notes(c.notes, plan.stages[i].notes);
  append_notes(c.notes, stage.notes);
  for (const auto& a : stage.actions) c.progress.stage_done += is_done(done, a) ? 1 : 0;
  c.progress.stage_total = stage.actions.size();
  c.progress.stage_number = current + 1;
  // The limit of three is checked again inside, since this condition is tested only between stages
  // and one stage can hold more.
  for (std::size_t i = current; i < plan.stages.size() && c.upcoming.size() < 3; ++i)
    for (const auto& a : plan.stages[i].actions) {
      if (c.upcoming.size() == 3) break;
      // Comparing block ids hides the current action and also the other items of the same
      // checklist.
      if (is_done(done, a) || a.id == action->id) continue;
      c.upcoming.push_back(UpcomingAction{a.id, a.label, owner_of(a)});
    }
  return c;
}

// The plan is local and gone on return, which works because the cursor holds copies of the action
// and notes, not pointers into the plan.
BuildCursor build_cursor(const project::Project& p, const project_state::ProjectState& st) {
  const LanePlan plan = lane_plan(p);
  return build_cursor(plan, done_keys(plan, p, st));
}

json::Value stage_progress_json(const BuildCursor& c) {
  json::Object o;
  o.push_back("finished", c.finished);
  if (c.action) o.push_back("action", action_json(*c.action));
  o.push_back("owner", c.owner);
  put_opt(o, "handoff", c.handoff);
  if (c.stage) {
    json::Object s;
    s.push_back("stepId", c.stage->step_id);
    s.push_back("stepIndex", c.stage->step_index);
    s.push_back("title", c.stage->title);
    o.push_back("stage", std::move(s));
  }
  o.push_back("notes", notes_json(c.notes));
  json::Object pr;
  pr.push_back("done", c.progress.done);
  pr.push_back("total", c.progress.total);
  pr.push_back("stageDone", c.progress.stage_done);
  pr.push_back("stageTotal", c.progress.stage_total);
  pr.push_back("stageNumber", c.progress.stage_number);
  pr.push_back("stageCount", c.progress.stage_count);
  o.push_back("progress", std::move(pr));
  json::Array up;
  for (const auto& u : c.upcoming) up.push_back(json::Object{{"id", u.id}, {"label", u.label}, {"owner", u.owner}});
  o.push_back("upcoming", std::move(up));
  put_opt(o, "blocked", c.blocked);
  return json::Value(std::move(o));
}

// Both forms share one row layout and differ only in the action's `id` and the name of the step
// member. Absent texts are written as null here, unlike in action_json.
json::Value stage_rows(const LanePlan& plan, const DoneKeys& done, RowForm form) {
  const bool lane = form == RowForm::Lane;
  json::Array stages;
  for (const auto& s : plan.stages) {
    json::Array actions;
    for (const auto& a : s.actions) {
      json::Object row;
      if (lane) row.push_back("id", a.id);
      row.push_back("itemId", opt_or_null(a.item_id));
      row.push_back("kind", a.kind);
      row.push_back("label", a.label);
      row.push_back("detail", opt_or_null(a.detail));
      row.push_back("owner", owner_of(a));
      row.push_back("danger", a.danger);
      row.push_back("done", is_done(done, a));
      actions.push_back(std::move(row));
    }
    json::Object o;
    o.push_back(lane ? "stepId" : "step", s.step_id);
    o.push_back("stepIndex", s.step_index);
    o.push_back("title", s.title);
    o.push_back("notes", notes_json(s.notes));
    o.push_back("actions", std::move(actions));
    stages.push_back(std::move(o));
  }
  return json::Value(std::move(stages));
}

Result<CompletionTarget> completion_target(const project::Project& p, std::string_view block_id,
                                           const std::optional<std::string>& item_id, bool pass) {
  auto at = project::find_block(p, block_id);
  if (!at) return std::unexpected(at.error());
  const project::Block& b = p.steps[at->step].blocks[at->block];
  // An item id is settled before the block type is looked at, so naming an item on a command is
  // refused instead of completing the command.
  if (item_id) {
    if (const json::Value* items = b.rest.find("items"); items && items->is_array())
      for (const json::Value& item : items->as_array())
        if (const json::Value* id = item.find("id"); item.is_object() && id && id->is_string() && id->as_string() == *item_id)
          return CompletionTarget{CheckTarget{*item_id}};
    return fail("block " + b.id + " has no checklist item '" + *item_id + "'");
  }
  // Only a verdict target carries the outcome; the check and human verdict targets say where to
  // record, and the caller still holds `pass`.
  const std::string outcome = pass ? "pass" : "fail";
  if (b.type == "task" || b.type == "slot") return CompletionTarget{CheckTarget{b.id}};
  if (b.type == "check") {
    const json::Value* v = b.rest.find("verify");
    if (v && v->is_string() && (v->as_string() == "serial" || v->as_string() == "compile"))
      return CompletionTarget{VerdictTarget{b.id, outcome}};
    return CompletionTarget{HumanVerdictTarget{b.id}};
  }
  if (b.type == "sketch" || b.type == "command") return CompletionTarget{VerdictTarget{b.id, outcome}};
  if (b.type == "checklist") return fail("block " + b.id + " is a checklist \u2014 name which item with itemId");
  return fail("a '" + b.type + "' block is not something to complete");
}

}  // namespace rez::lead
