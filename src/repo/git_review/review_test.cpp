// A file's history and a commit of a selection on real repositories: the
// rename followed, the line range, and exactly the ticked files and hunks
// committed from a temporary index while the person's staging stays.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "repo/git/status.hpp"
#include "repo/git_ops/hunks.hpp"
#include "repo/git_ops/test_repo.hpp"
#include "repo/git_review/review.hpp"

namespace rez::git_review {
namespace {

namespace fs = std::filesystem;
using git_ops::test::Repo;

std::string at(const json::Value& v, std::string_view k) {
  const json::Value* m = v.find(k);
  return m ? (m->is_string() ? m->as_string() : json::write(*m)) : "<none>";
}

TEST(FileHistory, FollowsRenamesPagesAndNarrowsToLines) {
  Repo r;
  r.commit("a.txt", "1\n2\n3\n", "add a");
  r.sh("git mv a.txt b.txt && git commit -q -m 'move to b'");
  r.commit("b.txt", "1\n2\nthree\n", "edit line 3");
  r.commit("b.txt", "one\n2\nthree\n", "edit line 1");
  auto all = file_history(r.path, {.path = "b.txt"});
  ASSERT_TRUE(all) << all.error().message;
  const auto& commits = all->find("commits")->as_array();
  ASSERT_EQ(commits.size(), 4u);
  EXPECT_EQ(at(commits[2], "status"), "R");
  EXPECT_EQ(at(commits[2], "origPath"), "a.txt");
  EXPECT_EQ(at(commits[3], "status"), "A");
  EXPECT_EQ(at(commits[3], "path"), "a.txt");
  EXPECT_EQ(at(commits[0], "origPath"), "null");
  // A limit of 0 still answers one commit. Skipping 3 of the 4 leaves the oldest.
  EXPECT_EQ(file_history(r.path, {.path = "b.txt", .limit = 0})->find("commits")->as_array().size(), 1u);
  EXPECT_EQ(file_history(r.path, {.path = "b.txt", .skip = 3})->find("commits")->as_array().size(), 1u);

  auto third = file_history(r.path, {.path = "b.txt", .start = 3, .end = 3});
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(at(*third, "lines"), "[3,3]");
  std::vector<std::string> subjects;
  for (const auto& c : third->find("commits")->as_array()) subjects.push_back(at(c, "subject"));
  EXPECT_EQ(subjects, (std::vector<std::string>{"edit line 3", "add a"}));
  for (auto [s, e] : {std::pair{0u, 2u}, std::pair{3u, 2u}})
    EXPECT_EQ(file_history(r.path, {.path = "b.txt", .start = s, .end = e}).error().message,
              "the lines are numbered from 1, and the end is not before the start");
  // A start without an end does not narrow anything, so all four commits come back.
  EXPECT_EQ(file_history(r.path, {.path = "b.txt", .start = 2})->find("commits")->as_array().size(), 4u);

  Repo empty("empty");
  EXPECT_EQ(json::write(*file_history(empty.path, {.path = "x"})), R"({"path":"x","commits":[]})");
}

TEST(CommitSelection, CommitsExactlyWhatIsTickedAndKeepsTheStaging) {
  Repo r;
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "l" + std::to_string(i) + "\n";
  r.commit("f.txt", text, "base");
  r.commit("staged.txt", "s\n", "staged base");
  std::string edited = text;
  edited.replace(edited.find("l2\n"), 3, "L2\n");
  edited.replace(edited.find("l25\n"), 4, "L25\n");
  rez::testing::write_file(r.path / "f.txt", edited);
  rez::testing::write_file(r.path / "new.txt", "new\n");
  rez::testing::write_file(r.path / "staged.txt", "staged change\n");
  r.sh("git add staged.txt");

  auto head_hunks = git_ops::read_hunks(r.path, "f.txt", git_ops::HunkSide::head, 0);
  ASSERT_TRUE(head_hunks);
  ASSERT_EQ(head_hunks->hunks.size(), 2u);
  const std::string second = git_ops::hunk_id(head_hunks->hunks[1]);

  CommitFields b;
  b.message = " pick two ";
  // One file for each form of `hunks`: a list commits only that hunk, nullopt the whole untracked
  // file, and an empty list leaves the staged file out.
  b.files = {{"f.txt", std::vector<std::string>{second}}, {"new.txt", std::nullopt}, {"staged.txt", std::vector<std::string>{}}};
  auto made = commit_selection(r.path, b);
  ASSERT_TRUE(made) << made.error().message;
  // The spaces around the message are trimmed.
  EXPECT_EQ(at(*made->find("commit"), "subject"), "pick two");
  EXPECT_EQ(r.git("show --format= --name-only HEAD"), "f.txt\nnew.txt");
  EXPECT_EQ(r.sh("git show HEAD:f.txt").find("L2\n"), std::string::npos);
  EXPECT_NE(r.sh("git show HEAD:f.txt").find("L25\n"), std::string::npos);
  // The person's staging of the untouched file stays; the rest of f.txt is still on disk.
  EXPECT_EQ(r.git("diff --cached --name-only"), "staged.txt");
  EXPECT_NE(rez::testing::read_file(r.path / "f.txt").find("L2\n"), std::string::npos);
  // The prefix also matches a lock file beside the temporary index, so neither may remain once the
  // commit is done.
  for (const auto& e : fs::directory_iterator(r.path / ".git"))
    EXPECT_FALSE(e.path().filename().string().starts_with("rez-commit-index-")) << e.path();

  // A hunk that is no longer there as the dialog read it.
  CommitFields stale;
  stale.message = "stale";
  stale.files = {{"f.txt", std::vector<std::string>{second}}};
  auto gone = commit_selection(r.path, stale);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, git::OpError::Kind::conflict);
  EXPECT_EQ(gone.error().message,
            "f.txt changed since the dialog read it: that part of it is no longer there as it was. Open the dialog "
            "again.");

  struct Refused {
    CommitFields body;
    const char* sentence;
  };
  CommitFields none;
  none.message = "m";
  CommitFields quiet;
  quiet.files = {{"new.txt", std::nullopt}};
  CommitFields outside;
  outside.message = "m";
  outside.files = {{"../x", std::nullopt}};
  CommitFields same;
  same.message = "m";
  same.files = {{"new.txt", std::nullopt}};
  // Each body breaks one rule and is valid up to it. `same` is refused because new.txt went into
  // HEAD with the first commit and has not changed since.
  const Refused refusals[] = {
      {none, "Nothing is ticked: pick at least one file or change to commit."},
      {quiet, "the commit message is empty"},
      {outside, "that path is not inside the repository"},
      {same, "Nothing to commit: the ticked changes are the same as HEAD."},
  };
  for (const auto& c : refusals) EXPECT_EQ(commit_selection(r.path, c.body).error().message, c.sentence);

  // Both branches rewrite f.txt from the same parent, so the merge stops on a conflict; `|| true`
  // keeps the shell command from failing and the repository stays in the merging state.
  r.sh("git checkout -q -b other && echo x > f.txt && git commit -qam other && git checkout -q main && "
       "git checkout -q -- f.txt && echo y > f.txt && git commit -qam mine && (git merge -q other || true)");
  // `same` would also be refused for having nothing to commit, so this sentence shows that the
  // merge state is checked first.
  EXPECT_EQ(commit_selection(r.path, same).error().message,
            "A commit made from a selection cannot be made while a repository is merging: finish or abort that first "
            "(it commits everything).");
}

}  // namespace
}  // namespace rez::git_review
