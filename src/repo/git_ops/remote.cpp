/*
 * Works with the branches of a remote: a force push with its preview, the push and update of a
 * named branch, a local rename, and the rules that protect a branch. Operations that reach the
 * remote first settle the branch, then let `push_remote` supply the remote's name, url and
 * environment, and run git through `run_guarded`; plain lookups go through `git::output`. A force
 * push takes two calls, because `force_push` needs as its lease the remote commit that
 * `force_push_preview` reported. Nothing is kept in memory between calls. Failures return as a
 * refusal, or as a conflict when the branches themselves stand in the way.
 */
#include "repo/git_ops/remote.hpp"

#include <algorithm>
#include <cctype>

#include "base/text/text.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/sync.hpp"

namespace rez::git_ops {

namespace fs = std::filesystem;

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

OpResult<std::string> branch_checked_out(const fs::path& folder) {
  auto out = git::output(folder, {"branch", "--show-current"});
  if (!out) return refused(std::move(out.error().message));
  if (!out->ok) return refused(trimmed(out->text));
  // On a detached HEAD git succeeds and prints nothing, so empty text is the only sign of it.
  std::string b = trimmed(out->text);
  if (b.empty()) return refused("HEAD is detached — switch to a branch first");
  return b;
}

}  // namespace

// The first rule that matches gives the reason: the remote's default branch, the main lines, the
// release prefixes, then the repository's own entries. The comparison is in lower case and the
// reason shows the lowered name, so `Main` yields "main is a main line". No match yields nullopt.
std::optional<std::string> protected_reason(std::string_view branch, const std::optional<std::string>& remote_default,
                                            const std::vector<std::string>& entries) {
  const std::string b = text::ascii_lower(branch);
  if (remote_default && text::ascii_lower(*remote_default) == b) return b + " is the remote's default branch";
  static constexpr std::string_view kMainLines[] = {"main", "master", "trunk", "develop",
                                                    "development", "production", "prod", "stable"};
  if (std::find(std::begin(kMainLines), std::end(kMainLines), b) != std::end(kMainLines)) return b + " is a main line";
  // The slash is part of the match: release/2.0 is protected, a branch called just release is not,
  // and releases/x is caught by the second prefix only.
  for (std::string_view kind : {"release", "releases"})
    if (b.starts_with(std::string(kind) + "/")) return b + " is a " + std::string(kind) + " branch";
  for (const auto& raw : entries) {
    const std::string e = text::ascii_lower(text::trim(raw));
    if (e.empty()) continue;
    const bool hit = e.ends_with('*') ? b.starts_with(std::string_view(e).substr(0, e.size() - 1)) : e == b;
    if (hit) return b + " is listed in this repository's rez.protectedBranches";
  }
  return std::nullopt;
}

// Reads the local record of the remote's HEAD, without asking the remote. With origin,
// `origin/main` is cut to `main`; a clone without that record yields nullopt, and the
// default-branch rule then does not apply.
std::optional<std::string> remote_default_branch(const fs::path& folder, const std::string& remote) {
  auto out = git::output(folder, {"symbolic-ref", "--short", "refs/remotes/" + remote + "/HEAD"});
  if (!out || !out->ok) return std::nullopt;
  const std::string t = trimmed(out->text), prefix = remote + "/";
  if (!t.starts_with(prefix)) return std::nullopt;
  return t.substr(prefix.size());
}

std::vector<std::string> split_branch_names(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes the end of the line: after a last separator, as in `a,`, `start` equals the
  // size, the piece is empty and is dropped, and the loop ends on the failed search.
  while (start <= line.size()) {
    const std::size_t end = line.find_first_of(", ", start);
    const std::string_view piece = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The key may be set several times, and each value may itself be a list, so both levels are
// flattened in order. git exits with an error when the key is not set, which here means no
// entries.
std::vector<std::string> protected_list(const fs::path& folder) {
  std::vector<std::string> out;
  auto got = git::output(folder, {"config", "--get-all", "rez.protectedBranches"});
  if (!got || !got->ok) return out;
  for (std::string_view l : lines_of(got->text))
    for (auto& name : split_branch_names(l)) out.push_back(std::move(name));
  return out;
}

OpResult<PushRemote> push_remote(const fs::path& folder, const std::optional<std::string>& requested, bool pushing) {
  auto name = git::pick_remote(folder, optional_text(requested));
  if (!name) return refused(std::move(name.error().message));
  PushRemote r{*name, "", {}};
  if (auto url = git::output(folder, {"remote", "get-url", *name}); url && url->ok) r.url = trimmed(url->text);
  // Nobody can answer a prompt here: the first setting stops git from asking on the terminal, the
  // second makes ssh fail instead of asking for a password.
  r.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_SSH_COMMAND", "ssh -oBatchMode=yes"}};
  auto access = git_credentials::resolve_push_access(r.url, pushing);
  if (!access) return refused(std::move(access.error().message));
  // What the access lookup returns joins the same environment, so callers pass on one list for the
  // whole run.
  r.env.insert(r.env.end(), access->begin(), access->end());
  return r;
}

// Shows what a force push would overwrite without changing the remote. A protected branch does not
// stop the preview, it is only reported; `force_push` does the refusing.
OpResult<json::Value> force_push_preview(const fs::path& folder, const std::optional<std::string>& remote) {
  auto branch = branch_checked_out(folder);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto target = push_remote(folder, remote, false);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto why = protected_reason(*branch, remote_default_branch(folder, target->name), protected_list(folder));
  const bool artifacts = git_credentials::is_artifacts_remote(target->url);
  auto head = head_commit(folder);
  if (!head) return refused(std::move(head.error().message));
  // Empty when the branch has no commit yet, a case the ranges below have to avoid.
  const std::string local = head->value_or("");
  // Fetching the one branch leaves its tip in `FETCH_HEAD`, so the preview speaks of the remote as
  // it is now, not as it was at the last fetch.
  auto fetch = run_guarded(folder, {"fetch", "--no-tags", target->name, "refs/heads/" + *branch}, kRemoteLimit,
                           target->env);
  if (!fetch) return std::unexpected(run_failure(fetch.error()));
  json::Object o{{"remote", target->name}, {"branch", *branch}, {"remoteRef", target->name + "/" + *branch}};
  const json::Value protected_v = why ? json::Value(*why) : json::Value();
  if (!fetch->ok) {
    // A branch the remote does not have is an answer, not a failure: nothing can be overwritten,
    // so no force is needed. Other failed fetches are refused with git's own words.
    if (!contains(fetch->text, "couldn't find remote ref")) return refused(trimmed(fetch->text));
    o.push_back("exists", false);
    o.push_back("needsForce", false);
    o.push_back("protected", protected_v);
    o.push_back("artifacts", artifacts);
    o.push_back("localSha", local);
    return json::Value(std::move(o));
  }
  auto sha = git::output(folder, {"rev-parse", "--verify", "FETCH_HEAD"});
  if (!sha) return refused(std::move(sha.error().message));
  const std::string remote_sha = trimmed(sha->text);
  // `a..b` means the commits of b that a lacks. `over` is thus what the push would throw away and
  // `ahead` what it would bring; after amending one pushed commit, each holds one.
  const std::string over = local + ".." + remote_sha, ahead = remote_sha + ".." + local;
  // Without a local commit there is no range to form, so the remote's whole history counts as
  // overwritten.
  const std::uint64_t overwrites = local.empty() ? count_commits(folder, remote_sha) : count_commits(folder, over);
  // The list is capped at 20 commits, while `overwrites` counts them all.
  auto log = git::output(folder, {"log", pretty_arg(), "-20", local.empty() ? remote_sha : over});
  if (!log) return refused(std::move(log.error().message));
  o.push_back("exists", true);
  o.push_back("localSha", local);
  o.push_back("remoteSha", remote_sha);
  o.push_back("ahead", local.empty() ? 0 : count_commits(folder, ahead));
  o.push_back("overwrites", overwrites);
  o.push_back("commits", log->ok ? commit_entries(log->text, EntryKeys::side) : json::Array{});
  o.push_back("needsForce", overwrites > 0);
  o.push_back("protected", protected_v);
  o.push_back("artifacts", artifacts);
  return json::Value(std::move(o));
}

// The lease names both the branch and the commit expected there, so git refuses the push if the
// remote branch has moved, whatever the local tracking ref says. Full ref names on both sides keep
// a tag of the same name out of it, and the config override keeps tags from being pushed along.
std::vector<std::string> force_push_args(const std::string& branch, const std::string& expect, const std::string& remote) {
  return {"-c", "push.followTags=false", "push", "--force-with-lease=refs/heads/" + branch + ":" + expect, remote,
          "refs/heads/" + branch + ":refs/heads/" + branch};
}

OpResult<json::Value> force_push(const fs::path& folder, const std::optional<std::string>& remote,
                                 const std::string& expect, const std::string& confirm) {
  auto branch = branch_checked_out(folder);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto target = push_remote(folder, remote, true);
  if (!target) return std::unexpected(std::move(target.error()));
  // The rule is checked again here rather than taken from the preview, and before the
  // confirmation, so no typed text gets past it.
  if (auto why = protected_reason(*branch, remote_default_branch(folder, target->name), protected_list(folder)))
    return refused("Not here: " + *why +
                   ". A protected branch is never force-pushed from Rez; merge or open a pull request instead.");
  if (git_credentials::is_artifacts_remote(target->url))
    return refused("A Ruz Irazuzaru remote takes no force push from here.");
  const std::string ref = target->name + "/" + *branch;
  // Blanks around the confirmation are dropped, but case counts: for origin/work, `Origin/work` is
  // refused.
  if (trimmed(confirm) != ref)
    return refused("Type " + ref + " to confirm: that is the branch on the remote that gets overwritten.");
  const std::string lease = trimmed(expect);
  // Only a full 40-digit hash will do. An empty expected value would tell git that the branch must
  // not exist yet, which is a different condition. The lambda takes an unsigned char because
  // `std::isxdigit` is undefined for negative values.
  if (lease.size() != 40 || !std::all_of(lease.begin(), lease.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return refused("Look at the remote branch first: the push needs the commit it was at when you looked.");
  auto run = run_guarded(folder, force_push_args(*branch, lease, target->name), kRemoteLimit, target->env);
  if (!run) return std::unexpected(run_failure(run.error()));
  if (!run->ok) {
    const std::string l = text::ascii_lower(run->text);
    // git reports a broken lease as stale info and other lost races as rejected. The text was
    // lowered first, so these patterns must stay in lower case.
    if (contains(l, "stale info") || contains(l, "[rejected]") || contains(l, "fetch first"))
      return conflict("The remote branch moved since you looked at it, so nothing was overwritten. Look again.");
    return refused(trimmed(run->text));
  }
  return json::Value(json::Object{{"ok", true}, {"remote", target->name}, {"branch", *branch}});
}

// Checks the name and returns it in its checked form, which callers use from then on. Looking up
// the full ref under refs/heads means that a tag or a hash does not pass for a branch, and with
// `--quiet` the exit status alone is the answer.
OpResult<std::string> local_branch(const fs::path& folder, std::string_view name) {
  auto v = git::check_value(name);
  if (!v) return refused(std::move(v.error().message));
  auto out = git::output(folder, {"show-ref", "--verify", "--quiet", "refs/heads/" + *v});
  if (!out) return refused(std::move(out.error().message));
  if (!out->ok) return refused("there is no local branch '" + *v + "'");
  return std::move(*v);
}

// Pushes the named branch whether or not it is checked out, and without force: a remote that has
// moved on comes back as a conflict.
OpResult<json::Value> push_branch(const fs::path& folder, const std::string& branch,
                                  const std::optional<std::string>& remote) {
  auto name = local_branch(folder, branch);
  if (!name) return std::unexpected(std::move(name.error()));
  auto target = push_remote(folder, remote, true);
  if (!target) return std::unexpected(std::move(target.error()));
  auto upstream = git::output(folder, {"rev-parse", "--abbrev-ref", *name + "@{upstream}"});
  const bool has_upstream = upstream && upstream->ok;
  if (git_credentials::is_artifacts_remote(target->url))
    return refused("A Ruz Irazuzaru remote takes its pushes from the project's own push, not from here.");
  std::vector<std::string> args{"-c", "push.followTags=false", "push"};
  // The upstream is set only when there is none, so pushing to a second remote does not redirect a
  // branch that already follows another.
  if (!has_upstream) args.push_back("-u");
  args.push_back(target->name);
  // Both sides are spelled out, so the branch lands under its own name whatever the push
  // configuration says.
  args.push_back("refs/heads/" + *name + ":refs/heads/" + *name);
  auto run = run_guarded(folder, args, kRemoteLimit, target->env);
  if (!run) return std::unexpected(run_failure(run.error()));
  if (!run->ok) {
    if (contains(run->text, "[rejected]") || contains(run->text, "non-fast-forward") ||
        contains(text::ascii_lower(run->text), "fetch first"))
      return conflict(trimmed(run->text));
    return refused(trimmed(run->text));
  }
  return json::Value(json::Object{{"ok", true}});
}

// Brings a branch up to its upstream without checking it out, which works only as long as the
// branch has no commits of its own.
OpResult<json::Value> update_branch(const fs::path& folder, const std::string& branch) {
  auto name = local_branch(folder, branch);
  if (!name) return std::unexpected(std::move(name.error()));
  // git declines to fetch into the branch that is checked out, since the files on disk would no
  // longer match it.
  if (auto cur = git::output(folder, {"branch", "--show-current"}); cur && cur->ok && trimmed(cur->text) == *name)
    return refused("That branch is checked out: use Update project for it.");
  auto remote = git::output(folder, {"config", "--get", "branch." + *name + ".remote"});
  if (!remote || !remote->ok || trimmed(remote->text).empty()) return refused(*name + " has no upstream to update from.");
  auto merge = git::output(folder, {"config", "branch." + *name + ".merge"});
  const std::string merge_ref = merge && merge->ok ? trimmed(merge->text) : std::string();
  // `refs/heads/` is 11 characters long, so a ref has to be longer to hold a name at all.
  if (merge_ref.size() <= 11 || !merge_ref.starts_with("refs/heads/"))
    return refused(*name + " has no upstream branch to update from.");
  auto target = push_remote(folder, trimmed(remote->text), false);
  if (!target) return std::unexpected(std::move(target.error()));
  // The refspec writes straight into the local branch. It has no leading plus, so git accepts only
  // a fast-forward and rejects the fetch when the branch has diverged.
  auto run = run_guarded(folder, {"fetch", target->name, merge_ref + ":refs/heads/" + *name}, kRemoteLimit, target->env);
  if (!run) return std::unexpected(run_failure(run.error()));
  if (!run->ok) {
    const std::string l = text::ascii_lower(run->text);
    if (contains(l, "non-fast-forward") || contains(l, "rejected"))
      return conflict(*name + " has commits its upstream does not: check it out and update it with a merge or a rebase.");
    return refused(trimmed(run->text));
  }
  return json::Value(json::Object{{"ok", true}});
}

// Nothing is changed until both names have passed: git must accept the new one as a branch name,
// the old one must exist and the new one must be free.
OpResult<json::Value> rename_branch(const fs::path& folder, const std::string& from, const std::string& to) {
  auto old_name = git::check_value(from);
  if (!old_name) return refused(std::move(old_name.error().message));
  auto new_name = git::check_value(to);
  if (!new_name) return refused(std::move(new_name.error().message));
  auto valid = git::output(folder, {"check-ref-format", "--branch", *new_name});
  if (!valid) return refused(std::move(valid.error().message));
  if (!valid->ok) return refused("'" + *new_name + "' is not a name git accepts for a branch");
  // Keeps two outcomes apart: an error when git could not be run, and false when it ran and found
  // no such branch.
  auto has = [&](const std::string& b) -> Result<bool> {
    auto out = git::output(folder, {"show-ref", "--verify", "--quiet", "refs/heads/" + b});
    if (!out) return std::unexpected(std::move(out.error()));
    return out->ok;
  };
  auto old_there = has(*old_name);
  if (!old_there) return refused(std::move(old_there.error().message));
  if (!*old_there) return refused("there is no local branch '" + *old_name + "'");
  auto new_there = has(*new_name);
  if (!new_there) return refused(std::move(new_there.error().message));
  // A rename to the branch's own name ends here too, because that branch exists.
  if (*new_there) return conflict("a branch called '" + *new_name + "' exists already");
  auto run = run_guarded(folder, {"branch", "-m", *old_name, *new_name}, kLocalLimit);
  if (!run) return std::unexpected(run_failure(run.error()));
  // `finish` turns the run into the answer: ok for a good run, git's own words as the error for a
  // failed one.
  return finish(*run);
}

}  // namespace rez::git_ops
