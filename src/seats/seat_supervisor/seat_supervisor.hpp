#pragma once
// The seat supervisor's record: one JSON file, seat-supervisor.json, with
// every seat the supervisor watches (who it is, how it was started, its
// supervision state, how often it was resumed, its last deaths). The
// supervisor keeps it; the roster reads it. Every change is one whole
// read-modify-write of the file under one process-wide lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "seats/seat_supervisor/records.hpp"
#include "base/json/value.hpp"

namespace rez::seat_supervisor {

// REZ_SEAT_SUPERVISOR when it holds a text that is not blank; else
// seat-supervisor.json in the per-user configuration folder.
std::filesystem::path record_path();

// One object per watched seat, in the byte order of their names: name,
// project, role, coordinator, state, resumes, unit, lastDeath (null, or the
// latest death's at, cause, reason, code, signal, unit, action) and deaths
// (a count). A missing, unreadable or unreadable-as-a-record file gives
// none.
json::Array watched_seats();

// ---------------------------------------------------------------- records

// The file read whole; a missing or unreadable one holds no seats.
std::map<std::string, Watched> load();
std::optional<Watched> record(std::string_view name);
std::vector<std::string> resuming_names();
// {resumes, state, cause, reason, at, action} of the last death; none
// without a record or a death.
std::optional<json::Value> resumed_json(std::string_view name);
// The reason of the last death the supervisor did not act on, else of the
// record's last death.
std::optional<std::string> why_ended(std::string_view name);
// A record in state "running" whose program is alive (and the service not
// stopping its terminals): the seats whose grants a sweep leaves alone.
bool is_kept_running(std::string_view name);
std::vector<std::string> kept_running();
// The service stops its terminals: no exit from now on is supervised.
void set_stopping();
bool stopping();

// What a seat's start hands the supervisor.
struct StartFacts {
  std::string name, project, profile, kind;
  std::optional<std::string> role, coordinator, worktree, loadout, tier, session_id, task;
  std::optional<SeatTask> task_ref;
  std::optional<std::string> grant_parent;
  std::vector<std::string> grant_toolsets;
  std::optional<std::string> grant_id;
  std::uint32_t pid = 0;
};
// Stores the seat as running, with its scope unit and the time now; a seat
// the supervisor is resuming keeps its resumes, deaths and conversation.
void register_seat(const StartFacts& facts);
// Somebody stops the seat: a running or resuming record becomes "stopped"
// so its end is not resumed; whether it changed.
bool note_stopped(std::string_view name);
// The cgroup scope unit (".scope") of a process; none without one.
std::optional<std::string> scope_unit_of(std::uint32_t pid);

// The writes of the supervisor's loop (each whole, under the lock).
bool mark_resuming(std::string_view name);
std::optional<Watched> give_up(std::string_view name);
void set_state(std::string_view name, std::string_view state, const std::optional<Death>& death);
void record_resumed(std::string_view name, bool succeeded, std::string_view state, std::uint32_t attempt,
                    const Death& death);
// At most the 10 newest deaths are kept.
void append_death(Watched& w, Death d);

// ---------------------------------------------------------------- exits

// Why a terminal ended.
struct ExitCause {
  enum class Kind : std::uint8_t { Oomd, OomKiller, Signal, Exit, Interrupted } kind = Kind::Exit;
  std::string unit_or_signal;
  std::int32_t code = 0;
  // "oomd", "oom-killer", "signal", "exit", "interrupted".
  std::string name() const;
  // The sentence that says why it ended.
  std::string reason() const;
};
// From the terminal's code and signal text.
ExitCause cause_of(std::int32_t code, const std::optional<std::string>& signal);

struct SeatExit {
  std::string name;
  std::int32_t code = 0;
  std::optional<std::string> signal;
};
// Queues a seat's end for the loop (room for 256); dropped while the loop
// is down, and once logged when the queue is full.
void report_exit(const std::string& name, std::int32_t code, const std::optional<std::string>& signal);
// The loop takes the queue (its flag up) and drains it.
void loop_up(bool up);
std::vector<SeatExit> take_exits();
// The last death of a seat without a record, for why_ended.
void note_unsupervised_death(const std::string& name, Death d);

struct SeatExitFacts {
  std::optional<std::string> worker_state;
  bool stopping = false, runs_again = false, still_registered = false, handed_off = false;
};
struct SeatExitVerdict {
  enum class Kind : std::uint8_t { NotSupervised, Stopped, Finished, Ended, Resume, GiveUp } kind = Kind::NotSupervised;
  std::string reason;        // NotSupervised
  std::uint32_t attempt = 0;  // Resume
};
SeatExitVerdict decide_exit(const Watched& w, const SeatExitFacts& f, const ExitCause& exit, std::uint32_t limit);

// "[REZ] Your terminal ended (...) and REZ resumed this conversation ...".
std::string resume_prompt(const ExitCause& exit, std::uint32_t attempt, std::uint32_t limit,
                          const std::optional<std::string>& roster);
// "your workers are ...; N message(s) wait in your inbox." for a
// coordinator; `live_state` gives a running worker's seat state, none when
// it has no live seat.
struct MailWorker {
  std::string name, coordinator, state;
};
struct MailMessage {
  std::string to, status;
};
std::optional<std::string> worker_roster(const std::vector<MailWorker>& workers, const std::vector<MailMessage>& messages,
                                         std::string_view coordinator,
                                         const std::function<std::optional<std::string>(const std::string&)>& live_state);
bool is_orchestrator_role(std::string_view role);

// ---------------------------------------------------------------- start-up

// What the start-up pass remembers for the life of the process: the names
// it was given once, those settled, the failures per name, and the records
// already given up but not yet told and released.
struct StartupPass {
  std::optional<std::vector<std::string>> names;
  std::set<std::string, std::less<>> settled;
  std::map<std::string, std::uint32_t, std::less<>> failures;
  std::map<std::string, Watched, std::less<>> pending;
  bool done = false;
};
// The work of the pass. A failure of resuming_names or give_up is that of
// the blocking job (none); give_up answers none when no record is still
// resuming; tell_and_release answers whether the coordinator was told and
// the grants released (a throw is a failure).
struct StartupSteps {
  std::function<std::optional<std::vector<std::string>>()> resuming_names;
  std::function<std::optional<std::optional<Watched>>(const std::string&)> give_up;
  std::function<bool(const Watched&)> tell_and_release;
};
// One pass over the names in order; true when it went through all of them
// (and marked itself done). A name whose telling fails ends the pass the
// first time; the second time it is logged and left as it is.
bool startup_pass(StartupPass& s, const StartupSteps& steps);
inline constexpr std::uint32_t kStartupTries = 3;
// The pass, tried up to kStartupTries times with `pause` between tries;
// after the last failed try the error is logged and false answered. Once
// done it is not run again.
bool settle_at_start(StartupPass& s, const StartupSteps& steps, const std::function<void()>& pause);
// The process's own pass, kept across restarts of the loop.
StartupPass& startup_state();

// The Inbox card of a seat that keeps dying.
struct GiveUpCard {
  std::string title, body, key;
};
GiveUpCard give_up_card(const Watched& w, const ExitCause& exit, std::uint32_t limit);

}  // namespace rez::seat_supervisor
