#pragma once
// Pushing a branch to the artifacts host, which takes files only up to a
// size and only so much in one push: files over the limit are named before
// anything is sent, a push larger than the pack budget is cut along the
// branch's first-parent line into steps that each move the remote branch,
// and a failure smaller packs can cure is planned again with half the
// budget. Every call blocks (git runs many times): run it on the blocking
// pool. The credential reaches git only through the access callable's
// environment pairs, asked afresh before every remote run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "repo/git/run.hpp"

namespace rez::repo_push {

struct PushLimits {
  std::uint64_t budget = 50331648;        // largest estimated pack of one push; halved on each retry
  std::uint64_t step_limit = 62914560;    // largest step that cannot be cut further
  std::uint64_t file_limit = 32000000;    // largest file the host takes
  std::uint64_t least_budget = 4194304;   // no retry below this budget
};

enum class OutcomeKind { Failed, Rejected, Pushed };
struct PushOutcome {
  OutcomeKind kind = OutcomeKind::Failed;
  std::string text;  // the sentence of Failed and Rejected
  static PushOutcome failed(std::string t) { return {OutcomeKind::Failed, std::move(t)}; }
  static PushOutcome rejected(std::string t) { return {OutcomeKind::Rejected, std::move(t)}; }
  static PushOutcome pushed() { return {OutcomeKind::Pushed, {}}; }
};

// The remote's credential as git environment pairs, or why there is none.
using Access = std::function<Result<git::EnvPairs>()>;

// git's standard output, 120 s, no extra pairs; an unsuccessful run fails
// with its standard error trimmed.
Result<std::string> git_text(const std::filesystem::path& folder, const std::vector<std::string>& args);
struct EnvRun {
  bool ok = false;
  std::string text;  // standard output, or a failing git's non-blank standard error
};
// git with the pairs under the limit; a failure only when git cannot run or
// passes the limit.
Result<EnvRun> git_with_env(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            const git::EnvPairs& env, std::chrono::seconds limit);
// rev-list <extra> <ref> [--not <bases>...]
Result<std::string> rev_list(const std::filesystem::path& folder, const std::vector<std::string>& extra,
                             std::string_view ref, const std::vector<std::string>& bases);
// The bytes the objects of <ref> not reachable from the bases take on disk:
// "this git cannot size a push (--disk-usage needs git 2.31 or newer)" on an
// old git, "could not size the push: <text>", "could not read git's size
// estimate: '<output>'".
Result<std::uint64_t> estimate_size(const std::filesystem::path& folder, std::string_view ref,
                                    const std::vector<std::string>& bases);
// The final push: -c push.followTags=false push [-u] <remote>
// refs/heads/<branch>:refs/heads/<branch>
std::vector<std::string> push_args(std::string_view remote, std::string_view branch, bool set_upstream);
// The sentence of one commit too large for a single push.
std::string describe_step(const std::filesystem::path& folder, std::string_view commit, std::uint64_t size);
// Sizes as decimal megabytes to one place: "33.0 MB".
std::string megabytes(std::uint64_t bytes);
// "<40 or 64 hex>\t<ref>" trimmed on both sides; none for any other line.
struct RemoteHead {
  std::string id;
  std::string ref;
};
std::optional<RemoteHead> parse_ls_remote_line(std::string_view line);
// Whether a failed push's text names something smaller packs can cure.
bool retryable(std::string_view text);

// One git push with fresh access (600 s): Pushed, Rejected when the remote
// moved ("[rejected]", "non-fast-forward", "fetch first"), else Failed.
PushOutcome push_once(const std::filesystem::path& folder, const std::vector<std::string>& args, const Access& access);
PushOutcome push_in_pieces(const std::filesystem::path& folder, std::string_view remote, std::string_view branch,
                           bool set_upstream, const Access& access, const PushLimits& limits = {});

// Told of every push that went through: the folder, the remote, the branch
// and the remote's head before (none when the branch was new there).
using PushObserver = void (*)(const std::filesystem::path& folder, std::string_view remote, std::string_view branch,
                              const std::optional<std::string>& before);
void set_push_observer(PushObserver observer);

// A branch of the repository to one of its remotes (a name or an address):
// in pieces with the limits above when the remote's address is the
// artifacts host's, else one plain push; the credential for the address with
// write access.
PushOutcome push_to_artifacts(const std::filesystem::path& folder, std::string_view remote, std::string_view branch,
                              bool set_upstream);

}  // namespace rez::repo_push
