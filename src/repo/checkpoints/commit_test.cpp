// The checkpoint commit over real repositories, and its subject lines.
#include "repo/checkpoints/commit.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "base/text/text.hpp"

namespace rez::checkpoint {
namespace {

namespace fs = std::filesystem;

TEST(CheckpointSubjects, TaskBuildAndWorkflowLines) {
  EXPECT_EQ(checkpoint::task_subject(" T-12 ", "Fix   the\nlogin\t form"), "task T-12: Fix the login form");
  EXPECT_EQ(checkpoint::task_subject("T-12", "  \n"), "task T-12: done");
  // The prefix "task T-12: " takes 11 of the 72 characters, which leaves 61: 60 letters and the
  // ellipsis. The count is in characters, not bytes, since the ellipsis alone is three bytes in
  // UTF-8.
  const std::string cut = checkpoint::task_subject("T-12", std::string(100, 'a'));
  EXPECT_EQ(cut, "task T-12: " + std::string(60, 'a') + "\u2026");
  // Eight-character id: 15 characters of prefix, 57 of title.
  const std::string long_id = checkpoint::task_subject("abcdefgh", std::string(200, 'b'));
  EXPECT_EQ(long_id, "task abcdefgh: " + std::string(56, 'b') + "\u2026");
  EXPECT_EQ(checkpoint::build_subject(" web ", std::string_view(" deploy ")), "build web / deploy: done");
  // A second name that is blank after trimming counts as no second name, so no " / " is left
  // dangling.
  EXPECT_EQ(checkpoint::build_subject("web", std::string_view("  ")), "build web: done");
  EXPECT_EQ(checkpoint::build_subject("web", std::nullopt), "build web: done");

  auto none = checkpoint::workflow_subject("deploy", "failure", std::nullopt);
  EXPECT_EQ(none.subject, "wf:deploy [failure]: completed");
  EXPECT_FALSE(none.body);
  EXPECT_EQ(checkpoint::workflow_subject("deploy", "success", std::nullopt).subject, "wf:deploy: completed");
  // The subject takes the first non-blank line, trimmed at both ends. The body is the whole
  // message trimmed at its outer ends only, so the two spaces after "first" and the blank line
  // survive.
  auto two = checkpoint::workflow_subject("deploy", "success", std::string("\n  first  \n\nsecond\n"));
  EXPECT_EQ(two.subject, "wf:deploy: first");
  EXPECT_EQ(two.body, std::optional<std::string>("first  \n\nsecond"));
  // A single line gets a body here because the subject had to cut it. The body has its own limit:
  // 2500 letters become 2000 and an ellipsis.
  auto huge = checkpoint::workflow_subject("w", "success", std::string(2500, 'x'));
  ASSERT_TRUE(huge.body);
  EXPECT_EQ(*huge.body, std::string(2000, 'x') + "\u2026");
}

TEST(CheckpointSubjects, BlockerSentencesAndTheMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"detached-head", "HEAD is not on a branch"},
      {"conflicts", "there are unresolved conflicts"},
      {"partial-staging", "some changes are staged and others are not, so a commit is being put together by hand"},
      {"nothing-to-commit", "nothing changed"},
      {"merge-in-progress", "a merge is in progress"},
      {"rebase-in-progress", "a rebase is in progress"},
      {"cherry-pick-in-progress", "a cherry-pick is in progress"},
      {"revert-in-progress", "a revert is in progress"},
      {"MERGE-IN-PROGRESS", "a revert is in progress"},
  };
  for (const auto& [code, sentence] : cases) EXPECT_EQ(checkpoint::blocker_sentence(code), sentence) << code;
  // A trailer needs both parts after trimming, so "Empty" with a blank value and the one without a
  // key are dropped. The line break inside "a\nb" becomes a space, because a raw one would end the
  // trailer line early.
  EXPECT_EQ(checkpoint::message(" s ", std::string(" b "), {{"Mossgate-Ref", "a\nb"}, {"Empty", " "}, {"", "x"}}),
            "s\n\nb\n\nMossgate-Ref: a b");
  EXPECT_EQ(checkpoint::message("s", std::string("  "), {}), "s");
  const auto json = checkpoint::to_json(checkpoint::skipped("no-project", "gone"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.as_object()) keys.push_back(k);
  // The vector comparison checks the order of the members as well as their names, and that absent
  // values still appear as keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"committed", "sha", "skipped", "skippedBecause", "leftOut", "push", "error"}));
  EXPECT_TRUE(json.find("sha")->is_null());
  EXPECT_TRUE(json.find("error")->is_null());
}

// A throwaway repository in its own temporary folder. `d` must stay declared before `repo`, whose
// initialiser uses it; other folders a test needs go beside `r` under `d`, outside this
// repository.
struct Repo {
  testing::TempDir d;
  fs::path repo = d / "r";
  // Runs a command line in the repository and returns its trimmed output. The `cd` lasts for this
  // one call. A failing command is reported with EXPECT, since ASSERT cannot be used in a function
  // that returns a value.
  std::string in_repo_checkpoint(const std::string& cmd, bool must = true) {
    auto r = testing::run_shell("cd '" + repo.string() + "' && " + cmd);
    if (must) EXPECT_EQ(r.code, 0) << cmd << ": " << r.err;
    // Trimming also removes leading blanks, so a first `git status --porcelain` line such as " M
    // a.txt" would lose its first column.
    return std::string(text::trim(r.out));
  }
  explicit Repo(bool with_commit = true) {
    fs::create_directories(repo);
    // The branch name is fixed because later commands check out and log `main` by name. The
    // identity is set locally so that the commits made here do not depend on the machine's git
    // configuration.
    in_repo_checkpoint("git -c init.defaultBranch=main init -q && git config user.email t@t && git config user.name t");
    // Without the first commit HEAD points at a branch that does not exist yet, which is the state
    // the first-commit test needs.
    if (with_commit) {
      testing::write_file(repo / "a.txt", "0\n");
      in_repo_checkpoint("git add -A && git commit -qm init");
    }
  }
};

Request req_of(std::string subject, std::optional<std::vector<std::string>> paths = std::nullopt,
               std::uint64_t limit = kSizeLimit) {
  Request r;
  r.subject = std::move(subject);
  r.paths = std::move(paths);
  r.size_limit = limit;
  return r;
}

TEST(CheckpointCommit, RepositoryStatesThatSkip) {
  // One repository state and the skip it must give. The detached case also changes a.txt, so a
  // clean tree cannot be the reason for its skip. The conflict case lets the merge fail and then
  // deletes MERGE_HEAD: the unmerged index entries stay, but the answer can no longer be
  // "merge-in-progress".
  struct Case {
    const char* what;
    std::string setup;
    std::optional<std::vector<std::string>> paths;
    const char* code;
  } cases[] = {
      {"a clean tree", "", std::nullopt, "nothing-to-commit"},
      {"a detached head", "echo 1 > a.txt && git checkout -q --detach", std::nullopt, "detached-head"},
      {"staged and unstaged changes", "echo 1 > a.txt && git add a.txt && echo 2 > b.txt", std::nullopt,
       "partial-staging"},
      {"a staged file outside the paths", "echo 1 > a.txt && git add a.txt && echo 2 > b.txt",
       std::vector<std::string>{"b.txt"}, "partial-staging"},
      {"only ignored or missing paths", "echo x.log > .gitignore && git add .gitignore && git commit -qm i && echo 1 > x.log",
       std::vector<std::string>{"x.log", "gone.txt"}, "nothing-to-commit"},
      {"a conflict", "git checkout -qb o && echo o > a.txt && git commit -qam o && git checkout -q main && echo m > a.txt && "
                     "git commit -qam m && (git merge -q o || true) && rm -f .git/MERGE_HEAD",
       std::nullopt, "conflicts"},
      {"a revert in progress", "echo 1 > a.txt && git rev-parse HEAD > .git/REVERT_HEAD", std::nullopt,
       "revert-in-progress"},
  };
  for (const auto& c : cases) {
    Repo r;
    // An empty setup has to be passed over, as the shell would reject a line that ends in "&&".
    if (!c.setup.empty()) r.in_repo_checkpoint(c.setup);
    // HEAD and the staged names are recorded after the setup, which may itself commit, and
    // compared after the call: a skip must leave both as it found them.
    const std::string head = r.in_repo_checkpoint("git rev-parse HEAD");
    const std::string index = r.in_repo_checkpoint("git diff --cached --name-only");
    const auto out = checkpoint::commit(r.repo, req_of("cp", c.paths));
    EXPECT_FALSE(out.committed) << c.what;
    EXPECT_EQ(out.skipped.value_or("(none)"), c.code) << c.what << ": " << out.error.value_or("");
    EXPECT_EQ(out.because.value_or(""), checkpoint::blocker_sentence(c.code)) << c.what;
    EXPECT_EQ(r.in_repo_checkpoint("git rev-parse HEAD"), head) << c.what;
    EXPECT_EQ(r.in_repo_checkpoint("git diff --cached --name-only"), index) << "the index as found: " << c.what;
  }
}

TEST(CheckpointCommit, ErrorsBeforeTheRepositoryIsTouched) {
  Repo r;
  EXPECT_EQ(checkpoint::commit(r.repo, req_of("   ")).error, std::optional<std::string>("the checkpoint's subject is empty"));
  // The plain folder lies beside the repository, not inside it, because git searches parent
  // folders and would find `r` from within.
  const fs::path plain = r.d / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(checkpoint::commit(plain, req_of("s")).error, std::optional<std::string>(plain.string() + " is not a git repository"));
}

TEST(CheckpointCommit, FirstCommitPathsOversizeSecretsAndEmbeddedRepositories) {
  {
    Repo r(false);
    testing::write_file(r.repo / "x.txt", "x\n");
    const auto out = checkpoint::commit(r.repo, req_of("first"));
    ASSERT_TRUE(out.committed) << out.error.value_or(out.because.value_or(""));
    EXPECT_EQ(out.sha, std::optional<std::string>(r.in_repo_checkpoint("git rev-parse HEAD")));
    EXPECT_EQ(out.files, 1u);
  }
  {
    // Only a file over the limit changed: it stays out, named.
    Repo r;
    testing::write_file(r.repo / "big.bin", std::string(5000, 'x'));
    // The limit is lowered to 1000 bytes so that a 5000-byte file is enough to exceed it.
    const auto only = checkpoint::commit(r.repo, req_of("big", std::nullopt, 1000));
    EXPECT_EQ(only.skipped.value_or(""), "only-oversize-files");
    EXPECT_EQ(only.because.value_or(""),
              "the only changes are files over Ruz Irazuzaru' size limit, which stay out of the commit: big.bin");
    ASSERT_EQ(only.left_out.size(), 1u);
    EXPECT_EQ(only.left_out[0].bytes, 5000u);
    // The oversize file must not stay staged after the skip; a leftover entry would look like a
    // commit being put together by hand to the next checkpoint.
    EXPECT_EQ(r.in_repo_checkpoint("git diff --cached --name-only"), "");
    // With a small change beside it, the small change commits alone; a
    // secret and an embedded repository stay out, the repository excluded.
    testing::write_file(r.repo / "a.txt", "1\n");
    testing::write_file(r.repo / ".env", "KEY=1\n");
    // The inner repository needs a commit of its own, since git refuses to add an embedded
    // repository that has none. It also needs its own identity, as the outer repository's local
    // settings do not reach it.
    r.in_repo_checkpoint("git init -q inner && cd inner && git config user.email t@t && git config user.name t && echo i > i && git add i && git commit -qm i");
    const auto out = checkpoint::commit(r.repo, req_of("both", std::nullopt, 1000));
    ASSERT_TRUE(out.committed) << out.error.value_or(out.because.value_or(""));
    EXPECT_EQ(r.in_repo_checkpoint("git show --name-only --format= HEAD"), "a.txt");
    std::vector<std::string> left;
    for (const auto& f : out.left_out) left.push_back(f.path);
    // The list is compared whole: big.bin is its one entry, and neither .env nor inner is expected
    // in it.
    EXPECT_EQ(left, std::vector<std::string>{"big.bin"});
    EXPECT_NE(r.in_repo_checkpoint("cat .git/info/exclude").find("/inner/"), std::string::npos);
    // .env and inner/ no longer show as untracked, while big.bin does: an oversize file is not
    // excluded, so a later checkpoint sees it again.
    EXPECT_EQ(r.in_repo_checkpoint("git status --porcelain"), "?? big.bin");
  }
  {
    // Given paths commit only those; the rest of the tree stays as it was.
    Repo r;
    testing::write_file(r.repo / "a.txt", "1\n");
    testing::write_file(r.repo / "src/b.txt", "b\n");
    testing::write_file(r.repo / "c.txt", "c\n");
    // The leading "./" is taken off before the path is used. The order given does not matter to
    // the check below, since git lists a commit's files sorted by path.
    Request q = req_of("task t: b", std::vector<std::string>{"./src/b.txt", "a.txt"});
    q.trailers = {{"Mossgate-Ref", "mg:1"}};
    const auto out = checkpoint::commit(r.repo, q);
    ASSERT_TRUE(out.committed) << out.error.value_or(out.because.value_or(""));
    EXPECT_EQ(r.in_repo_checkpoint("git show --name-only --format= HEAD"), "a.txt\nsrc/b.txt");
    EXPECT_EQ(r.in_repo_checkpoint("git log -1 --format=%B"), "task t: b\n\nMossgate-Ref: mg:1");
    EXPECT_EQ(r.in_repo_checkpoint("git status --porcelain"), "?? c.txt");
  }
}

TEST(CheckpointCommit, TaskFilesAreTheRepositorysOwnPathsOnce) {
  Repo r;
  // This folder must exist on disk for the "src/dir" candidate to be recognised as a folder and
  // dropped. The candidate files are never created, yet they are kept.
  fs::create_directories(r.repo / "src/dir");
  const std::vector<std::string> candidates = {
      "src/a.rs", (r.repo / "src/a.rs").string(), "src/a.rs\n", " ./src/b.rs ", "../x", "/etc/passwd",
      "src/dir", "docs/c.md", "src\\d.rs", "https://example.org/x"};
  // The first three candidates are one file written as relative, absolute and with a trailing line
  // break, so they give a single entry. The parent path, the outside absolute path and the address
  // with its ':' are dropped.
  EXPECT_EQ(checkpoint::select_task_files(r.repo, candidates, {}),
            (std::vector<std::string>{"src/a.rs", "src/b.rs", "docs/c.md", "src/d.rs"}));
  EXPECT_EQ(checkpoint::select_task_files(r.repo, candidates, {"src"}), (std::vector<std::string>{"src/a.rs", "src/b.rs", "src/d.rs"}));
}

TEST(CheckpointCommit, WhatGitTracks) {
  Repo r;
  testing::write_file(r.repo / "new.txt", "n\n");
  fs::create_directories(r.d / "plain");
  testing::write_file(r.d / "plain/a.txt", "a\n");
  EXPECT_TRUE(is_tracked(r.repo, "a.txt"));
  EXPECT_FALSE(is_tracked(r.repo, "new.txt"));
  EXPECT_FALSE(is_tracked(r.repo, "missing.txt"));
  EXPECT_FALSE(is_tracked(r.d / "plain", "a.txt"));
  // Tracking is read from the index, not the disk, so a deletion that is not staged leaves the
  // answer unchanged.
  fs::remove(r.repo / "a.txt");
  EXPECT_TRUE(is_tracked(r.repo, "a.txt")) << "deleted, still in the index";
}

// Many task files at once: the ones git ignores stay out, every other one
// goes in, a name git would quote among them.
TEST(CheckpointCommit, ManyTaskFilesLeaveOutWhatGitIgnores) {
  Repo r;
  testing::write_file(r.repo / ".gitignore", "*.log\n");
  // The ignore file is committed beforehand, so it is no pending change and cannot disturb the
  // file count below.
  r.in_repo_checkpoint("git add .gitignore && git commit -qm ignore");
  std::vector<std::string> paths;
  for (int i = 0; i < 1200; ++i) {
    // Numbers ending in 07 become logs: 7, 107, up to 1107, twelve in all. Number 5 gets a space
    // and a double quote in its name, which git prints quoted and escaped unless asked for raw
    // output.
    const std::string name = "f/" + std::to_string(i) + (i % 100 == 7 ? ".log" : (i == 5 ? " sp\"q.txt" : ".txt"));
    testing::write_file(r.repo / name, "x\n");
    paths.push_back(name);
  }
  const Outcome o = checkpoint::commit(r.repo, req_of("many", paths));
  ASSERT_TRUE(o.committed) << o.error.value_or(o.skipped.value_or(""));
  // 1200 files less the 12 ignored logs.
  EXPECT_EQ(o.files, 1188u);
  // Run directly rather than through the repository helper, whose trimming would remove the last
  // line feed and make the count below one short.
  const auto shown = testing::run_shell("git -C '" + r.repo.string() + "' show --name-only --format= HEAD");
  EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 1188) << shown.err;
  EXPECT_EQ(shown.out.find(".log"), std::string::npos);
}

}  // namespace
// A linked worktree: its own git folder says whether an operation is in
// progress, the shared exclude file gets the checkpoint's lines, and the
// commit lands on the worktree's branch.
TEST(CheckpointCommit, ALinkedWorktreeUsesItsOwnStateAndTheSharedExcludes) {
  Repo r;
  const fs::path wt = r.d / "wt";
  r.in_repo_checkpoint("git worktree add -q -b side '" + wt.string() + "'");
  testing::write_file(wt / "b.txt", "b\n");
  testing::write_file(wt / ".env", "SECRET=1\n");
  // In a linked worktree `.git` is a file, not a folder, so git is asked for the real folder
  // before a merge marker can be placed in it.
  const std::string own_dir = r.in_repo_checkpoint("git -C '" + wt.string() + "' rev-parse --absolute-git-dir");
  testing::write_file(fs::path(own_dir) / "MERGE_HEAD", r.in_repo_checkpoint("git rev-parse HEAD") + "\n");
  EXPECT_EQ(checkpoint::commit(wt, req_of("cp")).skipped.value_or("(none)"), "merge-in-progress");
  // With the marker gone the same call must go through, which shows that the marker alone caused
  // the skip.
  fs::remove(fs::path(own_dir) / "MERGE_HEAD");
  const auto out = checkpoint::commit(wt, req_of("cp"));
  ASSERT_TRUE(out.committed) << out.error.value_or(out.skipped.value_or(""));
  EXPECT_EQ(out.files, 1u);
  EXPECT_EQ(r.in_repo_checkpoint("git log -1 --format=%s side"), "cp");
  // The main branch stays at its first commit, although both folders share one object store and
  // one set of branches.
  EXPECT_EQ(r.in_repo_checkpoint("git log -1 --format=%s main"), "init");
  // The line feeds on both sides make this match a whole line, not a longer pattern that merely
  // contains ".env".
  EXPECT_NE(testing::read_file(r.repo / ".git/info/exclude").find("\n.env\n"), std::string::npos);
  EXPECT_EQ(r.in_repo_checkpoint("git -C '" + wt.string() + "' ls-files .env"), "");
}

}  // namespace rez::checkpoint
