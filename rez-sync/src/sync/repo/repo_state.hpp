#pragma once
// Why sync steps back from a repository, and the probe that finds git
// operations left half done (it reads only the git folder, starts no git).
#include <filesystem>
#include <optional>
#include <string>

namespace rez::sync {

struct RepoState {
  enum class Kind { Clean, NotARepo, Merging, Rebasing, Detached, OtherBranch, Locked };
  Kind kind = Kind::Clean;
  std::string branch;  // OtherBranch: without "refs/heads/"
  // "Clean", "NotARepo", ...
  std::string name() const;
  bool operator==(const RepoState&) const = default;
};

namespace repo_state {
// NotARepo (no .git folder), Merging (MERGE_HEAD), Rebasing (a rebase,
// cherry-pick, revert, bisect or sequencer mark), else none.
std::optional<RepoState> probe(const std::filesystem::path& folder);
}  // namespace repo_state

}  // namespace rez::sync
