/*
 * Seats a lead agent in a terminal for an automation run and then judges what became of it. The
 * returned service holds three closures. `launch` starts the seat, blocks until the start answers,
 * and has the answer turned into either a pane or a sentence saying why the task was not taken.
 * `state` asks the project's agent mail first and falls back to the seat's status document when
 * the mail has nothing to say. `stop` ends the seat and revokes its grant, and `launch` uses it
 * too when a seat came up without its task.
 */
#include "orchestration/agent_action/seat_service.hpp"

#include <condition_variable>
#include <mutex>

#include "automations/texts.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "control/api/adapter.hpp"
#include "governance/seat_grants/seat_grants.hpp"
#include "seats/mail_store/store.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/start.hpp"

namespace rez::agent_action {

namespace {

// Three minutes, applied twice: to the time since the seat's start was noted, and to the age of
// the evidence that it is idle.
constexpr std::int64_t kSettleMs = 180000;

// Gives an empty text for a missing member, a member of another type and an empty string alike, so
// callers need one `empty()` test.
std::string member_text(const json::Value& v, std::string_view member) {
  const json::Value* m = v.find(member);
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

// No result means the mail settles nothing (unknown worker, or running with no open question), and
// the caller goes on to the seat's status. A state other than "running" counts as the end, but
// only "succeeded" counts as success.
std::optional<SeatState> worker_outcome(const agent_mail::MailFile& mail, std::string_view agent) {
  auto w = mail.workers.find(std::string(agent));
  if (w == mail.workers.end()) return std::nullopt;
  if (w->second.state != "running") {
    SeatState s{SeatState::Kind::Reported, {}, w->second.state == "succeeded", {}, {}};
    // Searched from the newest message, so a second report replaces the first. A worker that ended
    // without a report keeps an empty text.
    for (auto it = mail.messages.rbegin(); it != mail.messages.rend(); ++it)
      if (it->kind == "worker_done" && it->from == agent) {
        s.text = it->body;
        s.files = it->files;
        break;
      }
    if (w->second.worktree)
      s.work = "worktree " + *w->second.worktree + (w->second.branch ? " on branch " + *w->second.branch : std::string());
    return s;
  }
  // Answered questions are passed over; the newest one still open wins.
  for (auto it = mail.messages.rbegin(); it != mail.messages.rend(); ++it)
    if (it->kind == "question" && it->from == agent && !it->answer) return SeatState{SeatState::Kind::Asked, it->body, false, {}, {}};
  return std::nullopt;
}

SeatState status_check(const json::Value& status, bool quiet) {
  const std::string state = member_text(status, "agent_status");
  if (state == "idle" || state == "done") {
    std::int64_t age = 0;
    // A missing, non-integer or negative age becomes 0, which can never reach the settling time,
    // so bad evidence reads as still working. The reset matters because `get_i64` may already have
    // stored a negative value.
    if (const json::Value* a = status.find("evidenceAgeMs"); !(a && a->is_integer() && a->get_i64(age) && age >= 0)) age = 0;
    // Both conditions must hold: an idle seat whose start was noted a minute ago is still working,
    // however old its evidence. An age of 180000 gives "180 s"; 179999 is not yet the end.
    if (quiet && age >= kSettleMs)
      return SeatState{SeatState::Kind::Ended,
                       "it sat at its prompt for " + std::to_string(age / 1000) + " s without reporting (rez_agent_done)",
                       false, {}, {}};
    return {};
  }
  if (state == "blocked") {
    std::string reason = "a dialog or a question";
    // A `blocked_prompt` that is a string wins even when empty; `blocked_by` is read only when
    // there is no such string.
    if (const json::Value* p = status.find("blocked_prompt"); p && p->is_string()) reason = p->as_string();
    else if (const json::Value* b = status.find("blocked_by"); b && b->is_string()) reason = b->as_string();
    return SeatState{SeatState::Kind::Dialog, reason, false, {}, {}};
  }
  return {};
}

// The order of the checks decides which reason is told: a dialog outranks the errors, and
// `promptSent` counts only when none of them is present. An answer with both `startError` and
// `promptError` gives the start error.
LaunchRead read_start_answer(const json::Value& a, std::string_view seat) {
  LaunchRead r;
  r.made = true;
  const json::Value* dialog = a.find("dialog");
  if (dialog && dialog->is_object()) {
    std::string q = member_text(*dialog, "question");
    if (q.empty()) q = member_text(*dialog, "text");
    if (!q.empty()) {
      r.sentence = "the agent stopped on a question before it could take the task: " + automations::summary_line(q, 300);
      return r;
    }
  }
  if (const json::Value* b = a.find("blocked"); b && b->is_bool() && b->as_bool()) {
    const std::string screen = member_text(a, "screen");
    r.sentence = "the agent stopped on a dialog before it could take the task" +
                 (screen.empty() ? std::string() : ": " + automations::summary_line(screen, 300));
    return r;
  }
  if (auto e = member_text(a, "startError"); !e.empty()) {
    r.sentence = e;
    return r;
  }
  if (auto e = member_text(a, "workerError"); !e.empty()) {
    r.sentence = "the agent's report could not be routed to the owner's mailbox, so its end would never be seen: " + e;
    return r;
  }
  if (auto e = member_text(a, "promptError"); !e.empty()) {
    r.sentence = "the task could not be typed into the agent: " + e;
    return r;
  }
  if (const json::Value* p = a.find("promptSent"); p && p->is_bool() && p->as_bool()) {
    Launched l;
    const json::Value* pane = a.find("pane");
    l.pane = pane ? member_text(*pane, "pane_id") : std::string();
    if (l.pane.empty()) l.pane = "seat-" + std::string(seat);
    if (const json::Value* w = a.find("worktree"); w && w->is_object() && !member_text(*w, "name").empty())
      l.worktree = member_text(*w, "name");
    r.launched = std::move(l);
    return r;
  }
  const std::string st = member_text(a, "status");
  r.sentence = "the agent was not ready for the task (it reads as " + (st.empty() ? std::string("unknown") : st) + ")";
  return r;
}

// The closures hold the state weakly, so a service that outlives the control plane does not keep
// it alive; each call locks it again.
SeatService seat_service(std::shared_ptr<state::ControlPlaneState> st) {
  std::weak_ptr<state::ControlPlaneState> weak = st;
  SeatService s;
  s.stop = [](std::string_view seat) {
    (void)seats::stop(seat);
    (void)seat_grants::revoke_stopped_seat(seat);
  };
  s.launch = [weak, stop = s.stop](const LaunchRequest& req) -> Result<Launched, LaunchFailure> {
    auto held = weak.lock();
    if (!held) return std::unexpected(LaunchFailure{false, "the control plane has stopped"});
    seats::StartAgentBody body;
    body.name = req.seat;
    body.role = "lead";
    body.profile = req.profile;
    body.project_id = req.project;
    body.task = req.prompt;
    if (req.worktree) body.worktree = req.seat;
    seats::SeatStarter who;
    who.state = held;
    who.coordinator = "automation";
    who.grant_id = req.grant_id;
    who.gone = std::make_shared<std::atomic<bool>>(false);
    // Shared by the waiting thread and the start's callback. The callback owns a reference of its
    // own, so an answer that comes after the timeout still writes to live memory.
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<http::Response> got;
    };
    auto w = std::make_shared<Wait>();
    seats::start_seat(std::move(who), std::move(body)).start([w](std::optional<http::Response> got, std::exception_ptr e) {
      std::lock_guard lk(w->mu);
      // An exception or an empty answer becomes a 500, so the waiter wakes at once and takes the
      // ordinary error path.
      w->got = e || !got ? http::Response::json_text(500, R"({"error":"the seat's start failed"})") : std::move(*got);
      w->cv.notify_all();
    });
    std::unique_lock lk(w->mu);
    // The predicate also covers an answer that came before the wait began.
    if (!w->cv.wait_for(lk, std::chrono::seconds(180), [&] { return w->got.has_value(); }))
      return std::unexpected(LaunchFailure{true, "the seat did not start within 180 s"});
    const http::Response answer = std::move(*w->got);
    lk.unlock();
    auto parsed = json::parse(answer.body);
    const json::Value body_json = parsed ? *parsed : json::Value();
    if (answer.status >= 400) {
      std::string m = member_text(body_json, "error");
      if (m.empty()) m = answer.body;
      return std::unexpected(LaunchFailure{answer.status != 404 && answer.status != 502, automations::summary_line(m, 500)});
    }
    LaunchRead read = read_start_answer(body_json, req.seat);
    if (read.launched) return *read.launched;
    // The start answered, but the task was not taken, so the seat is ended before the failure is
    // returned.
    stop(req.seat);
    return std::unexpected(LaunchFailure{true, read.sentence});
  };
  s.state = [weak](std::string_view seat, std::optional<std::string_view> project) -> SeatState {
    auto held = weak.lock();
    if (held && project)
      if (auto mail = agent_mail::load(held->root, *project); mail && *mail)
        if (auto said = worker_outcome(**mail, seat)) return *said;
    auto status = seats::find_status(seat);
    if (!status) return SeatState{SeatState::Kind::Ended, "its terminal is not there any more", false, {}, {}};
    const auto mark = automations::notice_since("agent:" + std::string(seat));
    const bool quiet = !mark || clock::now_unix_ms() - *mark > kSettleMs;
    return status_check(*status, quiet);
  };
  return s;
}

}  // namespace rez::agent_action
