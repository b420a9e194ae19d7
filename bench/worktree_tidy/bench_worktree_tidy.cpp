// The worktree states over 16 linked worktrees (eight merged into main,
// four a commit ahead, four with an uncommitted file) beside the git
// commands the probe runs for them, started directly through the git
// runner eight worktrees at a time, in the same run (aim: at most 1.3x).
// The floor is the probe's warm series: the listing, the base and the one
// for-each-ref, then per worktree (the main checkout too) its status, its last commit and its
// reflogs (and, for a merged one, the reflog check; for one ahead, the
// base's commit the evidence is cached under). Exits 1 when the aim is
// missed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "repo/git/run.hpp"
#include "repo/git/worktree.hpp"
#include "repo/worktree_tidy/tidy.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace wt = rez::worktree_tidy;

namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string git_at(const fs::path& p) { return "git -C '" + p.string() + "' -c user.name=b -c user.email=b@b "; }

struct Kind {
  fs::path folder;
  std::string branch;
  enum { merged, ahead, dirty } kind;
};

bool make_repo(const fs::path& repo, std::vector<Kind>& trees) {
  if (!sh("git init -q -b main '" + repo.string() + "'")) return false;
  if (!sh("echo one > '" + (repo / "f.txt").string() + "' && " + git_at(repo) + "add f.txt && " + git_at(repo) +
          "commit -q -m one"))
    return false;
  for (int i = 0; i < 16; ++i) {
    Kind k;
    k.branch = "w" + std::to_string(i);
    k.folder = repo.parent_path() / "wt" / k.branch;
    k.kind = i < 8 ? Kind::merged : i < 12 ? Kind::ahead : Kind::dirty;
    if (!sh(git_at(repo) + "worktree add -q -b " + k.branch + " '" + k.folder.string() + "'")) return false;
    if (k.kind != Kind::dirty) {
      const std::string file = k.branch + ".txt";
      if (!sh("echo x > '" + (k.folder / file).string() + "' && " + git_at(k.folder) + "add " + file + " && " +
              git_at(k.folder) + "commit -q -m " + k.branch))
        return false;
    } else if (!sh("echo x > '" + (k.folder / "loose.txt").string() + "'")) {
      return false;
    }
    trees.push_back(std::move(k));
  }
  for (const auto& k : trees)
    if (k.kind == Kind::merged && !sh(git_at(repo) + "merge -q --no-edit " + k.branch)) return false;
  return true;
}

void run_git(const fs::path& folder, std::vector<std::string> args) {
  (void)rez::git::run(folder, args, rez::git::kQueryLimit);
}

// The probe's series for one worktree, started directly.
void floor_one(const fs::path& repo, const Kind& k) {
  const std::string ref = "refs/heads/" + k.branch;
  run_git(k.folder, {"--no-optional-locks", "status", "--porcelain"});
  run_git(repo, {"log", "-1", "--format=%ct", ref});
  if (k.kind == Kind::ahead) run_git(repo, {"rev-parse", "refs/heads/main"});
  run_git(repo, {"reflog", "show", "--format=%H", ref, "--"});
  if (k.kind == Kind::merged) {
    run_git(k.folder, {"reflog", "show", "--format=%H", "HEAD", "--"});
    run_git(repo, {"rev-list", "--count", ref, "^refs/heads/main"});
  }
}

void floor_all(const fs::path& repo, const std::vector<Kind>& trees) {
  run_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  run_git(repo, {"worktree", "list", "--porcelain"});
  run_git(repo, {"for-each-ref",
                 "--format=%(refname:short)%00%(objectname)%00%(ahead-behind:refs/heads/main)", "refs/heads"});
  for (std::size_t start = 0; start < trees.size(); start += 8) {
    std::vector<std::jthread> group;
    for (std::size_t i = start; i < std::min(trees.size(), start + 8); ++i)
      group.emplace_back([&, i] { floor_one(repo, trees[i]); });
  }
}

}  // namespace

int main() {
  rez::bench::Aims aims;
  const fs::path top = fs::temp_directory_path() / ("rez-bench-worktrees-" + std::to_string(::getpid()));
  fs::remove_all(top);
  fs::create_directories(top / "projects");
  const fs::path repo = top / "code";
  // The main checkout first: it is probed like a merged branch.
  std::vector<Kind> trees{{repo, "main", Kind::merged}};
  if (!aims.holds("the repository with 16 worktrees is made", make_repo(repo, trees))) return aims.exit_code();
  auto first = wt::states(top / "projects", "p1", repo, true);  // warms what a reading remembers
  bool right = first.has_value();
  if (right) {
    const auto* counts = first->find("counts");
    right = counts && counts->find("merged") && counts->find("merged")->as_uint() == 8 && counts->find("changes") &&
            counts->find("changes")->as_uint() == 4;
  }
  if (!aims.holds("the states name 8 merged and 4 with changes", right)) return aims.exit_code();
  const auto t = rez::bench::turns(
      9, [&] { floor_all(repo, trees); }, [&] { (void)wt::states(top / "projects", "p1", repo, true); });
  std::printf("worktree states, 16 worktrees: %.1f ms; the probe's commands directly, 8 at a time: %.1f ms; "
              "ratio %.2fx (best %.2fx)\n",
              t.code_median(), t.floor_median(), t.ratio(), t.best_ratio());
  aims.at_most("worktree states over the probe's commands run directly", t.ratio(), 1.3);
  fs::remove_all(top);
  return aims.exit_code();
}
