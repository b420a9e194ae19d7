#pragma once
// What the git-ref trigger reads from a repository: the ref snapshot, what
// a ref name is, the moves between two snapshots, and the record readers of
// its commit listing and changed-file lists. Nothing here writes to the
// repository.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "automations/refs.hpp"
#include "base/result/result.hpp"

namespace rez::refs {

// A full ref name to the commit it points at (an annotated tag: the commit
// it tags), in name order.
using Snapshot = std::map<std::string, std::string>;

enum class RefKind { Branch, RemoteBranch, Tag };
// What a ref name is: a local branch, a remote-tracking branch (remote set)
// or a tag, with the name after its prefix (and remote).
struct RefKey {
  RefKind kind = RefKind::Branch;
  std::string remote;  // RemoteBranch only
  std::string name;
};

using RefCommit = Commit;

// One ref that is new or moved.
struct RefMove {
  std::string ref;  // the full name
  std::string name;
  std::optional<std::string> remote;  // remote-tracking branches only
  RefKind kind = RefKind::Branch;
  std::string after;
  std::optional<std::string> before;  // none for a new ref
};

// refs/heads/<name>, refs/remotes/<remote>/<name> (not a remote's HEAD, no
// empty remote or name), refs/tags/<name>; none for any other name.
std::optional<RefKey> parse_ref(std::string_view full);

// Control characters (below 32, 127 to 159) as spaces; a text of more than
// `limit` characters cut to limit-1 characters and "…".
std::string clip(std::string_view text, std::size_t limit);

// 40 or 64 hexadecimal digits.
bool is_commit_id(std::string_view id);

// One line of `git log --format=%H%x1f%an%x1f%aI%x1f%P%x1f%s`: none when
// it has fewer than four fields or its id is not a commit id. The author is
// clipped to 60 characters, the subject (empty when missing) to 140; merge
// when the parents field holds more than one word.
std::optional<RefCommit> parse_commit_line(std::string_view line);

// Whether the path is new to `seen` (it is added then): the first
// occurrence of a path stays, later ones are dropped.
bool path_once(std::string_view path, std::unordered_set<std::string>& seen);

// The move of a ref to `after` against the kept snapshot (before: the kept
// commit of the same name); none when the name is not a ref kept here.
std::optional<RefMove> ref_move(std::string_view ref, std::string_view after, const Snapshot& kept);

// Every ref of `now` that is missing from `kept` or holds another commit
// there, in name order; refs that disappeared give no move.
std::vector<RefMove> changes(const Snapshot& kept, const Snapshot& now);

// The working branch of an automation's own agent: "agent/au-" and eight
// hexadecimal digits, 17 characters in all.
bool is_automation_branch(std::string_view branch);

// git in the folder with a 20-second limit: its standard output (invalid
// UTF-8 replaced), or git's trimmed error output, "git <first argument>
// failed" when it printed none, the runner's sentence when git did not run.
Result<std::string> run_git(const std::filesystem::path& repo, const std::vector<std::string>& args);

// Every local branch, remote-tracking branch and tag of the repository.
Result<Snapshot> snapshot(const std::filesystem::path& repo);

}  // namespace rez::refs
