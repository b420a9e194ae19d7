// What a loop shows (its view, its seat stage's plan, its human gate), the
// gate's question and answers, the settling of a loop after each change,
// and the lists of loops.
#include <algorithm>
#include <map>
#include <mutex>

#include "orchestration/task_loop/machine.hpp"
#include "orchestration/task_loop/task_loop.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"
#include "planning/questions/answer.hpp"
#include "planning/questions/ask.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "project/project_store/project.hpp"
#include "v2/tasks/task.hpp"

namespace rez::task_loop {

namespace lt = loop_templates;

namespace {

// Folds a failed lookup and a missing project into one failed Status, so callers have a single
// result to test.
Status views_project_exists(const Where& w) {
  auto e = project::exists(w.root, w.project);
  if (!e) return fail(e.error().message);
  if (!*e) return fail("no such project: " + w.project);
  return {};
}

json::Value views_opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

}  // namespace

// Builds the plan object from stage_brief's result. An empty brief means no plan at all, and view
// depends on that: it calls this for whatever stage is current, without testing the kind first.
std::optional<json::Value> seat_brief(const Where& w, const std::string& key, const v2_tasks::TaskRecord* task,
                                      const Loop& loop, const Template& t, const Stage& s) {
  StageBrief b = stage_brief(w, key, task, loop, t, s);
  if (b.brief.empty()) return std::nullopt;
  json::Object plan;
  plan.push_back("stage", s.id);
  plan.push_back("seat", views_opt(s.role));
  plan.push_back("agent", std::move(b.agent));
  plan.push_back("prompt", std::move(b.brief));
  return json::Value(std::move(plan));
}

// The start time is part of the key, so a stage entered again at a later time is a new gate with
// its own question, while repeated calls within one entry give the same key. Task "a", stage "b"
// and start "c" give "loop-gate:a:b:c".
std::string gate_key(std::string_view task, std::string_view stage, std::string_view started_at) {
  return "loop-gate:" + std::string(task) + ":" + std::string(stage) + ":" + std::string(started_at);
}

// Words what an answer would do by resolving its target: the stage's own "on" entry if it has one,
// else "@stop" for reject and the template's default target for approve and skip. The stage must
// belong to the template, since its index is dereferenced without a test.
std::string option_detail(const Template& t, const Stage& s, std::string_view answer) {
  const std::size_t at = *lt::stage_index(t, s.id);
  auto on = [&](std::string_view o) -> std::optional<std::string> {
    auto it = s.on.find(std::string(o));
    if (it == s.on.end()) return std::nullopt;
    return it->second;
  };
  std::string target;
  if (answer == "reject") target = on("reject").value_or("@stop");
  else if (answer == "approve") target = on("approve").value_or(lt::default_target(t, at));
  else target = on("skip").value_or(lt::default_target(t, at));
  // Tested ahead of the general wording, so a gate whose answer leads to a production deploy says
  // so instead of only naming the next stage. open_gate matches the first words of this sentence,
  // so the two must change together.
  if (const Stage* ts = lt::stage_by_name(t, target);
      ts && ts->kind == lt::StageKind::Zevireru && ts->op == lt::StageOp::Deploy && ts->env == lt::DeployEnv::Production)
    return "deploys to production: the project has no production target that Rez deploys (its own CI does, if it has one)";
  if (target == "@stop") return "stops the loop here";
  if (target == "@end") return "ends the loop";
  const Stage* ts = lt::stage_by_name(t, target);
  return "goes to " + (ts ? ts->label : target);
}

// Gives a gate only while the loop is running, its current stage is a human one in this template,
// and that stage has a recorded run; otherwise there is nothing for a person to answer.
std::optional<json::Value> gate_view(const Where& w, const Loop& loop, const Template& t) {
  if (!loop.current || loop.status != "running") return std::nullopt;
  const Stage* s = lt::stage_by_name(t, *loop.current);
  const StageRun* run = find_stage_state(loop, *loop.current);
  if (!s || s->kind != lt::StageKind::Human || !run) return std::nullopt;
  json::Value status;
  // The status stays null when no question is recorded yet or it cannot be read; the gate is still
  // shown with its options.
  if (run->question)
    if (auto q = questions::find(w.root, w.project, *run->question); q && *q) status = (*q)->status;
  json::Array options;
  for (auto [id, label] : {std::pair{"approve", "Approve"}, {"reject", "Reject"}, {"skip", "Skip"}})
    options.push_back(json::Value(json::Object{{"id", id}, {"label", label}, {"detail", option_detail(t, *s, id)}}));
  json::Object g;
  g.push_back("stage", s->id);
  g.push_back("label", s->label);
  g.push_back("gate", s->gate);
  g.push_back("ask", s->instructions);
  g.push_back("questionId", views_opt(run->question));
  g.push_back("questionStatus", std::move(status));
  g.push_back("since", views_opt(run->started_at));
  g.push_back("remindedAt", views_opt(run->reminded_at));
  g.push_back("options", json::Value(std::move(options)));
  return json::Value(std::move(g));
}

namespace {

// One lock per project and gate key over find-or-ask, so two callers at
// one gate ask one question.
std::mutex& views_gate_lock(const std::string& name) {
  static std::mutex m;
  // Held by a pointer that is not deleted, so the returned mutexes outlive static destruction at
  // exit. Entries are not erased either, because another caller may still hold or wait on one.
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  // This mutex guards the map alone and is released on return, before the caller locks the gate's
  // own mutex. Asking a question at one gate therefore does not hold up callers at another.
  std::lock_guard lk(m);
  auto& slot = (*locks)[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

// Finds or asks the question for the loop's current human stage, records its id on the loop and
// returns it. An empty optional is a success that means no person is being waited for: the loop is
// not running, has no current stage, or is in a stage of another kind.
Result<std::optional<std::string>> open_gate(const Where& w, const std::string& key_text) {
  auto loaded = load_loops(w.root, w.project);
  if (!loaded) return std::unexpected(loaded.error());
  auto key = resolve_key(*loaded, key_text);
  if (!key) return fail(key_text + " has no loop");
  const Loop& loop = loaded->at(*key);
  auto tp = template_error(loop);
  if (!tp) return std::unexpected(tp.error());
  const Template& t = **tp;
  if (!loop.current || loop.status != "running") return std::optional<std::string>();
  const Stage* s = lt::stage_by_name(t, *loop.current);
  if (!s || s->kind != lt::StageKind::Human) return std::optional<std::string>();
  const StageRun* found = find_stage_state(loop, s->id);
  const StageRun run = found ? *found : StageRun::fresh(s->id);
  // A recorded question that can still be found settles the call. If it cannot be found, the code
  // goes on to the search by gate key and may ask again.
  if (run.question)
    if (auto q = questions::find(w.root, w.project, *run.question); q && *q) return std::optional<std::string>(*run.question);
  const std::string gk = gate_key(*key, s->id, run.started_at ? *run.started_at : std::string());
  // The newline keeps project and gate key apart in the lock's name. The lock lasts until the
  // function returns, so a second caller makes its search only after the first has asked, and
  // finds that question.
  std::lock_guard gate(views_gate_lock(w.project + "\n" + gk));
  std::string id;
  // Also finds a question that was asked by an earlier call which then failed before recording its
  // id on the loop.
  auto existing = questions::find_by_source(w.root, w.project, gk);
  if (!existing) return fail(existing.error().message);
  if (*existing) {
    id = (*existing)->id;
  } else {
    const std::string subject = subject_name(w, loop, *key);
    const std::string approve = option_detail(t, *s, "approve");
    std::string opening;
    // Puts the production deploy ahead of the stage's own instructions, so the person reads it
    // first. The 21 is the length of "deploys to production", the opening words that option_detail
    // uses for this case.
    if (text::char_count(approve) >= 21 && approve.starts_with("deploys to production")) opening = "Approve " + approve + ".\n\n";
    // The stored round counts from zero, so a loop with round 0 is shown as round 1.
    std::string body = opening + std::string(text::trim(s->instructions)) + "\n\nLoop: " + t.label + " · " + s->label +
                       " · round " + std::to_string(loop.round + 1) + "\n";
    std::vector<std::string> lines;
    // Only stages that ended as done or failed and left a note are listed, each note cut to 240,
    // so the person sees what led up to this gate.
    for (const auto& r : loop.stages)
      if ((r.status == "done" || r.status == "failed") && r.note) {
        const Stage* rs = lt::stage_by_name(t, r.id);
        lines.push_back("- " + (rs ? rs->label : r.id) + ": " + clip(*r.note, 240));
      }
    if (!lines.empty()) {
      body += "\nSo far:\n";
      for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
      body += "\n";
    }
    questions::Ask a;
    a.title = s->label + ": " + clip(subject, 120);
    a.body = body;
    a.kind = "decision";
    for (auto [oid, label] : {std::pair{"approve", "Approve"}, {"reject", "Reject"}, {"skip", "Skip"}})
      a.options.push_back(questions::QOption{oid, label, option_detail(t, *s, oid), std::nullopt});
    a.origin_actor = "loop";
    // The search above uses this same gate key as the source, so the question must carry it to be
    // found by the next call.
    a.origin_source = gk;
    a.key = gk;
    auto asked = questions::ask(w.root, w.project, a);
    if (!asked) return fail(asked.error().message);
    id = asked->question.id;
  }
  // Runs for a found question as well as a new one, which repairs a loop whose question was asked
  // but not recorded.
  if (auto recorded = record_gate_question(w, *key, s->id, id); !recorded) return std::unexpected(recorded.error());
  return std::optional<std::string>(id);
}

namespace {

// Shared body of answer_gate and skip_stage; a missing answer means skip. It moves the loop on and
// saves it under the loop lock, then, with the lock released, writes the changelog and lets
// advance_loop settle the stage reached. A gate answer is accepted only in a human stage, while a
// skip passes for a stage of any kind.
Result<LoopAnswer> views_finish_stage(const Where& w, const std::string& key_text,
                                      const std::optional<std::string>& stage, const std::string& by,
                                      const std::optional<std::string>& answer,
                                      const std::optional<std::string>& text) {
  const bool is_skip = !answer;
  {
    // Refuses an unknown loop before waiting for the lock. The lookup is repeated under the lock
    // because the stored loops may change in between.
    auto first = load_loops(w.root, w.project);
    if (!first) return std::unexpected(first.error());
    if (!resolve_key(*first, key_text)) return fail(key_text + " has no loop");
  }
  std::string key, label, next;
  {
    // Held from the load to the save, so another change made under this lock cannot fall between
    // them and be overwritten.
    std::lock_guard lk(loop_lock());
    auto loaded = load_loops(w.root, w.project);
    if (!loaded) return std::unexpected(loaded.error());
    auto k = resolve_key(*loaded, key_text);
    if (!k) return fail(key_text + " has no loop");
    key = *k;
    Loop& loop = (*loaded)[key];
    auto tp = template_error(loop);
    if (!tp) return std::unexpected(tp.error());
    const Template& t = **tp;
    if (!loop.current) return fail(key_text + " is not in a stage");
    // Guards against an answer to a stage the loop has already left: one meant for "review" is
    // refused when the loop is in "build". Without a stage the answer applies to whatever is
    // current.
    if (stage && *stage != *loop.current) return fail("the loop is in the " + *loop.current + " stage, not " + *stage);
    const Stage* s = lt::stage_by_name(t, *loop.current);
    if (!s) return fail("no such stage: " + *loop.current);
    label = s->label;
    std::string note;
    Outcome outcome = Outcome::Skip;
    if (!is_skip) {
      if (s->kind != lt::StageKind::Human) {
        const char* whose = s->kind == lt::StageKind::Seat ? "a seat's" : s->kind == lt::StageKind::Zevireru ? "the platform's" : "a check's";
        return fail("the " + s->id + " stage is not a person's to answer: it is " + whose);
      }
      if (loop.status == "done") return fail("the loop is done");
      const std::string verb = *answer == "approve" ? "approved" : *answer == "reject" ? "rejected" : "skipped";
      note = s->label + " " + verb + " by " + by;
      // Blank text adds nothing to the note. Label "Ship", person "dev" and text "ok" give "Ship
      // approved by dev: ok".
      if (text && !text::trim(*text).empty()) note += ": " + clip(text::trim(*text), 300);
      outcome = *answer == "approve" ? Outcome::Approve : *answer == "reject" ? Outcome::Reject : Outcome::Skip;
      if (const StageRun* run = find_stage_state(loop, s->id); run && run->question) {
        auto q = questions::find(w.root, w.project, *run->question);
        // Only an open card is answered, so one already answered in the Inbox is not answered
        // twice. A failure here is logged and the loop still moves, since the person's decision
        // has been given.
        if (q && *q && (*q)->status == "open") {
          auto done = questions::record_answer(w.root, w.project, *run->question,
                                               questions::Answering{{*answer}, text, "human", "inbox", false});
          if (!done)
            logs::warn("task-loops", w.project + "/" + key_text + ": the Inbox card " + *run->question +
                                         " could not be answered: " + done.error().message);
        }
      }
    } else {
      note = s->label + " skipped by " + by;
    }
    // A stopped loop that still has a current stage resumes through an answer or a skip. This is
    // set before advance, so that a status advance may set is not overwritten.
    loop.status = "running";
    std::vector<json::Value> evidence{json::Value(json::Object{{"kind", "note"}, {"ref", "loop:" + s->id}, {"note", note}})};
    // advance is given the loaded copy, and an error returns before save_loops below, so that copy
    // is dropped.
    auto moved = advance(w, *loaded, key, StageReport{s->id, std::move(evidence), note, outcome});
    if (!moved) return std::unexpected(moved.error());
    if (auto saved = save_loops(w.root, w.project, *loaded); !saved) return std::unexpected(saved.error());
    const Loop& after = (*loaded)[key];
    // An empty string stands for no current stage after the move and is logged as null.
    next = after.current ? *after.current : std::string();
  }
  json::Object args;
  const json::Value next_v = next.empty() ? json::Value() : json::Value(next);
  if (!is_skip) {
    args = json::Object{{"task", key},   {"stage", views_opt(stage)}, {"label", label},
                        {"answer", *answer}, {"by", by},               {"next", next_v}};
  } else {
    // In a skip entry "stage" is the stage the loop moved to: a skip from "review" to "build" logs
    // "build". A gate entry keeps the stage the caller named under "stage" and puts the one
    // reached under "next".
    args = json::Object{{"task", key}, {"stage", next_v}, {"by", by}};
  }
  // The move is already saved here, so an error from the changelog does not mean that the loop
  // stayed in its stage.
  if (auto logged = changelog::append(w.root, w.project, is_skip ? "task_loop_skip" : "task_loop_gate", json::Value(std::move(args)));
      !logged)
    return fail(logged.error().message);
  return advance_loop(w, key);
}

}  // namespace

Result<LoopAnswer> answer_gate(const Where& w, const std::string& key, const std::optional<std::string>& stage,
                               const std::string& answer, const std::string& by,
                               const std::optional<std::string>& text) {
  // Checked up front because views_finish_stage treats whatever is neither approve nor reject as a
  // skip, so a misspelt answer would otherwise pass the gate.
  if (answer != "approve" && answer != "reject" && answer != "skip")
    return fail("answer '" + answer + "' — accepted: approve, reject, skip");
  return views_finish_stage(w, key, stage, by, answer, text);
}

// Passing no answer bypasses both the human-stage test and the answering of the Inbox card in
// views_finish_stage.
Result<LoopAnswer> skip_stage(const Where& w, const std::string& key, const std::optional<std::string>& stage,
                              const std::string& by) {
  return views_finish_stage(w, key, stage, by, std::nullopt, std::nullopt);
}

Result<LoopAnswer> advance_loop(const Where& w, const std::string& key_text) {
  // The stages the system runs itself (platform and check stages) rest
  // until the driver runs them; a human stage asks its question once.
  for (int round = 0; round < 40; ++round) {
    auto loaded = load_loops(w.root, w.project);
    if (!loaded) return std::unexpected(loaded.error());
    auto key = resolve_key(*loaded, key_text);
    if (!key) return fail(key_text + " has no loop");
    Loop loop = loaded->at(*key);
    auto tp = template_error(loop);
    // A template that cannot be resolved is no error here: the loop is returned as it is, without
    // a brief, just like one that is not running.
    if (!tp || loop.status != "running" || !loop.current) return LoopAnswer{std::move(loop), std::nullopt};
    const Stage* s = lt::stage_by_name(**tp, *loop.current);
    if (!s) return LoopAnswer{std::move(loop), std::nullopt};
    if (s->kind == lt::StageKind::Human) {
      auto asked = open_gate(w, *key);
      if (!asked) return std::unexpected(asked.error());
      // open_gate records the question id in the stored loops, not in this copy, so the loop is
      // read again to return it with its question. If that read fails, the earlier copy is
      // returned.
      auto again = load_loops(w.root, w.project);
      if (again && again->contains(*key)) loop = again->at(*key);
      return LoopAnswer{std::move(loop), std::nullopt};
    }
    if (s->kind == lt::StageKind::Seat) {
      auto task = loop_task(w, loop);
      // The loop is copied, not moved: braced initializers run left to right, so a move would
      // empty it before seat_brief reads it.
      return LoopAnswer{loop, seat_brief(w, *key, task.get(), loop, **tp, *s)};
    }
    return LoopAnswer{std::move(loop), std::nullopt};
  }
  return fail("the loop " + key_text + " did not settle");
}

// Builds the full view of a task, with or without a loop. A null loop gives null for "loop",
// "plan" and "gate", but the template and its stages are still listed, taken from what a blank
// Loop resolves to.
Result<json::Value> view(const Where& w, const std::string& key, const v2_tasks::TaskRecord* task, const Loop* loop) {
  Loop blank;
  auto tp = template_error(loop ? *loop : blank);
  if (!tp) return std::unexpected(tp.error());
  const Template& t = **tp;
  json::Value plan, gate;
  if (loop) {
    if (loop->status == "running" && loop->current)
      if (const Stage* s = lt::stage_by_name(t, *loop->current))
        if (auto p = seat_brief(w, key, task, *loop, t, *s)) plan = std::move(*p);
    if (auto g = gate_view(w, *loop, t)) gate = std::move(*g);
  }
  json::Array stages;
  for (const auto& s : t.stages) {
    json::Object o;
    o.push_back("id", s.id);
    o.push_back("label", s.label);
    // The role is shown only for seat stages; a stage of another kind has a null seat even if its
    // template sets a role.
    o.push_back("seat", s.kind == lt::StageKind::Seat ? views_opt(s.role) : json::Value());
    o.push_back("gate", s.gate);
    o.push_back("kind", std::string(lt::kind_name(s.kind)));
    // Members from here on are left out when they do not apply, unlike the seat, which is present
    // as null.
    if (s.op) o.push_back("op", std::string(lt::json_words(*s.op).text(*s.op)));
    if (s.env) o.push_back("env", std::string(lt::json_words(*s.env).text(*s.env)));
    if (s.max_rounds) o.push_back("maxRounds", *s.max_rounds);
    if (s.kind == lt::StageKind::Human && !s.instructions.empty()) o.push_back("ask", s.instructions);
    stages.push_back(json::Value(std::move(o)));
  }
  json::Object out;
  out.push_back("loop", loop ? loop_json(*loop) : json::Value());
  out.push_back("key", key);
  out.push_back("template", json::Value(json::Object{{"id", t.id}, {"label", t.label}}));
  out.push_back("stages", json::Value(std::move(stages)));
  out.push_back("plan", std::move(plan));
  out.push_back("gate", std::move(gate));
  return json::Value(std::move(out));
}

Result<json::Value> view_by_key(const Where& w, const std::string& key) {
  if (auto e = views_project_exists(w); !e) return std::unexpected(e.error());
  auto loaded = load_loops(w.root, w.project);
  if (!loaded) return std::unexpected(loaded.error());
  auto k = resolve_key(*loaded, key);
  if (!k) return fail("no loop for '" + key + "'");
  const Loop loop = loaded->at(*k);
  auto task = loop_task(w, loop);
  return view(w, *k, task.get(), &loop);
}

// Looks for a loop first and for a task second, so a loop can be viewed even when no task is found
// for it. Text that matches a task without a loop gives the view with a null loop.
Result<json::Value> task_view(const Where& w, const std::string& text) {
  if (auto e = views_project_exists(w); !e) return std::unexpected(e.error());
  auto loaded = load_loops(w.root, w.project);
  if (!loaded) return std::unexpected(loaded.error());
  if (resolve_key(*loaded, text)) return view_by_key(w, text);
  auto task = collections::find_task(w.root, w.project, text);
  if (!task) return std::unexpected(task.error());
  if (!*task) return fail("no such task: " + text);
  return view(w, text, task->get(), nullptr);
}

// ---------------------------------------------------------------- lists

Result<ListFilter> loop_filter(const std::optional<std::string>& status, std::optional<std::uint64_t> limit) {
  ListFilter f;
  if (status) {
    // A status of only spaces counts as no filter, not as an unknown status.
    const std::string s(text::trim(*status));
    if (!s.empty()) {
      if (s != "running" && s != "stopped" && s != "done" && s != "open")
        return fail("status '" + s + "' — accepted: running, stopped, done, open");
      f.status = s;
    }
  }
  // Keeps a given limit within 1 to 200: 0 becomes 1 and 5000 becomes 200. Without one,
  // ListFilter's own default stands.
  if (limit) f.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, 200));
  return f;
}

namespace {

// "open" is a filter word, not a stored status: it keeps both running and stopped loops.
bool views_status_kept(const ListFilter& f, const std::string& status) {
  if (!f.status) return true;
  if (*f.status == "open") return status == "running" || status == "stopped";
  return status == *f.status;
}

// Builds one list row. A template that cannot be resolved gives a null label and no stages instead
// of an error, so one such loop does not cost the caller the whole list.
json::Value views_row(const Where& w, const std::string& title, const std::string& key, const Loop& loop) {
  auto tp = template_error(loop);
  const Template* t = tp ? tp->get() : nullptr;
  const Stage* cur = t && loop.current ? lt::stage_by_name(*t, *loop.current) : nullptr;
  const StageRun* run = loop.current ? find_stage_state(loop, *loop.current) : nullptr;
  const bool waiting = loop.status == "running" && cur && cur->kind == lt::StageKind::Human;
  // The title comes from the task if it is found, else from the loop's finding, else it is the
  // key.
  std::string task_title = key;
  if (auto task = loop_task(w, loop)) task_title = task->task.title;
  else if (loop.finding) task_title = loop.finding->title;
  json::Array stages;
  if (t)
    for (const auto& s : t->stages) {
      const StageRun* r = find_stage_state(loop, s.id);
      stages.push_back(json::Value(json::Object{{"id", s.id},
                                                {"label", s.label},
                                                {"kind", std::string(lt::kind_name(s.kind))},
                                                {"status", r ? r->status : std::string("pending")},
                                                {"entries", static_cast<unsigned long long>(r ? r->history.size() + (r->has_run() ? 1 : 0) : 0)},
                                                {"blocked", r ? views_opt(r->blocked) : json::Value()}}));
    }
  json::Object o;
  o.push_back("projectId", w.project);
  o.push_back("projectTitle", title);
  o.push_back("key", key);
  o.push_back("taskId", loop.task_id);
  o.push_back("title", task_title);
  o.push_back("templateId", loop.template_id ? *loop.template_id : std::string("task"));
  o.push_back("templateLabel", t ? json::Value(t->label) : json::Value());
  o.push_back("status", loop.status);
  o.push_back("current", views_opt(loop.current));
  o.push_back("currentLabel", cur ? json::Value(cur->label) : json::Value());
  o.push_back("currentKind", cur ? json::Value(std::string(lt::kind_name(cur->kind))) : json::Value());
  o.push_back("waitingForPerson", waiting);
  o.push_back("waitingSince", waiting && run ? views_opt(run->started_at) : json::Value());
  o.push_back("blocked", run ? views_opt(run->blocked) : json::Value());
  o.push_back("round", loop.round);
  o.push_back("startedAt", loop.started_at);
  o.push_back("updatedAt", loop.updated_at);
  o.push_back("origin", views_opt(loop.origin));
  if (loop.finding) o.push_back("finding", json::to_value(*loop.finding));
  o.push_back("stages", json::Value(std::move(stages)));
  return json::Value(std::move(o));
}

// Compares the times as text, so the order is right only while they share a format that sorts by
// time. Each row must have a string "updatedAt", as views_row gives it, because the result of find
// is used untested. Rows with equal times keep their order.
void views_newest_first(json::Array& rows, std::size_t limit) {
  std::stable_sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
    return a.find("updatedAt")->as_string() > b.find("updatedAt")->as_string();
  });
  if (rows.size() > limit) rows.resize(limit);
}

}  // namespace

Result<json::Array> project_loops(const fs::path& root, std::string_view project, const ListFilter& f) {
  const Where w{root, std::string(project)};
  if (auto e = views_project_exists(w); !e) return std::unexpected(e.error());
  auto loaded = load_loops(root, project);
  if (!loaded) return std::unexpected(loaded.error());
  std::string title = w.project;
  // The project's id stays as the title when its metadata cannot be read.
  if (auto meta = project::get_meta(root, project)) title = meta->title;
  json::Array rows;
  for (const auto& [key, loop] : *loaded)
    if (views_status_kept(f, loop.status)) rows.push_back(views_row(w, title, key, loop));
  views_newest_first(rows, f.limit);
  return rows;
}

// Gathers the loops of the projects under the root. A project that cannot be read becomes an entry
// in "errors" and the others are still listed; only a failure to list the root itself fails the
// call.
Result<json::Value> all_loops(const fs::path& root, const ListFilter& f) {
  json::Array rows, errors;
  std::error_code ec;
  std::vector<std::string> ids;
  fs::directory_iterator it(root, ec), end;
  // A root that is not there holds no loops; one that cannot be listed is
  // the answer, never a root without loops.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  // On an error, increment sets ec and the loop ends, which is why ec is tested again below;
  // otherwise a listing cut short would pass for a full one.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) ids.push_back(it->path().filename().string());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  // Directory order is unspecified; sorting gives loops with equal times the same order on each
  // call, since the later sort is stable.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    // Folders whose names are no project id are the root's own.
    if (!project::validate_id(id)) continue;
    auto e = project::exists(root, id);
    if (!e) {
      errors.push_back(json::Value(json::Object{{"projectId", id}, {"message", e.error().message}}));
      continue;
    }
    if (!*e) continue;
    // The limit applies to each project and again to the merged rows. With a limit of 20, three
    // projects give at most 60 rows, and the 20 newest are sure to be among them.
    auto got = project_loops(root, id, f);
    if (!got) {
      errors.push_back(json::Value(json::Object{{"projectId", id}, {"message", got.error().message}}));
      continue;
    }
    for (auto& r : *got) rows.push_back(std::move(r));
  }
  views_newest_first(rows, f.limit);
  return json::Value(json::Object{{"loops", json::Value(std::move(rows))}, {"errors", json::Value(std::move(errors))}});
}

json::Value builtin_templates() {
  json::Array list;
  for (const auto& t : lt::builtins()) list.push_back(project_templates::summary(*t, true));
  return json::Value(json::Object{{"templates", json::Value(std::move(list))}});
}

}  // namespace rez::task_loop
