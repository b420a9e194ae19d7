#pragma once
// The local orchestration executor: on a fixed beat it asks the agent
// daemon which of its dispatches are live and which nodes are ready,
// supervises the seats it started, reports heartbeats, holds and
// completions, closes ended seats, and claims and starts ready nodes within
// the governor's limits. Every dispatch it makes is a row of the job list.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/orch_exec/runner.hpp"
#include "governance/orch_governor/governor.hpp"
#include "orchestration/orch_jobs/jobs.hpp"
#include "local/zuzaro/zuzaro.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::orch_exec {

inline constexpr std::string_view kExecutorId = "kivd-local";
inline constexpr std::string_view kLog = "orch-exec";

// The way to the agent daemon: one blocking call.
class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual Result<json::Value, zuzaro::CallError> call(std::string_view op, const json::Value& args) = 0;
};

struct WaitingEntry {
  std::string orch;
  std::optional<std::string> node;
  std::string reason;
  bool operator==(const WaitingEntry&) const = default;
  static const json::Record<WaitingEntry>& json_record();
};

struct ExecutorStatus {
  orch_governor::Load load;
  std::vector<WaitingEntry> waiting;
  std::int64_t last_tick = 0;
  std::optional<std::string> error;
};

// One per process: the job list's path (none: its own rule), the daemon,
// the platform, the status behind its lock, and the keys of background
// work in flight.
struct ExecContext {
  std::optional<std::filesystem::path> jobs_path;
  std::shared_ptr<Daemon> daemon;
  std::shared_ptr<Runner> runner;
  // Starts background work (a seat launch, a check run, a router or edge
  // task) and does not wait for it.
  std::function<void(std::function<void()>)> spawn;

  ExecutorStatus snapshot() const;
  void store_ready(orch_governor::Load load, std::vector<WaitingEntry> waiting);
  void store_tick(std::int64_t at, std::optional<std::string> error);
  // Adds the key; false when it was there already.
  bool take_key(const std::string& key);
  void free_key(const std::string& key);
  // Ticks in a row a running dispatch was missing from the daemon's states.
  std::uint32_t note_missing(const std::string& dispatch);
  void note_seen(const std::string& dispatch);
  // For each verdict (keyed by edge, round and time) whether it is news to
  // pass on. Each is news once per process; on the first look at an
  // orchestration within kQuietVerdictsMs of the executor's first look at
  // any, the verdicts already there are only remembered.
  std::vector<bool> verdict_news(const std::string& orch, const std::vector<std::string>& keys, std::int64_t now_ms);
  // The same rule for any keys: each is news once per process, except on
  // the first sight of `marker` within kQuietVerdictsMs of the first look.
  std::vector<bool> news_once(const std::string& marker, const std::vector<std::string>& keys, std::int64_t now_ms);

 private:
  mutable std::mutex status_lock_;
  ExecutorStatus status_;
  std::mutex keys_lock_;
  std::set<std::string> keys_;
  std::mutex missing_lock_;
  std::map<std::string, std::uint32_t> missing_;
  std::mutex verdicts_lock_;
  std::optional<std::int64_t> first_verdict_look_;
  std::set<std::string> verdict_orchs_, verdicts_told_;
};

// How long after its start the executor takes verdicts it finds as old news.
inline constexpr std::int64_t kQuietVerdictsMs = 30'000;

// Ticks in a row a running row may be missing from the daemon's states
// before it ends "gone".
inline constexpr std::uint32_t kMissingTicks = 20;

// The process's executor, once published; later publications keep the first.
std::shared_ptr<ExecContext> publish(std::shared_ptr<ExecContext> cx);
std::shared_ptr<ExecContext> published();

// ---- daemon calls and dispatch actions

// The daemon's answer, or why not.
Result<json::Value, zuzaro::CallError> daemon_call(ExecContext& cx, std::string_view op, const json::Value& args);
// "the agent daemon is not answering: <message>" for a daemon that could
// not be asked; the daemon's own sentence and status for a refusal.
std::string error_text(const zuzaro::CallError& e);
// A refusal the daemon answered (status 400 to 499): nothing is owed for it.
bool answered_refusal(const zuzaro::CallError& e);
// The "orch_exec" argument: id, node, executorId, dispatchId, action, then `more`.
json::Object action_args(const orch_jobs::Job& job, std::string_view action, const json::Object& more);
// The action posted; a failure is logged and given back.
Result<void, zuzaro::CallError> post_action(ExecContext& cx, const orch_jobs::Job& job, std::string_view action,
                                            const json::Object& more);
// The final action posted and the row written "ended" with the end word,
// owing the action when the daemon could not take it.
void finish_job(ExecContext& cx, orch_jobs::Job job, std::string_view action, std::string_view end_word,
                const json::Object& more);
// The row ended without a word to the daemon (it let the dispatch go).
void end_gone_job(ExecContext& cx, orch_jobs::Job job, std::string_view end_word, std::int64_t now);

// ---- the loop

// One tick: supervision, owed actions and closes, then the ready nodes.
void tick(ExecContext& cx, const orch_governor::Governor& g);
// The restart recovery; once per process (later calls do nothing).
void recover(ExecContext& cx);
void recover_now(ExecContext& cx);
// The pause after a tick: tickMs, but 500 ms for 500 or less.
std::int64_t pause_ms(const orch_governor::Governor& g);

// ---- node start and its tasks

// Claims and starts the node; true when this executor took it.
bool start_node(ExecContext& cx, const json::Value& orch, const NodeView& node, const orch_governor::Governor& g,
                const std::optional<Result<ResolvedProfile>>& profile);
void seat_launch(ExecContext& cx, orch_jobs::Job job, const std::optional<Result<ResolvedProfile>>& profile,
                 std::optional<std::string> role, std::optional<std::string> worktree);
void check_run(ExecContext& cx, orch_jobs::Job job);

// ---- the work pass: edges and routers

// What cannot be done (a subflow without its template, a child that could
// not be made) is added to `notes` when given.
void subflow_step(ExecContext& cx, const json::Value& orch, const orch_governor::Governor& g,
                  std::vector<WaitingEntry>* notes = nullptr);
void router_decision(ExecContext& cx, const std::string& orch, const std::string& project, const std::string& key,
                     const json::Value& router);
// Each verdict of the list not yet passed on goes to the orchestration's
// agent as its notice.
void notify_verdicts(ExecContext& cx, const std::string& orch, const std::string& project, const json::Array& verdicts);
// A node's edge events ({edge, round, at}; a missing or negative number
// counts as 0), each handed on once, in list order, keyed
// "<node>/<edge>/<round>/<at>". The first list of a node ("<node>/__first")
// within kQuietVerdictsMs of the executor's first look is only remembered:
// that is the replay of what happened before a restart.
void dispatch_new_edges(ExecContext& cx, const std::string& node, const json::Array& events,
                        const std::function<void(const json::Value&)>& hand_on);
// True when the edge is to be judged again on a later pass.
bool judge_edge(ExecContext& cx, const std::string& orch, const std::string& project, const json::Value& edge);

// The stall watch's current sign for the job's seat: none when it holds no
// calls of the seat or the newest is more than ten minutes older than now.
inline constexpr std::int64_t kStallQuietMs = 600000;
std::optional<StallSign> stall_sign(const orch_jobs::Job& job, std::int64_t now);
// Drops the seat's calls from the stall watch (a node's seat starts clean).
void forget_stall_record(const std::string& seat);

// The reminder and stall texts.
std::string reminder_text(const orch_jobs::Job& job);
std::string stall_text(const orch_jobs::Job& job, const std::string& sign);

}  // namespace rez::orch_exec
