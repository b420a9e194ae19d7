#include "sync/runner/turn.hpp"

#include <algorithm>
#include <chrono>

#include "sync/conflicts/pending.hpp"
#include "sync/conflicts/records.hpp"
#include "sync/guard/allow.hpp"
#include "sync/objects/objects.hpp"
#include "sync/repo/upkeep.hpp"
#include "sync/runner/remote_address.hpp"
#include "sync/synclock/synclock.hpp"

namespace rez::sync::runner {

namespace fs = std::filesystem;
using git::GitCall;
using git::GitError;

RunError RunError::from(const IntegrateError& e) {
  RunError r;
  if (const auto* g = e.git()) {
    r.kind = Kind::Git;
    r.git = *g;
  } else {
    r.kind = Kind::Integrate;
    r.text_ = e.text();
  }
  return r;
}

std::string RunError::text() const {
  switch (kind) {
    case Kind::Git: return git.text();
    case Kind::Integrate: return text_;
    case Kind::Busy: return std::string(kBusyText);
    case Kind::GaveUp: return std::string(kGaveUpText);
  }
  return text_;
}

namespace {

RunError git_failure(GitError e) {
  RunError r;
  r.kind = RunError::Kind::Git;
  r.git = std::move(e);
  return r;
}

RunError integrate_failure(std::string text) {
  RunError r;
  r.kind = RunError::Kind::Integrate;
  r.text_ = std::move(text);
  return r;
}

std::optional<std::string> resolve(const GitCall& repo, const std::string& rev) {
  auto id = objects::commit_id(repo, rev);
  if (!id) return std::nullopt;
  return *id;
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string tracking_ref(std::string_view target_id) { return "refs/remotes/rez-" + std::string(target_id) + "/main"; }

bool remote_ref_missing(const GitError& e) {
  return e.message.find("couldn't find remote ref") != std::string::npos ||
         e.message.find("Couldn't find remote ref") != std::string::npos;
}

bool head_differs(const GitCall& repo, const std::string& rev) {
  const auto head = resolve(repo, "HEAD");
  if (!head) return false;
  const auto other = resolve(repo, rev);
  if (!other) return true;
  return *head != *other;
}

Result<SyncOutcome, RunError> sync_turn(const fs::path& folder, const SyncParams& p) {
  if (auto refused = check_remote_address(p.remote)) return std::unexpected(RunError::from(*refused));
  auto lock = synclock::acquire(folder, std::chrono::seconds(2));
  if (std::holds_alternative<synclock::Busy>(lock)) {
    RunError busy;
    busy.kind = RunError::Kind::Busy;
    return std::unexpected(busy);
  }
  if (const auto* f = std::get_if<synclock::Failed>(&lock)) return std::unexpected(integrate_failure(f->error));

  GitCall local(folder);
  local.set_identity(author_name(p.identity.person, p.identity.device), author_email(p.identity.device));
  GitCall network = local;
  network.timeout = std::chrono::seconds(180);
  network.fsck = true;
  network.with_credential_env(p.secret_env);
  for (const auto& [k, v] : p.env) network.add_env(k, v);

  if (auto r = integrate::recover(local, p.store_hooks); !r) return std::unexpected(RunError::from(r.error()));
  auto git_dir = git::exec_text(local, {"rev-parse", "--absolute-git-dir"});
  if (!git_dir) return std::unexpected(git_failure(git_dir.error()));
  if (const auto pending = conflict_reports::take_pending(*git_dir); !pending.empty()) {
    conflict::FolderFiles files(folder);
    (void)conflict::write_records(files, pending, now_ms());
  }

  SyncOutcome out;
  auto first = checkpoint(local, p.identity, p.provenance, "sync", p.clock);
  if (!first) return std::unexpected(git_failure(first.error()));
  out.checkpoint = std::move(*first);

  const std::string refspec = "+refs/heads/main:" + p.tracking_ref;
  // A remote that is a path on this machine is reached through git's local
  // transport, whose other side runs in that repository: never with its hooks.
  const bool local_remote = p.remote.starts_with('/') || p.remote.starts_with("file://");
  const std::string receive_pack =
      !p.receive_pack.empty() || !local_remote ? p.receive_pack : git::guarded_pack_command("receive-pack");
  const std::string upload_pack =
      !p.upload_pack.empty() || !local_remote ? p.upload_pack : git::guarded_pack_command("upload-pack");
  const integrate::IntegrateContext ctx{local, p.identity, p.clock, p.store_hooks};
  const guard::AllowSet allow = p.allow ? *p.allow : guard::load_allow(folder);
  auto run_git = [&](const std::vector<std::string>& args) -> Result<std::string, GitError> {
    auto r = git::exec_checked(local, args);
    if (!r) return std::unexpected(r.error());
    return git::stdout_text(*r);
  };

  for (std::uint32_t n = 0; n < 5; ++n) {
    out.attempts = n + 1;
    out.remote_missing = false;
    std::vector<std::string> fetch{"fetch", "-q", "--no-tags"};
    if (!upload_pack.empty()) fetch.push_back("--upload-pack=" + upload_pack);
    fetch.insert(fetch.end(), {"--", p.remote, refspec});
    auto fetched = git::exec_checked(network, fetch);
    if (!fetched) {
      if (!remote_ref_missing(fetched.error())) return std::unexpected(git_failure(fetched.error()));
      out.remote_missing = true;
    }
    if (!out.remote_missing) {
      auto merged = integrate::run(ctx, p.tracking_ref);
      if (!merged) return std::unexpected(RunError::from(merged.error()));
      for (int extra = 0; merged->kind == integrate::IntegrateOutcome::Kind::LocalChanges && extra < 3; ++extra) {
        auto again = checkpoint(local, p.identity, p.provenance, "sync", p.clock);
        if (!again) return std::unexpected(git_failure(again.error()));
        merged = integrate::run(ctx, p.tracking_ref);
        if (!merged) return std::unexpected(RunError::from(merged.error()));
      }
      if (merged->kind == integrate::IntegrateOutcome::Kind::Merged)
        out.conflicts.insert(out.conflicts.end(), merged->conflicts.begin(), merged->conflicts.end());
      out.integrate = std::move(*merged);
    }
    auto head = objects::commit_id(local, "HEAD");
    if (!head) return std::unexpected(git_failure(head.error()));
    out.head = *head;
    const auto remote_commit = out.remote_missing ? std::nullopt : resolve(local, p.tracking_ref);
    if (remote_commit && *remote_commit == out.head) return out;

    // Nothing leaves the machine unscanned.
    std::vector<std::string> exclude;
    if (remote_commit) exclude.push_back(*remote_commit);
    auto hits = guard::scan_unpushed(run_git, exclude, out.head, allow);
    if (!hits) return std::unexpected(git_failure(hits.error()));
    if (!hits->empty()) {
      out.findings = std::move(*hits);
      return out;
    }
    if (p.before_push) p.before_push();
    std::vector<std::string> push{"push", "-q"};
    if (!receive_pack.empty()) push.push_back("--receive-pack=" + receive_pack);
    push.insert(push.end(), {"--", p.remote, "refs/heads/main:refs/heads/main"});
    auto pushed = git::exec_checked(network, push);
    if (pushed) {
      (void)git::exec(local, {"update-ref", p.tracking_ref, out.head});
      out.pushed = true;
      return out;
    }
    if (pushed.error().kind != git::GitFailureKind::StaleRef) return std::unexpected(git_failure(pushed.error()));
    const auto wait = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(500) * (1u << n), std::chrono::seconds(15));
    if (p.sleeper) p.sleeper(wait);
  }
  RunError gave_up;
  gave_up.kind = RunError::Kind::GaveUp;
  return std::unexpected(gave_up);
}

TargetSyncResult sync_with_target(SyncTarget& target, const TargetSyncRequest& req) {
  TargetSyncResult result;
  const std::string tracking = tracking_ref(req.target_id);
  const GitCall local(req.folder);
  if (req.quick_check) {
    // Both local commits from one git run when both exist (the usual case).
    std::optional<std::string> known, head;
    if (auto both = git::exec(local, {"rev-parse", "HEAD^{commit}", tracking + "^{commit}"}); both && both->code == 0) {
      const std::string out = git::stdout_text(*both);
      const auto nl = out.find('\n');
      if (nl == 40 && out.size() >= 81) {
        head = out.substr(0, 40);
        known = out.substr(41, 40);
      }
    }
    if (!head) {
      known = resolve(local, tracking);
      head = resolve(local, "HEAD");
    }
    std::optional<std::string> remote;
    if (req.hint == TargetSyncRequest::Hint::Ask) {
      auto h = target.head(req.project, false);
      if (!h) {
        result.kind = TargetSyncResult::Kind::TargetFailed;
        result.target_error = h.error();
        return result;
      }
      remote = *h;
    } else if (req.hint == TargetSyncRequest::Hint::Known) {
      remote = req.known_head;
    }
    if (!remote && !head) return result;  // Unchanged, no head
    if (remote && known && head && *remote == *known && *known == *head) {
      (void)repo::write_exclude(req.folder);  // upkeep: git keeps its own rules meanwhile
      auto st = git::exec(local, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
      if (st && st->code == 0 && st->stdout_bytes.empty()) {
        result.remote_head = remote;
        return result;
      }
    }
  }
  auto failed = [&](const SyncError& e) {
    result.kind = TargetSyncResult::Kind::TargetFailed;
    result.target_error = e;
    return result;
  };
  auto lease = target.take_lease(req.project, std::chrono::seconds(300));
  if (!lease) return failed(lease.error());
  auto address = target.ensure_repo(req.project, false);
  if (!address) return failed(address.error());
  auto env = target.git_transport(req.project, true, std::chrono::seconds(180));
  if (!env) return failed(env.error());

  SyncParams p;
  p.secret_env = env->secret;
  p.env = env->plain;
  p.receive_pack = env->receive_pack;
  p.upload_pack = env->upload_pack;
  p.identity = req.identity;
  p.clock = req.clock;
  p.store_hooks = req.store_hooks;
  p.remote = *address;
  p.tracking_ref = tracking;
  p.provenance = req.provenance;
  p.sleeper = req.sleeper;
  p.allow = req.allow;
  p.before_push = req.before_push;
  auto turn = sync_turn(req.folder, p);
  if (turn) {
    result.kind = TargetSyncResult::Kind::Synced;
    if (turn->pushed)
      result.event_recorded = target.announce(MovedEvent{req.project, turn->head, req.identity.device, false}).has_value();
    result.outcome = std::move(*turn);
    return result;
  }
  const RunError& e = turn.error();
  if (e.kind == RunError::Kind::Git &&
      (e.git.kind == git::GitFailureKind::Offline || e.git.kind == git::GitFailureKind::Server ||
       e.git.kind == git::GitFailureKind::Timeout || e.git.kind == git::GitFailureKind::Local)) {
    auto diag = target.head(req.project, false);
    if (!diag && diag.error().kind == SyncError::Kind::Failed && diag.error().failure == git::GitFailureKind::Offline)
      return failed(diag.error());
  }
  result.kind = TargetSyncResult::Kind::RunFailed;
  result.run_error = e;
  return result;
}

}  // namespace rez::sync::runner
