// A project's Git tab changing its repository on the real kivd: real git in
// temporary repositories, a file:// bare remote, each change read back from
// git and from the project's changelog over HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "fixture.hpp"
#include "proc/launch/spawn.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace rez;

// Gives each test a repository with one commit, where a.txt holds "one\n". Later checks lean on
// that content: a discard must bring it back, and both sides of the conflict test start from it.
// Returning the path lets a caller create and name the repository in one line.
fs::path tab_repo(const fs::path& at) {
  kf::new_repo(at);
  rez::testing::write_file(at / "a.txt", "one\n");
  kf::git_at(at, {"add", "a.txt"});
  kf::git_at(at, {"commit", "-qm", "first"});
  return at;
}

// Joins the object's keys in the order it holds them, each followed by a space, so one comparison
// checks both which keys there are and their order. An answer {"ok":…,"commit":…} gives "ok commit
// ", and the expected strings must keep that last space.
std::string tab_keys(const json::Value& j) {
  std::string keys;
  for (const auto& [k, v] : j.as_object()) keys += k + " ";
  return keys;
}

// A project p1 whose repository is `repo`.
void tab_project(const kf::Served& s, const std::string& id, const fs::path& repo) {
  // The project is created with no repository and pointed at `repo` by a second call. A failed
  // ASSERT here leaves only this helper, not the test that called it, so the test's later steps
  // would still run and fail on their own.
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":")" + id + R"(","title":"P","repo":false})", "ui")->status,
            200u);
  ASSERT_EQ(s.call("POST", "/api/projects/" + id + "/meta", R"({"repo":")" + repo.string() + R"("})").status, 200u);
}

// The arguments of the project's changelog entries of one tool, oldest first.
std::vector<std::string> tab_logged(const kf::Served& s, const std::string& id, const std::string& tool) {
  auto got = s.call("GET", "/api/projects/" + id + "/changelog?tool=" + tool);
  EXPECT_EQ(got.status, 200u) << got.body;
  std::vector<std::string> out;
  // The EXPECT above has already recorded the failure; the early return keeps a non-200 body from
  // being searched for entries.
  if (got.status != 200u) return out;
  // Each entry's arguments are turned back into JSON text, so callers compare whole objects, nulls
  // included, against string literals.
  for (const auto& e : kf::member(got.json(), "entries").as_array()) out.push_back(json::write(kf::member(e, "args")));
  return out;
}

// One row of a table of POSTs: the route is what follows /git, and an empty `want` checks the
// status alone, for answers whose text depends on git or on a hash.
struct TabStep {
  std::string route, body;
  unsigned status;
  std::string want;  // the whole answer, or "~" and a part of its error
};

// Posts the rows in order against the same project, so a row may depend on what the earlier ones
// left behind. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
void tab_steps(const kf::Served& s, const std::string& id, const std::vector<TabStep>& steps) {
  for (const auto& st : steps) {
    auto got = s.call("POST", "/api/projects/" + id + "/git" + st.route, st.body);
    EXPECT_EQ(got.status, st.status) << st.route << " " << st.body << " " << got.body;
    // With "~c.txt" the mark is cut off and "c.txt" is searched for in the answer's `error`
    // member, which suits messages that carry git's own wording.
    if (st.want.starts_with("~")) {
      EXPECT_NE(kf::str(got.json(), "error").find(st.want.substr(1)), std::string::npos) << st.route << " " << got.body;
    } else if (!st.want.empty()) {
      EXPECT_EQ(got.body, st.want) << st.route << " " << st.body;
    }
  }
}

// Works through the index, commits, worktrees and a folder that is no repository, all on project
// p1. After each group the changelog is read back, since an entry may be there only for a change
// that really happened.
TEST(GitTabKivd, IndexAndCommitsEachInTheChangelog) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  const fs::path r = tab_repo(s.home.dir.path() / "w/r");
  tab_project(s, "p1", r);
  // Two untracked files and one changed tracked file, so that stage, unstage and discard each have
  // something of their own to act on.
  rez::testing::write_file(r / "b.txt", "b\n");
  rez::testing::write_file(r / "c.txt", "c\n");
  rez::testing::write_file(r / "a.txt", "changed\n");
  // The request with "-rf" is refused as a whole, b.txt included. Then " b.txt " is staged with
  // its blanks trimmed and the blank `worktree` means the repository itself. Unstaging c.txt makes
  // it untracked again, which is why the later discard of it is refused while that of the tracked
  // a.txt succeeds.
  tab_steps(s, "p1",
            {
                {"/stage", R"({"paths":[]})", 400, R"({"error":"no paths given"})"},
                {"/stage", R"({"paths":["b.txt","-rf"]})", 400,
                 R"({"error":"'-rf' looks like a flag, not a value — refused"})"},
                {"/stage", R"({"paths":["docs/notes..old.md"]})", 400, R"({"error":"that path is not inside the repository"})"},
                {"/stage", R"({"paths":[" b.txt ","c.txt"],"worktree":"  "})", 200, R"({"ok":true})"},
                {"/unstage", R"({"paths":["c.txt"]})", 200, R"({"ok":true})"},
                {"/discard", R"({"paths":["a.txt"]})", 200, R"({"ok":true})"},
                {"/discard", R"({"paths":["c.txt"]})", 400, "~c.txt"},
                {"/stage", R"({"paths":["b.txt"],"worktree":"/nowhere"})", 400,
                 R"({"error":"'/nowhere' is not a directory that exists"})"},
            });
  // Only b.txt may be left in the index: c.txt was taken out again, and the refused requests added
  // nothing.
  EXPECT_EQ(kf::git_at(r, {"diff", "--cached", "--name-only"}), "b.txt");
  EXPECT_EQ(rez::testing::read_file(r / "a.txt"), "one\n");
  // The refused discard must not have deleted the untracked file, whose content git could not give
  // back.
  EXPECT_TRUE(fs::exists(r / "c.txt"));
  // The paths as the request gave them; the refusals wrote nothing.
  EXPECT_EQ(tab_logged(s, "p1", "git_stage"), (std::vector<std::string>{R"({"paths":[" b.txt ","c.txt"]})"}));
  EXPECT_EQ(tab_logged(s, "p1", "git_unstage").size(), 1u);
  // Two discards were sent, but the one for c.txt was refused, so a single entry is expected.
  EXPECT_EQ(tab_logged(s, "p1", "git_discard").size(), 1u);

  // Neither request may reach a commit, though b.txt is staged and one could be made. The second
  // message holds only blanks and a line break.
  tab_steps(s, "p1",
            {
                {"/commit", R"({"message":"m","amend":true})", 400,
                 R"({"error":"Amending rewrites the last commit, and this view does not rewrite history. Make a new commit instead."})"},
                {"/commit", R"({"message":"  \n "})", 400, R"({"error":"the commit message is empty"})"},
            });
  // An agent's commit carries its trailer once; the repository's own
  // identity is missing, so the fallback one is used for this commit only.
  auto agent = kf::call_within(std::chrono::seconds(20), s.port, "POST", "/api/projects/p1/git/commit",
                               R"({"message":"add b\n\nSigned-off-by: Ann <a@x>\n\n"})", {{"x-rez-agent", "scout"}});
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->status, 200u) << agent->body;
  const json::Value c = agent->json();
  EXPECT_EQ(tab_keys(c), "ok commit ");
  EXPECT_EQ(kf::str(kf::member(c, "commit"), "author"), "Rez Zevireru");
  // The two line breaks at the end of the message are cut before the trailer is added, so it joins
  // the sign-off's paragraph instead of starting a new one after a blank line.
  EXPECT_EQ(kf::git_at(r, {"log", "-1", "--format=%B"}), "add b\n\nSigned-off-by: Ann <a@x>\nREZ-Agent: scout");
  // An identity saved in the repository would show up in its config as a "name =" line.
  EXPECT_EQ(rez::testing::read_file(r / ".git/config").find("name ="), std::string::npos);
  // The hash can't be known beforehand, so it is taken from the answer and must turn up unchanged
  // in the changelog entry.
  const std::string hash = kf::str(kf::member(c, "commit"), "hash");
  EXPECT_EQ(tab_logged(s, "p1", "git_commit"),
            (std::vector<std::string>{R"({"hash":")" + hash + R"(","subject":"add b","amend":false})"}));
  // Under an agent grant the grant names the agent, whatever x-rez-agent says.
  rez::testing::write_file(r / "g.txt", "g\n");
  kf::git_at(r, {"add", "g.txt"});
  const std::string grant = s.grant_token("lead", R"(["core","git"])", R"(["p1"])");
  ASSERT_FALSE(grant.empty());
  auto granted = kf::call_as(s.port, grant, "POST", "/api/projects/p1/git/commit", R"({"message":"by the grant"})");
  ASSERT_EQ(granted.status, 200u) << granted.body;
  // This message has no trailers yet, so a blank line separates the subject from the new one,
  // unlike the sign-off case above.
  EXPECT_EQ(kf::git_at(r, {"log", "-1", "--format=%B"}), "by the grant\n\nREZ-Agent: lead");
  // Nothing staged: git's own words, no entry.
  auto empty = s.call("POST", "/api/projects/p1/git/commit", R"({"message":"again"})");
  EXPECT_EQ(empty.status, 400u) << empty.body;
  // One entry for the commit by scout and one for the commit by lead; the commit with nothing
  // staged adds none.
  EXPECT_EQ(tab_logged(s, "p1", "git_commit").size(), 2u);

  // A worktree of the repository is named by its folder; another folder is not one.
  kf::git_at(r, {"worktree", "add", "-q", "-b", "wt", (s.home.dir.path() / "w/wt").string()});
  // w.txt exists only in the worktree's folder, so staging it can succeed only if the route really
  // ran there.
  rez::testing::write_file(s.home.dir.path() / "w/wt/w.txt", "w\n");
  const std::string wt = (s.home.dir.path() / "w/wt").string();
  // The last row names a folder that exists but is no worktree of the repository, so its refusal
  // differs from the one for the missing /nowhere above.
  tab_steps(s, "p1",
            {
                {"/stage", R"({"paths":["w.txt"],"worktree":")" + wt + R"("})", 200, R"({"ok":true})"},
                {"/commit", R"({"message":"in the worktree","worktree":")" + wt + R"("})", 200, ""},
                {"/stage", R"({"paths":["w.txt"],"worktree":")" + s.home.dir.path().string() + R"("})", 400,
                 R"({"error":"')" + s.home.dir.path().string() + R"(' is not a current worktree of this project's repository"})"},
            });
  EXPECT_EQ(kf::git_at(r, {"log", "-1", "--format=%s", "wt"}), "in the worktree");
  // The worktree's commit went to its own branch and must not have moved main.
  EXPECT_EQ(kf::git_at(r, {"log", "-1", "--format=%s", "main"}), "by the grant");

  // A plain folder: the tab's refusals become 409 with its repository record.
  fs::create_directories(s.home.dir.path() / "w/plain");
  // Points p1 at a folder that git does not know; the requests below run against that new setting.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":")" + (s.home.dir.path() / "w/plain").string() + R"("})").status,
            200u);
  // One body serves the three routes: stage needs `paths`, commit needs `message`, and the abort
  // takes no body record.
  for (const char* route : {"/stage", "/commit", "/merge/abort"}) {
    auto plain = s.call("POST", std::string("/api/projects/p1/git") + route, R"({"paths":["x"],"message":"m"})");
    EXPECT_EQ(plain.status, 409u) << route << " " << plain.body;
    EXPECT_EQ(tab_keys(plain.json()), "error repo repoStatus ") << route;
    EXPECT_NE(kf::str(plain.json(), "error").find("is not a git repository"), std::string::npos) << plain.body;
  }
  // An unknown project is a 404, told apart from the 409 of a known project whose folder is no
  // repository.
  EXPECT_EQ(s.call("POST", "/api/projects/none/git/stage", R"({"paths":["x"]})").status, 404u);
}

// Covers the writes that involve refs and other repositories, against a bare remote in the same
// temporary folder, so that fetches and pushes need no network. The groups build on each other:
// the tag, the two diverging branches and the clean tree that one leaves are used by the next.
TEST(GitTabKivd, BranchesTagsMergesStashesRemotesAndSync) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  const fs::path w = s.home.dir.path() / "w";
  const fs::path bare = w / "remote.git";
  fs::create_directories(bare);
  // The bare repository's first branch is called main like the local one, so the clone made
  // further down checks out what was pushed.
  kf::git_at(bare, {"init", "-q", "--bare", "-b", "main"});
  const fs::path r = tab_repo(w / "r");
  kf::git_at(r, {"remote", "add", "origin", "file://" + bare.string()});
  tab_project(s, "p1", r);

  // Creating feature also switches to it, which is why deleting it right away is refused as the
  // current branch. The row back to main makes v1 point at main's commit. "Force":false is refused
  // as well: the key alone is enough, whatever its case or value.
  tab_steps(s, "p1",
            {
                {"/branch", R"({"action":"create","name":"feature"})", 200, R"({"ok":true})"},
                {"/branch", R"({"action":"create","name":"+x"})", 400, "~'+'"},
                {"/branch", R"({"action":"delete","name":"feature"})", 400,
                 R"({"error":"'feature' is the current branch — switch to another branch before deleting it"})"},
                {"/branch", R"({"action":"rename","name":"x"})", 400, R"({"error":"unknown branch action 'rename'"})"},
                {"/branch", R"({"action":"checkout","name":"main"})", 200, R"({"ok":true})"},
                {"/tag", R"({"action":"create","name":"v1"})", 200, ""},
                {"/tag", R"({"action":"create","name":"v1"})", 409,
                 R"({"error":"A tag called 'v1' already exists. Tags are not moved: pick another name, or delete that tag first."})"},
                {"/tag", R"({"action":"create","name":"v2","Force":false})", 400,
                 R"({"error":"A tag is never forced here: an existing tag is not moved, and nothing is overwritten."})"},
                {"/checkout", R"({"rev":"v1","forceCheckout":true})", 400,
                 R"({"error":"A checkout is never forced here: git's refusal to overwrite your changes is not overridden, so commit or stash them first."})"},
            });
  auto detached = s.call("POST", "/api/projects/p1/git/checkout", R"({"rev":"v1"})");
  ASSERT_EQ(detached.status, 200u) << detached.body;
  EXPECT_EQ(kf::str(detached.json(), "from"), "main");
  // kf::str gives a JSON boolean in angle brackets, so "<true>" tells a real true from the string
  // "true".
  EXPECT_EQ(kf::str(detached.json(), "detached"), "<true>");
  // The refused attempts at v1 and v2 left no entry. `rev` is null because the request named no
  // revision.
  EXPECT_EQ(tab_logged(s, "p1", "git_tag_create"), (std::vector<std::string>{R"({"name":"v1","rev":null,"annotated":false})"}));
  EXPECT_EQ(tab_logged(s, "p1", "git_checkout_revision"), (std::vector<std::string>{R"({"rev":"v1"})"}));
  EXPECT_EQ(tab_logged(s, "p1", "git_branch_create"),
            (std::vector<std::string>{R"({"name":"feature","from":null,"force":false})"}));

  // A merge that conflicts stays in the middle of it (409); the abort leaves it.
  kf::git_at(r, {"checkout", "-q", "feature"});
  rez::testing::write_file(r / "a.txt", "feature\n");
  kf::git_at(r, {"commit", "-qam", "feature"});
  kf::git_at(r, {"checkout", "-q", "main"});
  rez::testing::write_file(r / "a.txt", "main\n");
  kf::git_at(r, {"commit", "-qam", "main"});
  // The rows follow git's state. The merge stops on the conflict and is aborted, then the rebase
  // stops on the same one. Continuing with the conflict unresolved is again a 409, but after the
  // abort there is no rebase to continue, which is a plain 400.
  tab_steps(s, "p1",
            {
                {"/merge", R"({"name":"feature"})", 409, "~CONFLICT"},
                {"/merge/abort", "", 200, R"({"ok":true})"},
                {"/merge", R"({"name":"  "})", 400, R"({"error":"that value is empty"})"},
                {"/rebase", R"({"name":"feature"})", 409, ""},
                {"/rebase/continue", "", 409, ""},
                {"/rebase/abort", "", 200, R"({"ok":true})"},
                {"/rebase/continue", "", 400, ""},
            });
  // Both aborts must have put main back on its own last commit.
  EXPECT_EQ(kf::git_at(r, {"log", "-1", "--format=%s"}), "main");
  EXPECT_EQ(tab_logged(s, "p1", "git_merge_abort"), (std::vector<std::string>{"{}"}));
  // The rebase stopped on a conflict and was aborted, so it is not recorded as done.
  EXPECT_EQ(tab_logged(s, "p1", "git_rebase").size(), 0u);

  // Stashes: untracked files go along unless said; the action is spelt exactly.
  rez::testing::write_file(r / "a.txt", "dirty\n");
  rez::testing::write_file(r / "new.txt", "new\n");
  tab_steps(s, "p1",
            {
                {"/stash", R"({"action":"Push"})", 400, R"({"error":"unknown stash action 'Push'"})"},
                {"/stash", R"({"action":"push","message":"wip"})", 200, R"({"ok":true})"},
                {"/stash", R"({"action":"drop","ref":"  "})", 400, R"({"error":"that value is empty"})"},
            });
  // The request said nothing about untracked files, so the default took new.txt into the stash and
  // off the disk.
  EXPECT_FALSE(fs::exists(r / "new.txt"));
  tab_steps(s, "p1", {{"/stash", R"({"action":"pop"})", 200, R"({"ok":true})"}});
  EXPECT_TRUE(fs::exists(r / "new.txt"));
  EXPECT_EQ(tab_logged(s, "p1", "git_stash_push"), (std::vector<std::string>{R"({"ref":null,"message":"wip"})"}));
  // The pop brought the dirty files back; they are cleared so that the commits and the pull below
  // start from a clean tree.
  kf::git_at(r, {"checkout", "-q", "--", "a.txt"});
  fs::remove(r / "new.txt");

  // Remotes: never an address with a credential; a taken name is a 409.
  tab_steps(s, "p1",
            {
                {"/remote", R"({"name":"up","url":"https://tok@example.com/r.git"})", 400,
                 R"({"error":"a remote URL must not carry a user name, token or password — it would sit in .git/config in plain text"})"},
                {"/remote", R"({"name":"up","url":"https://example.com/r.git"})", 200, R"({"ok":true})"},
                {"/remote", R"({"name":"up","url":"https://example.com/r/"})", 200, R"({"ok":true,"existed":true})"},
                {"/remote", R"({"name":"up","url":"https://example.com/other"})", 409,
                 R"({"error":"'up' already points at https://example.com/r.git — pick another name, or replace it"})"},
                {"/remote", R"({"name":"up","url":"https://example.com/other","replace":true})", 200,
                 R"({"ok":true,"replaced":true})"},
            });
  // The added, the already existing and the replaced remote are three successes with an entry
  // each; the two refused requests have none.
  EXPECT_EQ(tab_logged(s, "p1", "git_remote_add").size(), 3u);
  // The entry holds the name and the switch but not the URL.
  EXPECT_EQ(tab_logged(s, "p1", "git_remote_add")[0], R"({"name":"up","replace":false})");

  // Sync with the bare remote: a push, a push git rejects, the refusals.
  tab_steps(s, "p1", {{"/sync", R"({"op":"push"})", 200, R"({"ok":true})"}});
  EXPECT_EQ(kf::git_at(bare, {"rev-parse", "main"}), kf::git_at(r, {"rev-parse", "main"}));
  const fs::path other = w / "other";
  // A second clone pushes a commit of its own while the first repository commits locally, so each
  // side of main has one commit the other lacks.
  kf::git_at(w, {"clone", "-q", "file://" + bare.string(), other.string()});
  rez::testing::write_file(other / "o.txt", "o\n");
  kf::git_at(other, {"add", "o.txt"});
  kf::git_at(other, {"commit", "-qm", "other"});
  kf::git_at(other, {"push", "-q", "origin", "main"});
  rez::testing::write_file(r / "l.txt", "l\n");
  kf::git_at(r, {"add", "l.txt"});
  kf::git_at(r, {"commit", "-qm", "local"});
  // The push is rejected because the remote has moved on, and the plain pull is refused because it
  // would only fast-forward. Pulling with "merge" joins the two histories, after which the same
  // push goes through.
  tab_steps(s, "p1",
            {
                {"/sync", R"({"op":"push"})", 409, "~[rejected]"},
                {"/sync", R"({"op":"push","Force":true})", 400,
                 R"({"error":"This view does not force-push. A push that git rejects is fetched and merged first, then pushed again."})"},
                {"/sync", R"({"op":"pull","mode":"rebase"})", 400,
                 R"({"error":"A pull that rebases rewrites your commits, and this view does not rewrite history. Pull with fast-forward only, or merge."})"},
                {"/sync", R"({"op":"push","track":false})", 400, R"({"error":"name the remote to push to"})"},
                {"/sync", R"({"op":"fetch","remote":"nope"})", 400,
                 R"x({"error":"'nope' is not a remote of this repository (known: origin, up)"})x"},
                {"/sync", R"({"op":"pull"})", 409, "~the branches have diverged"},
                {"/sync", R"({"op":"pull","mode":"merge"})", 200, R"({"ok":true})"},
                {"/sync", R"({"op":"push"})", 200, R"({"ok":true})"},
            });
  // Equal hashes show that the merge commit itself reached the remote.
  EXPECT_EQ(kf::git_at(bare, {"rev-parse", "main"}), kf::git_at(r, {"rev-parse", "main"}));
  // The first and the last push count; the rejected and the refused ones in between do not.
  EXPECT_EQ(tab_logged(s, "p1", "git_sync_push").size(), 2u);
  EXPECT_EQ(tab_logged(s, "p1", "git_sync_pull"), (std::vector<std::string>{R"({"mode":"merge","remote":null})"}));
}

// Starts a desktop tool without needing a real one: a script under the tool's command name writes
// down its arguments, and the test reads them back.
TEST(GitTabKivd, DesktopToolsListedAndStarted) {
  rez::testing::TempDir bin;
  const fs::path argv = bin / "argv";
  // The script writes its arguments to a .tmp file and renames it, so once `argv` exists it is
  // complete and the wait below can't read half of it. The sleep keeps the process running for a
  // while, as a window would.
  rez::testing::write_file(bin / "smerge", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argv.string() + ".tmp'\nmv '" +
                                               argv.string() + ".tmp' '" + argv.string() + "'\nexec sleep 3\n");
  ::chmod((bin / "smerge").c_str(), 0755);
  // The folder with the script comes first in PATH, so it is found before any smerge installed on
  // the machine. PATH has to be set when the server starts, as the lookup happens in its process.
  kf::Served s(std::map<std::string, std::string>{
      {"DOZ_IRODAZ", "off"}, {"PATH", bin.path().string() + ":" + std::string(std::getenv("PATH"))}});
  ASSERT_TRUE(s.healthy);
  const fs::path r = tab_repo(s.home.dir.path() / "w/r");
  tab_project(s, "p1", r);
  auto tools = s.call("GET", "/api/projects/p1/git/tools");
  ASSERT_EQ(tools.status, 200u) << tools.body;
  const json::Value listed = tools.json();
  const auto& rows = listed.as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(tab_keys(rows[0]), "id name installed path installUrl ");
  EXPECT_EQ(kf::str(rows[0], "path"), (bin / "smerge").string());
  EXPECT_EQ(kf::str(rows[1], "installed"), "<false>");
  EXPECT_EQ(s.call("GET", "/api/projects/none/git/tools").status, 404u);
  // Tool ids are matched exactly, so "Gitg" is unknown, while a known tool that isn't on this
  // machine gets a refusal of its own.
  tab_steps(s, "p1",
            {
                {"/tools/launch", R"({"tool":"Gitg"})", 400, R"({"error":"unknown tool 'Gitg'"})"},
                {"/tools/launch", R"({"tool":"gitkraken"})", 400, R"({"error":"GitKraken is not installed"})"},
                {"/tools/launch", R"({"tool":"sublime-merge"})", 200, R"({"ok":true})"},
            });
  // The launch is answered without waiting for the tool, so the file is polled for up to 100 × 50
  // ms, which is 5 seconds.
  for (int i = 0; i < 100 && !fs::exists(argv); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The tool gets exactly one argument, the repository's folder.
  EXPECT_EQ(rez::testing::read_file(argv), r.string() + "\n");
  EXPECT_EQ(tab_logged(s, "p1", "git_tool_launch"), (std::vector<std::string>{R"({"tool":"sublime-merge"})"}));
}

}  // namespace
