#pragma once
// The executor host's shared record and what every part of it does through
// it: the outbox of host messages (which the one driving session drains, so
// messages queued while no session is open wait for the next one, right
// after its hello), the session slot, the reply slots where the hub's ack or
// nack meet the request that waits for them, the builder caller and the
// node launcher. One per process.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orchestration/executor_host/messages.hpp"
#include "orchestration/executor_host/watch.hpp"
#include "orchestration/executor_jobs/jobs.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::executor_host {

// The builder answer as the routes relay it.
struct BuilderAnswer {
  long status = 0;
  json::Value body;
};
using BuilderResult = Result<BuilderAnswer>;
using BuilderCaller =
    std::function<BuilderResult(std::string_view method, std::string_view path, const std::optional<json::Value>& body)>;

// Who a hosted workflow runs for, when an agent's request made it.
struct WorkflowOwner {
  std::string grant, agent;
  bool seat = false;
};

struct LaunchRequest {
  DispatchMsg dispatch;
  std::string project_id, agent_name, brief, history_ref;
  std::optional<WorkflowOwner> owner;
};
// Starts the node's seat; blocking. The error text when it did not start.
using NodeLauncher = std::function<Status(const LaunchRequest&)>;

using Reply = std::variant<AckMsg, NackMsg>;

class ReplySlot {
 public:
  void fill(Reply r);
  void drop();
  // Called once with the reply, or with none when the slot is dropped; at
  // once when that happened already.
  void on_reply(std::function<void(std::optional<Reply>)> f);
  // The reply, none when dropped or when `limit` passed.
  enum class Waited : std::uint8_t { Replied, Dropped, TimedOut };
  Waited wait(std::chrono::milliseconds limit, Reply& out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
  bool dropped_ = false;
  std::function<void(std::optional<Reply>)> then_;
};

class HostState {
 public:
  // ---- the outbox (send_to_hub): never blocks, never fails visibly
  void send_to_hub(HostMessage m);
  std::optional<HostMessage> next_message();
  bool has_messages();
  // Called (from any thread) after every queued message.
  void set_waker(std::function<void()> wake);

  // ---- the session slot
  bool take_slot();
  void put_back_slot();
  bool driving();

  // ---- reply slots
  std::shared_ptr<ReplySlot> expect_reply(const std::string& request_id);
  void forget_reply(const std::string& request_id);
  // Hands an ack or nack to its slot and forgets the slot; dropped without one.
  void resolve_request(const std::string& request_id, Reply r);

  // ---- the job sweep's count of sweeps in a row without seat or hook state
  std::uint32_t count_gone(const std::string& workflow_id, const std::string& node_id, bool gone);

  BuilderCaller builder;
  NodeLauncher launcher;

 private:
  std::mutex mu_;
  std::deque<HostMessage> outbox_;
  std::function<void()> wake_;
  bool slot_taken_ = false;
  std::map<std::string, std::shared_ptr<ReplySlot>> replies_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> gone_;
};

// The process's record; the builder caller and the launcher are the real
// ones until a caller replaces them.
HostState& host();

// A host message of one kind for a job, with a fresh request id.
HostMessage node_message(HostKind kind, const executor_jobs::Job& job);

// The watch action sent to the hub; after a completion the job leaves the
// list (a failure to remove it is ignored).
void send_watch_action(HostState& h, const executor_jobs::Job& job, const WatchAction& action);

// ---- project ids between here and the builder

struct ProjectIds {
  std::string id;
  std::optional<std::string> zevireru_id;
  std::optional<std::string> repo, working_dir;
};
// Every local project with its hosted id and repository; empty when the
// projects cannot be listed.
std::vector<ProjectIds> list_projects(const state::ControlPlaneState& st);
std::string zevireru_project_id_in(const std::vector<ProjectIds>& projects, std::string_view id);
std::string zevireru_project_id(const state::ControlPlaneState& st, std::string_view id);
std::vector<std::string> zevireru_project_ids(const state::ControlPlaneState& st);
std::optional<std::string> local_project_for_dispatch(const state::ControlPlaneState& st, const DispatchMsg& d);

// The hook-reported status code and prompt of the newest agent session in
// the project's repository folder.
std::optional<std::pair<std::uint8_t, std::optional<std::string>>> hook_observation(
    const state::ControlPlaneState& st, std::string_view project_id);

// ---- a completion (the sweep's, or the node-complete route's)

// The commits made since the job started, newest first, reported to the
// builder's history; failures are "[history] …" lines, nothing is returned.
void report_job_commits(const state::ControlPlaneState& st, const executor_jobs::Job& job);

// The sweep's completion: the checkpoint, the commit report, then the
// complete message queued and the job removed. Blocking.
void finish_job(const std::shared_ptr<state::ControlPlaneState>& st, const executor_jobs::Job& job,
                const std::string& outcome, const std::string& summary);

// The seat of a hosted node stopped with its grants revoked; the error text
// when no live seat had the name.
std::optional<std::string> close_node_seat(const std::string& agent_name);

}  // namespace rez::executor_host
