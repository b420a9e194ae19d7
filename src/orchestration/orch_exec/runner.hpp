#pragma once
// What the executor needs of the rest of the service, as one interface: the
// service's own (the seats, terminals, grants, checks and window) and a
// fake in the tests. Every operation is blocking and called from the
// blocking pool; none of them throws for a bad input.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/orch_exec/names.hpp"
#include "orchestration/orch_jobs/jobs.hpp"
#include "base/result/result.hpp"

namespace rez::loop_templates {
struct Template;
}

namespace rez::orch_exec {

struct ResolvedProfile {
  std::string name;                   // the profile the seat runs
  std::string program;                // the agent program: "claude", "codex"...
  std::optional<std::string> vendor;  // counted against the governor's perVendor
};

// A seat's reading.
struct SeatReading {
  bool alive = false;         // its terminal exists, runs and has not exited
  std::string state;          // "idle", "working", "blocked", "done" or "unknown"
  std::int64_t last_activity = 0;
  std::int64_t report_at = 0;  // the newest hook report of its session, 0 when none
  bool idle = false;           // the hook report reads idle
  bool held = false;           // the session restore brought it back held and it has not exited
  std::optional<std::string> session;
};

// What starting a node's seat is given (the job's own facts and the grant's).
struct SeatDispatch {
  std::string seat, agent, orchestration_id, node_id, dispatch_id, profile, project_id, task, history_ref;
  std::vector<std::string> task_refs, args;
  std::optional<std::string> role, worktree, loadout;
  std::optional<seats::SeatParallel> parallel;  // a claude seat's fence
};

struct LaunchOutcome {
  std::optional<std::string> session, worktree;
  bool prompt_sent = false;
};

struct CheckDispatch {
  std::string project_id, check_id;
  std::optional<std::string> worktree;  // the named worktree it runs in
  std::string label;
};

struct CheckRunResult {
  std::vector<std::string> lines;
  std::string run_id;
  std::optional<std::int32_t> exit_code;
};

// A repetition the stall watch found in the seat's recent activity.
struct StallSign {
  std::string key, detail;
};

struct NodeChanges {
  std::vector<std::string> files, messages;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::int64_t now_ms() = 0;
  virtual Result<ResolvedProfile> resolve_profile(const std::string& profile) = 0;
  virtual Result<LaunchOutcome> dispatch_seat(const SeatDispatch& d) = 0;
  // "busy: ..." while the same check runs.
  virtual Result<CheckRunResult> run_check(const CheckDispatch& c) = 0;
  virtual std::optional<SeatReading> seat_status(const std::string& seat, const std::optional<std::string>& session) = 0;
  virtual bool seat_in_handoff(const std::string& seat) = 0;
  // None when typed and taken, else why not.
  virtual std::optional<std::string> prompt_seat(const std::string& seat, const std::string& text) = 0;
  // The seat closed; with an agent, its live grants revoked too.
  virtual void close_seat(const std::string& seat, const std::optional<std::string>& agent) = 0;
  virtual void resume_held_seat(const std::string& seat) = 0;
  virtual std::optional<std::uint64_t> free_memory_mib() = 0;
  virtual std::optional<double> memory_pressure() = 0;
  virtual void show_seat_tab(const std::string& project, const std::string& seat, const std::string& label,
                             const std::string& orch) = 0;
  virtual void report_task_refs(const std::string& project, const std::vector<std::string>& refs,
                                const std::string& end_word) = 0;
  virtual TierTable tier_setting() = 0;
  virtual std::optional<std::string> head_commit(const std::string& project,
                                                 const std::optional<std::string>& worktree) = 0;
  virtual Result<NodeChanges> node_changes(const std::string& project, const std::optional<std::string>& worktree,
                                           const std::optional<std::string>& base) = 0;
  virtual Result<std::string> quick_ask(const std::string& project, const std::string& question) = 0;
  virtual std::optional<StallSign> stall_check(const orch_jobs::Job& job) = 0;
  virtual void report_stall(const orch_jobs::Job& job, const std::vector<std::string>& recipients,
                            const std::string& text) = 0;
  // The seat's last note, when it left one: the first line of the newest
  // run the project's work history keeps for the seat.
  virtual std::optional<std::string> last_note(const std::string& project, const std::string& seat) = 0;
  // None, or why a node of that runner waits for the spend gate.
  virtual std::optional<std::string> spend_gate(const std::string& orch, const std::string& node,
                                                const std::optional<std::string>& runner) = 0;
  // Passes a verdict notice on to the orchestration's own agent (the tab
  // agent of the project and "orch:<id>") in the background; nothing when
  // that agent has no live seat.
  virtual void tell_verdict(const std::string& project, const std::string& orch, const std::string& verdict) = 0;
  // The loop template of that name as the project's loops would run it.
  virtual Result<std::shared_ptr<const loop_templates::Template>> load_loop_template(const std::string& project,
                                                                                     const std::string& name) = 0;
};

}  // namespace rez::orch_exec
