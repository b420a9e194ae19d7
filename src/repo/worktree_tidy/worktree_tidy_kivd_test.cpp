// Worktrees on the real program: three linked worktrees of a real repository
// (one merged and clean, one with an uncommitted file, one a commit ahead)
// through the states, the two-step clean-up and the delete by path; a
// worktree made by the window with its catalogue line; and the projects-
// folder question on a fresh data folder.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::worktree_tidy {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// Each test builds its own instance, so deletions in one test cannot reach the other. When the
// server did not come up, the constructor returns early and leaves the paths empty, which is why
// both tests assert s.healthy before they use anything else.
struct Tidy {
  kf::Served s;
  rez::testing::TempDir wt;
  fs::path repo, a, b, c;
  const std::string g = "/api/projects/p1/git";

  Tidy() {
    if (!s.healthy) return;
    repo = s.home.root() / "r1";
    // The temporary folder may sit behind a link, and the checks compare against
    // fs::weakly_canonical paths. Only the parent is resolved with fs::canonical, because the
    // worktree folder itself does not exist yet and fs::canonical fails on a missing path.
    a = fs::canonical(wt.path()) / "A";
    b = fs::canonical(wt.path()) / "B";
    c = fs::canonical(wt.path()) / "C";
    kf::new_repo(repo);
    rez::testing::write_file(repo / "f.txt", "one\n");
    kf::git_at(repo, {"add", "f.txt"});
    kf::git_at(repo, {"commit", "-q", "-m", "one"});
    // The three branches start from the same commit "one", so any later difference between the
    // worktrees comes from the steps below.
    for (const auto& [w, br] : {std::pair{a, "feat-a"}, {b, "feat-b"}, {c, "feat-c"}})
      kf::git_at(repo, {"worktree", "add", "-q", "-b", br, w.string()});
    rez::testing::write_file(a / "a.txt", "a\n");
    kf::git_at(a, {"add", "a.txt"});
    kf::git_at(a, {"commit", "-q", "-m", "a"});
    // The checkout in repo has not moved since feat-a branched off, so a fast-forward is possible
    // and puts the base on the very commit of A. That makes A merged as well as clean.
    kf::git_at(repo, {"merge", "-q", "--ff-only", "feat-a"});
    // The file is written but never added, so B has no commit of its own and is held back by the
    // untracked file alone.
    rez::testing::write_file(b / "loose.txt", "x\n");
    rez::testing::write_file(c / "c.txt", "c\n");
    kf::git_at(c, {"add", "c.txt"});
    kf::git_at(c, {"commit", "-q", "-m", "c"});
    EXPECT_EQ(window("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
    // Writing the path as a JSON value adds the quotes and any escapes, so folder can be joined
    // into the body below as it is.
    const std::string folder = json::write(json::Value(repo.string()));
    EXPECT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + folder + "}").status, 200u);
  }
  // Calls the server with "ui" as the caller. When no answer came, a default Answer is returned,
  // so the caller's status check reports it and no empty optional is read.
  kf::Answer window(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto got = kf::call(s.port, method, target, body, "ui");
    return got ? *got : kf::Answer{};
  }
};

// The row of a folder in a states answer, else null.
const json::Value* row_at(const json::Value& states, const fs::path& folder) {
  // The pointer handed back leads into states, so the caller must keep that value alive while it
  // uses the row; the test holds it in st.
  for (const auto& r : kf::member(states, "rows").as_array())
    if (fs::weakly_canonical(kf::str(r, "path")) == folder) return &r;
  return nullptr;
}

TEST(WorktreeTidyOnKivd, StatesCleanUpAndDeleteByPath) {
  Tidy t;
  ASSERT_TRUE(t.s.healthy) << t.s.k.err();
  const auto states = t.window("GET", t.g + "/worktrees/states");
  ASSERT_EQ(states.status, 200u) << states.body;
  const json::Value st = states.json();
  for (const char* key : {"base", "autoRemove", "rows", "counts"}) EXPECT_NE(st.find(key), nullptr) << key;
  EXPECT_EQ(kf::str(st, "base"), "main");
  // A is the only one that may go: B has the loose file and C has a commit the base lacks.
  for (const auto& [folder, removable] : {std::pair{t.a, true}, {t.b, false}, {t.c, false}}) {
    const json::Value* row = row_at(st, folder);
    ASSERT_NE(row, nullptr) << folder << " " << states.body;
    EXPECT_EQ(kf::member(*row, "removable").as_bool(), removable) << folder;
  }

  // An empty body is the dry run: it answers with a plan and deletes nothing. The plan is kept in
  // a variable of its own because remove is a reference into it.
  const auto dry = t.window("POST", t.g + "/worktrees/prune", "{}");
  ASSERT_EQ(dry.status, 200u) << dry.body;
  const json::Value plan = kf::member(dry.json(), "plan");
  const auto& remove = kf::member(plan, "remove").as_array();
  ASSERT_EQ(remove.size(), 1u) << dry.body;
  EXPECT_EQ(fs::weakly_canonical(kf::str(remove[0], "path")), t.a);
  // Confirming without the list is refused, so a clean-up cannot run on folders the caller did not
  // name.
  const auto bare = t.window("POST", t.g + "/worktrees/prune", R"({"confirm":true})");
  EXPECT_EQ(bare.status, 400u);
  EXPECT_EQ(kf::str(bare.json(), "error"),
            "confirm needs `paths`: the dry run's remove list (call without confirm first, show it, then send those "
            "paths)");
  // The path goes back exactly as the dry run spelled it, not as the test's own t.a.
  const json::Value paths(json::Array{json::Value(kf::str(remove[0], "path"))});
  const auto done = t.window("POST", t.g + "/worktrees/prune", R"({"confirm":true,"paths":)" + json::write(paths) + "}");
  ASSERT_EQ(done.status, 200u) << done.body;
  const json::Value outcome = kf::member(done.json(), "outcome");
  const auto& removed = kf::member(outcome, "removed").as_array();
  ASSERT_EQ(removed.size(), 1u) << done.body;
  EXPECT_EQ(fs::weakly_canonical(kf::str(removed[0], "path")), t.a);
  EXPECT_FALSE(fs::exists(t.a));
  EXPECT_TRUE(fs::exists(t.b) && fs::exists(t.c));

  // The same delete is tried twice on B. Without force it answers 409 and says that force would
  // help; with force=yes it succeeds and names loose.txt among what was lost.
  const auto dirty = t.window("DELETE", t.g + "/worktree?path=" + t.b.string());
  EXPECT_EQ(dirty.status, 409u) << dirty.body;
  EXPECT_EQ(kf::str(dirty.json(), "refused"), "dirty");
  EXPECT_TRUE(kf::member(dirty.json(), "forceHelps").as_bool());
  EXPECT_TRUE(fs::exists(t.b / "loose.txt")) << "a refusal takes nothing away";
  const auto forced = t.window("DELETE", t.g + "/worktree?path=" + t.b.string() + "&force=yes");
  ASSERT_EQ(forced.status, 200u) << forced.body;
  EXPECT_TRUE(kf::member(forced.json(), "forced").as_bool());
  EXPECT_NE(kf::str(forced.json(), "lost").find("loose.txt"), std::string::npos) << forced.body;
  EXPECT_FALSE(fs::exists(t.b));
  // Force does not override this refusal. The status is 400 here, against 409 for the dirty
  // worktree.
  const auto main_checkout = t.window("DELETE", t.g + "/worktree?path=" + t.repo.string() + "&force=yes");
  EXPECT_EQ(main_checkout.status, 400u) << main_checkout.body;
  EXPECT_EQ(kf::str(main_checkout.json(), "refused"), "main-checkout");
  EXPECT_TRUE(fs::exists(t.repo / ".git"));
}

TEST(WorktreeTidyOnKivd, AWorktreeTheWindowMakesIsCataloguedAndTheProjectsFolderAsked) {
  Tidy t;
  ASSERT_TRUE(t.s.healthy) << t.s.k.err();
  const fs::path root = fs::canonical(t.s.home.root());
  const auto made = t.window("POST", t.g + "/worktree", R"({"name":"Fix login!","task":"t1"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const fs::path path = kf::str(kf::member(made.json(), "worktree"), "path");
  // The folder name is derived from the given name: in "Fix login!" the space becomes a hyphen and
  // the exclamation mark is dropped, giving Fix-login.
  EXPECT_EQ(fs::weakly_canonical(path), root / ".worktrees" / "p1" / "Fix-login");
  EXPECT_NE(kf::git_at(t.repo, {"worktree", "list"}).find("Fix-login"), std::string::npos);
  const auto lines = rez::testing::read_lines(root / ".rez-catalog" / "worktrees.jsonl");
  // A, B and C were made with git directly and have no line here, so the single line belongs to
  // the worktree just requested.
  ASSERT_EQ(lines.size(), 1u);
  const auto line = json::parse(lines[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ(kf::str(*line, "createdBy"), "person");
  EXPECT_EQ(kf::str(*line, "task"), "t1");

  // The first-start question on this fresh data folder, with one project.
  const auto asked = t.window("GET", "/api/projects-folder");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  const json::Value q = asked.json();
  // Nothing has been chosen yet, so folder is null and asked is false, while a suggestion is
  // already given. The count of 1 is the project p1 from the constructor.
  EXPECT_TRUE(kf::member(q, "folder").is_null());
  EXPECT_FALSE(kf::member(q, "exists").as_bool());
  EXPECT_FALSE(kf::member(q, "asked").as_bool());
  EXPECT_EQ(kf::num(q, "projectCount"), 1);
  const std::string suggested = kf::str(q, "suggested");
  EXPECT_EQ(suggested, (t.s.home.dir / "home" / "Projects").string());
  const auto relative = t.window("POST", "/api/projects-folder", R"({"folder":"relative"})");
  EXPECT_EQ(relative.status, 400u);
  EXPECT_EQ(kf::str(relative.json(), "error"), "'relative' is not a full path; choose a folder such as " + suggested);
  // A full path is not enough: this one lies below the projectsRoot the answer reported, and is
  // refused for that reason.
  const std::string inside = kf::str(q, "projectsRoot") + "/x";
  const auto within = t.window("POST", "/api/projects-folder", R"({"folder":")" + inside + R"("})");
  EXPECT_EQ(within.status, 400u);
  EXPECT_TRUE(kf::str(within.json(), "error").starts_with("'" + inside + "' is inside Rez's projects folder ("))
      << within.body;
  // Nothing has created this folder so far, so the is_directory check at the end shows that
  // choosing it also makes it.
  const std::string code = (fs::canonical(t.wt.path()) / "code").string();
  const auto chosen = t.window("POST", "/api/projects-folder", R"({"folder":")" + code + R"("})");
  ASSERT_EQ(chosen.status, 200u) << chosen.body;
  EXPECT_EQ(kf::str(chosen.json(), "folder"), code);
  EXPECT_TRUE(kf::member(chosen.json(), "asked").as_bool());
  EXPECT_TRUE(fs::is_directory(code));
}

}  // namespace
}  // namespace rez::worktree_tidy
