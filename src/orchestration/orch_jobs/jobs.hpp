#pragma once
// The local executor's job list: one row per node run it started, in one
// JSON file (orch-jobs.json in the configuration folder, or REZ_ORCH_JOBS).
// Rows are written when a node is claimed, changed while the run is
// supervised, marked ended, and removed once the run's seat is closed; the
// file outlives a restart, so the recovery finds what was running.
// Every write holds the lock of its file path, reads the whole list,
// changes it and writes it whole (temporary file, then rename).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "seats/seats/seat_parallel.hpp"

namespace rez::orch_jobs {

// A running job's liveness: when its seat was last seen and nudged, and
// what holds it up.
struct FsmState {
  std::int64_t last_activity = 0;
  std::int64_t last_heartbeat = 0;
  std::optional<std::int64_t> idle_since;
  std::uint32_t nudges = 0;
  std::optional<std::int64_t> nudged_at;
  std::optional<std::string> blocked;
  std::optional<std::string> mailed;
  bool operator==(const FsmState&) const = default;
  static const json::Record<FsmState>& json_record();
};

// An action the daemon has not taken yet, as the executor keeps it in a
// row's `owed` (which is kept as whatever JSON value the row holds).
struct Owed {
  std::string action;
  json::Value more = json::Value(json::Object{});
  static const json::Record<Owed>& json_record();
  // The owed value as {action, more}.
  json::Value value() const;
  // The action a row's owed value names: none when it is not an object
  // with a text `action`.
  static std::optional<Owed> of(const json::Value& owed);
};

struct Job {
  std::string orch, node, dispatch;
  std::uint32_t attempt = 1;
  std::string kind;
  std::string project;
  std::string seat, agent;
  std::optional<std::string> role, worktree;
  std::string title, orch_title;
  std::string profile, vendor;
  std::vector<std::string> args;
  std::optional<std::string> loadout;
  std::optional<seats::SeatParallel> parallel;
  std::optional<std::string> continuing, handed_from;
  std::string preamble;
  bool prompt_sent = false;
  std::optional<std::string> session;
  std::string state = "starting";  // "starting", "running" or "ended"
  std::int64_t started_at = 0;
  FsmState live;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> ended;
  std::optional<json::Value> owed;  // what the seat still owes the executor: an Owed from it
  std::vector<std::string> files;
  std::vector<std::string> task_refs;
  bool is_ended() const { return state == "ended"; }
  static const json::Record<Job>& json_record();
};

// REZ_ORCH_JOBS when it holds more than white space (used as it is), else
// orch-jobs.json in the configuration folder.
std::filesystem::path file_path();
// The override when the executor carries one, else file_path().
std::filesystem::path path(const std::optional<std::filesystem::path>& override_path);

// The list; empty when the file is missing, unreadable or does not parse.
// Never fails and never writes.
std::vector<Job> read_file(const std::filesystem::path& file);
std::vector<Job> load(const std::optional<std::filesystem::path>& override_path = std::nullopt);

// The text a list is written as: pretty JSON, two-space indent ("[]" empty).
std::string list_text(const std::vector<Job>& jobs);

// Replaces the row of the same dispatch (or appends): when the stored row
// was handed from the new row's seat it keeps its seat, session, live,
// promptSent and handedFrom; otherwise a new row without `continuing` on
// the stored row's seat keeps the stored `continuing`.
void upsert(const std::optional<std::filesystem::path>& override_path, const Job& job);
// Drops every row of the dispatch.
void remove(const std::optional<std::filesystem::path>& override_path, std::string_view dispatch);

// The session hand-off's changes to the live job of a seat (the first row
// of that seat that has not ended); each answers whether there was one.
bool set_continuing(const std::optional<std::filesystem::path>& override_path, std::string_view seat,
                    std::string_view fresh_seat);
bool clear_continuing(const std::optional<std::filesystem::path>& override_path, std::string_view seat);
bool hand_over(const std::optional<std::filesystem::path>& override_path, std::string_view seat,
               std::string_view fresh_seat, const std::optional<std::string>& session);

// Grows with every write this process makes to any job list: a reader that
// saw the same number before and after holds the list as it is now.
std::uint64_t generation();

// ---- a seat's job, read afresh from the default file (none, without a
// read, for a name that does not begin "orc-")

// What a seat needs to start: its job's program arguments and the
// orchestration environment (REZ_ORCH_ID, REZ_ORCH_NODE, REZ_DISPATCH_ID):
// the live job of the seat, else the live job a hand-off moves to it.
struct SeatStart {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
std::optional<SeatStart> orchestration_by_id(std::string_view seat);
// The orchestration of the seat's first job in any state.
std::optional<std::string> orchestration_of_seat(std::string_view seat);
// The parallel settings of the seat's job (found as orchestration_by_id finds it).
std::optional<seats::SeatParallel> orchestration_state_by_id(std::string_view seat);
// set_continuing on the default file, refused with "no running
// orchestration job holds the seat '<seat>'" when no live job holds it.
Status mark_continuing(std::string_view seat, std::string_view fresh_seat);

// ---- lookups over a list (first match in list order)

// The first row from `from` on that has not ended: the index, or jobs.size().
std::size_t next_unended(const std::vector<Job>& jobs, std::size_t from = 0);
const Job* any_live(const std::vector<Job>& jobs);
const Job* of_seat(const std::vector<Job>& jobs, std::string_view seat);
const Job* live_of_seat(const std::vector<Job>& jobs, std::string_view seat);
const Job* continuing(const std::vector<Job>& jobs, std::string_view fresh_seat);
const Job* of_dispatch(const std::vector<Job>& jobs, std::string_view dispatch);

// The job an id names, read afresh from the list: the live job of the seat
// of that name, else that seat's first row, else the row of that dispatch.
std::optional<Job> find(std::string_view id, const std::optional<std::filesystem::path>& override_path = std::nullopt);

}  // namespace rez::orch_jobs
