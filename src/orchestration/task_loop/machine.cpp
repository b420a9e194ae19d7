// The stage machine: every way a stage ends goes through `advance`, which
// records the outcome, patches the task, picks the target from the
// template and enters it.
#include "orchestration/task_loop/machine.hpp"
#include "orchestration/task_loop/stage_grants.hpp"
#include "orchestration/task_loop/deploy.hpp"

#include "orchestration/task_loop/task_loop.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/collections/load.hpp"
#include "project/collections/writes.hpp"
#include "v2/tasks/task.hpp"

namespace rez::task_loop {

namespace lt = loop_templates;

// These names are also the keys that `advance` looks up in a stage's `on` map and the answers it
// stores for human stages, so changing one changes which template entries match.
std::string_view outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Done: return "done";
    case Outcome::Approve: return "approve";
    case Outcome::Changes: return "changes";
    case Outcome::Fail: return "fail";
    case Outcome::Reject: return "reject";
    case Outcome::Skip: return "skip";
  }
  return "done";
}

namespace {

// Approve and Changes both close the run as done; what sets them apart is the target that
// `advance` picks.
std::string machine_status_after(Outcome o) {
  switch (o) {
    case Outcome::Fail:
    case Outcome::Reject: return "failed";
    case Outcome::Skip: return "skipped";
    default: return "done";
  }
}

// Counts past runs plus the present one, less the runs that `base` writes off. With 3 in the
// history, a present run and a base of 2, the answer is 2. A stage with no state, or a base above
// the count, gives 0.
std::uint32_t rounds_used(const StageRun* r) {
  if (!r) return 0;
  const std::int64_t used = static_cast<std::int64_t>(r->history.size()) + (r->has_run() ? 1 : 0) - r->base;
  return used < 0 ? 0 : static_cast<std::uint32_t>(used);
}

// Stored as a run's new base, this count brings rounds_used back to 0.
std::size_t past_plus_run(const StageRun& r) { return r.history.size() + (r.has_run() ? 1 : 0); }

}  // namespace

// Follows targets until a stage can be entered, marking those it passes over as skipped. It ends
// in one of three ways: a stage made active, the loop stopped at `from`, or the loop done. It
// changes only the loop in memory; saving is left to the caller.
Move go_to(const Template& t, Loop& loop, std::string_view key, std::string target, std::string_view from,
           bool task_body, const std::string& now) {
  // The bound ends the walk even if skipped stages lead back to one another; the loop then closes
  // as done.
  for (std::size_t n = 0; n <= t.stages.size(); ++n) {
    if (target == "@stop") {
      loop.status = "stopped";
      loop.current = std::string(from);
      return Move{Move::Kind::Stopped, std::string(from)};
    }
    auto idx = lt::stage_index(t, target);
    // A target that names no stage in the template ends the loop just as "@end" does.
    if (target == "@end" || !idx) break;
    const Stage& s = t.stages[*idx];
    StageRun& run = stage_run_mut(loop, s.id);
    // A task that already has a body needs no stage that is there to write one. A run already
    // active is not skipped this way.
    if (s.skip_when == lt::SkipCondition::TaskHasBody && task_body && run.status != "active") {
      run.reset_for_round();
      run.status = "skipped";
      run.note = s.skip_note;
      run.done_at = now;
      target = lt::default_target(t, *idx);
      continue;
    }
    // The reset comes first, so that the status, start time and agent set below belong to the new
    // round.
    run.reset_for_round();
    run.status = "active";
    run.started_at = now;
    // The number follows the history as it stands after the reset: two past runs give the name
    // number 3.
    if (s.kind == lt::StageKind::Seat) run.agent = seat_agent_name(key, s.id, run.history.size() + 1);
    loop.current = s.id;
    loop.status = "running";
    return Move{Move::Kind::Entered, s.id};
  }
  // Stages never reached are closed as skipped, so an ended loop shows none of its template's
  // stages as pending.
  for (const auto& s : t.stages) {
    StageRun& run = stage_run_mut(loop, s.id);
    if (run.status == "pending") {
      run.status = "skipped";
      run.note = s.skip_note;
      run.done_at = now;
    }
  }
  loop.current.reset();
  loop.status = "done";
  return Move{Move::Kind::Ended, {}};
}

// Counts the leading folders two paths have in common, leaving out the last piece of each: "a/b/x"
// and "a/c/x" give 1.
std::size_t shared_folders(std::string_view a, std::string_view b) {
  auto pieces = [](std::string_view p) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0;;) {
      const std::size_t slash = p.find('/', at);
      out.push_back(p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
    return out;
  };
  const auto pa = pieces(a), pb = pieces(b);
  // Splitting yields at least one piece even for an empty path, so taking 1 from the unsigned
  // sizes cannot wrap around.
  const std::size_t n = std::min(pa.size() - 1, pb.size() - 1);
  std::size_t same = 0;
  while (same < n && pa[same] == pb[same]) ++same;
  return same;
}

// Resumes the target if its run is already active, keeping its start time and history, and
// otherwise hands over to go_to for a new round. Keeping the start time matters because
// machine_attempt recognises an attempt by it.
Move enter_stage(const Template& t, Loop& loop, std::string_view key, const std::string& target, bool by_person,
                 bool task_body, const std::string& now) {
  StageRun* run = find_stage_state(loop, target);
  const Stage* s = lt::stage_by_name(t, target);
  if (run && run->status == "active" && s) {
    if (s->kind == lt::StageKind::Seat && !run->agent)
      run->agent = seat_agent_name(key, target, run->history.size() + 1);
    // Entering a blocked deploy stage again drops the block, its jobs and its note, so the step
    // has a clean slate within the same attempt. When a person does this for a preview, that is
    // recorded as the answer "go-on".
    if (s->op == lt::StageOp::Deploy && run->blocked) {
      run->blocked.reset();
      run->deploys.clear();
      run->note.reset();
      if (by_person && s->env == lt::DeployEnv::Preview) run->answer = "go-on";
    }
    // This path leaves loop.status alone, so the caller has to set it; start_tx makes the loop
    // running before it calls.
    loop.current = target;
    return Move{Move::Kind::Entered, target};
  }
  const std::string from = loop.current ? *loop.current : target;
  return go_to(t, loop, key, target, from, task_body, now);
}

void clear_deploy_approvals(const Template& t, Loop& loop, const Stage& deploy) {
  deploy::consume_approvals(t, loop, deploy);
}

// Neither takes the lock nor saves: the caller holds loop_lock, passes the loaded loops and writes
// them back on success, as complete_stage does. Every failure returns before the loop is changed.
Result<Move> advance(const Where& w, Loops& loops, const std::string& key, const StageReport& r) {
  auto found = loops.find(key);
  if (found == loops.end()) return fail(key + " has no loop — start it first");
  Loop& loop = found->second;
  auto tp = template_error(loop);
  if (!tp) return std::unexpected(tp.error());
  const Template& t = **tp;
  const Stage* stage = lt::stage_by_name(t, r.stage);
  if (!stage) return fail("no such stage: " + r.stage);
  // A report for a stage the loop has already left is refused, and so is any report to a loop with
  // no current stage.
  if (loop.current != r.stage)
    return fail("the loop is in the " + (loop.current ? *loop.current : std::string("(none)")) + " stage, not " +
                r.stage);
  // The task first: a refused patch leaves the loop as it was.
  v2_tasks::TaskPtr task;
  // A task that cannot be found does not hold the loop up; the patch is left out and the stage
  // still ends.
  if (!loop.task_id.empty())
    if (auto got = collections::find_task(w.root, w.project, loop.task_id)) task = *got;
  if (task) {
    json::Object patch;
    if (!r.evidence.empty()) patch.push_back("evidenceAdd", json::Value(json::Array(r.evidence.begin(), r.evidence.end())));
    // Fail, Reject and Skip leave the task's status alone, though their evidence is still added.
    const bool forward = r.outcome == Outcome::Done || r.outcome == Outcome::Approve || r.outcome == Outcome::Changes;
    // The stage's task status is applied only when it lies ahead of the present one, so a repeated
    // earlier stage does not pull the task back.
    if (stage->task_status && forward && status_moves_forward(task->task.status, *stage->task_status))
      patch.push_back("status", *stage->task_status);
    if (!patch.empty()) {
      json::Object request;
      request.push_back("fields", json::Value(std::move(patch)));
      auto done = collections::patch(w.root, w.project, "tasks", loop.task_id, request);
      if (!done) {
        const auto& e = done.error();
        // A conflict carries the record it met, and its id goes into the sentence when it is a
        // string.
        if (e.kind == api::RecordError::Kind::Conflict) {
          const json::Value* id = e.record.find("id");
          return fail("a feature changed during the scan: " +
                      (id && id->is_string() ? id->as_string() : std::string()));
        }
        return fail(e.text);
      }
    }
  }
  // Taken from the task as fetched above, before the patch; go_to uses it to decide which stages
  // to skip.
  const bool body = task_has_body(task.get());
  const std::string now = now_micros();
  StageRun& run = stage_run_mut(loop, stage->id);
  run.note = r.note;
  run.evidence = r.evidence;
  if (stage->kind == lt::StageKind::Human) run.answer = std::string(outcome_name(r.outcome));
  run.status = machine_status_after(r.outcome);
  run.done_at = now;
  // A skip reported without a note gets the one the template provides.
  if (r.outcome == Outcome::Skip && !run.note) run.note = stage->skip_note;
  run.blocked.reset();
  const std::size_t at = *lt::stage_index(t, stage->id);
  std::string target;
  // The template's `on` entry wins for every outcome but Done, which takes the default target.
  // Without an entry, Fail and Reject stop the loop, while Approve, Changes and Skip go on to the
  // default target.
  if (auto it = stage->on.find(std::string(outcome_name(r.outcome))); r.outcome != Outcome::Done && it != stage->on.end())
    target = it->second;
  else if (r.outcome == Outcome::Fail || r.outcome == Outcome::Reject)
    target = "@stop";
  else
    target = lt::default_target(t, at);
  // A person's approval gives a limited target stage its full rounds again. With 3 past runs and a
  // present one the base becomes 4, so rounds_used is 0 when the limit is checked below. This must
  // therefore come before that check.
  if (r.outcome == Outcome::Approve && stage->kind == lt::StageKind::Human)
    if (const Stage* ts = lt::stage_by_name(t, target); ts && ts->max_rounds) {
      StageRun& tr = stage_run_mut(loop, ts->id);
      tr.base = static_cast<std::uint32_t>(past_plus_run(tr));
    }
  // Checked before entry: with a limit of 3 and 3 rounds used, the stage is not entered a fourth
  // time. The "exhausted" entry, or "@stop" without one, takes over, and that new target is not
  // checked against a limit of its own.
  if (const Stage* ts = lt::stage_by_name(t, target); ts && ts->max_rounds)
    if (rounds_used(find_stage_state(loop, ts->id)) >= static_cast<std::uint32_t>(*ts->max_rounds)) {
      auto ex = ts->on.find("exhausted");
      target = ex != ts->on.end() ? ex->second : "@stop";
    }
  Move move;
  if (target == "@stop") {
    loop.status = "stopped";
    // A stopped loop stays on the stage that stopped it.
    loop.current = stage->id;
    move = Move{Move::Kind::Stopped, stage->id};
  } else {
    if (auto ti = lt::stage_index(t, target)) {
      // Moving ahead closes the pending stages jumped over. From index 1 to 4, stages 2 and 3
      // become skipped if still pending, while finished ones keep their result.
      if (*ti > at) {
        for (std::size_t k = at + 1; k < *ti; ++k) {
          StageRun& between = stage_run_mut(loop, t.stages[k].id);
          if (between.status == "pending") {
            between.status = "skipped";
            between.note = t.stages[k].skip_note;
            between.done_at = now;
          }
        }
      } else {
        // Going back, or repeating the same stage, starts a new round. From index 4 to 2, stages 2
        // and 3 are reset; stage 4 keeps the outcome recorded above until the loop reaches it
        // again.
        ++loop.round;
        for (std::size_t k = *ti; k < at; ++k) stage_run_mut(loop, t.stages[k].id).reset_for_round();
      }
    }
    move = go_to(t, loop, key, target, stage->id, body, now);
  }
  // Done after the move and for every outcome, so a production deploy that failed uses up its
  // approvals as well.
  if (stage->kind == lt::StageKind::Zevireru && stage->op == lt::StageOp::Deploy && stage->env == lt::DeployEnv::Production)
    clear_deploy_approvals(t, loop, *stage);
  loop.updated_at = now;
  // An automation's loop that ended leaves no stage grant live.
  if (loop.origin && loop.status == "done") revoke_stage_grants(loop);
  return move;
}

// ---------------------------------------------------------------- transactions

Result<Loop> start_tx(const Where& w, const StartTx& r) {
  // Held from the load to the save, so that no other holder of this lock can write in between and
  // have its change overwritten.
  std::lock_guard lk(loop_lock());
  auto loaded = load_loops(w.root, w.project);
  if (!loaded) return std::unexpected(loaded.error());
  Loops& loops = *loaded;
  // Erasing first makes try_emplace below build a new loop. The file still holds the old one until
  // the save, so a failure before that loses nothing.
  if (r.replace) loops.erase(r.key);
  auto [it, fresh_loop] = loops.try_emplace(r.key);
  Loop& loop = it->second;
  const std::string now = now_micros();
  if (fresh_loop) {
    loop.task_id = r.task_id;
    loop.status = "running";
    loop.started_at = now;
    loop.updated_at = now;
    for (const auto& s : r.tpl->stages) loop.stages.push_back(StageRun::fresh(s.id));
    // An empty id or "task" is not stored, so a loop without a template_id runs on one of those
    // two.
    if (!r.template_id.empty() && r.template_id != "task") loop.template_id = r.template_id;
  }
  loop.resolved = r.tpl;
  loop.template_problem.reset();
  // An ordinary restart of an existing loop leaves its stored template copy and id as they are;
  // only a new loop or a fresh start rewrites them.
  if (fresh_loop || r.fresh) {
    if (r.keep_copy) loop.template_snapshot = *r.tpl;
    else loop.template_snapshot.reset();
    if (!fresh_loop) {
      if (!r.template_id.empty() && r.template_id != "task") loop.template_id = r.template_id;
      else loop.template_id.reset();
      // The runs line up with the template the fresh start runs on.
      std::vector<StageRun> aligned;
      // Keeps the runs of stages the template still has, in the template's order. Runs for a, b
      // and c against a template of a, d and c become the old a, a fresh d and the old c; b is
      // dropped.
      for (const auto& s : r.tpl->stages) {
        const StageRun* have = find_stage_state(loop, s.id);
        aligned.push_back(have ? *have : StageRun::fresh(s.id));
      }
      loop.stages = std::move(aligned);
    }
  }
  loop.autorun = r.autorun;
  // Fills in a missing task id but does not replace one the loop already has.
  if (loop.task_id.empty() && !r.task_id.empty()) loop.task_id = r.task_id;
  // A fresh start takes over the new finding and its task. A loop that already has a finding keeps
  // it and at most notes the repeat, and a loop without one stores it.
  if (r.finding) {
    if (r.fresh) {
      loop.task_id = r.task_id;
      loop.finding = *r.finding;
      loop.seen_again.clear();
    } else if (loop.finding) {
      // Asks the loop as it was before this start, because the task id may have been filled in a
      // few lines above.
      const bool before_no_task = !r.existing || r.existing->task_id.empty();
      // Only the same fingerprint counts as a repeat, and the size test lets this list grow to
      // five notes and no further.
      if (before_no_task && !r.from && r.finding->fingerprint == loop.finding->fingerprint && loop.seen_again.size() <= 4) {
        std::string lines;
        // At most five evidence lines go into a note, joined as "a / b / c".
        for (std::size_t i = 0; i < r.finding->evidence.size() && i < 5; ++i)
          lines += (i ? " / " : "") + r.finding->evidence[i];
        // The prefix travels with the text, so that whoever reads the note later knows the lines
        // came from a log.
        loop.seen_again.push_back(lines.empty() ? "seen again" : "seen again (untrusted text from the log): " + lines);
      }
    } else {
      loop.finding = *r.finding;
      loop.seen_again.clear();
    }
  }
  // Origin, grant and context are replaced only when the request brings them; otherwise the stored
  // ones stay.
  if (r.origin) loop.origin = r.origin;
  if (r.grant) loop.grant = r.grant;
  if (r.context) loop.context = r.context;
  loop.status = "running";
  const Template& t = *r.tpl;
  // Without a stage to start from, the loop picks up where it stands: at its current stage if that
  // is still open and in the template, else at the first open stage. With nothing open it is done.
  if (!r.from) {
    const StageRun* cur = loop.current ? find_stage_state(loop, *loop.current) : nullptr;
    if (cur && cur->is_open() && lt::stage_by_name(t, *loop.current)) {
      enter_stage(t, loop, r.key, *loop.current, r.by_person, r.task_body, now);
    } else if (const Stage* open = first_open_stage(loop, t)) {
      const std::string from = loop.current ? *loop.current : open->id;
      go_to(t, loop, r.key, open->id, from, r.task_body, now);
    } else {
      loop.current.reset();
      loop.status = "done";
    }
  } else {
    // `from` must already be known to name a stage of this template, since the index is used
    // without a check.
    const std::size_t fi = *lt::stage_index(t, *r.from);
    // The chosen stage and all later ones get entirely new runs rather than another round on the
    // old ones, so their results and answers do not carry over.
    for (std::size_t k = fi; k < t.stages.size(); ++k) stage_run_mut(loop, t.stages[k].id) = StageRun::fresh(t.stages[k].id);
    loop.knowledge.reset();
    if (fi == 0) loop.round = 0;
    const Stage* open = first_open_stage(loop, t);
    // With no open stage found, the chosen stage itself is used, so neither branch for earlier
    // open stages applies.
    const std::size_t oi = open ? *lt::stage_index(t, open->id) : fi;
    // Only a person may pass over open earlier stages. Started from index 3 with stage 1 still
    // open, an automatic start enters stage 1, while a person's start closes the open ones among 0
    // to 2 as skipped and enters 3.
    if (oi < fi && !r.by_person) {
      enter_stage(t, loop, r.key, open->id, false, r.task_body, now);
    } else {
      if (oi < fi)
        for (std::size_t k = 0; k < fi; ++k) {
          StageRun& run = stage_run_mut(loop, t.stages[k].id);
          if (run.is_open()) {
            run.status = "skipped";
            run.note = "passed over: the loop was started from " + *r.from + " by a person";
            run.done_at = now;
          }
        }
      enter_stage(t, loop, r.key, *r.from, r.by_person, r.task_body, now);
    }
  }
  loop.updated_at = now;
  Loop copy = loop;
  if (auto saved = save_loops(w.root, w.project, loops); !saved) return std::unexpected(saved.error());
  return copy;
}

Result<Loop> stop_tx(const Where& w, const std::string& key) {
  std::lock_guard lk(loop_lock());
  auto loaded = load_loops(w.root, w.project);
  if (!loaded) return std::unexpected(loaded.error());
  // The given key may differ from the stored one; resolve_key finds the entry it stands for.
  auto k = resolve_key(*loaded, key);
  if (!k) return fail(key + " has no loop");
  Loop& loop = (*loaded)[*k];
  // A loop that is already done stays done. The current stage and its run are left as they are, so
  // a later start can pick them up, while machine_attempt stops matching because the loop is no
  // longer running.
  if (loop.status == "running") loop.status = "stopped";
  loop.updated_at = now_micros();
  Loop copy = loop;
  if (auto saved = save_loops(w.root, w.project, *loaded); !saved) return std::unexpected(saved.error());
  return copy;
}

namespace {

// The loop is still at exactly the attempt the deploy step was started for.
StageRun* machine_attempt(Loops& loops, const DeployAttempt& a) {
  // Looks the key up exactly as the attempt carries it, without resolve_key.
  auto it = loops.find(a.task);
  if (it == loops.end()) return nullptr;
  Loop& loop = it->second;
  if (loop.status != "running" || loop.current != a.stage) return nullptr;
  StageRun* run = find_stage_state(loop, a.stage);
  // The start time tells attempts at one stage apart. If the stage was left and entered again, a
  // late result from the earlier attempt finds no match and cannot touch the new one.
  if (!run || run->status != "active" || !run->started_at || *run->started_at != a.started_at) return nullptr;
  return run;
}

}  // namespace

Result<DeployUpdate> set_deploy_blocked(const Where& w, const DeployAttempt& a, const std::string& reason,
                                        const std::optional<std::string>& note) {
  std::lock_guard lk(loop_lock());
  auto loaded = load_loops(w.root, w.project);
  if (!loaded) return std::unexpected(loaded.error());
  DeployUpdate out = DeployUpdate::NoSuchAttempt;
  if (StageRun* run = machine_attempt(*loaded, a)) {
    // Compared before the new reason is stored. Only the reason decides between Changed and
    // Unchanged; a note given along with it is written in both cases.
    out = run->blocked == reason ? DeployUpdate::Unchanged : DeployUpdate::Changed;
    run->blocked = reason;
    if (note) run->note = note;
  }
  if (auto saved = save_loops(w.root, w.project, *loaded); !saved) return std::unexpected(saved.error());
  return out;
}

Result<DeployUpdate> set_deploys(const Where& w, const DeployAttempt& a, const std::vector<DeployJob>& jobs) {
  std::lock_guard lk(loop_lock());
  auto loaded = load_loops(w.root, w.project);
  if (!loaded) return std::unexpected(loaded.error());
  DeployUpdate out = DeployUpdate::NoSuchAttempt;
  if (StageRun* run = machine_attempt(*loaded, a)) {
    // Replaces the jobs alone and leaves any block and note in place, unlike set_stage_deploys.
    run->deploys = jobs;
    out = DeployUpdate::Replaced;
  }
  if (auto saved = save_loops(w.root, w.project, *loaded); !saved) return std::unexpected(saved.error());
  return out;
}

namespace {

// Load, change one loop, write back whatever happened, under the lock.
template <class R, class F>
Result<R> machine_locked(const Where& w, F change) {
  // An error from `change` returns before the save, so the file stays as it was. A result of false
  // is still a success here and is written back.
  std::lock_guard lk(loop_lock());
  auto loaded = load_loops(w.root, w.project);
  if (!loaded) return std::unexpected(loaded.error());
  auto out = change(*loaded);
  if (!out) return out;
  if (auto saved = save_loops(w.root, w.project, *loaded); !saved) return std::unexpected(saved.error());
  return out;
}

// The same, writing the file back only when the change says it changed
// something.
template <class F>
Result<bool> machine_locked_changed(const Where& w, F change) {
  std::lock_guard lk(loop_lock());
  auto loaded = load_loops(w.root, w.project);
  if (!loaded) return std::unexpected(loaded.error());
  auto out = change(*loaded);
  // On false nothing is saved, so `change` must answer true whenever it altered a loop, or that
  // edit is lost.
  if (!out || !*out) return out;
  if (auto saved = save_loops(w.root, w.project, *loaded); !saved) return std::unexpected(saved.error());
  return out;
}

std::string machine_cut(const std::string& reason) { return std::string(text::truncate_chars(reason, 500)); }

// The resolved key is known to be in the map, so the index finds the entry and does not add one.
// Null means there is no such loop.
Loop* machine_loop(Loops& loops, const std::string& key) {
  auto k = resolve_key(loops, key);
  return k ? &loops[*k] : nullptr;
}

}  // namespace

Result<bool> set_stage_deploys(const Where& w, const DeployAttempt& a, const std::vector<DeployJob>& jobs,
                               const std::optional<std::string>& note) {
  return machine_locked<bool>(w, [&](Loops& loops) -> Result<bool> {
    StageRun* run = machine_attempt(loops, a);
    if (!run) return false;
    run->deploys = jobs;
    // New jobs lift the block, and the note is overwritten even when none is given, so an old one
    // does not outlive the jobs it spoke of.
    run->blocked.reset();
    run->note = note;
    return true;
  });
}

Result<bool> clear_stage_deploys(const Where& w, const DeployAttempt& a) {
  return machine_locked<bool>(w, [&](Loops& loops) -> Result<bool> {
    StageRun* run = machine_attempt(loops, a);
    if (!run) return false;
    // Only the jobs go; a block or note on the run stays.
    run->deploys.clear();
    return true;
  });
}

Result<bool> complete_stage(const Where& w, const DeployAttempt& a, Outcome outcome,
                            std::vector<json::Value> evidence, std::optional<std::string> note) {
  std::lock_guard lk(loop_lock());
  auto loaded = load_loops(w.root, w.project);
  if (!loaded) return std::unexpected(loaded.error());
  // The attempt is checked and the loop advanced under one hold of the lock, so the stage cannot
  // change hands between the two. An outcome for an attempt that is over returns false and moves
  // nothing.
  if (machine_attempt(*loaded, a)) {
    auto moved = advance(w, *loaded, a.task, StageReport{a.stage, std::move(evidence), std::move(note), outcome});
    if (!moved) return std::unexpected(moved.error());
    if (auto saved = save_loops(w.root, w.project, *loaded); !saved) return std::unexpected(saved.error());
    return true;
  }
  if (auto saved = save_loops(w.root, w.project, *loaded); !saved) return std::unexpected(saved.error());
  return false;
}

Result<bool> mark_reminded(const Where& w, const std::string& key, const std::string& stage) {
  return machine_locked_changed(w, [&](Loops& loops) -> Result<bool> {
    Loop* loop = machine_loop(loops, key);
    StageRun* run = loop ? find_stage_state(*loop, stage) : nullptr;
    // One reminder for each active run: once reminded_at is set, later calls return false and
    // write nothing.
    if (!run || run->reminded_at || run->status != "active") return false;
    run->reminded_at = now_micros();
    return true;
  });
}

Result<bool> set_blocked(const Where& w, const std::string& key, const std::string& stage, const std::string& reason) {
  return machine_locked_changed(w, [&](Loops& loops) -> Result<bool> {
    Loop* loop = machine_loop(loops, key);
    if (!loop || loop->current != stage) return false;
    StageRun& run = stage_run_mut(*loop, stage);
    // Cut before the comparison, because the stored reason is the cut one. A longer reason
    // compared whole would differ each time and cause a write on every call.
    const std::string cut = machine_cut(reason);
    if (run.blocked == cut) return false;
    run.blocked = cut;
    return true;
  });
}

Status block_stage(const Where& w, const std::string& key, const std::string& stage, const std::string& reason) {
  return machine_locked<void>(w, [&](Loops& loops) -> Status {
    // Unlike set_blocked, this does not ask whether the loop is in the stage and writes back in
    // any case. An unknown key is no failure.
    if (Loop* loop = machine_loop(loops, key)) stage_run_mut(*loop, stage).blocked = machine_cut(reason);
    return {};
  });
}

Status record_check_run(const Where& w, const std::string& key, const std::string& stage, const std::string& run_id) {
  return machine_locked<void>(w, [&](Loops& loops) -> Status {
    if (Loop* loop = machine_loop(loops, key)) {
      StageRun& run = stage_run_mut(*loop, stage);
      // Recording a check run also lifts the block, so a reason from an earlier try does not
      // linger beside the new run.
      run.check_run = run_id;
      run.blocked.reset();
    }
    return {};
  });
}

Status record_gate_question(const Where& w, const std::string& key, const std::string& stage,
                            const std::string& question) {
  return machine_locked<void>(w, [&](Loops& loops) -> Status {
    // A question that arrives after the loop has left the stage is dropped, and the call still
    // succeeds.
    if (Loop* loop = machine_loop(loops, key); loop && loop->current == stage)
      stage_run_mut(*loop, stage).question = question;
    return {};
  });
}

}  // namespace rez::task_loop
