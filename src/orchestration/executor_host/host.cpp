#include "orchestration/executor_host/host.hpp"

#include <cstdio>

#include "governance/agent_grants/revoke_agent.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "seats/seats/seats.hpp"
#include "base/json/write.hpp"
#include "control/state/state.hpp"
#include "project/projects/projects.hpp"
#include "repo/builder/builder.hpp"
#include "repo/git/runner.hpp"
#include "repo/resolve/repo_report.hpp"
#include "project/collections/task_checkpoint.hpp"

namespace rez::executor_host {

NodeLauncher real_node_launcher(std::weak_ptr<state::ControlPlaneState> st);

void ReplySlot::fill(Reply r) {
  std::function<void(std::optional<Reply>)> then;
  {
    std::lock_guard lock(mu_);
    if (reply_ || dropped_) return;
    reply_ = std::move(r);
    then = std::exchange(then_, nullptr);
  }
  cv_.notify_all();
  if (then) then(*reply_);
}

void ReplySlot::drop() {
  std::function<void(std::optional<Reply>)> then;
  {
    std::lock_guard lock(mu_);
    if (reply_ || dropped_) return;
    dropped_ = true;
    then = std::exchange(then_, nullptr);
  }
  cv_.notify_all();
  if (then) then(std::nullopt);
}

void ReplySlot::on_reply(std::function<void(std::optional<Reply>)> f) {
  std::optional<std::optional<Reply>> now;
  {
    std::lock_guard lock(mu_);
    if (reply_) now = reply_;
    else if (dropped_) now = std::optional<Reply>();
    else then_ = std::move(f);
  }
  if (now) f(*now);
}

ReplySlot::Waited ReplySlot::wait(std::chrono::milliseconds limit, Reply& out) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return reply_.has_value() || dropped_; })) return Waited::TimedOut;
  if (!reply_) return Waited::Dropped;
  out = *reply_;
  return Waited::Replied;
}

void HostState::send_to_hub(HostMessage m) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    outbox_.push_back(std::move(m));
    wake = wake_;
  }
  if (wake) wake();
}

std::optional<HostMessage> HostState::next_message() {
  std::lock_guard lock(mu_);
  if (outbox_.empty()) return std::nullopt;
  HostMessage m = std::move(outbox_.front());
  outbox_.pop_front();
  return m;
}

bool HostState::has_messages() {
  std::lock_guard lock(mu_);
  return !outbox_.empty();
}

void HostState::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

bool HostState::take_slot() {
  std::lock_guard lock(mu_);
  if (slot_taken_) return false;
  slot_taken_ = true;
  return true;
}

void HostState::put_back_slot() {
  std::lock_guard lock(mu_);
  slot_taken_ = false;
  wake_ = nullptr;
}

bool HostState::driving() {
  std::lock_guard lock(mu_);
  return slot_taken_;
}

std::shared_ptr<ReplySlot> HostState::expect_reply(const std::string& request_id) {
  auto slot = std::make_shared<ReplySlot>();
  std::lock_guard lock(mu_);
  replies_[request_id] = slot;
  return slot;
}

void HostState::forget_reply(const std::string& request_id) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = replies_.find(request_id);
    if (it == replies_.end()) return;
    slot = std::move(it->second);
    replies_.erase(it);
  }
}

void HostState::resolve_request(const std::string& request_id, Reply r) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = replies_.find(request_id);
    if (it == replies_.end()) return;
    slot = std::move(it->second);
    replies_.erase(it);
  }
  slot->fill(std::move(r));
}

std::uint32_t HostState::count_gone(const std::string& workflow_id, const std::string& node_id, bool gone) {
  std::lock_guard lock(mu_);
  auto key = std::pair{workflow_id, node_id};
  if (!gone) {
    gone_.erase(key);
    return 0;
  }
  return ++gone_[key];
}

HostState& host() {
  static HostState* h = [] {
    auto* s = new HostState();
    s->builder = [](std::string_view method, std::string_view path, const std::optional<json::Value>& body) {
      auto got = builder::request(method, path, body);
      if (!got) return BuilderResult(std::unexpected(got.error()));
      return BuilderResult(BuilderAnswer{got->status, std::move(got->body)});
    };
    return s;
  }();
  return *h;
}

HostMessage node_message(HostKind kind, const executor_jobs::Job& job) {
  return HostMessage::node(kind, NodeRef{new_request_id(), job.workflow_id, job.node_id});
}

void send_watch_action(HostState& h, const executor_jobs::Job& job, const WatchAction& action) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, WatchHeartbeat>) h.send_to_hub(node_message(HostKind::Heartbeat, job));
        else if constexpr (std::is_same_v<A, WatchUnblock>) h.send_to_hub(node_message(HostKind::Unblock, job));
        else if constexpr (std::is_same_v<A, WatchBlock>)
          h.send_to_hub(HostMessage::block({new_request_id(), job.workflow_id, job.node_id, a.reason}));
        else if constexpr (std::is_same_v<A, WatchComplete>) {
          h.send_to_hub(HostMessage::complete(
              {new_request_id(), job.workflow_id, job.node_id, a.outcome, a.summary, std::nullopt, std::nullopt}));
          (void)executor_jobs::remove(job.workflow_id, job.node_id);
        }
      },
      action);
}

std::vector<ProjectIds> list_projects(const state::ControlPlaneState& st) {
  std::vector<ProjectIds> out;
  auto listed = projects::list(st.root);
  if (!listed) return out;
  for (const auto& m : *listed) out.push_back({m.id, m.zevireru_project_id, m.repo, m.working_dir});
  return out;
}

std::string zevireru_project_id_in(const std::vector<ProjectIds>& projects, std::string_view id) {
  for (const auto& p : projects)
    if (p.id == id) return p.zevireru_id ? *p.zevireru_id : std::string(id);
  return std::string(id);
}

std::string zevireru_project_id(const state::ControlPlaneState& st, std::string_view id) {
  return zevireru_project_id_in(list_projects(st), id);
}

std::vector<std::string> zevireru_project_ids(const state::ControlPlaneState& st) {
  std::vector<std::string> out;
  for (const auto& p : list_projects(st))
    if (p.zevireru_id) out.push_back(*p.zevireru_id);
  return out;
}

std::optional<std::string> local_project_for_dispatch(const state::ControlPlaneState& st, const DispatchMsg& d) {
  auto hosted = dispatch_zevireru_project(d);
  if (!hosted) return std::nullopt;
  for (const auto& p : list_projects(st))
    if (p.zevireru_id && *p.zevireru_id == *hosted) return p.id;
  return std::nullopt;
}

std::optional<std::pair<std::uint8_t, std::optional<std::string>>> hook_observation(const state::ControlPlaneState& st,
                                                                                    std::string_view project_id) {
  std::optional<std::string> repo;
  for (const auto& p : list_projects(st))
    if (p.id == project_id) repo = p.repo;
  if (!repo || repo->empty()) return std::nullopt;
  const std::string folder = hooks::normal_folder(*repo);
  std::optional<hooks::StatusEntry> best;
  for (auto& e : hooks::known_sessions())
    if (e.cwd == folder && (!best || e.updated_at > best->updated_at)) best = std::move(e);
  if (!best) return std::nullopt;
  return std::pair{static_cast<std::uint8_t>(best->status), best->prompt};
}

std::optional<std::string> close_node_seat(const std::string& agent_name) {
  const bool stopped = seats::stop(agent_name);
  (void)agent_grants::revoke_for_agent(agent_name);
  if (stopped) return std::nullopt;
  return "agent_not_found: no live agent '" + agent_name + "'";
}

}  // namespace rez::executor_host
