/*
 * Drives the jobs of orchestrations from a stored job list, one tick at a time. A tick asks the
 * daemon about the running jobs and supervises their seats, then settles ended jobs that still owe
 * the daemon a report or have a seat to close, and last starts ready nodes within the governor's
 * limits. ExecContext holds what must last between ticks, with separate locks for status, keys,
 * missing counts and verdicts. The job list is the record that survives a restart, and recover
 * brings its open jobs back to life or releases them.
 */
#include "orchestration/orch_exec/exec.hpp"

#include <algorithm>

#include "orchestration/orch_exec/fsm.hpp"
#include "base/json/record.hpp"
#include "service/logs/logs.hpp"

namespace rez::orch_exec {

namespace gov = orch_governor;
using orch_jobs::Job;

// The record is built on the first call and shared afterwards. An entry without a node concerns
// the orchestration as a whole, and the key is then left out.
const json::Record<WaitingEntry>& WaitingEntry::json_record() {
  using W = WaitingEntry;
  static const auto r = json::record<W>("WaitingEntry", json::field("orch", &W::orch),
                                        json::field("node", &W::node).skip_if_empty(), json::field("reason", &W::reason));
  return r;
}

// Returns a copy, so the caller can read it without the lock while a tick stores new values.
ExecutorStatus ExecContext::snapshot() const {
  std::lock_guard g(status_lock_);
  return status_;
}
// Load and waiting list change under one lock, so a snapshot does not mix two passes. A pass that
// could not read the ready list does not get here, and the earlier values stay.
void ExecContext::store_ready(gov::Load load, std::vector<WaitingEntry> waiting) {
  std::lock_guard g(status_lock_);
  status_.load = std::move(load);
  status_.waiting = std::move(waiting);
}
// A tick without an error passes none, which clears the error of the tick before.
void ExecContext::store_tick(std::int64_t at, std::optional<std::string> error) {
  std::lock_guard g(status_lock_);
  status_.last_tick = at;
  status_.error = std::move(error);
}
// True for the caller that put the key in, false while another holds it. The holder must give it
// back with free_key, or the key stays taken.
bool ExecContext::take_key(const std::string& key) {
  std::lock_guard g(keys_lock_);
  return keys_.insert(key).second;
}
void ExecContext::free_key(const std::string& key) {
  std::lock_guard g(keys_lock_);
  keys_.erase(key);
}
// The first miss returns 1. note_seen erases the count, so what adds up is misses in a row, not
// misses in total.
std::uint32_t ExecContext::note_missing(const std::string& dispatch) {
  std::lock_guard g(missing_lock_);
  return ++missing_[dispatch];
}
// The orchestration is put in front of each key, so the same key in two orchestrations counts as
// two pieces of news.
std::vector<bool> ExecContext::verdict_news(const std::string& orch, const std::vector<std::string>& keys,
                                            std::int64_t now_ms) {
  std::vector<std::string> told;
  told.reserve(keys.size());
  for (const auto& k : keys) told.push_back(orch + "\n" + k);
  return news_once(orch, told, now_ms);
}
// Answers for each key, in the same order, whether it is to be told now. A marker first seen
// within kQuietVerdictsMs of the very first look has its keys recorded but answered false, so old
// verdicts are not announced anew after a start. On a later call a known key is false and a new
// one true; a key given twice in one call is true at most the first time.
std::vector<bool> ExecContext::news_once(const std::string& marker, const std::vector<std::string>& keys,
                                         std::int64_t now_ms) {
  std::lock_guard g(verdicts_lock_);
  if (!first_verdict_look_) first_verdict_look_ = now_ms;
  // The insert stands first so that the marker is recorded even when the quiet time is over.
  const bool quiet = verdict_orchs_.insert(marker).second && now_ms - *first_verdict_look_ < kQuietVerdictsMs;
  std::vector<bool> news;
  news.reserve(keys.size());
  // The insert must come before the test of `quiet`; the other way round, quiet keys would go
  // unrecorded and be told on the next call.
  for (const auto& k : keys) news.push_back(verdicts_told_.insert(k).second && !quiet);
  return news;
}
void ExecContext::note_seen(const std::string& dispatch) {
  std::lock_guard g(missing_lock_);
  missing_.erase(dispatch);
}

namespace {
std::mutex g_published_lock;
std::shared_ptr<ExecContext> g_published;
}  // namespace

// The first context given stays for the life of the process. A later caller gets that one back,
// not its own, and should go on with the returned handle.
std::shared_ptr<ExecContext> publish(std::shared_ptr<ExecContext> cx) {
  std::lock_guard g(g_published_lock);
  if (!g_published) g_published = std::move(cx);
  return g_published;
}
std::shared_ptr<ExecContext> published() {
  std::lock_guard g(g_published_lock);
  return g_published;
}

// ---- daemon calls

std::string error_text(const zuzaro::CallError& e) {
  if (e.unreachable()) return "the agent daemon is not answering: " + e.message;
  return "the agent daemon refused it (" + std::to_string(e.status) + "): " + e.message;
}

// Tells a final no from a failure worth repeating. A refusal with 409 is final; one with 503, or
// no answer at all, is not, and finish_job then keeps the action as owed.
bool answered_refusal(const zuzaro::CallError& e) {
  return e.kind == zuzaro::CallError::Kind::Refused && e.status >= 400 && e.status <= 499;
}

// A missing client and anything thrown both become an unreachable error, so callers have one kind
// of failure to handle and such a call counts as unanswered.
Result<json::Value, zuzaro::CallError> daemon_call(ExecContext& cx, std::string_view op, const json::Value& args) {
  try {
    if (!cx.daemon) return std::unexpected(zuzaro::CallError{zuzaro::CallError::Kind::Unreachable, 0, "no daemon client"});
    return cx.daemon->call(op, args);
  } catch (const std::exception& e) {
    return std::unexpected(zuzaro::CallError{zuzaro::CallError::Kind::Unreachable, 0, e.what()});
  } catch (...) {
    return std::unexpected(zuzaro::CallError{zuzaro::CallError::Kind::Unreachable, 0, "the daemon call failed"});
  }
}

json::Object action_args(const Job& job, std::string_view action, const json::Object& more) {
  json::Object a;
  a.push_back("id", job.orch);
  a.push_back("node", job.node);
  a.push_back("executorId", std::string(kExecutorId));
  a.push_back("dispatchId", job.dispatch);
  a.push_back("action", std::string(action));
  // Set after the fixed fields: an entry of `more` with the same name replaces the fixed one.
  for (const auto& [k, v] : more) a.set(k, v);
  return a;
}

// A failure is logged here and handed back, so a caller may drop the result without losing the
// trace.
Result<void, zuzaro::CallError> post_action(ExecContext& cx, const Job& job, std::string_view action,
                                            const json::Object& more) {
  auto r = daemon_call(cx, "orch_exec", json::Value(action_args(job, action, more)));
  if (!r) {
    logs::info_with_details(kLog, std::string(action) + " on " + job.orch + " " + job.node + " (" + job.dispatch +
                                      "): " + error_text(r.error()));
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

// Posts first and records the end afterwards, whatever came of the post. If the daemon gave no
// final answer, the action and its arguments are stored as owed and later ticks post them again.
// For example, 503 on "complete" leaves it owed, while 409 leaves nothing owed.
void finish_job(ExecContext& cx, Job job, std::string_view action, std::string_view end_word,
                const json::Object& more) {
  // Taken before the post, so a slow daemon does not move the end time.
  const std::int64_t now = cx.runner->now_ms();
  auto posted = post_action(cx, job, action, more);
  job.owed.reset();
  if (!posted && !answered_refusal(posted.error()))
    job.owed = orch_jobs::Owed{std::string(action), json::Value(more)}.value();
  job.state = "ended";
  job.ended_at = now;
  job.ended = std::string(end_word);
  orch_jobs::upsert(cx.jobs_path, job);
}

// For a job the daemon has already ended or no longer lists: nothing is posted, just the local row
// is closed. The seat itself is closed by a later tick.
void end_gone_job(ExecContext& cx, Job job, std::string_view end_word, std::int64_t now) {
  forget_stall_record(job.seat);
  // Must run before the state changes below, since it asks whether the row was still open; a row
  // that had already ended does not report its tasks again.
  if (job.kind == "agent" && !job.is_ended() && !job.task_refs.empty())
    cx.runner->report_task_refs(job.project, job.task_refs, std::string(end_word));
  job.state = "ended";
  job.ended_at = now;
  job.ended = std::string(end_word);
  orch_jobs::upsert(cx.jobs_path, job);
}

std::string reminder_text(const Job& j) {
  return "Reminder from REZ: node " + j.node + " of orchestration " + j.orch + " is still open on your dispatch " +
         j.dispatch + ". If it is finished, report it now: rez orch done " + j.orch + " " + j.node + " --dispatch=" +
         j.dispatch + " --summary=\"<what you did; what you found; what is left>\". If you need an answer: rez orch ask " +
         j.orch + " " + j.node + " --dispatch=" + j.dispatch + " \"<question>\". If it cannot be done: rez orch fail " +
         j.orch + " " + j.node + " --dispatch=" + j.dispatch + " --reason=\"<why>\".";
}

std::string stall_text(const Job& j, const std::string& sign) {
  return "Stall-watch marked node " + j.node + " (" + j.title + ") of orchestration " + j.orch + " stalled: " + sign +
         ". Its seat '" + j.seat +
         "' keeps its turn; look at its tab, then answer it, reassign or stop the node. It runs again by itself when "
         "the sign clears.";
}

// The pause has a floor of 500 ms: a tick of 200 gives 500, and one of 2000 stays 2000. This keeps
// a tiny setting from making the loop spin.
std::int64_t pause_ms(const gov::Governor& g) {
  return g.tick_ms <= 500 ? 500 : static_cast<std::int64_t>(g.tick_ms);
}

namespace {

// The pointer leads into `v` and is valid only as long as that value is. A missing key and a value
// that is not text both give null.
const std::string* exec_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}
std::string exec_text_or(const json::Value& v, std::string_view key) {
  const std::string* s = exec_text(v, key);
  return s ? *s : std::string();
}

void exec_load_count(gov::Load& load, const std::string& orch, const std::string& vendor) {
  load.running += 1;
  load.per_orchestration[orch] += 1;
  // A job without a known vendor still counts in the total and for its orchestration.
  if (!vendor.empty()) load.per_vendor[vendor] += 1;
}

fsm::Screen exec_screen(const std::string& state) {
  if (state == "idle" || state == "done") return fsm::Screen::Prompt;
  if (state == "working") return fsm::Screen::Working;
  if (state == "blocked") return fsm::Screen::Dialog;
  return fsm::Screen::Unknown;
}

// Closing a job whose watch asked for Complete.
void exec_complete(ExecContext& cx, const Job& job, const fsm::Action& a, bool terminal_live) {
  // With the terminal gone, the list is read again: if the dispatch has moved to another seat
  // since this copy was taken, the end of the old seat must not complete the job.
  if (!terminal_live) {
    const auto now_jobs = orch_jobs::load(cx.jobs_path);
    if (const Job* j = orch_jobs::of_dispatch(now_jobs, job.dispatch); j && j->seat != job.seat) return;
  }
  const std::string word = a.reason == "success" ? "done" : "failed";
  std::string summary = a.message;
  // With no terminal left, the seat's last note, if there is one, is added to tell how it ended.
  if (!terminal_live)
    if (auto note = cx.runner->last_note(job.project, job.seat)) summary += ": " + *note;
  json::Object more;
  more.push_back("outcome", word);
  more.push_back("summary", summary);
  finish_job(cx, job, "complete", word, more);
}

// Gathers what the daemon, the seat and the stall check say into one input, lets fsm::step decide,
// and carries out its actions. The job is a private copy and is written back at the end, except
// where the job ends on the way.
void exec_supervise(ExecContext& cx, Job job, const json::Value& state, const gov::Governor& g, std::int64_t now) {
  const json::Value* live = state.find("live");
  // A missing or non-boolean `live` counts as not live, and the row is closed with the daemon's
  // word or "gone".
  if (!(live && live->is_bool() && live->as_bool())) {
    const std::string ended = exec_text_or(state, "ended");
    end_gone_job(cx, std::move(job), ended.empty() ? "gone" : ended, now);
    return;
  }
  // The rest watches a seat's screen and prompts, which does not apply to a check.
  if (job.kind == "check") return;
  Runner& r = *cx.runner;
  const auto reading = r.seat_status(job.seat, job.session);
  if (reading && reading->held) r.resume_held_seat(job.seat);
  const bool terminal_live = reading && reading->alive;
  fsm::Input in;
  in.now = now;
  const std::string blocked_by = exec_text_or(state, "blockedBy");
  // The kind of block is kept apart for the step: an open question is Ask, any other text is
  // Other.
  in.hold = blocked_by.empty() ? fsm::Hold::None : blocked_by == "ask" ? fsm::Hold::Ask : fsm::Hold::Other;
  if (auto sign = r.stall_check(job)) {
    in.loop_key = sign->key;
    in.loop_detail = sign->detail;
  }
  // A continuing job counts as a handoff without asking the runner.
  const bool handoff = job.continuing ? true : r.seat_in_handoff(job.seat);
  in.started = job.prompt_sent;
  if (reading) {
    in.output_at = reading->last_activity;
    in.report_at = reading->report_at;
    in.idle = reading->idle;
  }
  // During a handoff a missing terminal is shown as working; taken as Ended, the gap between two
  // sessions would look like the end of the job.
  in.screen = terminal_live ? exec_screen(reading->state) : handoff ? fsm::Screen::Working : fsm::Screen::Ended;
  const fsm::Limits limits{g.heartbeat_ms, g.ask_after_ms, g.stall_after_ms, g.silent_ms, g.max_nudges};
  auto next = fsm::step(job.live, in, limits);
  std::vector<std::string> orchestrators;
  // Entries that are not text are skipped, and a missing list leaves the stall mail without named
  // orchestrators.
  if (const json::Value* o = state.find("orchestrators"); o && o->is_array())
    for (const auto& s : o->as_array())
      if (s.is_string()) orchestrators.push_back(s.as_string());
  for (const auto& a : next.actions) {
    switch (a.kind) {
      // The results are dropped on purpose: post_action has logged a failure, and the supervision
      // goes on.
      case fsm::Action::Kind::Heartbeat: (void)post_action(cx, job, "heartbeat", {}); break;
      case fsm::Action::Kind::Block: (void)post_action(cx, job, "block", json::Object{{"reason", a.message}}); break;
      case fsm::Action::Kind::Unblock: (void)post_action(cx, job, "unblock", {}); break;
      case fsm::Action::Kind::Nudge:
        if (auto err = r.prompt_seat(job.seat, reminder_text(job)))
          logs::info_with_details(kLog, "reminding " + job.seat + ": " + *err);
        break;
      case fsm::Action::Kind::SendFirstPrompt:
        // A prompt that did not go in leaves prompt_sent false, so the next tick's input still
        // says that the job has not started.
        if (auto err = r.prompt_seat(job.seat, job.preamble))
          logs::info_with_details(kLog, "the first prompt of " + job.seat + " did not go in yet: " + *err);
        else
          job.prompt_sent = true;
        break;
      case fsm::Action::Kind::Mail: r.report_stall(job, orchestrators, stall_text(job, a.message)); break;
      // Returns before the save below: finish_job has already stored the row as ended, and saving
      // this copy would set it back to running.
      case fsm::Action::Kind::Complete: exec_complete(cx, job, a, terminal_live); return;
    }
  }
  job.live = next.state;
  orch_jobs::upsert(cx.jobs_path, job);
}

// Goes through the ready nodes in the daemon's order. Each node is either started and added to the
// load, or noted with the reason it waits, unless start_node itself declines. The load and the
// reasons are stored at the end for snapshot.
void exec_ready(ExecContext& cx, const gov::Governor& g, std::optional<std::string>& error,
                const std::vector<Job>& loaded, std::uint64_t loaded_at) {
  auto ready = daemon_call(cx, "orch_ready", json::Value(json::Object{}));
  if (!ready) {
    error = error_text(ready.error());
    return;
  }
  gov::Load load;
  load.free_mb = cx.runner->free_memory_mib();
  load.pressure = cx.runner->memory_pressure();
  // The list as it is now: the tick's own copy when nothing was written since.
  const auto count = [&](const std::vector<Job>& jobs) {
    for (const auto& j : jobs)
      if (!j.is_ended()) exec_load_count(load, j.orch, j.vendor);
  };
  // An unchanged write count means that the tick's copy is still right and saves a read; ended
  // jobs hold no capacity in either case.
  if (orch_jobs::generation() == loaded_at) count(loaded);
  else count(orch_jobs::load(cx.jobs_path));
  std::vector<WaitingEntry> waiting;
  const json::Value* orchs = ready->find("orchestrations");
  if (orchs && orchs->is_array()) {
    for (const auto& o : orchs->as_array()) {
      const std::string id = exec_text_or(o, "id");
      std::vector<NodeView> nodes;
      if (const json::Value* n = o.find("nodes"); n && n->is_array())
        if (auto read = json::from_value<std::vector<NodeView>>(*n)) nodes = std::move(*read);
      gov::Candidate c;
      c.orch = id;
      if (const json::Value* v = o.find("running")) {
        std::uint64_t n = 0;
        // Held at the largest 32-bit value, since a plain cast would wrap a huge count round to a
        // small one.
        if (v->get_u64(n)) c.running = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
      }
      if (const json::Value* v = o.find("spentUsd")) (void)v->get_f64(c.spent_usd);
      if (const json::Value* v = o.find("spendCapUsd")) {
        double cap = 0;
        // The cap is set when the value is a number; otherwise the candidate keeps its default.
        if (v->get_f64(cap)) c.spend_cap_usd = cap;
      }
      for (const auto& node : nodes) {
        auto wait = [&](std::string reason) { waiting.push_back(WaitingEntry{id, node.id, std::move(reason)}); };
        if (node.kind != "agent" && node.kind != "check") {
          wait("a " + node.kind + " node is not run by this executor yet (" +
               (node.kind == "sdk" ? "50.66-T14" : "50.66-S5") + ")");
          continue;
        }
        if (node.host && *node.host != "local") {
          wait("it runs on " + *node.host + ": placement on other KIVs and machines is 50.66-S8");
          continue;
        }
        // The outer optional is empty for a check, which has no profile. A profile that failed to
        // resolve is still passed on, so start_node sees the failure.
        std::optional<Result<ResolvedProfile>> resolved;
        std::string vendor;
        if (node.kind == "agent") {
          resolved = cx.runner->resolve_profile(launch_plan(node).profile);
          if (*resolved && (*resolved)->vendor) vendor = *(*resolved)->vendor;
        }
        c.vendor = vendor;
        // The governor's limits come before the spend gate, so a node without room does not reach
        // it.
        if (auto why = gov::refusal(g, load, c)) {
          wait(*why);
          continue;
        }
        if (auto why = cx.runner->spend_gate(id, node.id, node.runner)) {
          wait(*why);
          continue;
        }
        if (start_node(cx, o, node, g, resolved)) {
          // Counted at once, so the next node in this same pass is measured against a load that
          // includes this one.
          exec_load_count(load, id, vendor);
          if (load.free_mb) {
            const std::uint64_t less = node.kind == "agent" ? 1024 : 256;
            // Reserves memory the new job has not used yet, without falling below zero. With 1500
            // MiB free, an agent leaves 476, a check after it 220, and a second check 0.
            load.free_mb = *load.free_mb > less ? *load.free_mb - less : 0;
          }
        }
      }
      if (g.enabled) {
        subflow_step(cx, o, g, &waiting);
      } else {
        auto nonempty = [&](std::string_view k) {
          const json::Value* v = o.find(k);
          return v && v->is_array() && !v->as_array().empty();
        };
        // While the executor is off these steps are not taken; one entry without a node says so,
        // and just for an orchestration that has some.
        if (nonempty("subflows") || nonempty("edges"))
          waiting.push_back(WaitingEntry{
              id, std::nullopt,
              "the executor is off (PUT /api/orchestrations/executor {enabled:true}): its subflows and edges wait"});
      }
    }
  }
  cx.store_ready(std::move(load), std::move(waiting));
}

}  // namespace

// The order matters: running jobs are supervised first, so capacity freed by an ended job is known
// before new nodes start. Ended rows are settled next, and starting comes last. One time is read
// at the top and used throughout the tick.
void tick(ExecContext& cx, const gov::Governor& g) {
  const std::int64_t now = cx.runner->now_ms();
  // The write count goes first: a write between it and the read makes the
  // ready phase read the list again.
  const std::uint64_t loaded_at = orch_jobs::generation();
  const auto jobs = orch_jobs::load(cx.jobs_path);
  // These pointers lead into `jobs`, which is const and must outlive the loops below.
  std::vector<const Job*> running;
  for (const auto& j : jobs)
    if (j.state == "running") running.push_back(&j);
  std::optional<std::string> error;
  bool states_ok = true;
  // With nothing running there is no states call, and the ready phase may still go ahead.
  if (!running.empty()) {
    json::Array list;
    for (const Job* j : running)
      list.push_back(json::Value(json::Object{{"id", j->orch}, {"node", j->node}, {"dispatch", j->dispatch}}));
    auto states = daemon_call(cx, "orch_dispatch_states", json::Value(json::Object{{"jobs", json::Value(std::move(list))}}));
    if (!states) {
      error = error_text(states.error());
      states_ok = false;
    } else {
      const json::Value* s = states->find("states");
      for (const Job* j : running) {
        // States are matched by dispatch, not by position, so the daemon may answer in another
        // order or leave some out.
        const json::Value* found = nullptr;
        if (s && s->is_array())
          for (const auto& st : s->as_array())
            if (const std::string* d = exec_text(st, "dispatch"); d && *d == j->dispatch) {
              found = &st;
              break;
            }
        if (!found) {
          // A row the daemon stopped listing holds capacity until it has
          // been missing long enough to be taken as gone.
          if (cx.note_missing(j->dispatch) >= kMissingTicks) {
            // Clears the count too, so the map keeps no entry for a closed row.
            cx.note_seen(j->dispatch);
            end_gone_job(cx, *j, "gone", now);
          }
          continue;
        }
        // One sighting starts the count of misses over.
        cx.note_seen(j->dispatch);
        // An exception while one job is supervised is logged and does not keep the others from
        // their turn.
        try {
          exec_supervise(cx, *j, *found, g, now);
        } catch (const std::exception& e) {
          logs::warn(kLog, j->orch + " " + j->node + ": supervising failed: " + e.what());
        }
      }
    }
  }
  // Works on the list as loaded at the top, so a job that ended during this tick is settled on the
  // next one.
  for (const auto& j : jobs) {
    if (!j.is_ended()) continue;
    // An owed action goes out before the seat is closed and the row removed; removing the row
    // first would lose the report.
    if (j.owed) {
      const auto owed = orch_jobs::Owed::of(*j.owed);
      if (!owed) {
        // Nothing this executor can post: the row closes as if it owed nothing.
        logs::warn(kLog, j.orch + " " + j.node + " (" + j.dispatch + ") owes " + json::write(*j.owed) +
                             ", which names no action: it is dropped");
      } else {
        json::Object more;
        if (const json::Object* m = owed->more.get_object()) more = *m;
        auto posted = post_action(cx, j, owed->action, more);
        // No final answer: the row stays as it is and the next tick tries again. A 4xx refusal
        // counts as settled, since repeating it would not help.
        if (!posted && !answered_refusal(posted.error())) continue;
      }
      // The debt alone is cleared here; the row stays, and a later tick closes the seat.
      Job cleared = j;
      cleared.owed.reset();
      orch_jobs::upsert(cx.jobs_path, cleared);
      continue;
    }
    const std::string word = j.ended.value_or("");
    // A job that ended as done or failed keeps its seat open for close_after_ms, so with 60000 it
    // closes a minute after its end. Any other end word closes at once.
    const std::int64_t hold = (word == "done" || word == "failed") ? g.close_after_ms : 0;
    // A row without an end time counts from zero and so is long overdue.
    if (now - j.ended_at.value_or(0) < hold) continue;
    if (!j.seat.empty()) cx.runner->close_seat(j.seat, j.agent.empty() ? std::nullopt : std::optional(j.agent));
    orch_jobs::remove(cx.jobs_path, j.dispatch);
  }
  // If the states call failed, starting is skipped: the job list may then be out of date about
  // what still runs. The error it left goes into the status below.
  if (states_ok) exec_ready(cx, g, error, jobs, loaded_at);
  cx.store_tick(now, std::move(error));
}

// ---- restart recovery

void recover_now(ExecContext& cx) {
  // Works through a copy of the list, so the writes and removals made on the way do not disturb
  // the loop.
  for (auto job : orch_jobs::load(cx.jobs_path)) {
    try {
      if (job.is_ended()) continue;
      // A check is not taken up again; its node is released with the reason.
      if (job.kind == "check") {
        finish_job(cx, job, "release", "released", json::Object{{"reason", "the check was cut by a restart"}});
        continue;
      }
      const auto reading = cx.runner->seat_status(job.seat, job.session);
      if (reading && reading->alive) {
        if (reading->held) cx.runner->resume_held_seat(job.seat);
        // The watch state belongs to one session. If the session is unknown on either side or
        // differs, or the start was not finished, the state is reset and the first prompt is due
        // again; otherwise both are kept and the seat is not prompted twice.
        if (!job.session || !reading->session || *job.session != *reading->session || job.state == "starting") {
          job.live = orch_jobs::FsmState{};
          job.prompt_sent = false;
          job.state = "running";
          orch_jobs::upsert(cx.jobs_path, job);
        }
        logs::info_with_details(kLog, "re-attached " + job.seat + " to " + job.orch + " " + job.node + " (" +
                                          job.dispatch + ")");
        continue;
      }
      // The stored preamble is what the seat would be prompted with, so a job that has one can be
      // launched afresh.
      if (!job.preamble.empty()) {
        logs::info_with_details(kLog, "starting " + job.seat + " again for " + job.orch + " " + job.node + " (" +
                                          job.dispatch + ") after a restart");
        auto profile = cx.runner->resolve_profile(job.profile);
        job.live = orch_jobs::FsmState{};
        job.prompt_sent = false;
        job.state = "starting";
        // Saved as starting before the launch, so another restart in the middle finds the row and
        // tries again.
        orch_jobs::upsert(cx.jobs_path, job);
        // Copied out first because `job` is moved in the same call, and the order in which
        // arguments are evaluated is not fixed.
        auto role = job.role;
        auto worktree = job.worktree;
        seat_launch(cx, std::move(job), std::optional(std::move(profile)), std::move(role), std::move(worktree));
        continue;
      }
      // No live seat and no preamble leave nothing to start from, so the node is given back to the
      // daemon.
      finish_job(cx, job, "release", "released", json::Object{{"reason", "its start was cut by a restart"}});
    } catch (const std::exception& e) {
      logs::warn(kLog, job.orch + " " + job.node + ": its recovery failed: " + e.what());
    }
  }
}

void recover(ExecContext& cx) {
  static std::atomic<bool> done{false};
  // The exchange lets one caller through per process, even when two arrive together. The other
  // returns at once and does not wait for the recovery to finish.
  if (done.exchange(true)) return;
  recover_now(cx);
}

}  // namespace rez::orch_exec
