/*
 * Carries out fetch, pull and push so that git never stops to ask for credentials, and sorts
 * failures into refusals and conflicts. panel_sync applies the panels' stricter rules and then
 * calls sync_remote, which picks the remote, reads its address, resolves the environment for that
 * address and only then runs the operation. The environment pairs come from resolve_push_access,
 * which may ask a process-wide callback for an artifacts remote's token. That callback is the one
 * piece of shared state here, so it has to be set before the first sync that depends on it.
 */
#include "repo/git/sync.hpp"

#include <atomic>

#include "base/text/text.hpp"
#include "repo/git/artifacts_remote.hpp"
#include "repo/git/push_pieces.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/runner.hpp"
#include "repo/git/status.hpp"

namespace rez::git_credentials {

namespace {
// Atomic because the callback may be set on one thread while another resolves access. It is loaded
// once per call, so the pointer tested is the pointer called.
std::atomic<ArtifactsAccess> g_artifacts_access{nullptr};
}  // namespace

void set_artifacts_access(ArtifactsAccess access) { g_artifacts_access.store(access); }

Result<rez::git::EnvPairs> resolve_push_access(std::string_view url, bool pushing) {
  auto cmd = rez::git::prepare_noninteractive(launch::Command("git"), url);
  if (!cmd) return fail(rez::git::masked(cmd.error()));
  rez::git::EnvPairs out;
  // Entries without a value are left out, since a pair can only carry a variable that is set.
  for (auto& [k, v] : cmd->env)
    if (v) out.emplace_back(k, *v);
  // An artifacts remote's bearer token, for that address only (its
  // GIT_CONFIG_* pairs replace any the installed provider gave).
  if (is_artifacts_remote(url))
    if (auto access = g_artifacts_access.load()) {
      // A failure here ends the call with the callback's own reason; the provider's pairs are not
      // used in its place.
      auto pairs = access(text::trim(url), pushing);
      if (!pairs) return std::unexpected(pairs.error());
      // These variables are a numbered set, GIT_CONFIG_COUNT with KEY_0, VALUE_0 and so on. Two
      // sets side by side would share numbers and disagree on the count, so the old one goes as a
      // whole. Other pairs stay.
      std::erase_if(out, [](const auto& p) { return p.first.starts_with("GIT_CONFIG_"); });
      for (auto& p : *pairs) out.push_back(std::move(p));
    }
  return out;
}

bool is_artifacts_remote(std::string_view url) { return parse_artifacts_remote(url).has_value(); }

}  // namespace rez::git_credentials

namespace rez::git {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool has_text_ci(std::string_view hay, std::string_view needle) {
  return text::ascii_lower(hay).find(text::ascii_lower(needle)) != std::string::npos;
}

}  // namespace

Result<std::string> pick_remote(const fs::path& folder, const std::optional<std::string>& requested) {
  auto names = remote_names(folder);
  if (!names) return std::unexpected(std::move(names.error()));
  const auto known = [&](std::string_view n) { return std::find(names->begin(), names->end(), n) != names->end(); };
  // A requested name that is unknown fails outright and never falls back to origin, so nothing is
  // sent to a remote the caller did not choose.
  if (requested) {
    if (known(*requested)) return *requested;
    return fail("'" + *requested + "' is not a remote of this repository (known: " +
                (names->empty() ? std::string("none") : joined(*names)) + ")");
  }
  if (known("origin")) return std::string("origin");
  if (names->empty()) return fail("this repository has no remotes configured");
  // This holds for a single remote too: a repository with only "upstream" gets this sentence, and
  // the caller must name it.
  return fail("no 'origin' remote \u2014 specify one of: " + joined(*names));
}

Result<std::string> current_branch(const fs::path& folder) {
  // symbolic-ref also answers on a branch that has no commit yet. With -q a detached HEAD gives a
  // failing exit and no message, so the sentence below is supplied here.
  auto r = output(folder, {"symbolic-ref", "--short", "-q", "HEAD"});
  if (!r) return std::unexpected(std::move(r.error()));
  const std::string name(text::trim(r->text));
  if (!r->ok || name.empty()) return fail("HEAD is detached: switch to a branch first");
  return name;
}

OpResult<void> sync_remote(const fs::path& folder, std::string_view op, const std::optional<std::string>& mode,
                           const std::optional<std::string>& requested, bool track) {
  const auto refused = [](std::string s) { return std::unexpected(OpError::refused(std::move(s))); };
  auto picked = pick_remote(folder, requested);
  if (!picked) return refused(picked.error().message);
  // A remote's name is never read as an option.
  auto remote = check_value(*picked);
  if (!remote) return refused(remote.error().message);
  auto url = output(folder, {"remote", "get-url", "--", *remote});
  if (!url) return refused(url.error().message);
  if (!url->ok) return refused(std::string(text::trim(url->text)));
  // The operation decides which access is asked for: only "push" passes true for pushing. The same
  // pairs then serve the remote run below, except for pushes to an artifacts remote.
  auto access = git_credentials::resolve_push_access(text::trim(url->text), op == "push");
  if (!access) return refused(access.error().message);
  const auto remote_run = [&](const std::vector<std::string>& args) { return output_with(folder, args, kRemoteLimit, *access); };
  if (op == "fetch") {
    auto r = remote_run({"fetch", "--prune", *remote});
    if (!r) return refused(r.error().message);
    if (!r->ok) return refused(std::string(text::trim(r->text)));
    return {};
  }
  if (op == "pull") {
    const std::string m = mode.value_or("ff-only");
    std::string flag;
    if (m == "ff-only") flag = "--ff-only";
    else if (m == "merge") flag = "--no-rebase";
    else return refused("unknown pull mode '" + m + "'");
    // The identity arguments come before the subcommand, where git expects its global options. A
    // pull with mode "merge" may have to write a merge commit, which needs an author.
    std::vector<std::string> args = fallback_identity(folder);
    args.insert(args.end(), {"pull", flag, *remote});
    if (auto branch = current_branch(folder)) {
      // Git knows which branch to merge only for the remote the current branch is set up with. If
      // main tracks origin and the pull is from fork, the command becomes "pull --ff-only fork
      // refs/heads/main". On a detached HEAD no branch is added.
      auto configured = output(folder, {"config", "--get", "branch." + *branch + ".remote"});
      if (!configured || !configured->ok || text::trim(configured->text) != *remote) args.push_back("refs/heads/" + *branch);
    }
    auto r = output_with(folder, args, kRemoteLimit, *access);
    if (!r) return refused(r.error().message);
    if (r->ok) return {};
    const std::string said(text::trim(r->text));
    // Tested before the divergence check because local changes in the way need a different answer,
    // even when the branches have diverged as well.
    if (would_overwrite_local_changes(said)) return std::unexpected(OpError::conflict(said));
    // A pull that fails to merge has usually fetched already, so these counts compare with the new
    // remote state: 2 ahead and 1 behind is a conflict, 0 ahead and 1 behind is not. A merge
    // stopped halfway shows up as an operation in progress.
    auto st = run_status(folder);
    if ((st && st->ahead > 0 && st->behind > 0) || operation_in_progress(folder) != "clean")
      return std::unexpected(OpError::conflict(
          "the branches have diverged \u2014 pull with mode=merge or mode=rebase, or resolve manually: " + said));
    return refused(said);
  }
  if (op == "push") {
    auto branch = current_branch(folder);
    if (!branch) return refused(branch.error().message);
    bool set_upstream = false;
    if (track) {
      // The lookup fails when the branch has no upstream, and that failure is what turns on -u. An
      // upstream that is already set is left as it is.
      auto up = output(folder, {"rev-parse", "--abbrev-ref", "--end-of-options", *branch + "@{upstream}"});
      set_upstream = !up || !up->ok;
    }
    if (git_credentials::is_artifacts_remote(text::trim(url->text))) {
      // The artifacts host takes only so much in one push: in pieces, the
      // credential asked afresh before every run.
      const std::string address(text::trim(url->text));
      auto out = repo_push::push_in_pieces(
          folder, *remote, *branch, set_upstream,
          [address] { return git_credentials::resolve_push_access(address, true); });
      if (out.kind == repo_push::OutcomeKind::Pushed) return {};
      if (out.kind == repo_push::OutcomeKind::Rejected) return std::unexpected(OpError::conflict(out.text));
      return refused(out.text);
    }
    auto r = remote_run(repo_push::push_args(*remote, *branch, set_upstream));
    if (!r) return refused(r.error().message);
    if (r->ok) return {};
    const std::string said(text::trim(r->text));
    // Git's exit code does not tell a rejected push from other failures, so its wording decides. A
    // match means the remote has moved on or declined the ref; the rest, such as a failed login,
    // is a refusal.
    if (said.find("[rejected]") != std::string::npos || said.find("non-fast-forward") != std::string::npos ||
        has_text_ci(said, "fetch first"))
      return std::unexpected(OpError::conflict(said));
    return refused(said);
  }
  return refused("unknown sync op '" + std::string(op) + "'");
}

OpResult<void> panel_sync(const fs::path& folder, std::string_view op, const std::optional<std::string>& mode,
                          const std::optional<std::string>& remote, std::optional<bool> track) {
  const auto refused = [](std::string s) { return std::unexpected(OpError::refused(std::move(s))); };
  if (op != "push" && mode && *mode == "rebase")
    return refused(
        "A pull that rebases rewrites your commits, and this view does not rewrite history. Pull with fast-forward "
        "only, or merge.");
  bool upstream = true;
  if (op == "push") {
    // A detached HEAD passes this test, because sync_remote reports it with its own sentence.
    if (auto branch = current_branch(folder); branch && branch->starts_with("+"))
      return refused(
          "The current branch's name starts with '+', which git reads as a force when it is pushed. Rename the "
          "branch first.");
    // An empty optional does not equal false, so leaving track out means the same as true. Only an
    // explicit false needs a named remote and skips the upstream.
    if (track == false) {
      if (!remote) return refused("name the remote to push to");
      upstream = false;
    }
  }
  // A mode given with a push is dropped, and track has no effect on a fetch or a pull.
  return sync_remote(folder, op, op == "push" ? std::nullopt : mode, remote, upstream);
}

}  // namespace rez::git
