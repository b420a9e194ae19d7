/*
 * Pushes project code to a remote in the background and writes the result into the project's sync
 * record. A sweep or a caller names a project to start_push, whose job goes through attempt, which
 * decides and pushes, then report, which records, and then either waits for another try or ends in
 * finish. The map running_, guarded by mu_, holds a project's entry for that whole time, pauses
 * included, so its runs never overlap. ServiceHost ties this to git, the sign-in and the runtime;
 * until set_project_side is called it finds no projects.
 */
#include "repo/code_push/pusher.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "base/text/text.hpp"
#include "repo/builder/builder.hpp"
#include "repo/git/artifacts_remote.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/sync.hpp"
#include "repo/repo_sync/select.hpp"
#include "service/logs/logs.hpp"
#include "service/loops/registry.hpp"
#include "service/runtime/blocking.hpp"
#include "service/runtime/timer.hpp"

namespace rez::code_push {

namespace fs = std::filesystem;
using repo_sync::RepoSync;
using repo_sync::SyncState;

namespace {

constexpr std::string_view kScope = "checkpoint";

std::string first_line(std::string_view m) { return std::string(m.substr(0, m.find('\n'))); }

// A linked project counts even before its record carries the flag.
bool wants_cloud(const RepoSync& s, const ProjectInfo& p) { return s.want_cloud || p.zevireru_project_id.has_value(); }

void change(const fs::path& dir, const std::function<void(RepoSync&)>& f) {
  // A failed write is logged by the change itself; the push carries on.
  (void)repo_sync::change(dir, f);
}

}  // namespace

// Failure 1 gives 15 s, failure 6 gives 480 s, and failure 7 would give 960 s but is cut to 600 s.
// Limiting the shift to 6 keeps it defined for large counts, and 0 is treated like 1 so that n - 1
// can't wrap.
std::uint64_t retry_delay_ms(std::uint32_t n) {
  const std::uint32_t shift = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 6);
  return std::min<std::uint64_t>(15ull << shift, 600) * 1000;
}

void Pusher::start_push(const std::string& id) {
  if (!enabled) return;
  {
    std::lock_guard lk(mu_);
    if (auto it = running_.find(id); it != running_.end()) {
      // However many asks arrive during a run, they set the same flag and so lead to one more run.
      it->second = true;
      return;
    }
    // Added under the same lock as the lookup, so two callers can't both start a run.
    running_.emplace(id, false);
  }
  // The job holds a shared pointer to keep the pusher alive, so a Pusher must itself be owned by a
  // shared_ptr.
  auto self = shared_from_this();
  try {
    host_->run([self, id] { self->run_from(id, 0); });
  } catch (const std::exception& e) {
    {
      std::lock_guard lk(mu_);
      // Without a job to remove it, the entry would turn every later ask into a flag that nobody
      // reads.
      running_.erase(id);
    }
    logs::warn(kScope, id + ": could not start the push thread: " + e.what());
  }
}

bool Pusher::running(const std::string& id) {
  std::lock_guard lk(mu_);
  return running_.contains(id);
}

// The pause argument is the index of the next wait. With the three default pauses a run makes up
// to four attempts, each reported; the fourth has no wait left and goes on to finish, which leaves
// further retries to the sweep.
void Pusher::run_from(const std::string& id, std::size_t pause) {
  try {
    const Outcome out = attempt(id);
    report(id, out);
    if (out.kind == OutcomeKind::Retry && pause < pauses_.size()) {
      // The pause is the runtime's clock's; no thread waits through it.
      auto self = shared_from_this();
      // The timer's callback only passes the work on to run, because an attempt blocks on git.
      host_->run_after(pauses_[pause], [self, id, pause] { self->host_->run([self, id, pause] { self->run_from(id, pause + 1); }); });
      return;
    }
  } catch (...) {
    crashed(id);
    return;
  }
  finish(id);
}

// The flag is read and the entry erased or reset under one lock, so an ask either lands before and
// is seen here, or lands after and starts its own run.
void Pusher::finish(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return;
    if (!it->second) {
      running_.erase(it);
      return;
    }
    it->second = false;
  }
  // Called with the lock released, since run_from comes back to finish, which locks mu_ again.
  run_from(id, 0);
}

void Pusher::crashed(const std::string& id) {
  logs::warn(kScope, id + ": the push thread panicked");
  {
    std::lock_guard lk(mu_);
    running_.erase(id);
  }
  try {
    if (auto p = host_->project(id))
      change(p->dir, [](RepoSync& s) {
        // Only a record left at Pushing is corrected; a result that was already reported stands.
        if (s.state != SyncState::Pushing) return;
        s.pending = true;
        s.state = SyncState::Failed;
        s.last_error = "the push stopped unexpectedly; it is tried again";
      });
  } catch (...) {
  }
}

Outcome Pusher::attempt(const std::string& id) {
  auto p = host_->project(id);
  if (!p) return {OutcomeKind::ProjectGone, {}, {}};
  if (!p->repo) return {};
  const RepoSync s = repo_sync::read(p->dir);
  if (!s.want_cloud) {
    if (!p->zevireru_project_id) return {};
    // A linked project without the flag gets it now, so the record alone shows the wish from then
    // on.
    change(p->dir, [](RepoSync& r) { r.want_cloud = true; });
  }
  const auto remote = host_->builder_remote(*p->repo, p->zevireru_project_id);
  const auto head = repo_sync::head_commit(*p->repo);
  // Kept as a lambda so that the checks on the commit come first: a project with nothing to send
  // ends as Nothing even when signed out.
  const auto account = [&]() -> std::optional<Outcome> {
    if (!host_->signed_in()) return Outcome{OutcomeKind::SignedOut, {}, {}};
    if (auto m = host_->sign_in_refusal()) return Outcome{OutcomeKind::Refused, *m, {}};
    return std::nullopt;
  };
  if (remote) {
    if (!head) return {};
    // An unchanged HEAD is still pushed while pending is set, as it is after a failed try.
    if (head == s.last_pushed_sha && !s.pending) return {};
    // A commit that needed a person is not sent again; the next commit has another sha and gets
    // through.
    if (head == s.blocked_at_sha) return {};
    if (auto no = account()) return *no;
    change(p->dir, [](RepoSync& r) { r.state = SyncState::Pushing; });
    auto pushed = host_->push(*p->repo, *remote);
    // This is the HEAD read before the push, so a commit made meanwhile differs from the record
    // and is still seen as unsent.
    if (pushed.kind == PushKind::Pushed) return {OutcomeKind::Done, {}, head};
    if (pushed.kind == PushKind::NeedsPerson) return {OutcomeKind::NeedsPerson, pushed.message, head};
    return {OutcomeKind::Retry, pushed.message, {}};
  }
  if (auto no = account()) return *no;
  auto linked = host_->link_zevireru(id);
  if (!linked) return {OutcomeKind::Retry, linked.error().message, {}};
  if (linked->pushed || !linked->hint) return {OutcomeKind::Done, {}, head};
  // A linked project without commits is done but has no sha, so report leaves the last pushed
  // fields alone.
  if (linked->linked_or_ready && !head) return {OutcomeKind::Done, {}, {}};
  return {OutcomeKind::Retry, *linked->hint, {}};
}

void Pusher::report(const std::string& id, const Outcome& out) {
  // Looked up afresh, because the project may have gone during the attempt.
  auto p = host_->project(id);
  if (!p) return;
  const std::uint64_t now = host_->now_ms();
  switch (out.kind) {
    case OutcomeKind::ProjectGone:
      return;
    case OutcomeKind::Nothing:
      change(p->dir, [](RepoSync& s) {
        // Pending, Failed and Blocked stay as they are; only a leftover Pushing is cleared.
        if (s.state == SyncState::Pushing) s.state = SyncState::Idle;
      });
      return;
    case OutcomeKind::Done:
      logs::info_with_details(kScope, id + ": code is in Ruz Irazuzaru (" +
                                          (out.sha ? out.sha->substr(0, 10) : std::string("nothing to push yet")) + ")");
      change(p->dir, [&](RepoSync& s) {
        s.pending = false;
        s.state = SyncState::Idle;
        s.last_error.reset();
        s.hint.reset();
        s.attempts = 0;
        s.retry_after_ms.reset();
        s.blocked_at_sha.reset();
        if (out.sha) {
          s.last_pushed_sha = *out.sha;
          s.last_pushed_at = now;
        }
      });
      return;
    case OutcomeKind::SignedOut:
      change(p->dir, [](RepoSync& s) {
        s.pending = true;
        s.state = SyncState::Pending;
        s.hint = std::string(kSignedOutHint);
      });
      return;
    case OutcomeKind::Refused:
      // The hint is compared before the change below stores it, so the same refusal is logged once
      // and not at each attempt.
      if (repo_sync::read(p->dir).hint != out.message)
        logs::warn(kScope, id + ": not pushing, the cloud refused the saved sign-in; waiting for a new sign-in");
      change(p->dir, [&](RepoSync& s) {
        s.pending = true;
        s.state = SyncState::Pending;
        s.last_error = out.message;
        s.hint = out.message;
        s.retry_after_ms.reset();
      });
      return;
    case OutcomeKind::NeedsPerson:
      logs::warn(kScope, id + ": push needs a person: " + first_line(out.message));
      change(p->dir, [&](RepoSync& s) {
        // No longer pending, the project waits on blocked_at_sha until its HEAD moves.
        s.pending = false;
        s.state = SyncState::Blocked;
        s.last_error = out.message;
        s.hint = out.message;
        s.blocked_at_sha = out.sha;
        s.retry_after_ms.reset();
      });
      return;
    case OutcomeKind::Retry:
      logs::warn(kScope, id + ": push failed, will retry: " + first_line(out.message));
      change(p->dir, [&](RepoSync& s) {
        // Counted before the delay is worked out, so the first failure waits 15 s and not the
        // value for zero.
        s.attempts += 1;
        s.pending = true;
        s.state = SyncState::Failed;
        s.last_error = out.message;
        s.hint.reset();
        s.retry_after_ms = now + retry_delay_ms(s.attempts);
      });
      return;
  }
}

void Pusher::sweep() {
  if (!enabled) return;
  std::vector<std::string> ids;
  if (host_->signed_in() && !host_->sign_in_refusal()) {
    ids = host_->due_projects();
  }
  // Signed out (or refused), a project whose code moved is still started
  // once: its attempt marks it pending with the reason and sends nothing;
  // being pending, it is not started again until a sign-in works.
  for (auto& id : host_->drifted_projects())
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  for (const auto& id : ids) start_push(id);
}

// Judged from the record and the sign-in alone, so "queued" does not mean that a push is running.
std::string Pusher::cloud_status(const std::string& id) {
  auto p = host_->project(id);
  if (!p || !p->repo) return "local";
  if (!wants_cloud(repo_sync::read(p->dir), *p)) return "local";
  return host_->signed_in() && !host_->sign_in_refusal() ? "queued" : "pending";
}

void Pusher::record_left_out(const std::string& id, const std::vector<repo_sync::LeftOutFile>& files) {
  auto p = host_->project(id);
  if (!p) return;
  const RepoSync s = repo_sync::read(p->dir);
  // An unchanged list is not written again.
  if (!wants_cloud(s, *p) || s.left_out == files) return;
  change(p->dir, [&](RepoSync& r) { r.left_out = files; });
}

// With id 7, a remote whose repository is p-7 wins even if listed last; otherwise the first
// address that parses is used. A failed listing looks like having no remote, which sends attempt
// down the linking path.
std::optional<std::string> artifacts_remote_of(const fs::path& repo, const std::optional<std::string>& zid) {
  auto remotes = git::remotes_with_urls(repo);
  if (!remotes) return std::nullopt;
  std::optional<std::string> first;
  for (const auto& r : *remotes) {
    auto a = git_credentials::parse_artifacts_remote(r.url);
    if (!a) continue;
    if (zid && a->repo == "p-" + *zid) return r.name;
    if (!first) first = r.name;
  }
  return first;
}

PushResult push_result_of(bool conflict, std::string message) {
  if (conflict) return {PushKind::NeedsPerson, std::string(kBuilderAhead)};
  // The size limit is recognised by its wording alone; if that text changes, the failure becomes a
  // Retry.
  if (message.find("takes files up to") != std::string::npos) return {PushKind::NeedsPerson, std::move(message)};
  return {PushKind::Retry, std::move(message)};
}

namespace {

std::atomic<ProjectSide*> g_side{nullptr};

// Before anything is set this returns a side of null functions, so callers test each one before
// use.
ProjectSide side() {
  auto* s = g_side.load();
  return s ? *s : ProjectSide{};
}

class ServiceHost final : public Host {
 public:
  explicit ServiceHost(fs::path root) : root_(std::move(root)) {}
  std::optional<ProjectInfo> project(const std::string& id) override {
    auto s = side();
    return s.project ? s.project(root_, id) : std::nullopt;
  }
  bool signed_in() override { return builder::signed_in(); }
  std::optional<std::string> sign_in_refusal() override {
    auto s = side();
    return s.sign_in_refusal ? s.sign_in_refusal() : std::nullopt;
  }
  Result<LinkResult> link_zevireru(const std::string& id) override {
    auto s = side();
    if (!s.link_zevireru) return fail("linking a project to the mossgate cloud is not available here yet");
    return s.link_zevireru(root_, id);
  }
  std::optional<std::string> builder_remote(const fs::path& repo, const std::optional<std::string>& zid) override {
    return artifacts_remote_of(repo, zid);
  }
  PushResult push(const fs::path& repo, const std::string& remote) override {
    auto r = git::sync_remote(repo, "push", std::nullopt, remote, remote == "origin");
    // A default PushResult means Pushed.
    if (r) return {};
    return push_result_of(r.error().kind == git::OpError::Kind::conflict, r.error().message);
  }
  std::uint64_t now_ms() override {
    // Wall-clock time, because retry times are stored in the record and must still mean something
    // after a restart.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  void run(std::function<void()> job) override { runtime::spawn_blocking(std::move(job)); }
  void run_after(std::chrono::milliseconds pause, std::function<void()> job) override {
    (void)runtime::after(pause, std::move(job));
  }
  std::vector<std::string> due_projects() override { return repo_sync::due_for_retry(root_, now_ms()); }
  std::vector<std::string> drifted_projects() override {
    return repo_sync::needs_push(root_, [this](const fs::path&, const std::string& name) -> std::optional<fs::path> {
      auto p = project(name);
      return p ? p->repo : std::nullopt;
    });
  }

 private:
  fs::path root_;
};

std::mutex g_pusher_mu;
std::shared_ptr<Pusher> g_pusher;

constexpr std::string_view kLoop = "checkpoint-pusher";

// The next sweep is timed only after this one ends, so a slow sweep delays the chain and never
// overlaps itself. Catching the exception here is what keeps the chain going.
void sweep_then_again(std::shared_ptr<Pusher> pusher) {
  runtime::spawn_blocking([pusher] {
    try {
      pusher->sweep();
    } catch (const std::exception& e) {
      logs::warn(kScope, std::string("the sweep failed: ") + e.what());
    }
    (void)runtime::after(std::chrono::seconds(30), [pusher] { sweep_then_again(pusher); });
  });
}

}  // namespace

void set_project_side(ProjectSide s) {
  // Static, so the pointer in g_side stays valid after the call returns.
  static ProjectSide kept;
  kept = s;
  g_side.store(&kept);
}

// The root counts only on the first call; later calls get the same pusher whatever they pass.
std::shared_ptr<Pusher> service_pusher(const fs::path& root) {
  std::lock_guard lk(g_pusher_mu);
  if (!g_pusher) g_pusher = std::make_shared<Pusher>(std::make_shared<ServiceHost>(root));
  return g_pusher;
}

// Each call begins a chain of its own, so one call per process is enough.
void start_sweeps(const fs::path& root) {
  loops::set_state(kLoop, loops::LoopKind::Loop, loops::LoopState::Running);
  sweep_then_again(service_pusher(root));
}

}  // namespace rez::code_push
