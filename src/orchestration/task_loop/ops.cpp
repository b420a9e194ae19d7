// Starting, reporting done and stopping a loop: the checks around the
// store's transactions, the evidence a done call names, and the changelog.
#include <algorithm>
#include <chrono>
#include <set>

#include "seats/seat_notes/seat_notes.hpp"
#include "orchestration/task_loop/git.hpp"
#include "orchestration/task_loop/machine.hpp"
#include "orchestration/task_loop/stage_grants.hpp"
#include "orchestration/task_loop/stages.hpp"
#include "orchestration/task_loop/task_loop.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "planning/questions/answer.hpp"
#include "planning/verify/check_runs.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/tasks/task.hpp"

namespace rez::task_loop {

namespace lt = loop_templates;

namespace {

// A lookup that failed and a project that is absent both come back as a failed Status, so callers
// can stop before they load any loops.
Status ops_project_exists(const Where& w) {
  auto e = project::exists(w.root, w.project);
  if (!e) return fail(e.error().message);
  if (!*e) return fail("no such project: " + w.project);
  return {};
}

// The loop's task record, none without one or when it cannot be read.
v2_tasks::TaskPtr ops_task_of(const Where& w, const Loop& loop) {
  // An empty id is a normal state: a loop started from a finding has no ticket while its template
  // still has a ticket stage to run.
  if (loop.task_id.empty()) return nullptr;
  auto t = collections::find_task(w.root, w.project, loop.task_id);
  return t ? *t : nullptr;
}

// Stricter than ops_task_of: the caller named this task, so an unreadable or absent one is an
// error, and a successful result is never null.
Result<v2_tasks::TaskPtr> ops_load_task(const Where& w, const std::string& id) {
  auto t = collections::find_task(w.root, w.project, id);
  if (!t) return std::unexpected(t.error());
  if (!*t) return fail("no such task: " + id);
  return *t;
}

// The separator goes in front of an item once there is text before it, so "a" and "b" with ", "
// give "a, b", while empty strings at the front add no separator.
std::string ops_joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

}  // namespace

// Unreadable project data and an unresolvable path both end as nullopt, which callers treat as
// having no repository: stage_done then keeps commit hashes as typed, and check_screenshots
// refuses pictures.
std::optional<fs::path> repo_folder(const fs::path& root, std::string_view project) {
  auto meta = project::get_meta(root, project);
  if (!meta) return std::nullopt;
  auto path = resolve::project_repo_path(meta->repo, meta->working_dir, project);
  if (!path) return std::nullopt;
  return fs::path(*path);
}

// Built on the first call and shared by later ones, since it is a function-local static.
const json::Record<FindingInput>& FindingInput::json_record() {
  static const auto r = json::record<FindingInput>(
      "FindingInput", json::field("fingerprint", &FindingInput::fingerprint), json::field("title", &FindingInput::title),
      json::field("evidence", &FindingInput::evidence).defaulted(), json::field("source", &FindingInput::source));
  return r;
}

// Turns a caller's finding into the stored form. A bad fingerprint is refused, not cut, because
// start_request builds the loop's key from it and a shortened one could match another finding.
// Long titles and sources are cut instead.
Result<Finding> check_finding(const FindingInput& f) {
  const std::string fp(text::trim(f.fingerprint));
  const bool fp_ok = !fp.empty() && fp.size() <= 64 && std::all_of(fp.begin(), fp.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
  });
  if (!fp_ok) return fail("finding.fingerprint: 1 to 64 characters of letters, digits and _ . : -");
  std::string title = clip(f.title, 100000);
  title = std::string(text::truncate_chars(title, 160));
  if (title.empty()) return fail("finding.title: a short sentence that says what was found");
  Finding out;
  out.fingerprint = fp;
  out.title = std::move(title);
  // Evidence past the fiftieth entry is dropped without an error.
  for (std::size_t i = 0; i < f.evidence.size() && i < 50; ++i) out.evidence.push_back(f.evidence[i]);
  if (f.source) {
    // A source that is blank after trimming stays unset, so readers need not tell an empty source
    // from an absent one.
    std::string s(text::truncate_chars(text::trim(*f.source), 80));
    if (!s.empty()) out.source = std::move(s);
  }
  return out;
}

namespace {

// For a finding reported again while its loop is unfinished and already has a ticket: the evidence
// joins that ticket and no second one is opened.
Status ops_note_on_ticket(const Where& w, const std::string& ticket, const Finding& f) {
  return add_to_open_ticket(w, ticket, f, "");
}

// A new ticket for the finding, or the open one with its fingerprint with
// the evidence added.
Result<std::string> ops_ticket_for(const Where& w, const Finding& f) {
  auto made = make_ticket(w, f, "", {});
  if (!made) return std::unexpected(made.error());
  return (*made)->task.id;
}

}  // namespace

// Works in phases: check the finding, pick the key, pick the template, settle the ticket, then
// hand everything to start_tx and move the loop on with advance_loop. The loops read here are a
// snapshot taken without the loop lock; start_tx loads them again under it.
Result<LoopAnswer> start_request(const Where& w, const StartRequest& r) {
  std::optional<Finding> finding;
  // Checked before anything is read or written, so a malformed finding cannot leave a ticket
  // behind.
  if (r.finding) {
    auto f = check_finding(*r.finding);
    if (!f) return std::unexpected(f.error());
    finding = std::move(*f);
  }
  if (auto e = ops_project_exists(w); !e) return std::unexpected(e.error());
  auto loaded = load_loops(w.root, w.project);
  if (!loaded) return std::unexpected(loaded.error());
  const Loops& loops = *loaded;
  std::string key;
  v2_tasks::TaskPtr task;
  bool have_task = false;
  const std::optional<std::string> given_key =
      r.key && !text::trim(*r.key).empty() ? std::optional<std::string>(std::string(text::trim(*r.key))) : std::nullopt;
  // A key that names a loop wins over the task id, and the task id over the finding. A key without
  // a loop is no error as long as one of the other two is given.
  if (auto k = given_key ? resolve_key(loops, *given_key) : std::nullopt) {
    key = *k;
    // The loop may name a task that cannot be read. have_task then stays false, and the id is
    // taken from the loop further down.
    task = ops_task_of(w, loops.at(key));
    have_task = task != nullptr;
  } else if (r.task_id && !text::trim(*r.task_id).empty()) {
    auto t = ops_load_task(w, std::string(text::trim(*r.task_id)));
    if (!t) return std::unexpected(t.error());
    task = *t;
    have_task = true;
    // A loop already kept for this task is continued under its own key; without one, the task's id
    // becomes the key of a new loop.
    auto k2 = resolve_key(loops, task->task.id);
    key = k2 ? *k2 : task->task.id;
  } else if (finding) {
    // The same fingerprint gives the same key, for example "finding:lint.unused", so a repeated
    // finding reaches the loop it started before.
    key = "finding:" + finding->fingerprint;
  } else {
    if (!r.key) return fail("a loop needs a task or a finding");
    return fail(*r.key + " has no loop");
  }
  std::optional<Loop> existing;
  if (auto it = loops.find(key); it != loops.end()) existing = it->second;
  // Anything but "done" counts as unfinished, a stopped loop included, so starting a stopped loop
  // resumes it.
  const bool unfinished = existing && existing->status != "done";
  const auto repo = repo_folder(w.root, w.project);
  TemplatePtr requested;
  // A template that no longer resolves is tolerated in one case: the unfinished loop already runs
  // under that id, and keep_own takes the template from the loop itself. A loop without a recorded
  // id counts as "task".
  if (r.template_id) {
    const std::string own = existing && existing->template_id ? *existing->template_id : "task";
    auto got = project_templates::resolve(repo, *r.template_id);
    if (got) requested = *got;
    else if (!(unfinished && own == *r.template_id)) return std::unexpected(got.error());
  }
  // Only a blocked run of a production deploy stage is held back for a person; a deploy to another
  // environment or a run that is not blocked goes on. If the loop's template cannot be read, s
  // stays null and this test is passed over, but the template choice below then ends the call with
  // an error.
  if (!r.by_person && unfinished && existing->current) {
    auto tp = template_error(*existing);
    const StageRun* run = find_stage_state(*existing, *existing->current);
    const Stage* s = tp ? lt::stage_by_name(**tp, *existing->current) : nullptr;
    if (run && run->blocked && s && s->kind == lt::StageKind::Zevireru && s->op == lt::StageOp::Deploy &&
        s->env == lt::DeployEnv::Production)
      return fail(
          "the production deploy could not go on, and a person in the window tries it again (Resume in the loop "
          "panel): a tool or an agent that starts the loop again does not deploy production on an approval that "
          "was given for the deploy as it was");
  }
  TemplatePtr chosen;
  std::string record_id;
  bool keep_copy = false;
  // Takes template, id and the need for a copy from the loop itself. It dereferences existing, so
  // it may be called only where a loop was found; unfinished implies that.
  auto keep_own = [&]() -> Status {
    auto tp = template_error(*existing);
    if (!tp) return std::unexpected(tp.error());
    chosen = *tp;
    record_id = existing->template_id ? *existing->template_id : "task";
    keep_copy = existing->template_snapshot.has_value();
    return {};
  };
  // With no template asked for, a loop keeps its own, even when it is done, and a new loop gets
  // the built-in default under the id "task". An asked template is free to differ only when the
  // loop is new or done.
  if (!r.template_id) {
    if (existing) {
      if (auto k = keep_own(); !k) return std::unexpected(k.error());
    } else {
      chosen = *lt::builtin(std::nullopt);
      record_id = "task";
    }
  } else if (unfinished) {
    const std::string own = existing->template_id ? *existing->template_id : "task";
    if (own != *r.template_id)
      return fail(key + " already has a " + own + " loop, " + existing->status + " at " +
                  (existing->current ? *existing->current : std::string("its end")) +
                  " — finish or stop it first; a loop does not change its template while it runs");
    // The ids match, yet the loop's own template is used and not the one just looked up, so a
    // resume does not swap the stages under a loop in progress.
    if (auto k = keep_own(); !k) return std::unexpected(k.error());
  } else {
    // requested is set here: a failed lookup gets past the check above only for an unfinished
    // loop, which took the previous branch.
    chosen = requested;
    record_id = *r.template_id;
    // Built-ins are recognised by pointer, not by id, so a project template that shares an id with
    // a built-in still gets its copy kept. This relies on resolve handing back the same object
    // that builtins() holds.
    bool is_builtin = false;
    for (const auto& b : lt::builtins()) is_builtin = is_builtin || b.get() == requested.get();
    keep_copy = !is_builtin;
  }
  // StartTx requires `from` to name a stage of the chosen template. Testing it before the ticket
  // is settled means a mistyped stage creates no ticket.
  if (r.from && !lt::stage_index(*chosen, *r.from)) {
    std::vector<std::string> ids;
    for (const auto& s : chosen->stages) ids.push_back(s.id);
    return fail("stage '" + *r.from + "' — accepted: " + ops_joined(ids, ", "));
  }
  std::string task_id;
  // A task in hand gives the id. Without a finding the loop's id is kept, even if its record could
  // not be read. A finding on an unfinished loop adds to that loop's ticket, if it has one. On a
  // new or done loop a ticket is made now, unless the template has a ticket stage, in which case
  // the id stays empty. These writes come before start_tx and are not undone if it fails.
  if (have_task) {
    task_id = task->task.id;
  } else if (!finding) {
    task_id = existing ? existing->task_id : std::string();
  } else if (unfinished) {
    if (!existing->task_id.empty()) {
      if (auto n = ops_note_on_ticket(w, existing->task_id, *finding); !n) return std::unexpected(n.error());
      task_id = existing->task_id;
    }
  } else {
    const bool ticket_stage = std::any_of(chosen->stages.begin(), chosen->stages.end(), [](const Stage& s) {
      return s.kind == lt::StageKind::Zevireru && s.op == lt::StageOp::Ticket;
    });
    if (!ticket_stage) {
      auto made = ops_ticket_for(w, *finding);
      if (!made) return std::unexpected(made.error());
      task_id = *made;
    }
  }
  // ops_task_of reads only the task id, so a temporary Loop holding just that is enough. The
  // record is needed for task_body below.
  if (!have_task && !task_id.empty()) task = ops_task_of(w, Loop{.task_id = task_id});
  StartTx tx;
  tx.key = key;
  tx.task_id = task_id;
  tx.tpl = chosen;
  tx.template_id = record_id;
  tx.keep_copy = keep_copy;
  const std::string own = existing && existing->template_id ? *existing->template_id : "task";
  // Any done loop is started fresh, but replace also needs a different template to be asked for. A
  // done "task" loop started again with "task", or with no template, is fresh without being
  // replaced.
  tx.replace = existing && existing->status == "done" && r.template_id && *r.template_id != own;
  tx.fresh = existing && existing->status == "done";
  tx.finding = finding;
  if (unfinished) tx.existing = existing;
  tx.task_body = task_has_body(task.get());
  tx.from = r.from;
  tx.autorun = r.autorun;
  tx.by_person = r.by_person;
  tx.origin = r.origin;
  tx.grant = r.grant;
  tx.context = r.context;
  auto started = start_tx(w, tx);
  if (!started) return std::unexpected(started.error());
  // Closes questions the start has left behind. A question stays open if its stage is still active
  // and still holds it; otherwise it is answered in the loop's name, so nobody is asked about a
  // stage that has moved on. The result is ignored because the loop is already started.
  if (existing)
    for (const auto& run : existing->stages) {
      if (run.status != "active" || !run.question) continue;
      const StageRun* now = find_stage_state(*started, run.id);
      if (now && now->status == "active" && now->question == run.question) continue;
      if (auto q = questions::find(w.root, w.project, *run.question); q && *q && (*q)->status == "open")
        (void)questions::record_answer(w.root, w.project, *run.question,
                                       questions::Answering{{}, std::nullopt, "loop", "loop", true});
    }
  // The start is already stored when this entry is written, so an append error ends the call
  // before advance_loop but does not undo the start.
  json::Object args{{"task", key},
                    {"stage", started->current ? json::Value(*started->current) : json::Value()},
                    {"from", r.from ? json::Value(*r.from) : json::Value()},
                    {"template", started->template_id ? *started->template_id : std::string("task")}};
  if (auto logged = changelog::append(w.root, w.project, "task_loop_start", json::Value(std::move(args))); !logged)
    return fail(logged.error().message);
  return advance_loop(w, key);
}

// Returns each picture once, as a path from the repository root, in the order given. Blank entries
// are ignored, and a list with nothing else succeeds even without a repository.
Result<std::vector<std::string>> check_screenshots(const std::optional<fs::path>& repo,
                                                   const std::vector<std::string>& shots) {
  std::vector<std::string> entries;
  for (const auto& s : shots)
    if (!text::trim(s).empty()) entries.emplace_back(text::trim(s));
  if (entries.empty()) return entries;
  if (!repo) return fail("the project has no repository folder for the screenshots to be in");
  std::error_code ec;
  // Both sides are made canonical before they are compared; otherwise a symlink or ".." could make
  // a path look inside or outside the project when it is not.
  const fs::path base = fs::canonical(*repo, ec);
  if (ec) return fail("the repository " + repo->string() + " is not readable: " + ec.message());
  // Counted after blanks are dropped but before duplicates are merged, so thirteen mentions of one
  // file are refused.
  if (entries.size() > 12) return fail("at most 12 screenshots, got " + std::to_string(entries.size()));
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // canonical fails for a path that does not exist. An absolute entry replaces base when joined,
    // so it is accepted if it still lies inside the project.
    const fs::path full = fs::canonical(base / e, ec);
    if (ec) return fail("the screenshot '" + e + "' is not a file (a path inside the project, from its root)");
    // The slash test keeps sibling folders out: with base "/srv/app", "/srv/app2/a.png" shares the
    // prefix but has '2' where '/' must be. The size test comes first so that index is in range.
    const std::string b = base.string(), f = full.string();
    if (!(f.size() > b.size() && f.compare(0, b.size(), b) == 0 && f[b.size()] == '/'))
      return fail("the screenshot '" + e + "' is outside the project");
    // The extension is that of the resolved file, so a link is judged by its target, and ".PNG"
    // passes after lowering.
    const std::string ext = text::ascii_lower(full.extension().string());
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp" && ext != ".gif")
      return fail("the screenshot '" + e + "' is not a picture (png, jpg, webp or gif)");
    const auto st = fs::status(full, ec);
    if (ec) return fail("the screenshot '" + e + "': " + ec.message());
    if (!fs::is_regular_file(st)) return fail("the screenshot '" + e + "' is not a file");
    const auto size = fs::file_size(full, ec);
    if (ec) return fail("the screenshot '" + e + "': " + ec.message());
    // The upper limit is 10 × 1024 × 1024 bytes, inclusive; an empty file is refused too.
    if (size < 1 || size > 10'485'760)
      return fail("the screenshot '" + e + "' is " + std::to_string(size) + " bytes: a picture of at most 10 MB");
    // The extra 1 drops the slash: "/srv/app/docs/a.png" becomes "docs/a.png". Since paths are
    // already resolved, "a.png" and "./a.png" merge into one entry.
    std::string rel = f.substr(b.size() + 1);
    if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(std::move(rel));
  }
  return out;
}

namespace {

bool ops_blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// Milliseconds become whole seconds, to be compared with git's commit times. An absent or
// unparsable time gives nullopt, which stage_done takes as no time limit.
std::optional<std::int64_t> ops_rfc_secs(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  auto ms = time::parse_rfc3339(*t);
  if (!ms) return std::nullopt;
  return *ms / 1000;
}

// The gate rule's test; the sentence of what is missing.
std::optional<std::string> ops_gate(const Stage& s, const StageRun& run, const v2_tasks::TaskRecord* task,
                                    const DoneRequest& r, const std::vector<std::string>& implementers) {
  using GR = lt::GateRule;
  // The stage's own wording of what it needs is preferred, with the gate text as the fallback.
  const auto note_missing = [&]() {
    return s.needs ? "a `note` with " + *s.needs : "a `note` (" + s.gate + ")";
  };
  // Null when there is no task or no agent verdict on it; the cases below each allow for that.
  const v2_tasks::Verdict* verdict = task && task->task.review && task->task.review->agent ? &*task->task.review->agent : nullptr;
  switch (s.gate_rule) {
    case GR::None: return std::nullopt;
    case GR::Note:
      if (ops_blank(r.note)) return note_missing();
      return std::nullopt;
    // Commits passed in the call were already checked by stage_done. Failing those, a commit
    // recorded on the task counts if it is not older than this run, or at any age if the run has
    // no start time.
    case GR::Commit: {
      if (!r.commits.empty()) return std::nullopt;
      if (task)
        for (const auto& e : task->task.evidence)
          if (e.kind == "commit" && (!run.started_at || e.at >= *run.started_at)) return std::nullopt;
      return std::string("a commit — pass its hash in `commits`");
    }
    case GR::NoteOrCheck:
      if (!ops_blank(r.note) || !r.checks.empty()) return std::nullopt;
      return std::string("the results in `note`, or check-run ids in `checks`");
    // This asks only whether a usable verdict exists, approving or not; stage_done turns its
    // content into the outcome. It must belong to this run, so an earlier round's verdict cannot
    // pass the gate again, and a named reviewer must not be an implementer.
    case GR::Verdict:
      if (!verdict)
        return std::string(
            "the agent seat's verdict — record it on the task with `rez_record_set` (`fields.review.agent`: verdict, "
            "summary, reviewer)");
      if (run.started_at && verdict->at < *run.started_at)
        return std::string("a verdict recorded in this stage — the one on the task is older");
      if (verdict->reviewer && std::find(implementers.begin(), implementers.end(), *verdict->reviewer) != implementers.end())
        return std::string("a verdict from another seat than the one that implemented it");
      return std::nullopt;
    // The comparison is strict, unlike the Commit case: a recorded commit with the same time as
    // the verdict does not count as made after it.
    case GR::CommitAfterVerdict: {
      if (!r.commits.empty()) return std::nullopt;
      if (task)
        for (const auto& e : task->task.evidence)
          if (e.kind == "commit" && (!verdict || e.at > verdict->at)) return std::nullopt;
      return std::string("a commit made after the review verdict");
    }
    // Both verdicts need a note, but only a pass needs pictures, so a failed test can be reported
    // with words alone.
    case GR::ManualTest: {
      const std::string v = r.verdict ? text::ascii_lower(text::trim(*r.verdict)) : std::string();
      if (v != "pass" && v != "fail") return std::string("a `verdict`: pass or fail");
      if (ops_blank(r.note)) return note_missing();
      if (v == "pass" && r.shots.empty())
        return std::string(
            "`shots`: a screenshot file of each step you walked (a pass with no picture of what was seen is a claim, "
            "not proof)");
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Checks the report, builds its evidence and moves the loop on in memory, then saves. Every
// refusal before save_loops leaves the stored loops untouched, since only the loaded copy was
// changed.
Result<LoopAnswer> stage_done(const Where& w, const std::string& key_text, const DoneRequest& req) {
  std::string key;
  std::string next_stage_text;
  bool approved = false;
  {
    // Held from load to save so that no other locked update is overwritten in between. The block
    // ends before the changelog and advance_loop, which is why the values they need are copied to
    // the locals above.
    std::lock_guard lk(loop_lock());
    auto loaded = load_loops(w.root, w.project);
    if (!loaded) return std::unexpected(loaded.error());
    auto k = resolve_key(*loaded, key_text);
    if (!k) return fail(key_text + " has no loop — start it first");
    key = *k;
    Loop& loop = (*loaded)[key];
    auto tp = template_error(loop);
    if (!tp) return std::unexpected(tp.error());
    const Template& t = **tp;
    const Stage* s = lt::stage_by_name(t, req.stage);
    if (!s) return fail("no such stage: " + req.stage);
    if (s->kind != lt::StageKind::Seat)
      return fail("the " + req.stage + " stage is the platform's own — start the loop again and it runs");
    // A loop without a current stage never equals the requested one, so it is refused here too and
    // shown as "(none)".
    if (loop.current != req.stage)
      return fail("the loop is in the " + (loop.current ? *loop.current : std::string("(none)")) + " stage, not " +
                  req.stage);
    const bool manual = s->gate_rule == lt::GateRule::ManualTest;
    // Refused, not ignored, so a caller does not believe a verdict was recorded on a stage that
    // has no use for it.
    if ((req.verdict || !req.shots.empty()) && !manual)
      return fail("the " + req.stage + " stage is not a manual test: a `verdict` and `shots` are for the manual stage");
    v2_tasks::TaskPtr task = ops_task_of(w, loop);
    using GR = lt::GateRule;
    // These gates look for their proof on the task record, so without a task they are refused
    // early with a clearer message.
    if (!task && (s->gate_rule == GR::Commit || s->gate_rule == GR::Verdict || s->gate_rule == GR::CommitAfterVerdict || manual))
      return fail(key + " has no ticket yet — the " + req.stage + " stage works on a task");
    const StageRun* found = find_stage_state(loop, s->id);
    // A copy, because advance changes the loop while the agent of this run is still needed
    // afterwards for the seat note.
    const StageRun run = found ? *found : StageRun::fresh(s->id);
    // Gathers the agents of the stages gated on a commit, from earlier rounds as well as the
    // latest, so someone who implemented round one cannot give the verdict on round two.
    std::vector<std::string> implementers;
    for (const auto& st : t.stages) {
      if (st.kind != lt::StageKind::Seat || (st.gate_rule != GR::Commit && st.gate_rule != GR::CommitAfterVerdict)) continue;
      if (const StageRun* r = find_stage_state(loop, st.id)) {
        if (r->agent) implementers.push_back(*r->agent);
        for (const auto& p : r->history)
          if (p.agent) implementers.push_back(*p.agent);
      }
    }
    const auto repo = repo_folder(w.root, w.project);
    std::optional<std::int64_t> bound;
    const v2_tasks::Verdict* verdict =
        task && task->task.review && task->task.review->agent ? &*task->task.review->agent : nullptr;
    // The earliest time a commit may have: the verdict's time for a commit that must follow it,
    // otherwise the start of this run. Without that time, commits are not tested for age.
    if (s->gate_rule == GR::CommitAfterVerdict) bound = verdict ? ops_rfc_secs(verdict->at) : std::nullopt;
    else bound = ops_rfc_secs(run.started_at);
    // Allows two minutes of slack: for a stage begun at 12:00:00, a commit from 11:58:00 passes
    // and one from 11:57:59 is refused.
    if (bound) *bound -= 120;
    // From here on the gate and the evidence use the commits and shots in this copy, which hold
    // checked values, while note, checks and verdict still come from the request.
    DoneRequest checked = req;
    checked.commits.clear();
    for (const auto& c : req.commits) {
      const std::string text(text::trim(c));
      std::string hash = text;
      // With a repository, a short hash becomes the full one, so two spellings of a commit are
      // stored once. Without one, the trimmed text is kept and its age is not tested.
      if (repo) {
        auto full = git_resolve_commit(*repo, text);
        if (!full) return std::unexpected(full.error());
        hash = *full;
        if (bound) {
          auto when = git_commit_time(*repo, hash);
          if (!when) return std::unexpected(when.error());
          if (*when < *bound)
            return fail("commit " + hash.substr(0, 10) +
                        " was made before this stage began — the gate needs one made in it");
        }
      }
      if (std::find(checked.commits.begin(), checked.commits.end(), hash) == checked.commits.end())
        checked.commits.push_back(hash);
    }
    if (!req.checks.empty()) {
      auto runs = checks::load_runs(w.root, w.project);
      if (!runs) return fail(runs.error().message);
      for (const auto& id : req.checks)
        if (std::none_of(runs->runs.begin(), runs->runs.end(), [&](const checks::CheckRun& cr) { return cr.id == id; }))
          return fail("this project has no check run '" + id + "' — run one with rez_check_run and pass its id");
    }
    if (manual) {
      auto shots = check_screenshots(repo, req.shots);
      if (!shots) return std::unexpected(shots.error());
      checked.shots = std::move(*shots);
    }
    // Runs after commits, check ids and pictures were verified, because the gate itself only asks
    // whether those lists are empty. A list of blank screenshot names has become empty by now and
    // cannot support a pass.
    if (auto missing = ops_gate(*s, run, task.get(), checked, implementers))
      return fail("the " + req.stage + " stage is not done: it needs " + *missing);
    std::optional<std::string> note;
    if (!ops_blank(req.note)) note = std::string(text::trim(*req.note));
    // The gate has ensured both parts, so " PASS " with the note "all steps work" is stored as
    // "pass: all steps work".
    if (manual && req.verdict) note = text::ascii_lower(text::trim(*req.verdict)) + ": " + (note ? *note : std::string());
    // Counts the rounds including this one: one past run in the history plus the present run gives
    // 2.
    const std::size_t n = run.history.size() + (run.has_run() ? 1 : 0);
    const std::string tag = "loop:" + s->id;
    std::vector<json::Value> evidence;
    // There is always a note entry, with the gate text standing in when none was given. The tag is
    // its ref, while the other kinds carry the tag as their note, so each entry can be traced to
    // the stage.
    evidence.push_back(json::Value(json::Object{{"kind", "note"}, {"ref", tag}, {"note", note_with_round(note ? *note : s->gate, n)}}));
    for (const auto& c : checked.commits) evidence.push_back(json::Value(json::Object{{"kind", "commit"}, {"ref", c}, {"note", tag}}));
    for (const auto& c : req.checks) evidence.push_back(json::Value(json::Object{{"kind", "check"}, {"ref", c}, {"note", tag}}));
    for (const auto& c : checked.shots) evidence.push_back(json::Value(json::Object{{"kind", "screenshot"}, {"ref", c}, {"note", tag}}));
    // A manual pass or an approving verdict gives Approve, any other answer on those two gates
    // gives Changes, and the remaining gates can only report Done.
    Outcome outcome = Outcome::Done;
    if (manual) outcome = text::ascii_lower(text::trim(*req.verdict)) == "pass" ? Outcome::Approve : Outcome::Changes;
    else if (s->gate_rule == GR::Verdict) outcome = verdict && verdict->verdict == "approve" ? Outcome::Approve : Outcome::Changes;
    // If the machine refuses the move, the function returns before the save, so a half-changed
    // loop is never written.
    auto moved = advance(w, *loaded, key, StageReport{s->id, std::move(evidence), note, outcome});
    if (!moved) return std::unexpected(moved.error());
    if (auto saved = save_loops(w.root, w.project, *loaded); !saved) return std::unexpected(saved.error());
    // What the stage's seat said of it is that seat's last note.
    if (run.agent && note) seat_notes::record(*run.agent, *note);
    const Loop& after = (*loaded)[key];
    next_stage_text = after.current ? *after.current : std::string();
    // True only for an approving seat verdict; a passed manual test is logged as false although
    // its outcome is also Approve.
    approved = s->gate_rule == GR::Verdict && outcome == Outcome::Approve;
  }
  json::Object args{{"task", key},
                    {"stage", req.stage},
                    {"next", next_stage_text.empty() ? json::Value() : json::Value(next_stage_text)},
                    {"approved", approved}};
  if (auto logged = changelog::append(w.root, w.project, "task_loop_done", json::Value(std::move(args))); !logged)
    return fail(logged.error().message);
  return advance_loop(w, key);
}

// The stop is stored first, and only then is the follow-up done, so a refused stop revokes
// nothing. A loop without an origin needs no follow-up and is returned as stop_tx left it.
Result<Loop> stop_request(const Where& w, const std::string& key) {
  if (auto e = ops_project_exists(w); !e) return std::unexpected(e.error());
  auto stopped = stop_tx(w, key);
  if (!stopped) return stopped;
  if (stopped->origin) {
    stop_stage_runs(*stopped);
    revoke_stage_grants(*stopped);
  }
  return stopped;
}

void stop_stage_runs(const Loop&) {
  // The driver starts no background runs for a loop's stages yet; a stop
  // has nothing of the driver's to end.
}

}  // namespace rez::task_loop
