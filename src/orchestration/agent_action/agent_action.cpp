/*
 * Runs an automation's agent action: it hands a prompt to an agent, or wakes an agent's schedule,
 * and then follows the work until it ends. start reads the action as an AgentSpec and takes one of
 * three roads, each of which ends in a failure, a skip or a pending outcome with a link. poll has
 * only that link to go by, so the text a road writes into it must be what poll takes apart. A
 * notice stored under a key made from the same name holds the start time, which limits the wait.
 * Outcomes that end the wait clear the notice, and for a seat they also stop it and revoke its
 * grant.
 */
#include "orchestration/agent_action/agent_action.hpp"

#include "automations/texts.hpp"
#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "governance/agent_grants/store.hpp"

namespace rez::agent_action {

namespace {

using automations::ActionOutcome;
using automations::Link;
using Kind = automations::ActionOutcome::Kind;

constexpr std::string_view kNeedsAgent = "via zuzaro needs the agent that takes the work (agent)";
// Begins with the quote mark and ends with a newline like the quoted lines it follows, so the cut
// is shown inside the quote.
constexpr std::string_view kCutNote =
    "> [the trigger's data is longer than the daemon takes in one prompt, so the rest of it is left out here; it is in "
    "the automation's run]\n";

// Failed and Unavailable carry their message in the third member, while Pending and Done use the
// second. Neither of the first two has a link, so there is nothing to follow afterwards.
ActionOutcome failed(std::string m) { return ActionOutcome{Kind::Failed, {}, std::move(m), {}, {}, false, false}; }
ActionOutcome skipped(std::string m) { return ActionOutcome{Kind::Unavailable, {}, std::move(m), {}, {}, false, false}; }
// person marks a wait that only a human can end, such as an agent's question; an ordinary wait
// leaves it false.
ActionOutcome pending(std::string m, Link link, bool person = false) {
  return ActionOutcome{Kind::Pending, std::move(m), {}, {}, {std::move(link)}, person, false};
}
// An ended run is Done even when it went badly: is_failed sets the flag, and the link and evidence
// are kept, which a Failed outcome does not carry.
ActionOutcome done(std::string summary, Link link, bool is_failed, std::vector<std::string> evidence = {}) {
  ActionOutcome o{Kind::Done, automations::summary_line(summary, 2000), {}, std::move(evidence), {std::move(link)}, false, false};
  o.failed = is_failed;
  return o;
}

// A missing member and one that is not a string both give the empty string. Callers that must tell
// a missing status from an odd one call find first.
std::string text_at(const json::Value& v, std::string_view member) {
  const json::Value* m = v.find(member);
  return m && m->is_string() ? m->as_string() : std::string();
}

// A daemon failure: refused fails the run, anything else skips (at the
// start) or waits (while following).
std::string sentence_of(const zuzaro::RpcFailure& f) {
  // The wording depends on answered and where, while failing, skipping or waiting depends on
  // refused. With no answer and no known place, the message stands alone.
  if (f.answered) return "rez-zuzaro: " + automations::summary_line(f.message, 300);
  if (!f.where.empty()) return "rez-zuzaro at " + f.where + " does not answer: " + automations::summary_line(f.message, 200);
  return f.message;
}
// While following: a refusal fails the run, anything else keeps it waiting.
ActionOutcome follow_failure(const zuzaro::RpcFailure& f, const Link& link) {
  if (f.refused) return failed(automations::summary_line(sentence_of(f), 500));
  return pending(automations::summary_line(sentence_of(f), 300), link);
}

// Nothing has been started that could be followed, so a failure that is not a refusal becomes a
// skip here, where follow_failure would keep waiting.
ActionOutcome start_failure(const zuzaro::RpcFailure& f) {
  const std::string s = automations::summary_line(sentence_of(f), 500);
  return f.refused ? failed(s) : skipped(s);
}

// A string payload is used without JSON quotes, and other values are written as JSON. An absent
// payload, null and an empty string all give empty text, and then the prompt gets no data block at
// all.
std::string trigger_text(const automations::ActionRun& run) {
  if (!run.payload || run.payload->is_null()) return {};
  return run.payload->is_string() ? run.payload->as_string() : json::write(*run.payload);
}

// The first line with content, as it is; empty when there is none.
std::string first_line(std::string_view text) {
  std::size_t at = 0;
  // The bound includes the end of the text, since a text ending in a newline has one last empty
  // line there. For "\n  \n ok\n" the result is " ok": blank lines are passed over, but the line
  // found keeps its indent.
  while (at <= text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!text::trim(line).empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return {};
}

// Of the first 40 lines, each that is not empty as a summary line.
std::vector<std::string> evidence_of(std::string_view result) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The count runs over lines looked at, not lines kept: after 39 blank lines only one more is
  // considered.
  for (int n = 0; n < 40 && at <= result.size(); ++n) {
    const std::size_t nl = result.find('\n', at);
    std::string line = automations::summary_line(result.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at), 300);
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// A seat name read back from a link is used to stop a seat, revoke a grant and clear a notice, so
// it is checked first. The names short_id makes have 11 characters, well within the limit of 32.
bool valid_seat_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// Whole hours only, rounded down: a limit of 5400 seconds would be written as 1.
std::string hours() { return std::to_string(kReportWithinSecs / 3600); }

// Keeps nothing about a single run: s_ is set once, and what a later poll needs is in the link and
// in the notice. The callbacks in s_ for seats and grants may be empty and are tested before use.
class AgentAction final : public automations::AutomationAction {
 public:
  explicit AgentAction(Setup s) : s_(std::move(s)) {}
  std::string name() const override { return "agent"; }
  std::vector<std::string> validate(const json::Value&) const override { return {}; }
  ActionOutcome start(const automations::ActionRun& run) override;
  ActionOutcome poll(const automations::ActionRun& run, const Link& link) override;
  void cancel(std::string_view) override {}
  std::optional<std::string> cancel_pending(const automations::ActionRun& run, const Link& link) override;

 private:
  ActionOutcome schedule_road(const automations::ActionRun& run, const AgentSpec& spec);
  ActionOutcome submit_road(const automations::ActionRun& run, const AgentSpec& spec);
  ActionOutcome tab_road(const automations::ActionRun& run, const AgentSpec& spec);
  ActionOutcome poll_daemon_run(const Link& link, const std::string& agent, const std::string& run_id);
  ActionOutcome poll_schedule_run(const Link& link, const std::string& agent, const std::string& schedule, std::int64_t n);
  ActionOutcome poll_seat(const automations::ActionRun& run, const Link& link, const std::string& agent);
  // The notice holds milliseconds and the limit is in seconds, hence the factor. Without a notice
  // the answer is false, so a road that returns a pending link must set one, or the wait has no
  // end.
  bool timed_out(const std::string& key) const {
    const auto since = automations::notice_since(key);
    return since && s_.now_ms() - *since > kReportWithinSecs * 1000;
  }
  // The seat stopped, its run agent's grant revoked, its start forgotten.
  void release_seat(const std::string& agent) {
    if (s_.seats.stop) s_.seats.stop(agent);
    // The grant is held under the run agent's name, not the seat's: seat au-1f2e3d4c has its grant
    // as aur-1f2e3d4c. The notice below uses the seat's own name.
    if (s_.grants.revoke_live) s_.grants.revoke_live(run_agent_name(agent));
    automations::notice_clear("agent:" + agent);
  }
  // Used for each way a seat's run can end in poll_seat. The link is rebuilt from the seat name
  // and equals the one tab_road gave out.
  ActionOutcome finish_seat(const std::string& agent, std::string summary, bool is_failed, std::vector<std::string> ev = {}) {
    release_seat(agent);
    return done(std::move(summary), Link{"terminal", "seat-" + agent, "agent " + agent}, is_failed, std::move(ev));
  }

  Setup s_;
};

ActionOutcome AgentAction::start(const automations::ActionRun& run) {
  auto spec = json::from_value<AgentSpec>(run.action);
  if (!spec) return failed("not an agent action: " + spec.error().message);
  // The schedule counts only together with zuzaro; any other value of via leads to a tab.
  // schedule_road relies on this test, as it dereferences the schedule unchecked.
  if (spec->via == "zuzaro") return spec->schedule ? schedule_road(run, *spec) : submit_road(run, *spec);
  return tab_road(run, *spec);
}

// Wakes a schedule the agent already has, so the action's own prompt is neither rendered nor sent.
ActionOutcome AgentAction::schedule_road(const automations::ActionRun& run, const AgentSpec& spec) {
  if (!spec.agent) return failed(std::string(kNeedsAgent));
  const std::string& agent = *spec.agent;
  const std::string& schedule = *spec.schedule;
  const std::string caller = "automation:" + run.automation_id;
  auto listed = s_.rpc("schedule_ls", json::Value(json::Object{{"agent", agent}}), std::nullopt);
  if (!listed) return start_failure(listed.error());
  // Looks only for a reason to stop: a paused schedule is skipped before the call that would run
  // it. A schedule not in the list is not refused here, and the daemon decides on it in the next
  // call.
  if (const json::Value* all = listed->find("schedules"); all && all->is_array())
    for (const auto& e : all->as_array()) {
      const json::Value* inner = e.find("schedule");
      if (!inner || text_at(*inner, "id") != schedule) continue;
      if (text_at(e, "state") == "paused")
        return skipped("the schedule " + schedule + " of " + agent +
                       " is paused: its owner paused it, and a trigger does not resume it");
      break;
    }
  auto woken = s_.rpc("schedule_run_now",
                      json::Value(json::Object{{"agent", agent}, {"id", schedule}, {"by", run.trigger_by}}), caller);
  if (!woken) return start_failure(woken.error());
  const json::Value* r = woken->find("run");
  const json::Value* id = r ? r->find("id") : nullptr;
  std::int64_t n = 0;
  // Without a whole number as the run's id there would be nothing to poll for, so this fails
  // although the schedule has been woken.
  if (!id || !id->is_integer() || !id->get_i64(n)) return failed("rez-zuzaro woke the schedule but named no run to follow");
  // For example bee/schedule:nightly:42. poll cuts at the first slash and the last colon, so a
  // schedule id may contain colons, but an agent id must not contain a slash.
  const std::string ref = agent + "/schedule:" + schedule + ":" + std::to_string(n);
  // Starts the clock for timed_out. The poll methods build this key again as "zuzaro:" and the
  // link's ref, so both places must change together.
  automations::notice_set("zuzaro:" + ref, s_.now_ms());
  return pending("the schedule " + schedule + " of rez-zuzaro's agent " + agent + " was woken",
                 Link{"agent-run", ref, agent + " · " + schedule});
}

// Sends the rendered prompt, followed by the trigger's data as quoted lines. The prompt is
// rendered before the agent is looked at, so a template error is reported ahead of a missing
// agent.
ActionOutcome AgentAction::submit_road(const automations::ActionRun& run, const AgentSpec& spec) {
  std::string why;
  auto prompt = automations::render(spec.prompt, run.params, run.payload ? &*run.payload : nullptr, &why);
  if (!prompt) return failed(why);
  if (const std::string data = trigger_text(run); !data.empty()) {
    *prompt += "\n\n";
    const std::size_t used = text::char_count(*prompt);
    // Compared before subtracting because the sizes are unsigned: a prompt already over the limit
    // must give a budget of 0, not a huge number.
    const std::size_t budget = kPromptLimit - kPromptReserve > used ? kPromptLimit - kPromptReserve - used : 0;
    std::size_t total = 0;
    std::size_t at = 0;
    while (true) {
      const std::size_t nl = data.find('\n', at);
      const std::string_view piece = std::string_view(data).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      // The 3 stands for the quote mark, the space and the newline. With a budget of 8, the data
      // "ab\n\nc" costs 5, then 3, then 4: the first two lines fit exactly, and the third is
      // replaced by the note.
      total += text::char_count(piece) + 3;
      // Lines are kept whole or left out, so the first one that does not fit ends the quote. The
      // note itself is not counted against the budget.
      if (total > budget) {
        *prompt += kCutNote;
        break;
      }
      *prompt += piece.empty() ? std::string(">") : "> " + std::string(piece);
      *prompt += "\n";
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }
  if (!spec.agent) return failed(std::string(kNeedsAgent));
  const std::string& agent = *spec.agent;
  const std::string caller = "automation:" + run.automation_id;
  auto sent = s_.rpc("submit", json::Value(json::Object{{"id", agent}, {"content", *prompt}, {"requestId", caller}}), caller);
  if (!sent) return start_failure(sent.error());
  const json::Value* id = sent->find("runId");
  // The run id is the only handle poll_daemon_run has, so an answer without one ends the run as
  // failed even though the prompt was taken.
  if (!id || !id->is_string()) return failed("rez-zuzaro took the prompt but named no run to follow");
  const std::string ref = agent + "/" + id->as_string();
  automations::notice_set("zuzaro:" + ref, s_.now_ms());
  return pending("the prompt was submitted to rez-zuzaro's agent " + agent, Link{"agent-run", ref, agent + " run"});
}

// Starts an agent in a seat of its own in the project's folder. What cannot work in this process
// or without a project is a skip; a prompt that does not render or a grant that cannot be made is
// a failure.
ActionOutcome AgentAction::tab_road(const automations::ActionRun& run, const AgentSpec& spec) {
  std::string why;
  auto prompt = automations::render(spec.prompt, run.params, run.payload ? &*run.payload : nullptr, &why);
  if (!prompt) return failed(why);
  if (const std::string data = trigger_text(run); !data.empty()) *prompt += "\n\n" + data;
  if (!run.project)
    return skipped(
        "a tab agent works in a project's folder, and this automation belongs to no project: make it a project's "
        "automation, or send the prompt to rez-zuzaro (via zuzaro)");
  if (!s_.seats.launch || !s_.grants.mint)
    return skipped("agent seats cannot be started by automations in this process");
  // The seat name comes from the automation's id, so the same id leads to the same seat, grant
  // name and notice key. Here agent is the grant's name, while in poll_seat and release_seat that
  // word means the seat.
  const std::string seat = short_id(run.automation_id);
  const std::string agent = run_agent_name(seat);
  // Made before the launch because the request carries the grant's id.
  auto grant = s_.grants.mint(agent, *run.project, run.automation_id);
  if (!grant) return failed("could not make the agent's grant: " + grant.error().message);
  LaunchRequest req;
  req.seat = seat;
  req.project = *run.project;
  req.prompt = *prompt;
  req.grant_id = *grant;
  // The worker role is a default only when neither is given. A profile alone is passed on without
  // a role.
  if (!spec.role && !spec.profile) {
    req.role = "worker";
  } else {
    req.role = spec.role;
    req.profile = spec.profile;
  }
  // Anything but "none" asks for a worktree, including the record's default "new".
  req.worktree = spec.worktree != "none";
  auto launched = s_.seats.launch(req);
  if (!launched) {
    // No seat will use the grant now, so it is withdrawn at once. The notice is set only after a
    // successful launch, so there is none to clear.
    if (s_.grants.revoke_live) s_.grants.revoke_live(agent);
    const std::string s = automations::summary_line(launched.error().sentence, 500);
    return launched.error().failed ? failed(s) : skipped(s);
  }
  automations::notice_set("agent:" + seat, s_.now_ms());
  const std::string suffix = launched->worktree ? " in worktree " + *launched->worktree : std::string();
  return pending("agent " + seat + " started" + suffix + " with the prompt", Link{"terminal", "seat-" + seat, "agent " + seat});
}

// Finds the right follower from the link alone. The ref bee/schedule:nightly:42 gives agent bee,
// schedule nightly and run 42; bee/r7 gives the daemon run r7; a link of another kind must name a
// seat, as in seat-au-1f2e3d4c.
ActionOutcome AgentAction::poll(const automations::ActionRun& run, const Link& link) {
  if (link.kind == "agent-run") {
    const std::size_t slash = link.ref.find('/');
    if (slash == std::string::npos) return failed("this run's link is not <agent>/<run>");
    const std::string agent = link.ref.substr(0, slash), rest = link.ref.substr(slash + 1);
    if (rest.size() > 8 && rest.starts_with("schedule:")) {
      const std::string tail = rest.substr(9);
      // The last colon is the one before the run number, since the schedule id may have colons of
      // its own.
      const std::size_t colon = tail.rfind(':');
      std::int64_t n = 0;
      const std::string number = colon == std::string::npos ? std::string() : tail.substr(colon + 1);
      // std::stoll would also take leading spaces and a plus sign, so the characters are checked
      // first.
      const bool digits = !number.empty() && number.find_first_not_of("-0123456789") == std::string::npos;
      if (!digits) return failed("this run's link is not <agent>/schedule:<schedule>:<run>");
      try {
        std::size_t used = 0;
        n = std::stoll(number, &used);
        // A minus sign in the middle passes the character check, but std::stoll stops at it: "4-2"
        // reads as 4 with one character used out of three. The throw leads to the same answer as a
        // number too large for the type.
        if (used != number.size()) throw std::invalid_argument(number);
      } catch (const std::exception&) {
        return failed("this run's link is not <agent>/schedule:<schedule>:<run>");
      }
      return poll_schedule_run(link, agent, tail.substr(0, colon), n);
    }
    return poll_daemon_run(link, agent, rest);
  }
  if (!link.ref.starts_with("seat-") || !valid_seat_name(link.ref.substr(5)))
    return failed("this run's terminal link is not an agent's");
  return poll_seat(run, link, link.ref.substr(5));
}

ActionOutcome AgentAction::poll_daemon_run(const Link& link, const std::string& agent, const std::string& run_id) {
  const std::string key = "zuzaro:" + link.ref;
  // Checked before the daemon is asked, so a daemon that stays silent cannot hold the run beyond
  // the limit.
  if (timed_out(key)) {
    automations::notice_clear(key);
    return done(agent + " did not answer within " + hours() + " hours, and the run stops waiting for it", link, true);
  }
  auto runs = s_.rpc("runs", json::Value(json::Object{{"id", agent}, {"limit", 50}}), std::nullopt);
  if (!runs) return follow_failure(runs.error(), link);
  const json::Value* list = runs->find("runs");
  const json::Value* entry = nullptr;
  if (list && list->is_array())
    for (const auto& e : list->as_array())
      if (text_at(e, "runId") == run_id) {
        entry = &e;
        break;
      }
  // A run not among the entries returned is treated as not yet recorded and keeps waiting; the
  // time limit is what ends this if it never appears.
  if (!entry) return pending("rez-zuzaro's agent " + agent + " has not recorded the run yet", link);
  // An entry without a status counts as running. A status this method does not know also ends in
  // the pending answer at the bottom.
  const std::string status = entry->find("status") ? text_at(*entry, "status") : std::string("running");
  if (status == "unanswered") {
    automations::notice_clear(key);
    return done(agent + " ended the run without an answer", link, true);
  }
  if (status == "done") {
    automations::notice_clear(key);
    const std::string result = text_at(*entry, "result");
    const std::string line = first_line(result);
    return done(line.empty() ? agent + " answered" : agent + " answered: " + line, link, false, evidence_of(result));
  }
  return pending(agent + " is working on it", link);
}

ActionOutcome AgentAction::poll_schedule_run(const Link& link, const std::string& agent, const std::string& schedule,
                                             std::int64_t n) {
  const std::string key = "zuzaro:" + link.ref;
  if (timed_out(key)) {
    automations::notice_clear(key);
    return done("the schedule " + schedule + " of " + agent + " did not finish within " + hours() +
                    " hours, and the run stops waiting for it",
                link, true);
  }
  auto runs = s_.rpc("schedule_runs", json::Value(json::Object{{"agent", agent}, {"id", schedule}, {"limit", 200}}),
                     std::nullopt);
  if (!runs) return follow_failure(runs.error(), link);
  const json::Value* list = runs->find("runs");
  const json::Value* entry = nullptr;
  if (list && list->is_array())
    for (const auto& e : list->as_array()) {
      std::int64_t id = 0;
      const json::Value* v = e.find("id");
      // get_i64 must succeed as well as the type test, so an id outside the 64-bit range is passed
      // over and not compared.
      if (v && v->is_integer() && v->get_i64(id) && id == n) {
        entry = &e;
        break;
      }
    }
  if (!entry) return pending("rez-zuzaro has not listed the run of " + schedule + " yet", link);
  const std::string status = entry->find("status") ? text_at(*entry, "status") : std::string("queued");
  const std::string who = agent + "'s schedule " + schedule;
  // Only for endings: it clears the clock. The pending answers must not go through it, or the next
  // poll would find no start time and the limit would be lost.
  auto finish = [&](std::string summary, bool is_failed, std::vector<std::string> ev = {}) {
    automations::notice_clear(key);
    return done(std::move(summary), link, is_failed, std::move(ev));
  };
  if (status == "running") return pending(who + " is running", link);
  if (status == "skipped") {
    const std::string reason = text_at(*entry, "reason");
    // The one skip that counts as a failure, because the schedule is gone. A pre-check that found
    // nothing, and other reasons, end the run as a success with the reason in the summary.
    if (reason == "schedule_removed") return finish(who + " was removed while it was woken, so it did not run", true);
    const std::string how = reason.empty()        ? "it was skipped"
                            : reason == "precheck" ? "its pre-check found nothing to do, so no model was asked"
                                                   : "it was skipped (" + reason + ")";
    return finish(who + " was woken and " + how, false);
  }
  if (status == "done") {
    const std::string result = text_at(*entry, "result");
    const std::string line = first_line(result);
    return finish(line.empty() ? who + " ran" : who + " ran: " + line, false, evidence_of(result));
  }
  if (status == "failed") {
    // Takes the first text that is not empty: the result, then the reason, then a fixed phrase, so
    // the summary does not end in a bare colon.
    std::string why = text_at(*entry, "result");
    if (why.empty()) why = text_at(*entry, "reason");
    if (why.empty()) why = "it did not say why";
    return finish(who + " failed: " + automations::summary_line(why, 300), true);
  }
  return pending(who + " is queued", link);
}

// Follows a tab agent by the state of its seat. The time limit comes first and, unlike on the
// daemon's roads, it also stops the agent.
ActionOutcome AgentAction::poll_seat(const automations::ActionRun& run, const Link& link, const std::string& agent) {
  if (timed_out("agent:" + agent))
    return finish_seat(agent, "agent " + agent + " did not report within " + hours() + " hours and was stopped", true);
  // With no way to ask for the state, the seat counts as working until the time limit ends the
  // wait.
  if (!s_.seats.state) return pending("agent " + agent + " is working", link);
  const SeatState st = s_.seats.state(agent, run.project ? std::optional<std::string_view>(*run.project) : std::nullopt);
  switch (st.kind) {
    case SeatState::Kind::Working:
      return pending("agent " + agent + " is working", link);
    case SeatState::Kind::Dialog:
      // A dialog or a question waits with person set, as the agent cannot go on by itself. The
      // clock is not reset, so the time spent waiting for the answer counts towards the limit.
      return pending("agent " + agent + " is stopped on: " + automations::summary_line(st.text, 300), link, true);
    case SeatState::Kind::Asked:
      return pending("agent " + agent + " asked: " + automations::summary_line(st.text, 300), link, true);
    case SeatState::Kind::Ended:
      return finish_seat(agent, "agent " + agent + " ended without reporting: " + st.text, true);
    case SeatState::Kind::Reported:
      // Only a report goes on to the code below; the other states have returned.
      break;
  }
  std::vector<std::string> ev;
  if (!st.files.empty()) {
    // At most 30 files, each one line of at most 120 bytes.
    std::vector<std::string> first;
    for (std::size_t i = 0; i < st.files.size() && i < 30; ++i) first.push_back(automations::summary_line(st.files[i], 120));
    ev.push_back("files: " + text::join(first, ", "));
  }
  if (st.work) ev.push_back("work: " + automations::summary_line(*st.work, 400));
  const std::string line = first_line(st.text);
  // A report ends the seat whether it tells of success or failure. The summary has only the
  // report's first line with content, and files and work go in as evidence.
  return finish_seat(agent,
                     "agent " + agent + (st.success ? " reported success" : " reported failure") +
                         (line.empty() ? std::string() : ": " + line),
                     !st.success, std::move(ev));
}

// Gives nothing when the cancel was carried out, or a sentence saying why it was not. A daemon run
// only has its clock cleared and no call is sent, so the daemon's agent is not told; a seat is
// stopped and its grant revoked.
std::optional<std::string> AgentAction::cancel_pending(const automations::ActionRun&, const Link& link) {
  if (link.kind == "agent-run") {
    if (link.ref.find('/') != std::string::npos) automations::notice_clear("zuzaro:" + link.ref);
    return std::nullopt;
  }
  if (!link.ref.starts_with("seat-") || !valid_seat_name(link.ref.substr(5)))
    return std::string("this run's terminal link is not an agent's");
  release_seat(link.ref.substr(5));
  return std::nullopt;
}

}  // namespace

// Only kind is required: {"kind":"agent"} reads with via "tab" and worktree "new", which start
// sends down the tab road with a worktree. The record is built on first use and then shared.
const json::Record<AgentSpec>& AgentSpec::json_record() {
  static const auto r = json::record<AgentSpec>(
      "AgentSpec", json::field("kind", &AgentSpec::kind), json::field("role", &AgentSpec::role).defaulted(),
      json::field("profile", &AgentSpec::profile).defaulted(), json::field("prompt", &AgentSpec::prompt).defaulted(),
      json::field("worktree", &AgentSpec::worktree).defaults_to(std::string("new")),
      json::field("via", &AgentSpec::via).defaults_to(std::string("tab")), json::field("agent", &AgentSpec::agent).defaulted(),
      json::field("schedule", &AgentSpec::schedule).defaulted());
  return r;
}

// Shortens text of whatever length to "au-" and eight hex digits of its hash, 11 characters in
// all. The same text gives the same id.
std::string short_id(std::string_view text) { return "au-" + agent_grants::sha256_hex(text).substr(0, 8); }

// Swaps the prefix and does not stack it: au-1f2e3d4c becomes aur-1f2e3d4c, while a name without
// the prefix, such as x, becomes aur-x. Minting and revoking both go through here, so a grant is
// found again under the name it was made with.
std::string run_agent_name(std::string_view id) {
  if (id.size() >= 3 && id.starts_with("au-")) return "aur-" + std::string(id.substr(3));
  return "aur-" + std::string(id);
}

// Fills in the daemon call and the clock only. Until a caller adds the seat launch and the grant
// minting, tab_road answers with a skip.
Setup daemon_setup() {
  Setup s;
  s.rpc = [](std::string_view op, const json::Value& args, const std::optional<std::string>& key) {
    return zuzaro::rpc(op, args, key);
  };
  s.now_ms = [] { return clock::now_unix_ms(); };
  return s;
}

std::shared_ptr<automations::AutomationAction> make_action(Setup setup) {
  // The clock is called without a test when a run starts and in timed_out, so a setup without one
  // gets the real time here. A setup that brings its own clock keeps it.
  if (!setup.now_ms) setup.now_ms = [] { return clock::now_unix_ms(); };
  return std::make_shared<AgentAction>(std::move(setup));
}

void register_action(Setup setup) { automations::register_action(make_action(std::move(setup))); }

}  // namespace rez::agent_action

REZ_JSON_RECORD(rez::agent_action::AgentSpec);
