/*
 * Sends a branch to a remote, cutting the push into smaller ones when git's size estimate is over
 * a budget. Each pass reads the remote's heads, takes those known locally as the boundary of what
 * is unsent, checks that history for oversized files, plans intermediate commits and pushes them
 * oldest first before the branch itself. A failure that smaller packs may cure halves the budget
 * and starts a new pass. Local questions go through git_text, remote runs through git_with_env
 * with credentials asked for just before. The one piece of shared state is the observer pointer.
 */
#include "repo/git/push_pieces.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>

#include "base/text/text.hpp"
#include "repo/git/artifacts_remote.hpp"
#include "repo/git/sync.hpp"
#include "service/logs/logs.hpp"

namespace rez::repo_push {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScope = "repo_push";
// push_in_pieces compares an error with this exact text to tell an old git from other failures, so
// estimate_size must return it undecorated.
constexpr std::string_view kOldGit = "this git cannot size a push (--disk-usage needs git 2.31 or newer)";

// Atomic because a push on one thread may read it while another sets it; null means nobody is
// told.
std::atomic<PushObserver> g_observer{nullptr};

// 40 digits is a SHA-1 id, 64 a SHA-256 one. The cast matters: isxdigit is undefined for a
// negative char.
bool is_hex_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Takes the whole text or nothing: "+12" gives 12, while "12x", "-1", an empty string and a number
// past 64 bits give none.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pieces are views into s, so the text must outlive them. A trailing separator adds no empty
// piece, but an empty piece between two separators is kept.
std::vector<std::string_view> piece_split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string first_line(std::string_view text) {
  const auto nl = text.find('\n');
  return std::string(text::trim(nl == std::string_view::npos ? text : text.substr(0, nl)));
}

struct Oversize {
  std::string path;
  std::uint64_t size = 0;
};

std::string oversize_sentence(std::vector<Oversize> files, std::uint64_t file_limit) {
  std::sort(files.begin(), files.end(), [](const Oversize& a, const Oversize& b) {
    return a.size != b.size ? a.size > b.size : a.path < b.path;
  });
  std::string list;
  for (std::size_t i = 0; i < files.size() && i < 5; ++i)
    list += (i ? ", " : "") + files[i].path + " (" + megabytes(files[i].size) + ")";
  if (files.size() > 5) list += ", and " + std::to_string(files.size() - 5) + " more";
  return "Ruz Irazuzaru, where the builder keeps a project's code, takes files up to " +
         std::to_string(file_limit / 1000000) + " MB and this project's history has " +
         (files.size() == 1 ? "one that is bigger" : "files that are bigger") + ": " + list +
         ". Take them out of the history (for example `git filter-repo --invert-paths --path <file>`) or keep them "
         "out of the repo with .gitignore, then sync again.";
}

// The unpushed history's blobs over the file limit, by path; a failure text
// when git cannot tell.
Result<std::vector<Oversize>> oversize_files(const fs::path& folder, const std::string& ref,
                                             const std::vector<std::string>& bases, std::uint64_t file_limit) {
  // Sizes come from a listing of the whole object store, which includes objects long since pushed;
  // the rev-list below narrows it to the unsent ones. A repository with no large blob skips that
  // second walk.
  auto all = git_text(folder, {"cat-file", "--batch-all-objects", "--unordered",
                               "--batch-check=%(objecttype) %(objectname) %(objectsize)"});
  if (!all) return std::unexpected(all.error());
  std::map<std::string, std::uint64_t> big;
  for (auto line : piece_split(*all, '\n')) {
    auto words = piece_split(line, ' ');
    if (words.size() < 3 || words[0] != "blob") continue;
    auto size = parse_count(words[2]);
    if (size && *size > file_limit) big.emplace(std::string(words[1]), *size);
  }
  std::vector<Oversize> out;
  if (big.empty()) return out;
  auto objects = rev_list(folder, {"--objects"}, ref, bases);
  if (!objects) return std::unexpected(objects.error());
  std::set<std::string> met;
  for (auto line : piece_split(*objects, '\n')) {
    const auto sp = line.find(' ');
    std::string id(line.substr(0, sp));
    auto it = big.find(id);
    // Commits, trees and small blobs are absent from big and drop out here; met keeps a blob to
    // one entry. A line is the id, a space and the path, and a blob listed without a path goes by
    // its id.
    if (it == big.end() || !met.insert(id).second) continue;
    out.push_back({sp == std::string_view::npos ? id : std::string(line.substr(sp + 1)), it->second});
  }
  return out;
}

// Oldest first, and without the branch tip, which the final push sends.
struct Plan {
  std::vector<std::string> steps;
};

// The commits at which the remote branch is moved before the final push.
Result<Plan> plan_steps(const fs::path& folder, const std::string& ref, const std::vector<std::string>& remote_bases,
                        std::uint64_t budget, std::uint64_t step_limit) {
  Plan plan;
  // Each step must be an ancestor of the next for the remote branch to fast-forward, which the
  // first-parent line gives. A merge is one step, together with everything it brought in.
  auto listed = rev_list(folder, {"--first-parent", "--reverse"}, ref, remote_bases);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> c;
  for (auto line : piece_split(*listed, '\n'))
    if (auto id = text::trim(line); !id.empty()) c.emplace_back(id);
  const std::size_t n = c.size();
  std::vector<std::string> bases = remote_bases;
  std::size_t j = 0;
  const auto fits = [&](const std::string& rev) -> Result<bool> {
    auto est = estimate_size(folder, rev, bases);
    if (!est) return std::unexpected(est.error());
    return *est <= budget;
  };
  // Greedy: each round takes the furthest commit that fits. With eight commits of about 20 kB and
  // a budget of 50,000, the rounds take c[1], c[3] and c[5], and the last two commits go with the
  // final push.
  while (j + 1 < n) {
    auto whole = fits(c[n - 1]);
    if (!whole) return std::unexpected(whole.error());
    if (*whole) break;
    std::optional<std::size_t> found;
    // The tip has just failed to fit, so the search ends at n - 2; the loop condition keeps n at 2
    // or more. The bisection relies on estimates growing along the line.
    std::size_t lo = j, hi = n - 2;
    while (lo <= hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      auto ok = fits(c[mid]);
      if (!ok) return std::unexpected(ok.error());
      if (*ok) {
        found = mid;
        lo = mid + 1;
      } else {
        // hi is unsigned, so stepping below zero would wrap and the search would run past the
        // list.
        if (mid == 0) break;
        hi = mid - 1;
      }
    }
    std::size_t taken = j;
    if (found) {
      taken = *found;
    } else {
      // Not even the next commit fits the budget. It cannot be cut, so the larger step_limit
      // decides whether it goes alone or ends the planning.
      auto est = estimate_size(folder, c[j], bases);
      if (!est) return std::unexpected(est.error());
      if (*est > step_limit) return fail(describe_step(folder, c[j], *est));
    }
    plan.steps.push_back(c[taken]);
    // The newest step is enough as an extra base, since the earlier ones are its ancestors.
    bases = remote_bases;
    bases.push_back(c[taken]);
    j = taken + 1;
  }
  // The loop can stop with one commit left that was not measured, so the remainder is held to
  // step_limit here.
  auto last = estimate_size(folder, ref, bases);
  if (!last) return std::unexpected(last.error());
  if (*last > step_limit) return fail(describe_step(folder, c.empty() ? ref : c.back(), *last));
  return plan;
}

}  // namespace

Result<std::string> git_text(const fs::path& folder, const std::vector<std::string>& args) {
  auto r = git::run(folder, args, std::chrono::seconds(120));
  if (!r) return std::unexpected(r.error());
  if (!r->success) return fail(std::string(text::trim(r->stderr_bytes)));
  return std::move(r->stdout_bytes);
}

Result<EnvRun> git_with_env(const fs::path& folder, const std::vector<std::string>& args, const git::EnvPairs& env,
                            std::chrono::seconds limit) {
  auto r = git::run(folder, args, limit, env);
  if (!r) return std::unexpected(r.error());
  EnvRun out;
  out.ok = r->success;
  out.text = (r->success || text::trim(r->stderr_bytes).empty()) ? std::move(r->stdout_bytes)
                                                                  : std::move(r->stderr_bytes);
  return out;
}

Result<std::string> rev_list(const fs::path& folder, const std::vector<std::string>& extra, std::string_view ref,
                             const std::vector<std::string>& bases) {
  std::vector<std::string> args{"rev-list"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.emplace_back(ref);
  // --not turns around the revisions after it, so ref has to come first. Without bases the whole
  // history of ref is listed.
  if (!bases.empty()) {
    args.emplace_back("--not");
    args.insert(args.end(), bases.begin(), bases.end());
  }
  return git_text(folder, args);
}

Result<std::uint64_t> estimate_size(const fs::path& folder, std::string_view ref,
                                    const std::vector<std::string>& bases) {
  // --disk-usage sums the objects as they are stored locally, so the figure approximates the pack
  // and is not its exact length.
  auto out = rev_list(folder, {"--objects", "--disk-usage"}, ref, bases);
  if (!out) {
    const auto& t = out.error().message;
    if (contains(t, "unknown option") || contains(t, "usage: git rev-list")) return fail(std::string(kOldGit));
    return fail("could not size the push: " + t);
  }
  const std::string_view trimmed = text::trim(*out);
  auto v = parse_count(trimmed);
  if (!v) return fail("could not read git's size estimate: '" + std::string(trimmed) + "'");
  return *v;
}

std::vector<std::string> push_args(std::string_view remote, std::string_view branch, bool set_upstream) {
  // followTags is turned off so a user's setting cannot add tags to a push that was sized without
  // them. Full ref names on both sides keep a tag with the branch's name out of it.
  std::vector<std::string> args{"-c", "push.followTags=false", "push"};
  if (set_upstream) args.emplace_back("-u");
  args.emplace_back(remote);
  args.push_back("refs/heads/" + std::string(branch) + ":refs/heads/" + std::string(branch));
  return args;
}

std::string megabytes(std::uint64_t bytes) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1000000.0);
  return buf;
}

std::string describe_step(const fs::path& folder, std::string_view commit, std::uint64_t size) {
  std::string subject;
  if (auto s = git_text(folder, {"log", "-1", "--format=%s", std::string(commit)})) subject = text::trim(*s);
  return "One step of this project's history (" + std::string(commit.substr(0, 8)) + " \"" + subject + "\") adds " +
         megabytes(size) +
         " on its own \u2014 more than Ruz Irazuzaru takes in a single push. Split it into smaller commits (a merge: "
         "merge the branch in pieces) or take large files out of it, then sync again.";
}

std::optional<RemoteHead> parse_ls_remote_line(std::string_view line) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto id = text::trim(line.substr(0, tab));
  const auto ref = text::trim(line.substr(tab + 1));
  if (!is_hex_id(id) || ref.empty()) return std::nullopt;
  return RemoteHead{std::string(id), std::string(ref)};
}

bool retryable(std::string_view said) {
  const std::string t = text::ascii_lower(said);
  // 413 is the one 4xx let past the client-error test. It must still match a phrase below:
  // "returned error: 413" alone gives false, together with "RPC failed" it gives true.
  const bool too_large = contains(t, "http 413") || contains(t, "returned error: 413");
  const bool client_error = contains(t, "http 4") || contains(t, "returned error: 4");
  if (!too_large && client_error) return false;
  for (std::string_view w : {"http 5", "returned error: 5", "hung up", "unexpected disconnect", "rpc failed",
                             "remote unpack failed", "pack exceeds maximum"})
    if (contains(t, w)) return true;
  return false;
}

PushOutcome push_once(const fs::path& folder, const std::vector<std::string>& args, const Access& access) {
  auto env = access();
  if (!env) return PushOutcome::failed(env.error().message);
  auto r = git_with_env(folder, args, *env, std::chrono::seconds(600));
  if (!r) return PushOutcome::failed(r.error().message);
  if (r->ok) return PushOutcome::pushed();
  std::string said(text::trim(r->text));
  const std::string lower = text::ascii_lower(said);
  // "[remote rejected]", which git prints when a hook refuses, does not contain "[rejected]" and
  // so counts as Failed unless another phrase matches.
  if (contains(said, "[rejected]") || contains(lower, "non-fast-forward") || contains(lower, "fetch first"))
    return PushOutcome::rejected(std::move(said));
  return PushOutcome::failed(std::move(said));
}

PushOutcome push_in_pieces(const fs::path& folder, std::string_view remote, std::string_view branch,
                           bool set_upstream, const Access& access, const PushLimits& limits) {
  const std::string ref = "refs/heads/" + std::string(branch);
  if (!git_text(folder, {"rev-parse", "--verify", "-q", ref}))
    return PushOutcome::failed("'" + std::string(branch) + "' has no commits yet \u2014 commit something before syncing");
  std::uint64_t budget = limits.budget;
  std::optional<std::vector<std::string>> previous_plan;
  std::string previous_failure;
  // Heads are read again on each pass because the steps of a failed pass may have moved the remote
  // branch; the new plan then starts after them.
  for (;;) {
    auto env = access();
    if (!env) return PushOutcome::failed(env.error().message);
    auto heads = git_with_env(folder, {"ls-remote", "--heads", std::string(remote)}, *env, std::chrono::seconds(60));
    if (!heads) return PushOutcome::failed(heads.error().message);
    if (!heads->ok) return PushOutcome::failed(std::string(text::trim(heads->text)));
    std::vector<std::string> bases;
    std::optional<std::string> before;
    for (auto line : piece_split(heads->text, '\n')) {
      auto head = parse_ls_remote_line(line);
      if (!head) continue;
      // Set ahead of the duplicate test: another branch at the same commit may have been listed
      // already.
      if (head->ref == ref) before = head->id;
      if (std::find(bases.begin(), bases.end(), head->id) != bases.end()) continue;
      // A head whose commit is not in the local repository cannot be a base; rev-list would fail
      // on the unknown id.
      if (git_text(folder, {"rev-parse", "--verify", "-q", head->id + "^{commit}"})) bases.push_back(head->id);
    }
    auto big = oversize_files(folder, ref, bases, limits.file_limit);
    if (!big) return PushOutcome::failed(big.error().message);
    if (!big->empty()) return PushOutcome::failed(oversize_sentence(std::move(*big), limits.file_limit));

    std::vector<std::string> plan;
    auto size = estimate_size(folder, ref, bases);
    if (!size) {
      // With an old git the plan stays empty and the branch goes in one push; another sizing error
      // ends the call.
      if (size.error().message != kOldGit) return PushOutcome::failed(size.error().message);
      logs::warn(kScope, "(no size estimate, pushing in one piece: " + size.error().message + ")");
    } else if (*size > budget) {
      auto planned = plan_steps(folder, ref, bases, budget, limits.step_limit);
      if (!planned) return PushOutcome::failed(planned.error().message);
      plan = std::move(planned->steps);
    }
    // The same plan would send the same packs, so the earlier failure stands. The optional tells a
    // first pass from a previous plan that was empty.
    if (previous_plan && *previous_plan == plan) return PushOutcome::failed(previous_failure);

    PushOutcome outcome = PushOutcome::pushed();
    if (!plan.empty()) {
      logs::info_with_details(kScope, std::string(remote) + ": pushing '" + std::string(branch) + "' in " +
                                          std::to_string(plan.size() + 1) + " steps (pack budget " +
                                          std::to_string(budget / 1048576) + " MiB)");
      // The full ref on the right is needed: with a bare id on the left, git cannot tell whether a
      // new short name is meant as a branch or a tag.
      for (const auto& id : plan) {
        outcome = push_once(folder, {"-c", "push.followTags=false", "push", std::string(remote), id + ":" + ref}, access);
        if (outcome.kind != OutcomeKind::Pushed) break;
      }
    }
    if (outcome.kind == OutcomeKind::Pushed) outcome = push_once(folder, push_args(remote, branch, set_upstream), access);

    if (outcome.kind == OutcomeKind::Pushed) {
      if (auto seen = g_observer.load()) seen(folder, remote, branch, before);
      return outcome;
    }
    if (outcome.kind == OutcomeKind::Rejected || !retryable(outcome.text)) return outcome;
    // With the default limits the passes run at 48, 24, 12 and 6 MiB at most; the next half, 3
    // MiB, is below the least budget of 4 MiB and ends the loop.
    budget /= 2;
    if (budget < limits.least_budget) return outcome;
    logs::warn(kScope, std::string(remote) + ": push of '" + std::string(branch) + "' failed (" +
                           first_line(outcome.text) + "); retrying in smaller pieces");
    previous_plan = std::move(plan);
    previous_failure = std::move(outcome.text);
  }
}

void set_push_observer(PushObserver observer) { g_observer.store(observer); }

PushOutcome push_to_artifacts(const fs::path& folder, std::string_view remote, std::string_view branch,
                              bool set_upstream) {
  auto name = git::check_value(remote);
  if (!name) return PushOutcome::failed(name.error().message);
  std::string url = *name;
  // When git knows no remote of that name, the text itself is taken as the address.
  if (auto got = git::output(folder, {"remote", "get-url", "--", *name}); got && got->ok)
    url = std::string(text::trim(got->text));
  const Access access = [url] { return git_credentials::resolve_push_access(url, true); };
  if (git_credentials::is_artifacts_remote(url)) return push_in_pieces(folder, *name, branch, set_upstream, access);
  if (!git_text(folder, {"rev-parse", "--verify", "-q", "refs/heads/" + std::string(branch)}))
    return PushOutcome::failed("'" + std::string(branch) + "' has no commits yet \u2014 commit something before syncing");
  return push_once(folder, push_args(*name, branch, set_upstream), access);
}

}  // namespace rez::repo_push
