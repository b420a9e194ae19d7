// Seat exits: their cause, the bounded queue the loop drains, the decision
// whether to resume, the prompt a resumed seat gets, a coordinator's roster
// and the card about a seat that keeps dying.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "service/logs/logs.hpp"

namespace rez::seat_supervisor {

namespace {

// Ended terminals pass through a mutex-guarded queue from the thread that reports them to the loop
// that drains it, and the rest turns one end into a cause, a verdict, a prompt or a card.
// report_exit queues only after loop_up(true), and take_exits hands over the whole batch. A cause
// from cause_of goes into decide_exit, whose Resume and GiveUp verdicts correspond to
// resume_prompt and give_up_card. Deaths outside supervision sit in a second process-wide map,
// which why_ended reads before the seat's record.
constexpr std::size_t kQueueRoom = 256;

struct ExitQueue {
  std::mutex m;
  std::deque<SeatExit> items;
  std::atomic<bool> up{false};
  std::atomic<bool> full_reported{false};
};
// Allocated once and never deleted, so a thread that still reports an exit while the process shuts
// down finds a live mutex.
ExitQueue& exit_queue() {
  static auto* q = new ExitQueue();
  return *q;
}

struct DeathMap {
  std::mutex m;
  std::map<std::string, Death> last;
};
DeathMap& death_map() {
  static auto* d = new DeathMap();
  return *d;
}

}  // namespace

std::string ExitCause::name() const {
  switch (kind) {
    case Kind::Oomd: return "oomd";
    case Kind::OomKiller: return "oom-killer";
    case Kind::Signal: return "signal";
    case Kind::Exit: return "exit";
    case Kind::Interrupted: return "interrupted";
  }
  return "exit";
}

std::string ExitCause::reason() const {
  switch (kind) {
    case Kind::Oomd:
      return "systemd-oomd ended its scope " + unit_or_signal + " under memory pressure (an out-of-memory kill, not a crash)";
    case Kind::OomKiller:
      return "the kernel's OOM killer ended a process at its scope's memory limit (" + unit_or_signal + ")";
    case Kind::Signal: return "its terminal was ended by a signal (" + unit_or_signal + ")";
    case Kind::Exit: return "its program exited with code " + std::to_string(code);
    case Kind::Interrupted: return "REZ was restarted while it waited to resume it";
  }
  return {};
}

// A non-empty signal name decides the kind, and the code is kept beside it: -1 with SIGKILL gives
// a Signal cause. An empty name counts as no signal and leaves the kind ExitCause starts with.
ExitCause cause_of(std::int32_t code, const std::optional<std::string>& signal) {
  ExitCause c;
  c.code = code;
  if (signal && !signal->empty()) {
    c.kind = ExitCause::Kind::Signal;
    c.unit_or_signal = *signal;
  }
  return c;
}

void report_exit(const std::string& name, std::int32_t code, const std::optional<std::string>& signal) {
  auto& q = exit_queue();
  // Read without the lock. While the loop is down the exit is dropped here, with no log entry.
  if (!q.up.load()) return;
  {
    std::lock_guard lk(q.m);
    if (q.items.size() < kQueueRoom) {
      q.items.push_back(SeatExit{name, code, signal});
      // There was room again, so the next time the queue fills up is logged anew.
      q.full_reported.store(false);
      return;
    }
  }
  // exchange lets one caller through per filling, so a burst past 256 gives one entry instead of
  // hundreds. The lock is released by now, so logging doesn't hold up other reporters.
  if (!q.full_reported.exchange(true))
    logs::write_entry(logs::Level::Error, logs::kServiceSource, "seat-supervisor",
                      "seat exits are not being taken (the loop is down): '" + name +
                          "' and later ones are not supervised");
}

void loop_up(bool up) { exit_queue().up.store(up); }

std::vector<SeatExit> take_exits() {
  auto& q = exit_queue();
  std::lock_guard lk(q.m);
  // The strings are moved out, oldest exit first, and the clear below must stay under the same
  // lock, or an exit queued in between would be lost.
  std::vector<SeatExit> out(std::make_move_iterator(q.items.begin()), std::make_move_iterator(q.items.end()));
  q.items.clear();
  return out;
}

void note_unsupervised_death(const std::string& name, Death d) {
  auto& m = death_map();
  std::lock_guard lk(m.m);
  m.last[name] = std::move(d);
}

// A death noted outside supervision wins over the record's newest one. The inner block ends the
// lock before the record is read, so the two are not nested.
std::optional<std::string> why_ended(std::string_view name) {
  {
    auto& m = death_map();
    std::lock_guard lk(m.m);
    if (auto it = m.last.find(std::string(name)); it != m.last.end()) return it->second.reason;
  }
  auto w = record(name);
  if (w && !w->deaths.empty()) return w->deaths.back().reason;
  return std::nullopt;
}

// The first matching check decides, so their order is the policy: reasons not to supervise come
// first, then ends that were wanted, then the limit. With a limit of 2, a seat with 1 resume gets
// attempt 2, one with 2 is given up, and a limit of 0 gives up at the first death.
SeatExitVerdict decide_exit(const Watched& w, const SeatExitFacts& f, const ExitCause& exit, std::uint32_t limit) {
  using K = SeatExitVerdict::Kind;
  if (f.stopping) return {K::NotSupervised, "the daemon is stopping its terminals", 0};
  if (f.runs_again) return {K::NotSupervised, "a seat of the name runs again", 0};
  if (w.state != "running") return {K::NotSupervised, "it was not running", 0};
  if (!f.still_registered || f.handed_off) return {K::Stopped, "", 0};
  // A worker that has already reported is finished however its terminal ended, so this precedes
  // the look at the exit itself.
  if (f.worker_state && *f.worker_state != "running") return {K::Finished, "", 0};
  // Only code 0 without a signal or memory kill is a clean end, as those set another kind.
  if (exit.kind == ExitCause::Kind::Exit && exit.code == 0) return {K::Ended, "", 0};
  if (w.resumes >= limit) return {K::GiveUp, "", 0};
  return {K::Resume, "", w.resumes + 1};
}

std::string resume_prompt(const ExitCause& exit, std::uint32_t attempt, std::uint32_t limit,
                          const std::optional<std::string>& roster) {
  std::string p = "[REZ] Your terminal ended (" + exit.reason() +
                  ") and REZ resumed this conversation in a new terminal (attempt " + std::to_string(attempt) + " of " +
                  std::to_string(limit) + "). Nothing else was restarted. ";
  // With a roster the seat is told to reattach first, since starting its workers afresh would
  // duplicate ones that are still running. The roster ends in a full stop, so the next sentence is
  // joined by a space.
  if (roster)
    p += "Your workers kept running. Reattach before you start anything: " + *roster +
         " Collect their reports with rez_agent_inbox_wait, and start no worker the roster shows running or done.";
  else
    p += "Carry on with your task where you left off, and report with rez_agent_done when it is finished.";
  return p;
}

std::optional<std::string> worker_roster(const std::vector<MailWorker>& workers, const std::vector<MailMessage>& messages,
                                         std::string_view coordinator,
                                         const std::function<std::optional<std::string>(const std::string&)>& live_state) {
  // No workers means no roster at all, which sends resume_prompt down its plain branch.
  std::vector<MailWorker> mine;
  for (const auto& w : workers)
    if (w.coordinator == coordinator) mine.push_back(w);
  if (mine.empty()) return std::nullopt;
  // Sorted by name, so the text doesn't depend on the order of the mail data.
  std::sort(mine.begin(), mine.end(), [](const MailWorker& a, const MailWorker& b) { return a.name < b.name; });
  std::string items;
  for (const auto& w : mine) {
    std::string state;
    // A "running" state in the mail only says that nothing was reported yet, so the live state is
    // asked for and may still be "not running".
    if (w.state == "running") state = live_state(w.name).value_or("not running");
    else state = "reported " + w.state;
    items += (items.empty() ? "" : ", ") + w.name + " (" + state + ")";
  }
  const auto waiting = std::count_if(messages.begin(), messages.end(), [&](const MailMessage& m) {
    return m.to == coordinator && m.status == "pending";
  });
  return "your workers are " + items + "; " + std::to_string(waiting) + " message(s) wait in your inbox.";
}

bool is_orchestrator_role(std::string_view role) { return role == "orchestration-agent" || role == "orchestrator"; }

GiveUpCard give_up_card(const Watched& w, const ExitCause& exit, std::uint32_t limit) {
  GiveUpCard c;
  c.title = "Seat " + w.name + " keeps dying (" + exit.name() + "): left stopped";
  std::string lines;
  if (auto stored = record(w.name)) {
    const auto& d = stored->deaths;
    std::size_t n = 0;
    // Deaths are stored oldest first, so walking backwards lists the newest five.
    for (auto it = d.rbegin(); it != d.rend() && n < 5; ++it, ++n)
      lines += (lines.empty() ? "" : "\n") + ("- " + it->at + ": " + it->reason + " (" + it->action + ")");
  }
  c.body = "REZ resumed seat **" + w.name + "** " + std::to_string(w.resumes) + " time(s) and it died again: " +
           exit.reason() + ".\n\nIt is left stopped; " + w.coordinator.value_or("lead") +
           " was told by mail. To start it again: `rez session resume` on its tab, or `rez_agent_start` with the same "
           "name and `worktree`. To allow more resumes: `seatRestartLimit` of `PUT /api/orchestrations/executor` (now " +
           std::to_string(limit) + ").\n\nIts last deaths:\n" + lines;
  // The resume count is part of the key, as in "seat-supervisor:w9:2", so cards of one seat at
  // different counts get different keys.
  c.key = "seat-supervisor:" + w.name + ":" + std::to_string(w.resumes);
  return c;
}

}  // namespace rez::seat_supervisor
