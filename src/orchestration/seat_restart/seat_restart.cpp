/*
 * Settles what happens after a seat's process ends. handle_exit reads the seat's record, works out
 * the cause, gathers facts and lets decide_exit choose; the chosen branch then records the state,
 * mails the coordinator, posts a card or starts the seat again. The record is the state these
 * steps share, and it is read anew after long waits because a stop or another start may change it
 * meanwhile. The functions sleep and block, so they belong on a blocking thread.
 */
#include "orchestration/seat_restart/seat_restart.hpp"

#include <future>
#include <thread>

#include "governance/agent_grants/sweep.hpp"
#include "seats/lead_seat/lease.hpp"
#include "seats/mail_store/store.hpp"
#include "governance/orch_governor/governor.hpp"
#include "governance/seat_grants/seat_grants.hpp"
#include "seats/seat_supervisor/memory.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/snapshot.hpp"
#include "base/clock/clock.hpp"
#include "seats/seats/start.hpp"
#include "control/api/adapter.hpp"
#include "base/time/time.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "planning/questions/ask.hpp"
#include "service/logs/logs.hpp"

namespace rez::seat_restart {

namespace sv = seat_supervisor;

namespace {

sv::Death restart_death(const sv::SeatExit& e, const sv::ExitCause& c, const std::optional<std::string>& unit,
                        std::string action) {
  return sv::Death{time::now_rfc3339(), c.name(), c.reason(), e.code, e.signal, unit, std::move(action)};
}

// What the stopped seat holds goes; a grant that live seats were made from
// (a coordinator's, its workers running on) stays for them, and only the
// seat's agent token goes.
bool restart_release(const std::string& name) {
  auto done = seat_grants::release_stopped_seat(name, seats::live_snapshot());
  if (!done)
    logs::warn("seat-supervisor", "the grants of the stopped seat '" + name + "' were not all released: " +
                                      done.error().message);
  return done.has_value();
}

// The state the project's mail holds for this worker, one of the facts decide_exit weighs.
// Unreadable mail, no mail and a seat not listed as a worker all give nullopt, so a mail failure
// does not stop the exit from being settled.
std::optional<std::string> restart_worker_state(const std::filesystem::path& root, const sv::Watched& w) {
  auto mail = agent_mail::load(root, w.project);
  if (!mail || !*mail) return std::nullopt;
  auto it = (*mail)->workers.find(w.name);
  if (it == (*mail)->workers.end()) return std::nullopt;
  return it->second.state;
}

// Only an orchestrator gets a roster in its resume prompt, since it has to pick up its workers
// again; other roles and unreadable mail give none, and the prompt is built without it.
std::optional<std::string> restart_roster(const std::filesystem::path& root, const sv::Watched& w) {
  if (!w.role || !sv::is_orchestrator_role(*w.role)) return std::nullopt;
  auto mail = agent_mail::load(root, w.project);
  if (!mail || !*mail) return std::nullopt;
  std::vector<sv::MailWorker> workers;
  for (const auto& [n, x] : (*mail)->workers) workers.push_back({x.name, x.coordinator, x.state});
  std::vector<sv::MailMessage> messages;
  for (const auto& m : (*mail)->messages) messages.push_back({m.to, m.status});
  return sv::worker_roster(workers, messages, w.name, [](const std::string& n) -> std::optional<std::string> {
    if (!seats::is_live(n)) return std::nullopt;
    return seats::state_name_or_done(n).value_or("unknown");
  });
}

// The seat started again on its conversation (or with its task): the
// start's error text, none on success.
std::optional<std::string> restart_start(const Shared& st, const sv::Watched& w, const std::string& prompt) {
  seats::SeatStarter who{st, w.coordinator.value_or("lead"), w.grant_parent, nullptr};
  who.profile_as_asked = true;
  seats::StartAgentBody body;
  body.name = w.name;
  body.profile = w.profile;
  body.project_id = w.project;
  body.task = prompt;
  body.loadout = w.loadout;
  // The role comes back with its charter and its guard, the tier with its
  // model and effort.
  body.role = w.role;
  body.tier = w.tier;
  if (!w.grant_toolsets.empty()) body.grant_toolsets = w.grant_toolsets;
  if (w.session_id) body.resume_session = seats::ResumeSession{w.session_id};
  // The task it was started on stays its task (its reports settle it), while
  // the task is still there: one deleted since leaves the seat on none.
  if (w.task_ref) {
    auto still = seats::resolve_seat_task(st->root, w.task_ref->id, w.task_ref->project, w.project);
    if (still && *still) {
      body.task_id = w.task_ref->id;
      body.task_project = w.task_ref->project;
    }
  }
  // The promise is shared with the completion handler because the wait below can give up after
  // three minutes; a handler that finishes later still has a valid promise to set.
  auto done = std::make_shared<std::promise<http::Response>>();
  auto answer = done->get_future();
  seats::start_seat(std::move(who), std::move(body))
      .start([done](std::optional<http::Response> r, std::exception_ptr) {
        // A start that threw carries no response; it becomes a 500 here, so the waiting thread
        // gets an answer at once instead of running into the timeout.
        done->set_value(r ? std::move(*r) : http::Response::json_text(500, R"({"error":"the seat start failed"})"));
      });
  if (answer.wait_for(std::chrono::minutes(3)) != std::future_status::ready) return "the seat did not start in time";
  http::Response r = answer.get();
  if (r.status == 200) return std::nullopt;
  return r.body.empty() ? "the seat did not start (" + std::to_string(r.status) + ")" : r.body;
}

void restart_resume(const Shared& st, const sv::SeatExit& e, const sv::ExitCause& cause, std::uint32_t attempt,
                    std::uint32_t limit) {
  const auto root = st->root;
  // No seat starts again while the machine is short of memory (five minutes at most).
  sv::wait_for_memory(sv::machine_memory_wait());
  // Read again after the memory wait: only a record still in "resuming" with no live seat may be
  // started, as a stop or another start could have come in between.
  auto w = sv::record(e.name);
  if (!w || w->state != "resuming" || seats::is_live(e.name)) {
    logs::info_with_details("seat-supervisor", "the resume of seat '" + e.name +
                                                   "' is called off: it was stopped or started again meanwhile");
    // A live seat now belongs to a newer incarnation, so only the old grant goes; the full release
    // is meant for a stopped seat. A seat that is not live gives up what it held.
    if (seats::is_live(e.name)) {
      if (w) revoke_earlier_grant(e.name, w->grant_id);
    } else {
      restart_release(e.name);
    }
    return;
  }
  const std::string prompt = sv::resume_prompt(cause, attempt, limit, restart_roster(root, *w));
  auto failed = restart_start(st, *w, prompt);
  if (!failed) {
    const std::string how = w->session_id ? "resumed, the same conversation"
                                          : "started again with its task (no conversation to carry on)";
    // The record is updated before the earlier grant is revoked below, because
    // revoke_earlier_grant compares with the record. w is the copy read before the start, so
    // w->grant_id still names the old grant.
    sv::record_resumed(e.name, true, "running", attempt,
                       restart_death(e, cause, w->unit, w->session_id ? "resumed" : "restarted"));
    tell_coordinator(*w, root,
                     "[REZ] seat '" + w->name + "' died (" + cause.reason() + ") and was " + how +
                         " in a new terminal (attempt " + std::to_string(attempt) + " of " + std::to_string(limit) +
                         "); the others were not touched.");
    revoke_earlier_grant(e.name, w->grant_id);
    return;
  }
  // Losing the race to another start is not a failed resume: marking "gave-up" here would
  // overwrite the record of a seat that runs.
  if (failed->find("already running") != std::string::npos || seats::is_live(e.name)) {
    logs::info_with_details("seat-supervisor", "seat '" + e.name +
                                                   "' was started again by someone else meanwhile; its new record is left alone");
    revoke_earlier_grant(e.name, w->grant_id);
    return;
  }
  // A resume that fails is final: no further attempt is made here even when attempt is below
  // limit, and the coordinator's mail carries the start's error text.
  sv::record_resumed(e.name, false, "gave-up", attempt, restart_death(e, cause, w->unit, "resume-failed"));
  tell_coordinator(*w, root, "[REZ] seat '" + w->name + "' died (" + cause.reason() + ") and could not be resumed: " + *failed);
  post_give_up_card(*w, root, cause, limit);
  restart_release(e.name);
}

}  // namespace

bool tell_coordinator(const sv::Watched& w, const std::filesystem::path& root, const std::string& body) {
  const std::string to = w.coordinator.value_or("lead");
  auto sent = agent_mail::post(root, w.project, w.name, to, "seat_event", body);
  if (!sent)
    logs::warn("seat-supervisor", "could not tell " + to + " about seat '" + w.name + "': " + sent.error().message);
  return sent.has_value();
}

bool handed_off(const std::filesystem::path& root, const sv::Watched& w) {
  auto retired = lead_lease::retired_list(root, w.project);
  if (!retired) return false;
  for (const auto& r : *retired)
    if (r.who.seat == w.name || (w.session_id && r.who.session == w.session_id)) return true;
  return false;
}

void revoke_earlier_grant(const std::string& seat, const std::optional<std::string>& grant_id) {
  if (!grant_id) return;
  // The seat's record names the grant of its current incarnation: that one stays.
  if (auto now = sv::record(seat); now && now->grant_id == grant_id && seats::is_live(seat)) return;
  auto done = agent_grants::revoke_earlier_grant(*grant_id, seat, seats::live_snapshot(), clock::now_unix_secs());
  if (!done)
    logs::warn("seat-supervisor", "could not revoke the earlier grant " + *grant_id + ": " + done.error().message);
}

void post_give_up_card(const sv::Watched& w, const std::filesystem::path& root, const sv::ExitCause& exit,
                       std::uint32_t limit) {
  const auto card = sv::give_up_card(w, exit, limit);
  questions::Ask a;
  a.title = card.title;
  a.body = card.body;
  a.priority = "p1";
  a.options = {questions::QOption{"seen", "Seen", std::string("nothing else is needed"), std::nullopt}};
  a.origin_actor = "kivd";
  a.origin_source = "seat-supervisor";
  a.seat = w.name;
  a.key = card.key;
  if (auto asked = questions::ask(root, w.project, a); !asked)
    logs::warn("seat-supervisor", "the card about seat '" + w.name + "' could not be posted: " + asked.error().message);
}

namespace {

// Why the seat ended, its unit looked at up to `tries` times a second apart.
sv::ExitCause restart_cause(const sv::SeatExit& e, const std::optional<std::string>& unit, std::int64_t since, int tries) {
  // Example with tries 2: the unit is probed at once, then after one second if nothing was found;
  // a finding ends the loop early. Without a unit there is no probe and no sleep, and the cause
  // rests on code and signal alone.
  sv::UnitFinding found = sv::UnitFinding::Nothing;
  for (int i = 0; unit && i < tries && found == sv::UnitFinding::Nothing; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    found = sv::probe_unit(*unit, since);
  }
  return sv::exit_cause(e.code, e.signal, unit, found);
}

}  // namespace

// Runs in order: wait, read record and unit, find the cause, gather facts, decide, act. The record
// is read only after the wait, so a stop that ended the seat has had time to write its state and
// is not taken for a crash.
void handle_exit(const Shared& st, const sv::SeatExit& e) {
  std::this_thread::sleep_for(kSettle);
  auto w = sv::record(e.name);
  const auto mapped = sv::take_unit(e.name);
  // A seat without a record is not resumed. Its death is only noted, and a plain exit with code 0
  // is not even that; with no mapped unit the probe is skipped, otherwise it looks from the mapped
  // time on.
  if (!w) {
    const std::optional<std::string> unit = mapped ? std::optional(mapped->first) : std::nullopt;
    const auto cause = restart_cause(e, unit, mapped ? mapped->second : 0, 1);
    if (!(cause.kind == sv::ExitCause::Kind::Exit && cause.code == 0))
      sv::note_unsupervised_death(e.name, restart_death(e, cause, unit, "reported"));
    return;
  }
  // The unit comes from the record first, then from the mapping taken above, last from the
  // recorded pid; the later choices fill in only what is missing.
  if (!w->unit && mapped) w->unit = mapped->first;
  if (!w->unit) w->unit = sv::scope_unit_of(w->pid);
  const auto cause = restart_cause(e, w->unit, static_cast<std::int64_t>(w->started_at), 2);
  // The seat's own cgroup goes once it stays ended (a resume takes it again).
  const auto release_unit = [&w] {
    if (w->unit) terminal_scope::release_hold(*w->unit);
  };
  sv::SeatExitFacts f;
  f.stopping = sv::stopping();
  f.runs_again = seats::is_live(e.name);
  f.still_registered = seats::is_registered(e.name);
  f.worker_state = restart_worker_state(st->root, *w);
  f.handed_off = handed_off(st->root, *w);
  const std::uint32_t limit = orch_governor::load().seat_restart_limit;
  const auto v = sv::decide_exit(*w, f, cause, limit);
  using K = sv::SeatExitVerdict::Kind;
  std::string written;
  switch (v.kind) {
    case K::NotSupervised: written = e.name + " (\"" + v.reason + "\")"; break;
    case K::Resume: written = e.name + " { attempt: " + std::to_string(v.attempt) + " }"; break;
    default: written = e.name; break;
  }
  logs::info_with_details("seat-supervisor", "seat '" + e.name + "' ended (" + cause.reason() + "): " + written);
  switch (v.kind) {
    // When the seat already runs again under a new start, the old incarnation's grant is all that
    // is cleared here. The test matches the text of v.reason, so a change to that wording changes
    // this branch.
    case K::NotSupervised:
      if (w->state == "running" && !f.stopping && v.reason.find("runs again") != std::string::npos)
        revoke_earlier_grant(e.name, w->grant_id);
      return;
    case K::Stopped:
    case K::Finished:
      sv::set_state(e.name, v.kind == K::Stopped ? "stopped" : "finished", std::nullopt);
      restart_release(e.name);
      release_unit();
      return;
    case K::Ended:
      sv::set_state(e.name, "ended", std::nullopt);
      restart_release(e.name);
      release_unit();
      tell_coordinator(*w, st->root,
                       "[REZ] seat '" + w->name + "' ended by itself without a report (" + cause.reason() +
                           "); it was not resumed.");
      return;
    case K::Resume:
      // Claims the resume in the record first: false means a stop came between the decision and
      // this line, so the seat is released instead of started. restart_resume later checks for
      // this same "resuming" state.
      if (!sv::mark_resuming(e.name)) {
        logs::info_with_details("seat-supervisor", "seat '" + e.name + "' was stopped before its resume began");
        restart_release(e.name);
        return;
      }
      restart_resume(st, e, cause, v.attempt, limit);
      return;
    case K::GiveUp: {
      // The death is stored together with the state, since no record_resumed call follows on this
      // path to add it.
      sv::set_state(e.name, "gave-up", restart_death(e, cause, w->unit, "gave-up"));
      tell_coordinator(*w, st->root,
                       "[REZ] seat '" + w->name + "' died again (" + cause.reason() + ") after " +
                           std::to_string(w->resumes) + " resume(s), the most the governor allows (seatRestartLimit " +
                           std::to_string(limit) + "); it is left stopped.");
      post_give_up_card(*w, st->root, cause, limit);
      restart_release(e.name);
      release_unit();
      return;
    }
  }
}

bool settle_interrupted(const Shared& st, const std::function<void()>& pause) {
  sv::StartupSteps steps;
  steps.resuming_names = []() -> std::optional<std::vector<std::string>> { return sv::resuming_names(); };
  steps.give_up = [](const std::string& name) -> std::optional<std::optional<sv::Watched>> { return sv::give_up(name); };
  steps.tell_and_release = [root = st->root](const sv::Watched& w) {
    const std::uint32_t limit = orch_governor::load().seat_restart_limit;
    // The exit's code and signal are not at hand after the service restarted, so the cause is set
    // directly instead of coming from exit_cause.
    sv::ExitCause interrupted;
    interrupted.kind = sv::ExitCause::Kind::Interrupted;
    const bool told = tell_coordinator(
        w, root, "[REZ] REZ was restarted while it waited to resume seat '" + w.name + "'; it is left stopped.");
    post_give_up_card(w, root, interrupted, limit);
    const bool released = restart_release(w.name);
    // Both steps run before their results are joined, so a failed mail does not keep the grants
    // from being released; a card that cannot be posted is only logged and does not count.
    return told && released;
  };
  return sv::settle_at_start(sv::startup_state(), steps, pause);
}

}  // namespace rez::seat_restart
