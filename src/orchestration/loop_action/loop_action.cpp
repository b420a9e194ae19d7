/*
 * Lets an automation run start a loop on a task or a finding, and reports on that loop until it
 * ends. LoopAction::start turns the action's JSON into a start request, follows a loop already
 * running on the same subject or begins a new one with its first seat, and answers with what
 * poll_loop finds. Later polls and cancels know the loop by the project and the link's ref, and
 * read its state afresh from the project's stored loops. The free functions check an action before
 * it runs, turn a payload into a finding, and list the stages as evidence.
 */
#include "orchestration/loop_action/loop_action.hpp"

#include "automations/texts.hpp"
#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "governance/agent_grants/store.hpp"
#include "orchestration/task_loop/seat_start.hpp"
#include "orchestration/task_loop/stages.hpp"
#include "project/collections/load.hpp"
#include "project/projects/projects.hpp"
#include "service/logs/logs.hpp"
#include "v2/tasks/task.hpp"

namespace rez::loop_action {

namespace {

using automations::ActionOutcome;
using Kind = automations::ActionOutcome::Kind;
namespace lt = loop_templates;

// 21,600,000 ms / 3,600,000 = 6 hours. The summary in poll_loop spells out "six hours", so change
// both together.
constexpr std::int64_t kIdleMs = 21'600'000;
constexpr std::string_view kNoProject = "a loop's run belongs to a project, and this one has none";

// These helpers fill ActionOutcome by position. Failed and Unavailable put their text in the third
// place, Pending in the second, so a change in the order of the fields must be carried through
// here and in poll_loop.
ActionOutcome failed(std::string m) { return ActionOutcome{Kind::Failed, {}, std::move(m), {}, {}, false, false}; }
ActionOutcome unavailable(std::string m) { return ActionOutcome{Kind::Unavailable, {}, std::move(m), {}, {}, false, false}; }
ActionOutcome waiting(std::string m, automations::Link link, bool person) {
  return ActionOutcome{Kind::Pending, std::move(m), {}, {}, {std::move(link)}, person, false};
}

// Splits at each newline and keeps empty lines: "a\n" gives "a" and "", and empty text gives one
// empty line, so the result has at least one entry.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t nl = text.find('\n', at);
    out.emplace_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

bool blank_text(std::string_view s) { return text::trim(s).empty(); }

// A loop stored without a template id is called a "task" loop in the messages.
std::string template_word(const task_loop::Loop& loop) { return loop.template_id.value_or("task"); }

std::string title_of(const task_loop::Where& w, const task_loop::Loop& loop, std::string_view ref) {
  std::string name = task_loop::subject_name(w, loop, ref);
  return name.empty() ? std::string(ref) : name;
}

// The ref stays whole because polls and cancels look the loop up by it; the title is for display
// and goes through summary_line.
automations::Link link_of(std::string_view ref, std::string_view title) {
  return automations::Link{"loop", std::string(ref), automations::summary_line(title, 80)};
}

// "at <stage label>" and the rounds of fix.
std::string at_text(const task_loop::Loop& loop, const lt::Template* t) {
  std::string at = "at ";
  if (loop.current) {
    // The template is null when it could not be resolved; the stage's id then stands in for its
    // label, as it does for a stage with no label.
    const lt::Stage* s = t ? lt::stage_by_name(*t, *loop.current) : nullptr;
    at += s && !s->label.empty() ? s->label : *loop.current;
  } else {
    at += "its end";
  }
  return at;
}
// Starts with a comma so that it can be appended to a sentence: round 0 gives nothing, 1 gives ",
// 1 round of fix", 2 gives ", 2 rounds of fix".
std::string rounds_text(const task_loop::Loop& loop) {
  if (loop.round == 0) return {};
  return ", " + std::to_string(loop.round) + (loop.round == 1 ? " round of fix" : " rounds of fix");
}

// The order of the checks matters. An ended loop is reported first, even if its template no longer
// resolves; then come the waits that need a person, and last the idle limit.
ActionOutcome poll_loop(const task_loop::Where& w, std::string_view ref) {
  auto loaded = task_loop::load_loops(w.root, w.project);
  // A read error leaves the run pending, so a later poll can try again. A loop missing from a list
  // that was read ends the run as failed.
  if (!loaded) return waiting(automations::summary_line(loaded.error().message, 300), link_of(ref, ref), false);
  auto it = loaded->find(std::string(ref));
  if (it == loaded->end()) return failed("the loop on " + std::string(ref) + " is gone from project " + w.project);
  const task_loop::Loop& loop = it->second;
  const std::string tpl = template_word(loop);
  const std::string title = title_of(w, loop, ref);
  // Once the loop has a task, the link carries the task's id, even if this poll came in with
  // another ref. start chooses its key by the same rule.
  const automations::Link link = link_of(loop.task_id.empty() ? ref : std::string_view(loop.task_id), title);
  auto resolved = task_loop::template_error(loop);
  const lt::Template* t = resolved ? resolved->get() : nullptr;
  // Builds the outcome of an ended loop. The kind is Done for a bad end too; the failed flag tells
  // them apart. The link goes to the task if the loop has one, else to the loop itself.
  auto finished = [&](std::string summary, bool is_failed) {
    ActionOutcome o{Kind::Done, std::move(summary), {}, {}, {}, false, false};
    o.failed = is_failed;
    if (!loop.task_id.empty())
      o.links.push_back(automations::Link{"task", loop.task_id, automations::summary_line(title, 80)});
    else
      o.links.push_back(link);
    o.evidence = stage_lines(loop, t, 60);
    return o;
  };
  if (loop.status == "done") {
    std::size_t done = 0;
    // Adds the comparison as 0 or 1: with three of four stages done, the summary says "3 of 4
    // stages done".
    for (const auto& s : loop.stages) done += s.status == "done";
    return finished("the " + tpl + " loop on " + title + " finished: " + std::to_string(done) + " of " +
                        std::to_string(loop.stages.size()) + " stages done" + rounds_text(loop),
                    false);
  }
  if (loop.status == "stopped") {
    std::string stage = "its end";
    if (loop.current) {
      const lt::Stage* s = t ? lt::stage_by_name(*t, *loop.current) : nullptr;
      stage = s && !s->label.empty() ? s->label : *loop.current;
    }
    // A stopped loop counts as failed for the run, whoever stopped it.
    return finished("the " + tpl + " loop on " + title + " was stopped at " + stage + rounds_text(loop), true);
  }
  if (!resolved) return waiting(automations::summary_line("the " + tpl + " loop cannot go on: " + resolved.error().message, 600), link, true);
  const std::string at = at_text(loop, t) + rounds_text(loop);
  if (loop.current) {
    // Blocked comes before the human stage, so a person's stage that is also blocked shows the
    // reason for the block and not its gate.
    if (const task_loop::StageRun* run = task_loop::find_stage_state(loop, *loop.current); run && run->blocked)
      return waiting(automations::summary_line("the " + tpl + " loop waits " + at + ": " + *run->blocked, 600), link, true);
    if (const lt::Stage* s = t ? lt::stage_by_name(*t, *loop.current) : nullptr; s && s->kind == lt::StageKind::Human)
      return waiting("the " + tpl + " loop waits for a person " + at + ": " + s->gate, link, true);
  }
  // Loops that are blocked or wait for a person have returned above, so they do not run into this
  // limit. It takes more than six hours, not exactly six, and a time that does not parse skips the
  // check. Only the run is ended here; the stored loop is left as it is.
  if (auto changed = time::parse_rfc3339(loop.updated_at); changed && clock::now_unix_ms() - *changed > kIdleMs)
    return finished("the " + tpl + " loop made no progress for six hours " + at +
                        ": its seat's terminal is probably gone; Resume in the loop panel starts it again",
                    true);
  return waiting("the " + tpl + " loop is running " + at, link, false);
}

// Keeps nothing about the loops it started, just the seat starter, so one object can serve many
// runs.
class LoopAction final : public automations::AutomationAction {
 public:
  explicit LoopAction(SeatStarter starter) : starter_(std::move(starter)) {}
  std::string name() const override { return "loop"; }
  std::vector<std::string> validate(const json::Value& action) const override {
    std::vector<std::string> out;
    // Joins each pair from check into one line, such as "action: a loop action takes task or
    // fromPayload, not both".
    for (auto& [field, message] : check(action)) out.push_back(field + ": " + message);
    return out;
  }
  ActionOutcome start(const automations::ActionRun& run) override;
  ActionOutcome poll(const automations::ActionRun& run, const automations::Link& link) override {
    if (!run.project) return failed(std::string(kNoProject));
    return poll_loop(task_loop::Where{run.root, *run.project}, link.ref);
  }
  // Does nothing; stopping a loop takes the project and the loop's ref, which cancel_pending gets.
  void cancel(std::string_view) override {}
  std::optional<std::string> cancel_pending(const automations::ActionRun& run, const automations::Link& link) override {
    if (!run.project) return std::string(kNoProject);
    auto stopped = task_loop::stop_request(task_loop::Where{run.root, *run.project}, link.ref);
    // No value means cancelled. A loop that is already gone counts as cancelled too, and is
    // recognised by the words "has no loop" in the error of stop_request, so that wording must not
    // change alone.
    if (stopped || stopped.error().message.find("has no loop") != std::string::npos) return std::nullopt;
    return stopped.error().message;
  }

 private:
  // May be empty; start then begins the loop without starting a seat.
  SeatStarter starter_;
};

// An action that cannot be read is Failed, while a missing project or template is Unavailable.
// These checks come before anything is started, so such a run leaves no loop behind.
ActionOutcome LoopAction::start(const automations::ActionRun& run) {
  auto spec = json::from_value<LoopSpec>(run.action);
  if (!spec) return failed("not a loop action: " + spec.error().message);
  if (!run.project)
    return unavailable(
        "a loop belongs to a project (its task and its checks are the project's), and this automation belongs to "
        "none: make it a project's automation");
  const task_loop::Where w{run.root, *run.project};
  bool there = false;
  // If the projects cannot be listed, the project counts as not there.
  if (auto listed = projects::list_meta(run.root))
    for (const auto& m : *listed) there = there || m.id == w.project;
  if (!there) return unavailable("the project '" + w.project + "' is not there");
  auto tpl = project_templates::resolve(task_loop::repo_folder(run.root, w.project), spec->template_id);
  if (!tpl) return unavailable(automations::summary_line(tpl.error().message, 600));

  task_loop::StartRequest req;
  req.template_id = spec->template_id;
  req.origin = "automation:" + run.automation_id;
  std::string subject;
  std::optional<task_loop::Finding> seen;
  if (!spec->from_payload) {
    std::string why;
    // The task may name parameters or payload values, so it is rendered first and checked for
    // blank afterwards: a parameter can turn out empty. It is trimmed because it becomes the key
    // for finding a running loop.
    const auto task = automations::render(spec->task.value_or(""), run.params, run.payload ? &*run.payload : nullptr, &why);
    if (!task) return failed(why);
    if (blank_text(*task)) return failed("a loop action needs a task id (action.task, or a parameter it names)");
    subject = std::string(text::trim(*task));
    req.task_id = subject;
  } else {
    // The payload wins over the parameter `evidence`, and that over `finding`. Both parameters are
    // wrapped under the same key, so the same text gets the same fingerprint from either one.
    json::Value data;
    if (run.payload) {
      data = *run.payload;
    } else if (const json::Value* e = run.params.find("evidence"); e && e->is_string()) {
      data = json::Value(json::Object{{"evidence", *e}});
    } else if (const json::Value* f = run.params.find("finding"); f && f->is_string()) {
      data = json::Value(json::Object{{"evidence", *f}});
    } else {
      return failed(
          "this loop starts from a finding, and this run carries none: the trigger's payload, or a parameter `evidence` "
          "with the lines");
    }
    auto finding = finding_of(data);
    if (!finding) return failed(finding.error().message);
    auto checked = task_loop::check_finding(*finding);
    if (!checked) return failed(checked.error().message);
    // The checked form is kept for a note on an open task; the request takes the finding as it
    // came in.
    seen = std::move(*checked);
    // The fingerprint must be read before the finding is moved into the request on the next line.
    subject = "finding:" + finding->fingerprint;
    req.finding = std::move(*finding);
  }
  // Only a running loop is followed; one that is done or stopped goes on to start_request. A list
  // that cannot be read also goes on to it. If noting the second sighting fails, that is logged
  // and the run still follows the loop.
  auto loaded = task_loop::load_loops(run.root, w.project);
  if (loaded)
    if (auto it = loaded->find(subject); it != loaded->end() && it->second.status == "running") {
      // The finding seen again goes on the task its loop works, as a note.
      if (seen && !it->second.task_id.empty())
        if (auto noted = task_loop::add_to_open_ticket(w, it->second.task_id, *seen, ""); !noted)
          logs::warn("automations", "the loop action could not note the second sighting of " + seen->fingerprint + " on " + it->second.task_id + ": " +
                                        noted.error().message);
      return waiting("following the " + template_word(it->second) + " loop that is already running on " +
                         title_of(w, it->second, subject),
                     link_of(it->second.task_id.empty() ? subject : it->second.task_id, title_of(w, it->second, subject)),
                     false);
    }
  auto started = task_loop::start_request(w, req);
  if (!started) return failed(automations::summary_line(started.error().message, 500));
  // For a finding, the new loop may have been given a task; its id is then the key, and otherwise
  // the subject is.
  const std::string key = started->loop.task_id.empty() ? subject : started->loop.task_id;
  if (auto next = task_loop::next_seat_of(*started); next && starter_) {
    auto seat = starter_(w.project, *next);
    // Without its seat the loop would stand as running with nobody at work, and the next run would
    // just follow it. So it is stopped, and the seat's error is reported whether or not the stop
    // succeeds.
    if (!seat) {
      (void)task_loop::stop_request(w, key);
      return failed("the " + spec->template_id + " loop began, but its " + next->role +
                    " seat did not start (the loop is stopped; Resume in the loop panel tries again): " +
                    automations::summary_line(seat.error().message, 400));
    }
  }
  // The fresh loop is read back like in any poll, so a first stage that waits for a person shows
  // at once. The opening words are added to a pending outcome alone; the other kinds keep their
  // own text.
  ActionOutcome out = poll_loop(w, key);
  if (out.kind == Kind::Pending) out.summary = "the " + spec->template_id + " loop began: " + out.summary;
  return out;
}

}  // namespace

// `task` and `fromPayload` may be left out of the JSON, while `kind` and `template` have no
// default. That one of the two is given is checked in check, not here.
const json::Record<LoopSpec>& LoopSpec::json_record() {
  static const auto r = json::record<LoopSpec>(
      "LoopSpec", json::field("kind", &LoopSpec::kind), json::field("template", &LoopSpec::template_id),
      json::field("task", &LoopSpec::task).defaulted(), json::field("fromPayload", &LoopSpec::from_payload).defaulted());
  return r;
}

// Works on the raw JSON and collects the problems instead of ending at the first. A value that is
// no object gives two entries, one for the template and one for the action.
std::vector<std::pair<std::string, std::string>> check(const json::Value& action) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::Value* t = action.is_object() ? action.find("template") : nullptr;
  if (t && t->is_string()) {
    if (!lt::valid_id(t->as_string()))
      out.emplace_back("action.template",
                       "a loop template's id is lowercase letters, digits and dashes (task, feature, bug-hunt, or a "
                       "project's own in .rez/loops), got \"" + t->as_string() + "\"");
  } else {
    out.emplace_back("action.template", "required: task, feature, bug-hunt or a project's own loop template");
  }
  if (!action.is_object()) {
    out.emplace_back("action", "a loop action needs task (a task id) or fromPayload: true");
    return out;
  }
  const json::Value* task = action.find("task");
  // A blank task counts as none, so {"task":" ","fromPayload":true} is not taken for both.
  // fromPayload counts only as the boolean true, not as the text "true".
  const bool has_task = task && task->is_string() && !blank_text(task->as_string());
  const json::Value* fp = action.find("fromPayload");
  const bool from_payload = fp && fp->is_bool() && fp->as_bool();
  if (has_task && from_payload) out.emplace_back("action", "a loop action takes task or fromPayload, not both");
  if (!has_task && !from_payload) out.emplace_back("action", "a loop action needs task (a task id) or fromPayload: true");
  return out;
}

Result<task_loop::FindingInput> finding_of(const json::Value& data) {
  task_loop::FindingInput f;
  if (data.is_string()) {
    f.evidence = lines_of(data.as_string());
  } else if (data.is_object()) {
    const json::Value* ev = data.find("evidence");
    // `lines` is read only if `evidence` is absent; an evidence of the wrong type is not replaced
    // by it.
    if (!ev) ev = data.find("lines");
    if (ev && ev->is_string()) f.evidence = lines_of(ev->as_string());
    // Entries of a list are taken whole, without splitting at newlines, and those that are not
    // text are skipped.
    if (ev && ev->is_array())
      for (const auto& l : ev->as_array())
        if (l.is_string()) f.evidence.push_back(l.as_string());
  }
  const json::Value* fp = data.is_object() ? data.find("fingerprint") : nullptr;
  // Without a fingerprint of its own, the finding gets the first 16 hex digits of the SHA-256 of
  // its JSON. The same data gives the same subject, which is how start finds the running loop; a
  // field that differs each time, such as a timestamp, makes it a new finding.
  f.fingerprint = fp && fp->is_string() ? fp->as_string() : agent_grants::sha256_hex(json::write(data)).substr(0, 16);
  const json::Value* title = data.is_object() ? data.find("title") : nullptr;
  if (title && title->is_string()) {
    f.title = title->as_string();
  } else {
    // The first line that is not blank becomes the title, trimmed: "\n  disk full \nretry" gives
    // "disk full".
    for (const auto& l : f.evidence)
      if (!blank_text(l)) {
        f.title = std::string(text::trim(l));
        break;
      }
    if (f.title.empty()) f.title = "A finding with no description";
  }
  if (const json::Value* src = data.is_object() ? data.find("source") : nullptr; src && src->is_string())
    f.source = src->as_string();
  return f;
}

std::vector<std::string> stage_lines(const task_loop::Loop& loop, const task_loop::Template* t, std::size_t most) {
  std::vector<std::string> out;
  for (const auto& s : loop.stages) {
    // Pending stages are skipped below and do not use up the limit; when it is reached, the later
    // stages are the ones left out.
    if (out.size() >= most) break;
    if (s.status == "pending") continue;
    const lt::Stage* st = t ? lt::stage_by_name(*t, s.id) : nullptr;
    std::string line = s.status + " · " + (st && !st->label.empty() ? st->label : s.id);
    // Counts the runs of a stage: the past ones in its history, plus the present one if it is
    // done, active or failed. Two in the history and one active give "(x3)"; a single run shows no
    // count.
    const std::size_t n = s.history.size() + (s.status == "done" || s.status == "active" || s.status == "failed" ? 1 : 0);
    if (n >= 2) line += " (x" + std::to_string(n) + ")";
    // The reason for a block takes the place of the note when both are there.
    const std::optional<std::string>& detail = s.blocked ? s.blocked : s.note;
    if (detail && !detail->empty()) line += ": " + automations::summary_line(*detail, 200);
    out.push_back(std::move(line));
  }
  return out;
}

std::shared_ptr<automations::AutomationAction> make_action(SeatStarter starter) {
  return std::make_shared<LoopAction>(std::move(starter));
}

// The starter given here is handed on to the action and used for each loop it starts.
void register_action(SeatStarter starter) { automations::register_action(make_action(std::move(starter))); }

}  // namespace rez::loop_action

REZ_JSON_RECORD(rez::loop_action::LoopSpec);
