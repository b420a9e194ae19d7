// The Files view's git routes on the real kivd: repositories under a Files
// root chosen in files.json, real git, and a logging git in front of it
// where a check counts runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "base/text/text.hpp"
#include "fixture.hpp"
#include "proc/launch/spawn.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace rez;

using kf::git_at;
using kf::new_repo;

// Prefixes the shell line, so body holds commands alone. The mode change is what makes the file
// usable: git skips a hook that is not executable, and a lookup on PATH passes over such a file.
// Calling it again on the same path swaps the script, as the pre-commit check does.
void script_at(const fs::path& p, const std::string& body) {
  rez::testing::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// The Files root of a served kivd: <home>/w, chosen in files.json.
fs::path files_root_of(const kf::Served& s) {
  // Works on a kivd that is already up, since the folder is found through its home. kivd therefore
  // has to pick up files.json after it has started.
  const fs::path w = s.home.dir / "w";
  fs::create_directories(w);
  fs::create_directories(s.home.config() / "rez-zevireru");
  // The path goes into the JSON text as it is, without escaping, so the home folder's path must
  // hold no quote or backslash.
  rez::testing::write_file(s.home.config() / "rez-zevireru/files.json", R"({"root":")" + w.string() + R"("})");
  return w;
}

// Joins an object's keys in the order the object yields them, each followed by a space:
// {"a":1,"b":2} gives "a b " and an empty object gives "". Expected strings therefore end in a
// space, and a check fails on a reordered key as well as on an added or missing one.
std::string keys_of(const json::Value& j) {
  std::string keys;
  for (const auto& [k, v] : j.as_object()) keys += k + " ";
  return keys;
}

// A plain character pointer, so uses wrap it in std::string before adding a route to it; two
// pointers cannot be added.
const char* kF = "/api/fs/git";

TEST(FsGitRoutesKivd, StatusOfAConflictedMergeAndItsStamp) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  const fs::path w = files_root_of(s);
  const fs::path r = new_repo(w / "r");
  // c.txt will conflict, e.txt will differ in both the index and the working tree, and u.txt,
  // written last, stays untracked. Together they give one file for each kind of status entry.
  rez::testing::write_file(r / "c.txt", "base\n");
  rez::testing::write_file(r / "e.txt", "one\n");
  git_at(r, {"add", "."});
  git_at(r, {"commit", "-qm", "base"});
  git_at(r, {"checkout", "-q", "-b", "side"});
  rez::testing::write_file(r / "c.txt", "side\n");
  git_at(r, {"commit", "-qam", "side"});
  git_at(r, {"checkout", "-q", "main"});
  rez::testing::write_file(r / "c.txt", "main\n");
  git_at(r, {"commit", "-qam", "main"});
  // Both branches changed the same line of c.txt, so git stops and exits non-zero. The false
  // argument lets the helper accept that.
  git_at(r, {"merge", "-q", "side"}, false);
  // HEAD has "one", the index gets "two" and the working file ends as "three". The same file is
  // thus staged and unstaged at once, which is why it must be added between the two writes.
  rez::testing::write_file(r / "e.txt", "two\n");
  git_at(r, {"add", "e.txt"});
  rez::testing::write_file(r / "e.txt", "three\n");
  rez::testing::write_file(r / "u.txt", "new\n");

  auto got = s.call("GET", std::string(kF) + "/status?repo=r");
  ASSERT_EQ(got.status, 200u) << got.body;
  // Kept in a named value because entries below refers into it; a temporary would be gone before
  // the entries are read.
  const json::Value j = got.json();
  EXPECT_EQ(keys_of(j),
            "repo entries truncated counts branch detached upstream ahead behind state stashCount stamp git watching ");
  EXPECT_EQ(kf::str(j, "state"), "merging");
  EXPECT_EQ(kf::str(j, "branch"), "main");
  const auto& entries = kf::member(j, "entries").as_array();
  // Three files give four entries, because e.txt is listed once for its staged change and once for
  // its unstaged one.
  ASSERT_EQ(entries.size(), 4u) << got.body;
  // The conflicted entry carries the two-letter xy code and the conflicted flag; the ordinary
  // entries below leave both out.
  EXPECT_EQ(json::write(entries[0]), R"({"path":"c.txt","code":"U","staged":false,"xy":"UU","conflicted":true})");
  EXPECT_EQ(json::write(entries[1]), R"({"path":"e.txt","code":"M","staged":true})");
  EXPECT_EQ(json::write(entries[2]), R"({"path":"e.txt","code":"M","staged":false})");
  EXPECT_EQ(json::write(entries[3]), R"({"path":"u.txt","code":"??","staged":false})");
  // Each entry falls under one count: c.txt is counted as conflicted and adds nothing to unstaged,
  // although its entry says staged is false.
  EXPECT_EQ(json::write(kf::member(j, "counts")), R"({"staged":1,"unstaged":1,"untracked":1,"conflicted":1})");

  // The same repository as a project's: its Git tab reads the same status.
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  // The project was created with no repository, so its folder is set here by absolute path. The
  // project routes below take their repository from this setting and need no repo parameter.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":")" + r.string() + R"("})").status, 200u);
  auto project = s.call("GET", "/api/projects/p1/git/status");
  ASSERT_EQ(project.status, 200u) << project.body;
  const json::Value pj = project.json();
  EXPECT_EQ(keys_of(pj), "repo repoStatus status ");
  const json::Value& pst = kf::member(pj, "status");
  EXPECT_EQ(kf::str(pst, "state"), "merging");
  // The project's answer groups files in lists, so the conflicted file is found in a list of its
  // own instead of the flat entries array. The two-letter state stands in code here, where the
  // Files route has "U" in code and "UU" in xy.
  EXPECT_EQ(kf::str(kf::member(pst, "conflicted").as_array()[0], "code"), "UU");
  const std::string head = git_at(r, {"rev-parse", "HEAD"});
  // The targets are appended to the project's git prefix. The last three answer with a bare array,
  // so they have no keys to compare and leave that field empty.
  struct Read {
    std::string target;
    std::string keys;  // the answer's keys; empty: an array
  } reads[] = {
      {"/log?limit=1", "commits "},
      {"/commit/" + head, "hash short parents author email when whenRel subject refs files "},
      {"/diff?staged=true", "diff truncated staged path "},
      {"/file?path=e.txt&rev=index", "content truncated binary size "},
      {"/tags", "head tags truncated "},
      {"/remotes", "remotes "},
      {"/stamp", "stamp git watching "},
      {"/branches", ""},
      {"/stashes", ""},
      {"/blame?path=c.txt", ""},
  };
  // The status check is an ASSERT so that a failing route ends the test with its body shown,
  // before its answer is parsed and compared.
  for (const auto& rd : reads) {
    auto got = s.call("GET", "/api/projects/p1/git" + rd.target);
    ASSERT_EQ(got.status, 200u) << rd.target << " " << got.body;
    const json::Value j = got.json();
    // An array has no object keys, so its type is what gets checked.
    if (rd.keys.empty()) EXPECT_TRUE(j.is_array()) << rd.target;
    else EXPECT_EQ(keys_of(j), rd.keys) << rd.target;
  }
  // A worktree path that does not belong to the repository is an error; the route does not fall
  // back to the project's own folder.
  EXPECT_EQ(s.call("GET", "/api/projects/p1/git/tags?worktree=/nowhere").status, 400u);
  // The setting accepts an existing folder that is no repository, and the problem shows when git
  // is asked for: 409, with repo and repoStatus beside the error. This repoints p1, so the project
  // reads on the merge have to come before it.
  fs::create_directories(w / "plainp");
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":")" + (w / "plainp").string() + R"("})").status, 200u);
  auto plain = s.call("GET", "/api/projects/p1/git/status");
  EXPECT_EQ(plain.status, 409u) << plain.body;
  EXPECT_EQ(keys_of(plain.json()), "error repo repoStatus ");

  // Two reads with no change between them must be equal byte for byte. If the stamp moved by
  // itself, a since value taken from it would never match.
  auto a = s.call("GET", std::string(kF) + "/stamp?repo=r");
  auto b = s.call("GET", std::string(kF) + "/stamp?repo=r");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(keys_of(a.json()), "stamp git watching ");
  EXPECT_EQ(a.body, b.body);
  // kf::str gives a value that is not a string as its JSON text in angle brackets, so the boolean
  // true reads "<true>" and the number 1 reads "<1>".
  EXPECT_EQ(kf::str(a.json(), "watching"), "<true>");
  // Nothing changed since that stamp: the short answer, and git does not run.
  const std::string since = kf::str(a.json(), "stamp");
  // The stamp from the last answer is handed back as since. The whole body is compared below, so
  // entries or counts slipping into the short answer would fail.
  auto same = s.call("GET", std::string(kF) + "/status?repo=r&since=" + since);
  ASSERT_EQ(same.status, 200u) << same.body;
  EXPECT_EQ(same.body, R"({"repo":"r","unchanged":true,"stamp":")" + since + R"(","git":")" + kf::str(a.json(), "git") +
                           R"(","watching":true})");
  // An edit of a tracked file moves the stamp; git's own files did not change.
  rez::testing::write_file(r / "c.txt", "resolved\n");
  json::Value edited = s.call("GET", std::string(kF) + "/stamp?repo=r").json();
  // The change is not expected to show at once, so the stamp is polled: up to 100 tries with 50 ms
  // between them, about 5 seconds at a time scale of 1 and longer when the scale is raised. The
  // loop ends on the first different stamp, and the check after it reports a timeout.
  for (int i = 0; i < 100 * rez::testing::kTimeScale && kf::str(edited, "stamp") == since; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    edited = s.call("GET", std::string(kF) + "/stamp?repo=r").json();
  }
  EXPECT_NE(kf::str(edited, "stamp"), since);
  EXPECT_EQ(kf::str(edited, "git"), kf::str(a.json(), "git"));
  // Staging rewrites the index, which is one of git's own files, so now the git part has to move.
  // There is no polling here: the first read after git returns must already differ.
  git_at(r, {"add", "u.txt"});
  EXPECT_NE(kf::str(s.call("GET", std::string(kF) + "/stamp?repo=r").json(), "git"), kf::str(a.json(), "git"));

  // A limit of 0 is raised to 1 instead of meaning none or all. The repository has the commits
  // "base" and "main" on this branch, and the newer one is returned.
  auto log = s.call("GET", std::string(kF) + "/log?repo=r&limit=0");
  ASSERT_EQ(log.status, 200u) << log.body;
  const json::Value log_json = log.json();
  const auto& commits = kf::member(log_json, "commits").as_array();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(kf::str(commits[0], "subject"), "main");
  // A log entry has the fields of the single-commit answer except files.
  EXPECT_EQ(keys_of(commits[0]), "hash short parents author email when whenRel subject refs ");
  // Skipping past the end of the history gives an empty list, not an error.
  EXPECT_EQ(kf::member(s.call("GET", std::string(kF) + "/log?repo=r&skip=50").json(), "commits").as_array().size(), 0u);
}

TEST(FsGitRoutesKivd, RepositoriesAreNamedInsideTheFilesRoot) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  const fs::path w = files_root_of(s);
  new_repo(w / "a");
  fs::create_directories(w / "plain");
  // The link itself lies inside the root and its target does not, so a check on the text of the
  // path alone would let it through.
  fs::create_symlink(fs::temp_directory_path(), w / "out");
  // A .git folder with a HEAD file but no objects or refs: enough to look like a repository, not
  // enough for git to open it.
  fs::create_directories(w / "half/.git");
  rez::testing::write_file(w / "half/.git/HEAD", "ref: refs/heads/main\n");
  // The rows cover successive checks: the form of the path, names reserved for git, existence,
  // links, and then the repository itself. "a/.GIT" is refused with 403 and not reported as
  // missing, so the name is compared without regard to case. "%20a/%20" decodes to " a/ ", which
  // must still reach a once spaces and the closing slash are dropped.
  struct Case {
    std::string repo;
    unsigned status;
    std::string error;
  } cases[] = {
      {"../x", 400, "that path must be relative to the Files root and stay inside it"},
      {"/etc", 400, "that path must be relative to the Files root and stay inside it"},
      {"a/.GIT", 403, "'.git' is not part of what the Files view shows"},
      {"nope", 404, "'nope' does not exist"},
      {"plain", 400, "'plain' is not the top folder of a repository (there is no .git in it)"},
      {"out", 403, "that path leaves the Files root through a link"},
      {"half", 400, "The .git of 'half' is not a repository git can open (it may be half copied), so nothing is run in it"},
      {"a", 200, ""},
      {"%20a/%20", 200, ""},
  };
  for (const auto& c : cases) {
    // The three reads must give the same answer for the same repo value, so that a refusal does
    // not depend on which route is asked.
    for (const char* route : {"/status?repo=", "/stamp?repo=", "/log?repo="}) {
      auto r = s.call("GET", std::string(kF) + route + c.repo);
      EXPECT_EQ(r.status, c.status) << route << c.repo << " " << r.body;
      if (!c.error.empty()) EXPECT_EQ(kf::str(r.json(), "error"), c.error) << route << c.repo;
    }
    // Writes name the repository in the body instead of the query and must give the same sentence.
    // The rows that read successfully have no error to compare, so their POST result is left
    // unchecked; there is no file x to stage.
    auto post = s.call("POST", std::string(kF) + "/stage", R"({"repo":")" + c.repo + R"(","paths":["x"]})");
    if (!c.error.empty()) EXPECT_EQ(kf::str(post.json(), "error"), c.error) << c.repo;
  }

  // The Files view is the person's own: an agent's grant gets the gate's
  // refusal for reads and writes alike, and git is not asked.
  const std::string grant = s.grant_token("lead", R"(["core","git","files"])", "");
  // With an empty token the refusals below would say nothing about what a grant may do.
  ASSERT_FALSE(grant.empty());
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/status?repo=a", ""},
           {"GET", "/repos", ""},
           {"POST", "/stage", R"({"repo":"a","paths":["x"]})"},
           {"POST", "/commit", R"({"repo":"a","message":"m"})"}}) {
    // The grant lists both git and files and repository a exists, so the 403 comes from who is
    // asking and not from a missing permission or a bad target.
    auto denied = kf::call_as(s.port, grant, method, std::string(kF) + target, body);
    EXPECT_EQ(denied.status, 403u) << method << " " << target << " " << denied.body;
  }
}

TEST(FsGitRoutesKivd, WritesAndTheirRefusals) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  const fs::path w = files_root_of(s);
  const fs::path r2 = new_repo(w / "r2");
  rez::testing::write_file(r2 / "a.txt", "a\n");
  // This repository lies in the projects folder, beside the Files root. It comes into play at the
  // end, once the root has been widened to include it.
  const fs::path guarded = new_repo(s.home.root() / "p9/repo");
  // A link inside the repository to a key folder: a path below it that
  // does not exist yet is judged where it leads.
  fs::create_directories(s.home.dir / "home/.ssh");
  fs::create_symlink(s.home.dir / "home/.ssh", r2 / "lnk");

  // The amend row has an empty repo and still gets the amend sentence, so that check comes before
  // the repository is looked up. One bad path refuses the whole list: "-rf" beside a.txt must
  // leave a.txt unstaged, and the discard row relies on that because it expects git to refuse an
  // untracked file. "a..b.txt" is refused although its dots are part of a plain name.
  struct Case {
    std::string route;
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"/commit", R"({"repo":"","message":"m","amend":true})", 400,
       "Amending rewrites the last commit, and this view does not rewrite history. Make a new commit instead."},
      {"/commit", R"({"repo":"r2","message":"   "})", 400, "the commit message is empty"},
      {"/stage", R"({"repo":"r2","paths":[]})", 400, "no paths given"},
      {"/stage", R"({"repo":"r2","paths":["a.txt","-rf"]})", 400, "'-rf' looks like a flag, not a value \u2014 refused"},
      {"/stage", R"({"repo":"r2","paths":["a..b.txt"]})", 400, "that path is not inside the repository"},
      {"/stage", R"({"repo":"r2","paths":["lnk/authorized_keys"]})", 403, ""},
      {"/discard", R"({"repo":"r2","paths":["a.txt"]})", 400, ""},  // untracked: git's refusal
      {"/stage", R"({"repo":"w/../p9","paths":["a"]})", 400, "that path must be relative to the Files root and stay inside it"},
  };
  for (const auto& c : cases) {
    auto r = s.call("POST", std::string(kF) + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body << " " << r.body;
    if (!c.error.empty()) EXPECT_EQ(kf::str(r.json(), "error"), c.error) << c.body;
  }

  // No identity anywhere: the fallback one for that commit only.
  ASSERT_EQ(s.call("POST", std::string(kF) + "/stage", R"({"repo":"r2","paths":["a.txt"]})").body, R"({"ok":true})");
  // The spaces around the message are cut off, as the subject below shows.
  auto made = s.call("POST", std::string(kF) + "/commit", R"({"repo":"r2","message":"  first  "})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(keys_of(made.json()), "ok commit ");
  const json::Value made_json = made.json();
  const json::Value& commit = kf::member(made_json, "commit");
  EXPECT_EQ(kf::str(commit, "author"), "Rez Zevireru");
  EXPECT_EQ(kf::str(commit, "subject"), "first");
  // The first commit of a repository has no parent, so the list is present and empty.
  EXPECT_EQ(json::write(kf::member(commit, "parents")), "[]");
  // git config exits non-zero when the value is not set, hence the false. An empty answer shows
  // that the fallback identity was not written into the repository.
  EXPECT_EQ(git_at(r2, {"config", "--local", "--get", "user.name"}, false), "");
  // The index now equals the commit just made. The link is untracked and does not count, so git
  // has nothing to commit and its failure becomes a 400.
  auto nothing = s.call("POST", std::string(kF) + "/commit", R"({"repo":"r2","message":"again"})");
  EXPECT_EQ(nothing.status, 400u) << nothing.body;

  // Unstage and discard on a tracked file.
  rez::testing::write_file(r2 / "a.txt", "changed\n");
  EXPECT_EQ(s.call("POST", std::string(kF) + "/stage", R"({"repo":"r2","paths":["a.txt"]})").status, 200u);
  EXPECT_EQ(s.call("POST", std::string(kF) + "/unstage", R"({"repo":"r2","paths":["a.txt"]})").status, 200u);
  EXPECT_EQ(s.call("POST", std::string(kF) + "/discard", R"({"repo":"r2","paths":["a.txt"]})").status, 200u);
  EXPECT_EQ(rez::testing::read_file(r2 / "a.txt"), "a\n");

  // The projects folder: reads answer, writes are refused.
  rez::testing::write_file(s.home.config() / "rez-zevireru/files.json", R"({"root":")" + s.home.dir.path().string() + R"("})");
  auto stage = s.call("POST", std::string(kF) + "/stage", R"({"repo":"root/p9/repo","paths":["x"]})");
  // x does not exist in that repository, yet the answer speaks of the folder: where the repository
  // lies is judged before the paths to stage.
  EXPECT_EQ(stage.status, 403u) << stage.body;
  EXPECT_EQ(kf::str(stage.json(), "error"), "This folder is where Rez keeps its projects; change it from Rez, not here.");
  EXPECT_EQ(s.call("GET", std::string(kF) + "/status?repo=root/p9/repo").status, 200u);
}

// Reads run no program of the repository's configuration; a commit runs its
// hooks. The logging git shows the overrides on every read.
TEST(FsGitRoutesKivd, ReadsRunNoRepositoryProgramsAndCommitsRunHooks) {
  // Declared before the server so that it is destroyed after it; the logging git must stay in
  // place as long as kivd may run it.
  rez::testing::TempDir fake;
  fs::create_directories(fake / "bin");
  const fs::path log = fake / "log";
  // Writes one line per run: the arguments, each followed by a space, then the prompt setting. It
  // then replaces itself with the real git, so output and exit code pass through unchanged. The
  // real git is named by its full path, because a lookup on PATH would find this script again.
  script_at(fake / "bin/git", "{ for a in \"$@\"; do printf '%s ' \"$a\"; done; printf '| prompt=%s\\n' \"$GIT_TERMINAL_PROMPT\"; } >> '" +
                                  log.string() + "'\nexec /usr/bin/git \"$@\"\n");
  // The folder with the logging git comes first on the server's PATH, so a plain "git" resolves to
  // it, and the rest of PATH stays available for other programs.
  kf::Served s(std::map<std::string, std::string>{
      {"DOZ_IRODAZ", "off"}, {"PATH", (fake / "bin").string() + ":" + std::string(std::getenv("PATH"))}});
  ASSERT_TRUE(s.healthy);
  const fs::path w = files_root_of(s);
  const fs::path r = new_repo(w / "r");
  // Kept outside the repository, so that marker files do not show up as untracked files in the
  // status being tested.
  const fs::path marks = fake / "marks";
  fs::create_directories(marks);
  // Each tool leaves a marker under its own name and then prints its first argument's file, so a
  // leftover marker tells which of the three ran. The output keeps git going if one does run,
  // which leaves the marker as the evidence.
  for (const char* tool : {"fsmonitor", "extdiff", "textconv"})
    script_at(fake / tool, "touch '" + (marks / tool).string() + "'\ncat \"$1\" 2>/dev/null\n");
  // Three separate ways for a repository to name a program: one asked for changed files when git
  // looks at the working tree, one that replaces the built-in diff, and one that converts a file
  // to text before it is compared.
  git_at(r, {"config", "core.fsmonitor", (fake / "fsmonitor").string()});
  git_at(r, {"config", "diff.external", (fake / "extdiff").string()});
  git_at(r, {"config", "diff.conv.textconv", (fake / "textconv").string()});
  // The textconv setting takes effect only for files given the conv driver by an attribute, so
  // without this line the converter would not run for a.txt and its check would prove nothing.
  rez::testing::write_file(r / ".gitattributes", "*.txt diff=conv\n");
  rez::testing::write_file(r / "a.txt", "one\n");
  git_at(r, {"add", "."});
  git_at(r, {"commit", "-qm", "first"});
  rez::testing::write_file(r / "a.txt", "two\n");
  std::error_code ec;
  // The setup's own git commands may have run the tools, so their markers are cleared. The folder
  // is made again at once, since a tool could not leave a marker in a missing one.
  fs::remove_all(marks, ec);
  fs::create_directories(marks);
  // Log lines from before this point are dropped too, so what is checked below comes from the
  // reads.
  fs::remove(log, ec);
  const std::string head = git_at(r, {"rev-parse", "HEAD"});
  for (const std::string& target :
       std::vector<std::string>{"/status?repo=r", "/diff?repo=r", "/diff?repo=r&path=a.txt", "/log?repo=r&path=a.txt",
                                "/blame?repo=r&path=a.txt", "/commit/" + head + "?repo=r", "/diff?repo=r&commit=" + head})
    EXPECT_EQ(s.call("GET", std::string(kF) + target).status, 200u) << target;
  // All seven reads must have answered 200 and left no marker behind.
  EXPECT_TRUE(fs::is_empty(marks)) << "a read ran a program of the repository";
  const std::string runs = rez::testing::read_file(log);
  std::size_t lines = 0;
  // Each pass starts one past the newline just found; without the step it would find the same one
  // for ever.
  for (std::size_t at = 0; (at = runs.find('\n', at)) != std::string::npos; ++at) ++lines;
  // Seven requests must leave at least eight runs, so some request runs git more than once. The
  // lower bound also guards the loop below, which would pass on an empty log.
  EXPECT_GE(lines, 8u) << runs;
  std::size_t start = 0;
  for (std::size_t nl; (nl = runs.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = runs.substr(start, nl - start);
    // Passed as an argument, this setting takes precedence over the value in the repository's own
    // config.
    EXPECT_NE(line.find("core.fsmonitor=false"), std::string::npos) << line;
    // With 0, git fails instead of waiting on a terminal for a user name or password.
    EXPECT_NE(line.find("| prompt=0"), std::string::npos) << line;
  }

  // The repository's pre-commit hook runs for the panel's commits.
  script_at(r / ".git/hooks/pre-commit", "touch '" + (marks / "hook").string() + "'\n");
  EXPECT_EQ(s.call("POST", std::string(kF) + "/stage", R"({"repo":"r","paths":["a.txt"]})").status, 200u);
  // The staged a.txt holds "two" against the committed "one", so there is something to commit and
  // the hook is reached.
  auto ok = s.call("POST", std::string(kF) + "/commit", R"({"repo":"r","message":"second"})");
  EXPECT_EQ(ok.status, 200u) << ok.body;
  EXPECT_TRUE(fs::exists(marks / "hook"));
  // This hook writes to its error output and fails, which makes git abandon the commit.
  script_at(r / ".git/hooks/pre-commit", "echo 'checks failed: lint' >&2\nexit 1\n");
  // Fresh content is needed: with an unchanged file the commit would fail for having nothing in
  // it, whatever the hook does.
  rez::testing::write_file(r / "a.txt", "three\n");
  EXPECT_EQ(s.call("POST", std::string(kF) + "/stage", R"({"repo":"r","paths":["a.txt"]})").status, 200u);
  auto refused = s.call("POST", std::string(kF) + "/commit", R"({"repo":"r","message":"third"})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  // What the hook printed has to reach the person, so its text is looked for inside the error.
  EXPECT_NE(kf::str(refused.json(), "error").find("checks failed: lint"), std::string::npos) << refused.body;
}

// 450 paths go to git add in runs of 200, 200 and 50.
TEST(FsGitRoutesKivd, StagingManyPathsInRuns) {
  rez::testing::TempDir fake;
  fs::create_directories(fake / "bin");
  const fs::path log = fake / "log";
  // Logs the argument count, a colon, and the arguments joined by single spaces. The test splits
  // on those spaces later, so the file names it uses must contain none.
  script_at(fake / "bin/git", "echo \"$#:$*\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
  kf::Served s(std::map<std::string, std::string>{
      {"DOZ_IRODAZ", "off"}, {"PATH", (fake / "bin").string() + ":" + std::string(std::getenv("PATH"))}});
  ASSERT_TRUE(s.healthy);
  const fs::path w = files_root_of(s);
  const fs::path r = new_repo(w / "r");
  std::string paths;
  for (int i = 0; i < 450; ++i) {
    rez::testing::write_file(r / ("f" + std::to_string(i)), "x\n");
    // The comma goes in front of each name but the first, giving "f0","f1" and so on up to "f449".
    paths += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\"";
  }
  auto got = s.call("POST", std::string(kF) + "/stage", R"({"repo":"r","paths":[)" + paths + "]}");
  EXPECT_EQ(got.body, R"({"ok":true})");
  std::vector<int> runs;
  const std::string text = rez::testing::read_file(log);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    // Other git runs are in the log as well; those without the add marker are skipped.
    const auto add = line.find(" add -- ");
    if (add == std::string::npos) continue;
    // The 8 is the length of " add -- ". From there on, names are counted as the spaces between
    // them plus one: "f0 f1 f2" has two spaces and gives 3.
    runs.push_back(static_cast<int>(std::count(line.begin() + static_cast<std::ptrdiff_t>(add) + 8, line.end(), ' ')) + 1);
  }
  // The order is compared too: full runs first and the remainder last, 200 + 200 + 50 = 450.
  EXPECT_EQ(runs, (std::vector<int>{200, 200, 50}));

  // No commit yet: unstaging takes the paths out of the index, the files stay.
  auto unstaged = s.call("POST", std::string(kF) + "/unstage", R"({"repo":"r","paths":["f0","f1"]})");
  EXPECT_EQ(unstaged.body, R"({"ok":true})");
  EXPECT_NE(rez::testing::read_file(log).find(" rm --cached --quiet -- f0 f1\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(r / "f0") && fs::exists(r / "f1"));
  const std::string index = git_at(r, {"ls-files", "--cached"});
  // The newline ends the name, so "f0\n" matches f0 alone. The same holds for f2, which is not
  // last in git's sorted list and so has a newline after it even if the final one is trimmed.
  EXPECT_EQ(index.find("f0\n"), std::string::npos) << "f0 is still staged";
  EXPECT_NE(index.find("f2\n"), std::string::npos);
  // A flag among the paths: refused, and git is not run for it.
  const std::size_t before = rez::testing::read_file(log).size();
  // The valid-looking "a" comes first, so a check made path by path while staging would already
  // have run git for it.
  auto flag = s.call("POST", std::string(kF) + "/stage", R"({"repo":"r","paths":["a","-rf"]})");
  EXPECT_EQ(flag.status, 400u) << flag.body;
  EXPECT_EQ(kf::str(flag.json(), "error"), "'-rf' looks like a flag, not a value \u2014 refused");
  EXPECT_EQ(rez::testing::read_file(log).find(" add ", before), std::string::npos);
}


// Branches, tags and the detached checkout: what each answers and what it
// refuses before git changes anything.
TEST(FsGitRoutesKivd, BranchesTagsAndDetachedCheckouts) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  const fs::path w = files_root_of(s);
  const fs::path r = new_repo(w / "r");
  rez::testing::write_file(r / "a.txt", "a\n");
  git_at(r, {"add", "."});
  git_at(r, {"commit", "-qm", "first"});
  const std::string first = git_at(r, {"rev-parse", "HEAD"});
  // Holds the server by reference, so it must not outlive this test.
  auto post = [&](const std::string& route, const std::string& body) {
    return s.call("POST", std::string(kF) + route, body);
  };
  // The rows share one repository and run in order. Creating feature also switches to it, so
  // deleting it is refused until the checkout of main has run. The second v1 meets the tag made by
  // the first. The name main is taken by a branch, which is why a tag of that name gets 409.
  struct Case {
    // Some bodies are spelled oddly on purpose. " +evil" is caught after its leading space is cut,
    // and "origin/+x" is caught by the part after the remote. "Force" with a capital and force
    // given as 1 both count as forcing, while the action "Create" is unknown because actions are
    // matched exactly.
    std::string route, body;
    unsigned status;
    std::string error;  // empty: not compared
  } cases[] = {
      {"/branch", R"({"repo":"r","action":"create","name":"feature"})", 200, ""},
      {"/branch", R"({"repo":"r","action":"create","name":" +evil"})", 400,
       "A branch name that starts with '+' is read by git as a force when it is pushed, so this view does not make or switch to one."},
      {"/branch", R"({"repo":"r","action":"checkout","name":"origin/+x"})", 400,
       "A branch name that starts with '+' is read by git as a force when it is pushed, so this view does not make or switch to one."},
      {"/branch", R"({"repo":"r","action":"Create","name":"x"})", 400, "unknown branch action 'Create'"},
      {"/branch", R"({"repo":"r","action":"create","name":"-d"})", 400, "'-d' looks like a flag, not a value \u2014 refused"},
      {"/branch", R"({"repo":"r","action":"delete","name":"feature"})", 400,
       "'feature' is the current branch \u2014 switch to another branch before deleting it"},
      {"/branch", R"({"repo":"r","action":"checkout","name":"main"})", 200, ""},
      {"/branch", R"({"repo":"r","action":"delete","name":"feature"})", 200, ""},
      {"/tag", R"({"repo":"r","action":"create","name":"v1"})", 200, ""},
      {"/tag", R"({"repo":"r","action":"create","name":"v1"})", 409,
       "A tag called 'v1' already exists. Tags are not moved: pick another name, or delete that tag first."},
      {"/tag", R"({"repo":"r","action":"create","name":"v2","Force":true})", 400,
       "A tag is never forced here: an existing tag is not moved, and nothing is overwritten."},
      {"/tag", R"({"repo":"r","action":"create","name":"a b"})", 400,
       "'a b' cannot be a tag name: it has a space or a control character. Use - or _ instead."},
      {"/tag", R"({"repo":"r","action":"create","name":"main"})", 409, ""},
      {"/tag", R"({"repo":"r","action":"create","name":"v3","rev":"nope"})", 400,
       "'nope' is not a tag, a branch or a commit in this repository."},
      {"/tag", R"({"repo":"r","action":"create","name":"v4","message":"release four"})", 200, ""},
      {"/tag", R"({"repo":"r","action":"inspect","name":"zz"})", 400, "There is no tag called 'zz' here."},
      {"/checkout", R"({"repo":"r","rev":"v1","force":1})", 400,
       "A checkout is never forced here: git's refusal to overwrite your changes is not overridden, so commit or stash them first."},
      {"/checkout", R"({"repo":"r","rev":"a;b"})", 400,
       "'a;b' is not a tag, a branch or a commit in this repository (a commit hash, or HEAD~2 style steps back, are looked up too)."},
  };
  for (const auto& c : cases) {
    auto got = post(c.route, c.body);
    EXPECT_EQ(got.status, c.status) << c.body << " " << got.body;
    if (!c.error.empty()) EXPECT_EQ(kf::str(got.json(), "error"), c.error) << c.body;
  }
  auto tags = s.call("GET", std::string(kF) + "/tags?repo=r");
  ASSERT_EQ(tags.status, 200u) << tags.body;
  const json::Value tj = tags.json();
  EXPECT_EQ(keys_of(tj), "head tags truncated ");
  // v1 and v4 were the two accepted creations; the refused rows must have left no tag behind.
  ASSERT_EQ(kf::member(tj, "tags").as_array().size(), 2u) << tags.body;
  auto branches = s.call("GET", std::string(kF) + "/branches?repo=r");
  ASSERT_EQ(branches.status, 200u) << branches.body;
  // feature was created and deleted again, which leaves main.
  EXPECT_EQ(branches.json().as_array().size(), 1u) << branches.body;

  // Detached on the first commit, one commit made there: leaving is refused.
  auto out = post("/checkout", R"({"repo":"r","rev":"v1"})");
  ASSERT_EQ(out.status, 200u) << out.body;
  const json::Value oj = out.json();
  EXPECT_EQ(keys_of(oj), "ok detached commit short subject tags from previousBranch ");
  // v1 was made without a rev, so it points at the commit that was current then, the first one.
  EXPECT_EQ(kf::str(oj, "commit"), first);
  EXPECT_EQ(kf::str(oj, "from"), "main");
  EXPECT_EQ(kf::str(oj, "previousBranch"), "main");
  rez::testing::write_file(r / "b.txt", "b\n");
  // Made with git directly while HEAD is detached, so no branch moves along with it. Switching
  // away would leave this commit out of reach of any branch or tag.
  git_at(r, {"add", "."});
  git_at(r, {"commit", "-qm", "lost"});
  // Two routes can leave a detached HEAD, and both have to hold the commit back.
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"/checkout", R"({"repo":"r","rev":"main"})"}, {"/branch", R"({"repo":"r","action":"checkout","name":"main"})"}}) {
    auto held = post(route, body);
    EXPECT_EQ(held.status, 409u) << held.body;
    // rfind with position 0 tests for a prefix. The sentence goes on with details of the commit,
    // which differ from run to run.
    EXPECT_EQ(kf::str(held.json(), "error").rfind("HEAD is detached and holds 1 commit that no branch has (the latest is ", 0), 0u)
        << held.body;
  }
  // A branch made at HEAD gives the commit a name, after which the checkout that was refused a
  // moment ago goes through.
  EXPECT_EQ(post("/branch", R"({"repo":"r","action":"create","name":"keep"})").status, 200u);
  EXPECT_EQ(post("/checkout", R"({"repo":"r","rev":"main"})").status, 200u);
}


// Sync against a file:// bare remote, merges and stashes.
TEST(FsGitRoutesKivd, SyncMergeAndStash) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  const fs::path w = files_root_of(s);
  const fs::path bare = s.home.dir / "bare.git";
  // Runs in the home folder because the bare repository does not exist yet. Its branch is named
  // main to match the one pushed to it.
  git_at(s.home.dir.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  const fs::path r2 = new_repo(w / "r2");
  git_at(r2, {"remote", "add", "origin", "file://" + bare.string()});
  rez::testing::write_file(r2 / "a.txt", "a\n");
  git_at(r2, {"add", "."});
  git_at(r2, {"commit", "-qm", "first"});
  auto post = [&](const std::string& route, const std::string& body) {
    return s.call("POST", std::string(kF) + route, body);
  };
  // The branch has no upstream yet and the request names no remote, so the single remote is used.
  // The push must also record it as upstream, which the next check reads back.
  EXPECT_EQ(post("/sync", R"({"repo":"r2","op":"push"})").body, R"({"ok":true})");
  EXPECT_EQ(git_at(r2, {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");
  // Another clone pushes first.
  const fs::path other = s.home.dir / "other";
  git_at(s.home.dir.path(), {"clone", "-q", "file://" + bare.string(), other.string()});
  rez::testing::write_file(other / "b.txt", "b\n");
  git_at(other, {"add", "."});
  git_at(other, {"commit", "-qm", "theirs"});
  git_at(other, {"push", "-q", "origin", "main"});
  // Both sides now have one commit on top of "first": b.txt in the remote, c.txt here. The
  // branches have diverged but touch different files, so a push is rejected while a merge goes
  // through without conflict.
  rez::testing::write_file(r2 / "c.txt", "c\n");
  git_at(r2, {"add", "."});
  git_at(r2, {"commit", "-qm", "mine"});

  // The order of rows is the way out of the divergence: the push is rejected, a plain pull refuses
  // because it cannot fast-forward, fetch and merge bring in the other commit, and the last push
  // is accepted. The force keys are refused for being present, whatever their case and even when
  // false, and before the empty repo is noticed. With track set to false no remote is chosen by
  // default, so one must be named.
  struct Case {
    std::string route, body;
    unsigned status;
    std::string error;  // the whole sentence, or (starting with '~') a part of it
  } cases[] = {
      {"/sync", R"({"repo":"r2","op":"push"})", 409, "~[rejected]"},
      {"/sync", R"({"repo":"r2","op":"pull","mode":"rebase"})", 400,
       "A pull that rebases rewrites your commits, and this view does not rewrite history. Pull with fast-forward only, or merge."},
      {"/sync", R"({"repo":"","op":"push","Force":true})", 400,
       "This view does not force-push. A push that git rejects is fetched and merged first, then pushed again."},
      {"/sync", R"({"repo":"r2","op":"push","forceWithLease":false})", 400,
       "This view does not force-push. A push that git rejects is fetched and merged first, then pushed again."},
      {"/sync", R"({"repo":"r2","op":"push","track":false})", 400, "name the remote to push to"},
      {"/sync", R"({"repo":"r2","op":"Push"})", 400, "unknown sync op 'Push'"},
      {"/sync", R"({"repo":"r2","op":"fetch","remote":"up"})", 400, "'up' is not a remote of this repository (known: origin)"},
      {"/sync", R"({"repo":"r2","op":"pull","mode":"Rebase"})", 400, "unknown pull mode 'Rebase'"},
      {"/sync", R"({"repo":"r2","op":"pull"})", 409, "~the branches have diverged \u2014 pull with mode=merge or mode=rebase, or resolve manually: "},
      {"/sync", R"({"repo":"r2","op":"fetch"})", 200, ""},
      {"/merge", R"({"repo":"r2","name":"-s"})", 400, "'-s' looks like a flag, not a value \u2014 refused"},
      {"/merge", R"({"repo":"r2","name":"nope"})", 400, ""},
      {"/merge", R"({"repo":"r2","name":"origin/main"})", 200, ""},
      {"/sync", R"({"repo":"r2","op":"push"})", 200, ""},
      {"/stash", R"({"repo":"r2","action":"Push"})", 400, "unknown stash action 'Push'"},
  };
  for (const auto& c : cases) {
    auto got = post(c.route, c.body);
    EXPECT_EQ(got.status, c.status) << c.body << " " << got.body;
    const std::string error = kf::str(got.json(), "error");
    // The leading '~' is a mark for this loop and is cut off before the search. Such sentences
    // contain text from git that is not fixed here.
    if (c.error.starts_with("~")) EXPECT_NE(error.find(c.error.substr(1)), std::string::npos) << c.body << " " << error;
    else if (!c.error.empty()) EXPECT_EQ(error, c.error) << c.body;
  }
  auto remotes = s.call("GET", std::string(kF) + "/remotes?repo=r2");
  ASSERT_EQ(remotes.status, 200u) << remotes.body;
  const json::Value rj = remotes.json();
  const auto& list = kf::member(rj, "remotes").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(keys_of(list[0]), "name url provider host ahead behind tracking isDefault ");
  // Nothing is ahead because the last row of the table pushed both the merge and the local commit.
  EXPECT_EQ(json::write(kf::member(list[0], "ahead")), "0");
  EXPECT_EQ(json::write(kf::member(list[0], "isDefault")), "true");

  // A conflicting merge stays unfinished until it is aborted.
  git_at(r2, {"checkout", "-q", "-b", "side"});
  rez::testing::write_file(r2 / "a.txt", "side\n");
  git_at(r2, {"commit", "-qam", "side"});
  git_at(r2, {"checkout", "-q", "main"});
  rez::testing::write_file(r2 / "a.txt", "main\n");
  git_at(r2, {"commit", "-qam", "main change"});
  EXPECT_EQ(post("/merge", R"({"repo":"r2","name":"side"})").status, 409u);
  // The second attempt must be refused as well and must not clear the unfinished merge, which the
  // first abort below still finds.
  EXPECT_EQ(post("/merge", R"({"repo":"r2","name":"side"})").status, 409u);
  EXPECT_EQ(post("/merge/abort", R"({"repo":"r2"})").status, 200u);
  // The first abort ended the merge, so there is nothing left to abort.
  EXPECT_EQ(post("/merge/abort", R"({"repo":"r2"})").status, 400u);

  // One tracked change and one new file: a plain stash would leave the new file in place, so its
  // absence below shows that includeUntracked took effect.
  rez::testing::write_file(r2 / "a.txt", "work in progress\n");
  rez::testing::write_file(r2 / "new.txt", "n\n");
  EXPECT_EQ(post("/stash", R"({"repo":"r2","action":"push","message":"wip","includeUntracked":true})").status, 200u);
  EXPECT_FALSE(fs::exists(r2 / "new.txt"));
  auto stashes = s.call("GET", std::string(kF) + "/stashes?repo=r2");
  ASSERT_EQ(stashes.status, 200u);
  const json::Value sj = stashes.json();
  ASSERT_EQ(sj.as_array().size(), 1u) << stashes.body;
  EXPECT_EQ(kf::str(sj.as_array()[0], "ref"), "stash@{0}");
  EXPECT_EQ(kf::str(s.call("GET", std::string(kF) + "/status?repo=r2").json(), "stashCount"), "<1>");
  // Pop puts the changes back and removes the entry, so the drop at the end finds no entry left
  // and is refused.
  EXPECT_EQ(post("/stash", R"({"repo":"r2","action":"pop","ref":"stash@{0}"})").status, 200u);
  EXPECT_EQ(rez::testing::read_file(r2 / "a.txt"), "work in progress\n");
  EXPECT_EQ(post("/stash", R"({"repo":"r2","action":"drop"})").status, 400u);
}


// Diffs, files at a version, blame runs and the repository listing.
TEST(FsGitRoutesKivd, DiffsFilesBlameAndTheListing) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  const fs::path w = files_root_of(s);
  const fs::path r = new_repo(w / "r");
  // Has no commits, for the listing at the end. The folder plain beside it is no repository and
  // must not be listed.
  new_repo(w / "B-second");
  fs::create_directories(w / "plain");
  rez::testing::write_file(r / "a.txt", "one\ntwo\n");
  git_at(r, {"add", "."});
  git_at(r, {"commit", "-qm", "first"});
  const std::string first = git_at(r, {"rev-parse", "HEAD"});
  // Left unstaged, so the index and HEAD still have "two" while the working file has "2". Reads at
  // the different versions can then be told apart.
  rez::testing::write_file(r / "a.txt", "one\n2\n");
  rez::testing::write_file(r / "u.txt", "x\r\ny\n");
  // The length is given because the text starts with a zero byte; without it the string would end
  // there and the file would be empty.
  rez::testing::write_file(r / "bin.dat", std::string("\0\1\2", 3));
  // An untracked link to a file outside the repository, there to check that reads do not follow
  // it.
  fs::create_symlink("/etc/passwd", r / "link");
  const auto get = [&](const std::string& target) { return s.call("GET", std::string(kF) + target); };

  auto work = get("/diff?repo=r");
  ASSERT_EQ(work.status, 200u) << work.body;
  // A working-tree diff reports staged where the diff of a commit reports commit; path is present
  // in both although none was asked for.
  EXPECT_EQ(keys_of(work.json()), "diff truncated staged path ");
  EXPECT_NE(kf::str(work.json(), "diff").find("+2"), std::string::npos);
  // The first commit has no parent to compare with, so its content must appear as added lines.
  auto root_commit = get("/diff?repo=r&commit=" + first);
  ASSERT_EQ(root_commit.status, 200u) << root_commit.body;
  EXPECT_EQ(keys_of(root_commit.json()), "diff truncated commit path ");
  EXPECT_NE(kf::str(root_commit.json(), "diff").find("+two"), std::string::npos);
  // The file's bytes are "x\r\ny\n". The carriage return is dropped, each line gets a plus, and no
  // newline follows the last one.
  EXPECT_EQ(get("/diff?repo=r&untracked=true&path=u.txt").body,
            R"({"diff":"+x\n+y","truncated":false,"untracked":true,"path":"u.txt"})");
  // Binary content is replaced by a note of its size. The raw string needs its own delimiter here,
  // because the note ends in a parenthesis followed by a quote, which would close a plain one.
  EXPECT_EQ(get("/diff?repo=r&untracked=true&path=bin.dat").body,
            R"j({"diff":"(3 bytes of binary)","truncated":false,"untracked":true,"binary":true,"path":"bin.dat"})j");

  // The sizes tell the versions apart: "one\n2\n" is 4 + 2 = 6 bytes and "one\ntwo\n" is 4 + 4 =
  // 8. Index and head agree because the edit was not staged. The name head is accepted in lower
  // case alone, and a hash may be shortened to eight digits. Binary content comes back as null
  // with its size still given.
  struct Case {
    std::string target;
    unsigned status;
    std::string body_or_error;  // the whole body when it starts with '{', else the error
  } cases[] = {
      {"/diff?repo=r&untracked=true", 400, "untracked needs a path"},
      {"/diff?repo=r&commit=xyz", 400, "'xyz' is not a commit hash"},
      {"/diff?repo=r&untracked=true&path=link", 400, "link is a symlink \u2014 refusing to read through it"},
      {"/file?repo=r&path=a.txt", 200, R"({"content":"one\n2\n","truncated":false,"binary":false,"size":6})"},
      {"/file?repo=r&path=a.txt&rev=head", 200, R"({"content":"one\ntwo\n","truncated":false,"binary":false,"size":8})"},
      {"/file?repo=r&path=a.txt&rev=index", 200, R"({"content":"one\ntwo\n","truncated":false,"binary":false,"size":8})"},
      {"/file?repo=r&path=a.txt&rev=" + first.substr(0, 8), 200,
       R"({"content":"one\ntwo\n","truncated":false,"binary":false,"size":8})"},
      {"/file?repo=r&path=bin.dat", 200, R"({"content":null,"truncated":false,"binary":true,"size":3})"},
      {"/file?repo=r&path=a.txt&rev=HEAD", 400, "unknown rev 'HEAD' \u2014 use worktree, index, head, or a commit hash"},
      {"/file?repo=r&path=../x", 400, "that path is not inside the repository"},
      {"/file?repo=r&path=link", 400, "link is a symlink \u2014 refusing to read through it"},
      {"/blame?repo=r&path=nope.txt", 404, "fatal: no such path 'nope.txt' in HEAD"},
  };
  for (const auto& c : cases) {
    auto got = get(c.target);
    EXPECT_EQ(got.status, c.status) << c.target << " " << got.body;
    // Answers that succeed are compared as a whole, so an added field fails too; refusals are
    // compared by their sentence.
    if (c.body_or_error.starts_with("{")) EXPECT_EQ(got.body, c.body_or_error) << c.target;
    else if (!c.body_or_error.empty()) EXPECT_EQ(kf::str(got.json(), "error"), c.body_or_error) << c.target;
  }

  auto blame = get("/blame?repo=r&path=a.txt");
  ASSERT_EQ(blame.status, 200u) << blame.body;
  const json::Value bj = blame.json();
  const auto& runs = bj.as_array();
  ASSERT_EQ(runs.size(), 2u) << blame.body;
  EXPECT_EQ(keys_of(runs[0]), "startLine lines hash short author whenRel subject authorTime uncommitted ");
  EXPECT_EQ(kf::str(runs[0], "hash"), first);
  EXPECT_EQ(kf::str(runs[0], "author"), "Ann");
  EXPECT_EQ(kf::str(runs[0], "subject"), "first");
  EXPECT_EQ(json::write(kf::member(runs[1], "uncommitted")), "true");
  // Lines are counted from 1, so the edited second line starts its run at 2.
  EXPECT_EQ(json::write(kf::member(runs[1], "startLine")), "2");

  auto list = get("/repos");
  ASSERT_EQ(list.status, 200u) << list.body;
  const json::Value lj = list.json();
  EXPECT_EQ(keys_of(lj), "root path holder repos skipped limits ");
  // holder names the repository that contains the listed folder, and the Files root is in none.
  EXPECT_EQ(json::write(kf::member(lj, "holder")), "null");
  const auto& repos = kf::member(lj, "repos").as_array();
  ASSERT_EQ(repos.size(), 2u) << list.body;
  EXPECT_EQ(kf::str(repos[0], "path"), "B-second");
  EXPECT_EQ(json::write(kf::member(repos[0], "noCommits")), "true");
  EXPECT_EQ(kf::str(repos[1], "path"), "r");
  // u.txt, bin.dat and the link; the edited a.txt is tracked and does not count.
  EXPECT_EQ(json::write(kf::member(repos[1], "untracked")), "3");
  // Compares the whole object, so a change to one of these limits in kivd has to be made here as
  // well.
  EXPECT_EQ(json::write(kf::member(lj, "limits")), R"({"entries":10000,"repos":200,"budgetMs":5000,"lanes":4})");
  auto inside = get("/repos?path=r");
  ASSERT_EQ(inside.status, 200u) << inside.body;
  EXPECT_EQ(kf::str(inside.json(), "holder"), "r");
  // a.txt exists, so this is a refusal of its kind and not a report of a missing path.
  EXPECT_EQ(kf::str(get("/repos?path=r/a.txt").json(), "error"), "'r/a.txt' is not a folder");
}

}  // namespace
