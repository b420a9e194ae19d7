/*
 * Carries a seat through its end, whether its program exits or a caller ends it. An exit reaches
 * the hook, which reports it and leaves the release of grants to a blocking job. A caller's end
 * builds the run record from the registry entry and the terminal, stores it, stops the seat and
 * then tells the window. Liveness is looked up by name, and a name can be taken again, so the exit
 * path asks for it twice.
 */
#include "seats/seats/end.hpp"

#include <atomic>
#include <exception>

#include "seats/claude_sessions/claude_sessions.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "governance/seat_grants/seat_grants.hpp"
#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "seats/seats/seats.hpp"
#include "seats/seats/snapshot.hpp"
#include "seats/seats/start.hpp"
#include "service/paths/spawn.hpp"
#include "control/daemon/desktop.hpp"
#include "service/logs/logs.hpp"

namespace rez::seats {

namespace {

// A named blocking job whose failure is reported, never thrown.
void blocking_job(std::string name, std::function<void()> job) {
  // The job owns its name and callable, since it may run after the caller has returned. The catch
  // keeps a throwing job from reaching the pool.
  paths::post_blocking([name = std::move(name), job = std::move(job)] {
    try {
      job();
    } catch (...) {
      logs::panic(name, std::current_exception());
    }
  });
}

}  // namespace

void watch_seat_exit(const std::string& name, const std::string& terminal_id) {
  pty::watch_exit(terminal_id, [name, terminal_id](std::int32_t code) { on_terminal_exit(name, terminal_id, code); });
}

void on_terminal_exit(const std::string& name, const std::string& terminal_id, std::int32_t code) {
  // If the name is live again, this exit belongs to an earlier terminal and must not be reported
  // as the new seat's.
  if (!is_live(name)) {
    std::optional<std::string> signal;
    if (auto info = pty::terminal_info(terminal_id)) signal = info->exit_signal;
    seat_supervisor::report_exit(name, code, signal);
  }
  blocking_job("seat-end-" + name, [name] {
    if (is_live(name)) return;  // a new seat took the name
    (void)seat_grants::release_stopped_seat(name, live_snapshot());  // its failures are in the log
  });
}

json::Value tab_close_event(const recorder::RunRecord& run, const std::string& project, bool recorded) {
  using K = recorder::EndReason::Kind;
  // Only these two reasons pass a successor on: a handoff to 'w2' gives "successor":"w2", while
  // another kind gives null even if one is set.
  const bool with_successor = run.reason.kind == K::Handoff || run.reason.kind == K::Retired;
  json::Object o;
  o.push_back("projectId", project);
  o.push_back("tabId", run.tab_id);
  o.push_back("archived", true);
  o.push_back("seat", run.name);
  o.push_back("session", run.session_id ? json::Value(*run.session_id) : json::Value(nullptr));
  o.push_back("recordId", recorder::seat_record_id(run));
  o.push_back("recorded", recorded);
  o.push_back("endedBy", run.reason.text());
  o.push_back("successor", with_successor && run.reason.successor ? json::Value(*run.reason.successor)
                                                                   : json::Value(nullptr));
  return json::Value(std::move(o));
}

namespace {

void tell_tab_closed(const recorder::RunRecord& run, recorder::Written written) {
  const auto event = tab_close_event(run, *run.project, written.recorded);
  // A close that no window hears is not tried again here, only logged.
  if (!daemon::deliver_to_desktop("center-tab://close", event))
    logs::write_entry(logs::Level::Info, "service", "seats",
                      run.name + ": no window heard the close of its tab " + run.tab_id +
                          " (it is archived at the window's next start)");
}

void write_run_record(recorder::RunRecord run, recorder::Written written, TabCloseNote note) {
  // The event needs a project id, so a run without a project sends no close.
  if (!run.project) return;
  if (note == TabCloseNote::Now) return tell_tab_closed(run, written);
  blocking_job("seat-close-" + run.name, [run = std::move(run), written] { tell_tab_closed(run, written); });
}

}  // namespace

std::optional<std::pair<bool, recorder::RunRecord>> end_seat_with_record(const std::string& name,
                                                                         recorder::EndReason reason,
                                                                         TabCloseNote note) {
  auto e = find_entry(name);
  if (!e) return std::nullopt;
  // Read before the stop, so the record describes the terminal as the seat left it.
  auto info = pty::terminal_info(e->terminal_id);
  auto run = recorder::build(e->name, e->agent, "agent-" + e->name, e->cwd, e->session_id, e->project,
                             std::move(info), std::move(reason));
  // A session id handed to the program at its start is its own only once
  // the program used it: its hooks reported it, or its transcript is there.
  run.session_reported = e->session_id && (hooks::latest_for_session(*e->session_id).has_value() ||
                                           claude_sessions::find_session(*e->session_id).has_value());
  // Recorded before the stop; the outcome travels on to the window as `recorded`.
  const auto written = recorder::record_run(run);
  const bool live = stop(name);
  write_run_record(run, written, note);
  return std::make_pair(live, std::move(run));
}

bool end_seat(const std::string& name, recorder::EndReason reason, TabCloseNote note) {
  auto r = end_seat_with_record(name, std::move(reason), note);
  // False covers both a seat that is not registered and one whose terminal was no longer live.
  return r && r->first;
}

}  // namespace rez::seats
