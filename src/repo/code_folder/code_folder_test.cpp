/*
 * Checks the folder rules against temporary directories, with real git repositories where
 * worktrees or repository lookup matter. Pure path rules use made-up paths such as /r/app that
 * need not exist. Several tests change one Meta or one directory step by step, so their later
 * expectations depend on the earlier ones and the order within a test has to stay. The workspace
 * reader is process-wide, and the test that installs one removes it again because other tests
 * expect none.
 */
#include "repo/code_folder/code_folder.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::code_folder {
namespace {

TEST(CodeFolder, RepositoryFolderOfANewCodingProject) {
  testing::TempDir d;
  EXPECT_EQ(*repo_dir(d.path(), "demo", std::nullopt), d / "demo/repo");
  // Spaces alone count as no code folder, so the answer is the same as for none.
  EXPECT_EQ(*repo_dir(d.path(), "demo", std::string("  ")), d / "demo/repo");
  EXPECT_EQ(*repo_dir(d.path(), "demo", (d / "code").string()), d / "code/demo");
  // A .git folder holding just this file is enough to be recognised here, so no git command has to
  // run.
  testing::write_file(d / "demo/repo/.git/HEAD", "ref: refs/heads/main\n");
  EXPECT_EQ(*repo_dir(d.path(), "demo", (d / "code").string()), d / "demo/repo") << "an existing repository wins";
  EXPECT_EQ(repo_dir(d.path(), "Demo", std::nullopt).error().message,
            "project id 'Demo' may only contain lowercase letters, digits, '-' and '_'");
}

TEST(CodeFolder, SubProjectFolders) {
  using K = SubProjectFolder::Kind;
  // The scope text is /web/ followed by a backslash; both kinds of separator must be trimmed for
  // "web/child" to come out.
  ParentFolders git{fs::path("/r/app"), std::nullopt, "/r/app", {"/web/\\"}};
  auto in = sub_project_folder(git, "child", false);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, K::InParentRepository);
  EXPECT_EQ(in->folder, fs::path("/r/app/web/child"));
  EXPECT_EQ(in->parent_repo, fs::path("/r/app"));
  EXPECT_EQ(in->child_scope, "web/child");
  auto own = sub_project_folder(git, "child", true);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, K::OwnRepository);
  EXPECT_EQ(own->folder, fs::path("/r/app/web/child"));
  // A scope made of separators alone trims to nothing and must act like no scope, with no empty
  // component or leading slash in the child scope.
  git.scope = {"//"};
  EXPECT_EQ(sub_project_folder(git, "child", false)->child_scope, "child");
  EXPECT_EQ(sub_project_folder(git, "child", false)->folder, fs::path("/r/app/child"));

  ParentFolders plain{std::nullopt, "/w/site", "/r/old", {}};
  // own_repo is true on purpose: a parent without a repository still gives Plain, and its working
  // folder wins over its repository text.
  auto p = sub_project_folder(plain, "child", true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, K::Plain);
  EXPECT_EQ(p->folder, fs::path("/w/site/child"));
  // A blank working folder passes the choice on to the repository text, which serves as a plain
  // folder only when absolute; the relative one on the next line gives none.
  EXPECT_EQ(sub_project_folder({std::nullopt, " ", "/r/old", {}}, "c", false)->folder, fs::path("/r/old/c"));
  EXPECT_FALSE(sub_project_folder({std::nullopt, " ", "rel/old", {}}, "c", false));
  EXPECT_FALSE(sub_project_folder({}, "c", false));
}

TEST(CodeFolder, IgnoreEntryAddedOnce) {
  testing::TempDir d;
  // Inner backslashes must become slashes and the outer separators must go before the entry's own
  // are added.
  ASSERT_TRUE(ensure_ignored(d.path(), "\\nested\\child/"));
  EXPECT_EQ(testing::read_file(d / ".gitignore"), "/nested/child/\n");
  // The entry is indented and has trailing spaces, yet counts as present, so the file must stay
  // byte for byte as it was.
  testing::write_file(d / ".gitignore", "node_modules\n  /nested/child/  \n");
  ASSERT_TRUE(ensure_ignored(d.path(), "nested/child"));
  EXPECT_EQ(testing::read_file(d / ".gitignore"), "node_modules\n  /nested/child/  \n");
  // The missing newline at the end makes sure the new entry starts a line of its own.
  testing::write_file(d / ".gitignore", "dist");
  ASSERT_TRUE(ensure_ignored(d.path(), "c"));
  EXPECT_EQ(testing::read_file(d / ".gitignore"), "dist\n/c/\n");
  // With the repository folder missing there is no .gitignore to read, so the failure comes from
  // the write.
  auto bad = ensure_ignored(d / "missing", "c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("write ")) << bad.error().message;
}

}  // namespace
}  // namespace rez::code_folder

namespace rez::code_folder {
namespace {

TEST(CodeFolder, TheWindowsSuggestionClimbsOutOfDocumentsAndAppData) {
  struct Case {
    std::string profile, home, appdata, want;
  };
  // The rows cover a plain home, slashes with a trailing one, a blank profile giving way to a
  // OneDrive home, Documents, a path three levels deep in AppData, and a Documents folder directly
  // under a drive, which cannot climb.
  for (const auto& c : std::vector<Case>{
           {"C:\\Users\\ana", "", "", "C:\\Users\\ana\\Projects"},
           {"C:/Users/ana/", "", "", "C:\\Users\\ana\\Projects"},
           {"", "C:\\Users\\ana\\OneDrive - Work", "", "C:\\Users\\ana\\Projects"},
           {"C:\\Users\\ana\\Documents", "", "", "C:\\Users\\ana\\Projects"},
           {"C:\\Users\\ana\\AppData\\Roaming\\x", "", "C:\\Users\\ana\\AppData\\Roaming", "C:\\Users\\ana\\Projects"},
           {"D:\\Documents", "", "", "D:\\Documents\\Projects"},
       })
    EXPECT_EQ(suggested_windows(c.profile, c.home, c.appdata), c.want) << c.profile << c.home;
}

TEST(CodeFolder, ACodeFolderIsAbsoluteThereAndOutsideTheProjectsFolder) {
  testing::TempDir d;
  fs::create_directories(d / "root/inner");
  fs::create_directories(d / "code");
  // The link gives a path whose text lies outside the root while its target lies inside, so
  // comparing text alone would let it through.
  fs::create_symlink(d / "root", d / "link");
  const fs::path root = d / "root";
  EXPECT_EQ(check_folder("rel", "asked for", root).error().message,
            "the code folder 'rel' (asked for) must be an absolute path");
  EXPECT_NE(check_folder((d / "gone").string(), "the project's codeFolder", root).error().message.find("is not there"),
            std::string::npos);
  // The projects folder itself is refused as well as what lies below it, directly or through the
  // link.
  for (const auto& in : {root, d / "root/inner", d / "link/inner"})
    EXPECT_NE(check_folder(in.string(), "asked for", root).error().message.find("is inside Rez's projects folder ("),
              std::string::npos)
        << in;
  EXPECT_TRUE(check_folder("  " + (d / "code").string() + " ", "asked for", root));
  fs::create_directories(d / "root-old");
  EXPECT_TRUE(check_folder((d / "root-old").string(), "asked for", root)) << "a sibling with a common prefix";

  // resolve: the project's setting decides before the workspace's, and a
  // refused one is the answer.
  project::Meta meta;
  // This step relies on no workspace reader being installed; a reader that named a folder would
  // make the next expectation fail.
  meta.code_folder = "  ";
  EXPECT_FALSE(*resolve(root, meta)) << "blank is unset, and no workspace reader sets one";
  meta.code_folder = "relative";
  EXPECT_EQ(resolve(root, meta).error().message,
            "the code folder 'relative' (the project's codeFolder) must be an absolute path");
  meta.code_folder = (d / "code").string();
  EXPECT_EQ(**resolve(root, meta), d / "code");
}


// A real repository with one commit, in the folder given.
void make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string q = "'" + dir.string() + "'";
  // The identity is passed on the command line so the commit works on a machine without git
  // configuration. The commit is needed because the worktree test branches from it, and
  // --allow-empty makes it possible without a file.
  auto r = testing::run_shell("git -C " + q + " init -q -b main && git -C " + q +
                              " -c user.name=t -c user.email=t@t commit -q --allow-empty -m first");
  // A fatal assertion in a helper returns from the helper only; the calling test goes on.
  ASSERT_EQ(r.code, 0) << r.out;
}

TEST(CodeFolder, AnAskedFolderComesFirstAndAnUnreadableWorkspaceSetsNothing) {
  testing::TempDir d;
  const fs::path root = d / "root";
  fs::create_directories(root);
  fs::create_directories(d / "asked");
  fs::create_directories(d / "own");
  project::Meta meta;
  meta.id = "demo";
  meta.code_folder = (d / "own").string();
  // Both folders exist and pass the checks, so the result shows precedence and not a fallback from
  // a refused one.
  EXPECT_EQ(**resolve(root, &meta, "  " + (d / "asked").string()), d / "asked") << "asked wins, trimmed";
  EXPECT_EQ(**resolve(root, &meta, "   "), d / "own") << "a blank asked text is none";
  // The project's own folder is still valid at this point, which shows that a refused asked folder
  // ends the search.
  EXPECT_EQ(resolve(root, &meta, "rel").error().message,
            "the code folder 'rel' (asked for) must be an absolute path");
  meta.code_folder = "rel";
  EXPECT_EQ(resolve(root, &meta, "").error().message,
            "the code folder 'rel' (the project's codeFolder) must be an absolute path");
  EXPECT_FALSE(*resolve(root, nullptr, "")) << "no project, no workspace setting";

  // The lambda captures nothing, as it must to convert to the plain function pointer the setter
  // takes.
  set_workspace_reader([](const fs::path&) -> Result<WorkspaceFolders> { return fail("workspace.json: broken"); });
  EXPECT_FALSE(*resolve(root, nullptr, "")) << "a workspace that does not load sets nothing here";
  project::Meta plain;
  EXPECT_EQ(resolve(root, plain).error().message, "workspace.json: broken") << "the older form keeps its error";
  // The pointer outlives the test, so leaving it set would hand the broken workspace to tests that
  // run later in the same process.
  set_workspace_reader(nullptr);
}

TEST(CodeFolder, WhereInitsClonesAndWorktreesGo) {
  testing::TempDir d;
  const fs::path root = d / "root";
  fs::create_directories(root / "demo");
  fs::create_directories(d / "code");
  project::Meta meta;
  meta.id = "demo";

  // No code folder: everything under the projects folder.
  EXPECT_EQ(*clone_dir(root, "demo", &meta), root / "demo/repo");
  EXPECT_EQ(*repo_dir(root, "demo", &meta), root / "demo/repo");
  EXPECT_EQ(*worktree_path(root, "demo", &meta, "w1"), root / ".worktrees/demo/w1");
  EXPECT_EQ(worktrees_dir(d / "x", "demo"), d / "x/.worktrees/demo");
  // The id is checked even when no code folder is configured and the path would be under the
  // projects root.
  EXPECT_FALSE(clone_dir(root, "Bad Id", &meta)) << "the id rule holds";

  // A code folder: clones and inits go there, unless an init was made in
  // the project folder before.
  meta.code_folder = (d / "code").string();
  EXPECT_EQ(*clone_dir(root, "demo", &meta), d / "code/demo");
  EXPECT_EQ(*repo_dir(root, "demo", &meta), d / "code/demo");
  // From here repo_dir and clone_dir differ: the first keeps to the repository that exists, the
  // second names the code folder without looking for one.
  make_repo(root / "demo/repo");
  EXPECT_EQ(*repo_dir(root, "demo", &meta), root / "demo/repo") << "an earlier repository stays";
  EXPECT_EQ(*clone_dir(root, "demo", &meta), d / "code/demo");

  // Worktrees: the code folder's when there, else the projects folder's
  // when there, else git's own list by folder name, else where it would go.
  EXPECT_EQ(*worktree_path(root, "demo", &meta, "w1"), d / "code/.worktrees/demo/w1");
  // The folders are created in reverse order of precedence, so each new one has to take over from
  // the answer before it.
  fs::create_directories(root / ".worktrees/demo/w1");
  EXPECT_EQ(*worktree_path(root, "demo", &meta, "w1"), root / ".worktrees/demo/w1");
  fs::create_directories(d / "code/.worktrees/demo/w1");
  EXPECT_EQ(*worktree_path(root, "demo", &meta, "w1"), d / "code/.worktrees/demo/w1");

  // Setting the repository gives worktree_path a git list to search. The worktree "side" is placed
  // outside both known folders, so that list is the one way to find it.
  meta.repo = (root / "demo/repo").string();
  const std::string repo = "'" + (root / "demo/repo").string() + "'";
  ASSERT_EQ(testing::run_shell("git -C " + repo + " worktree add -q -b side '" + (d / "elsewhere/side").string() + "'").code,
            0);
  EXPECT_EQ(*worktree_path(root, "demo", &meta, "side"), d / "elsewhere/side") << "found by its folder name";
  EXPECT_EQ(*worktree_path(root, "demo", &meta, "sid"), d / "code/.worktrees/demo/sid") << "names match whole";
  auto listed = repo_worktree_paths(root / "demo/repo");
  // Git lists the main worktree first and the added one after it. The paths are compared in
  // canonical form because the temporary folder may be reached through a symlink.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(fs::canonical(listed[0]), fs::canonical(root / "demo/repo"));
  EXPECT_TRUE(repo_worktree_paths(d / "code").empty()) << "not a repository: empty";

  // Now the configured folder is refused. A worktree that does not exist yet has to report that,
  // while "side" is found before the refusal matters; clone_dir has no such search and fails at
  // once.
  meta.code_folder = (d / "gone").string();
  EXPECT_NE(worktree_path(root, "demo", &meta, "new").error().message.find("is not there"), std::string::npos);
  EXPECT_EQ(*worktree_path(root, "demo", &meta, "side"), d / "elsewhere/side") << "an existing one is still found";
  EXPECT_FALSE(clone_dir(root, "demo", &meta));
}

TEST(CodeFolder, APathInTheProjectsCode) {
  testing::TempDir d;
  make_repo(d / "repo");
  fs::create_directories(d / "plain");
  // One row per combination of settings. An empty path means no answer is expected, and text is
  // the expected repository-relative path, empty for path-only and plain-folder rows.
  struct Case {
    std::optional<std::string> repo, wd;
    std::vector<std::string> scope;
    bool path_only;
    std::optional<fs::path> path;
    bool in_repo;
    std::string text;
  };
  // The "plain" directory is not a repository, so naming it as the repository text still ends in
  // the plain-folder case, while a relative text with no working folder gives nothing.
  const std::vector<Case> cases = {
      {(d / "repo").string(), std::nullopt, {}, false, d / "repo/src/a.txt", true, "src/a.txt"},
      {(d / "repo").string(), std::nullopt, {"/apps/web\\"}, false, d / "repo/apps/web/src/a.txt", true,
       "apps/web/src/a.txt"},
      {(d / "repo").string(), std::nullopt, {"//"}, false, d / "repo/src/a.txt", true, "src/a.txt"},
      {(d / "repo").string(), std::nullopt, {"apps"}, true, d / "repo/apps/src/a.txt", true, ""},
      {std::nullopt, (d / "plain").string(), {}, false, d / "plain/src/a.txt", false, ""},
      {(d / "plain").string(), std::nullopt, {}, false, d / "plain/src/a.txt", false, ""},
      {"relative", std::nullopt, {}, false, std::nullopt, false, ""},
      {std::nullopt, std::nullopt, {}, false, std::nullopt, false, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    project::Meta meta;
    meta.id = "demo";
    meta.repo = c.repo;
    meta.working_dir = c.wd;
    meta.scope = c.scope;
    auto got = code_path(meta, "src/a.txt", c.path_only);
    // Stops at the first row whose presence is wrong; the row number in the message tells which
    // one it was.
    ASSERT_EQ(got.has_value(), c.path.has_value()) << i;
    if (!got) continue;
    EXPECT_EQ(got->path, *c.path) << i;
    EXPECT_EQ(got->in_repository, c.in_repo) << i;
    EXPECT_EQ(got->repo_relative, c.text) << i;
    // The repository is filled in only for a repository answer that was not asked for as path
    // only.
    EXPECT_EQ(got->repository.has_value(), c.in_repo && !c.path_only) << i;
  }
}

}  // namespace
}  // namespace rez::code_folder
