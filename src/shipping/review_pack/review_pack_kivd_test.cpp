// A task's review pack through the real kivd over a real repository.
#include <gtest/gtest.h>

#include <string>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// Runs a shell command inside the repository and returns its standard output. A non-zero exit is
// recorded as a test failure but does not stop the test. The path is put in single quotes, so it
// must not hold one itself.
std::string in_pack_repo(const fs::path& repo, const std::string& cmd) {
  auto r = testing::run_shell("cd '" + repo.string() + "' && " + cmd);
  EXPECT_EQ(r.code, 0) << cmd << ": " << r.err;
  // Trailing newlines go, so a hash can be compared or pasted into JSON. For empty output the
  // search gives npos, and npos + 1 wraps to 0, which leaves an empty string.
  return std::string(r.out.substr(0, r.out.find_last_not_of('\n') + 1));
}

// p1 over the repository.
bool open_pack_project(const Served& svc, const fs::path& repo) {
  // The project is created without a repository and then pointed at this one; the second call is
  // made only if the first answers 200. json::write quotes and escapes the path.
  return svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status == 200u &&
         svc.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}").status ==
             200u;
}

// fields is raw JSON text pasted into the request, so callers must pass a complete object. The id
// comes from the service's answer, not from the test.
std::string make_task(const Served& svc, const std::string& fields) {
  Answer a = svc.call("POST", "/api/projects/p1/c/tasks", R"({"title":"Ship the cart","fields":)" + fields + "}");
  EXPECT_EQ(a.status, 200u) << a.body;
  return str(member(a.json(), "record"), "id");
}

TEST(ReviewPackOverHttp, SizesTheEvidenceCommitsAndSaysWhatToRevert) {
  testing::TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(repo);
  // The identity and the branch name are set for this repository, so the commits do not depend on
  // the git settings of the machine.
  in_pack_repo(repo, "git -c init.defaultBranch=main init -q && git config user.name t && git config user.email t@t");
  testing::write_file(repo / "src/cart.ts", "a\nb\n");
  in_pack_repo(repo, "git add -A && git commit -qm 'cart: first'");
  const std::string a = in_pack_repo(repo, "git rev-parse HEAD");
  // Against "a, b" this removes b and adds c and d, so the second commit has +2/-1 for this file.
  // With +2 from the first commit and one line each from the two new files, the totals are 2+2+1+1
  // = 6 added and 1 deleted.
  testing::write_file(repo / "src/cart.ts", "a\nc\nd\n");
  testing::write_file(repo / "db/migrations/001.sql", "create table t(x int);\n");
  testing::write_file(repo / "package.json", "{}\n");
  in_pack_repo(repo, "git add -A && git commit -qm 'cart: table'");
  const std::string b = in_pack_repo(repo, "git rev-parse HEAD");

  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_TRUE(open_pack_project(svc, repo));

  // The commits stand oldest first with a note between them, so the test also shows that other
  // kinds of evidence stay out of the revert command.
  const std::string id = make_task(
      svc, R"({"checklist":[{"text":"one","done":true},{"text":"two"}],"evidence":[{"kind":"commit","ref":")" + a +
               R"("},{"kind":"note","ref":"src/cart.ts","note":"the cart"},{"kind":"commit","ref":")" + b + R"("}]})");
  Answer got = svc.call("GET", "/api/projects/p1/tasks/" + id + "/review-pack");
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value pack = got.json();
  const std::string md = str(pack, "markdown");
  EXPECT_TRUE(md.starts_with("# Review pack \u2014 Ship the cart (" + id + ")\n\n")) << md;
  EXPECT_NE(md.find("_This task names no PRD section \u2014 review it against its own body._\n\n"), std::string::npos);
  EXPECT_NE(md.find("- [x] one\n- [ ] two\n\n"), std::string::npos) << md;
  EXPECT_NE(md.find("- note: `src/cart.ts` \u2014 the cart\n"), std::string::npos) << md;
  // The required checks of the process the project inherits, none run yet.
  Answer process = svc.call("GET", "/api/projects/p1/process");
  ASSERT_EQ(process.status, 200u) << process.body;
  // The expected names are read from the process endpoint, so the test holds when the inherited
  // process changes. The check that the list is not empty keeps the loop below from passing
  // without testing anything.
  std::vector<std::string> required;
  for (const auto& [check, spec] : member(member(process.json(), "process"), "checks").as_object())
    if (member(spec, "required") == json::Value(true)) required.push_back(check);
  ASSERT_FALSE(required.empty()) << process.body;
  std::vector<std::string> listed;
  for (const auto& r : member(member(member(pack, "json"), "checks"), "required").as_array()) {
    listed.push_back(str(r, "id"));
    EXPECT_TRUE(member(r, "last").is_null());
    EXPECT_EQ(member(r, "green"), json::Value(false));
    EXPECT_NE(md.find("- " + str(r, "id") + " (required) \u2014 never run\n"), std::string::npos) << md;
  }
  // Comparing the whole lists proves the order too, and that no optional check slipped in.
  EXPECT_EQ(listed, required);
  // Each row has four blanks of indent, a count padded to five, one blank and another padded
  // count, hence eight blanks before the first digit and five before the second. The first
  // commit's row comes first.
  EXPECT_NE(md.find("        2     0  src/cart.ts\n        1     0  db/migrations/001.sql\n        1     0  package.json\n        2     1  src/cart.ts\n"), std::string::npos) << md;

  const json::Value& j = member(pack, "json");
  const json::Value& diff = member(j, "diff");
  EXPECT_EQ(member(diff, "commits").as_array().size(), 2u);
  EXPECT_EQ(member(diff, "files").as_array().size(), 4u) << "a file of two commits is listed twice";
  EXPECT_EQ(json::write(member(diff, "adds")), "6");
  EXPECT_EQ(json::write(member(diff, "dels")), "1");
  const json::Value& risk = member(j, "risk");
  EXPECT_EQ(str(risk, "level"), "high");
  // Four file rows make three distinct paths. The two risky ones appear in sorted order, and the
  // deletion count follows a real minus sign, not a hyphen.
  EXPECT_EQ(str(risk, "line"),
            "3 file(s) touched, +6/\u22121; HIGH \u2014 touches db/migrations/001.sql, package.json");
  // The evidence named a before b, so the command must name b first.
  EXPECT_EQ(str(j, "rollback"), "`git revert " + b + " " + a +
                                    "` (newest first) restores the tree; migrations, if any, need their own down step.");
  EXPECT_TRUE(member(j, "section").is_null());

  // Nothing to size without commits; a task that is not there; a commit
  // the repository does not have.
  const std::string bare = make_task(svc, "{}");
  Answer plain = svc.call("GET", "/api/projects/p1/tasks/" + bare + "/review-pack");
  ASSERT_EQ(plain.status, 200u) << plain.body;
  EXPECT_EQ(str(member(member(plain.json(), "json"), "risk"), "line"), "no commits in evidence \u2014 nothing to size");
  EXPECT_NE(str(plain.json(), "markdown").find("_None recorded._\n\n"), std::string::npos);

  Answer none = svc.call("GET", "/api/projects/p1/tasks/nope/review-pack");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(str(none.json(), "error"), "no task 'nope' \u2014 GET /api/projects/p1/c/tasks lists them");

  // Forty hex digits have the form of a full hash, so the request gets as far as the repository,
  // which has no such commit. The message does not begin "no task", so the answer is 400 and not
  // 404.
  const std::string wrong = make_task(svc, R"({"evidence":[{"kind":"commit","ref":")" + std::string(40, 'e') + R"("}]})");
  Answer bad = svc.call("GET", "/api/projects/p1/tasks/" + wrong + "/review-pack");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(str(bad.json(), "error").starts_with("evidence names commit " + std::string(40, 'e') + ", which " +
                                                   repo.string() + " does not have ("))
      << bad.body;
}

// A task finished over HTTP in a repository with no identity of its own:
// mid-merge its checkpoint is skipped before git commits anything; after
// the merge it commits the task's own file as the service, and its review
// pack follows.
TEST(ReviewPackOverHttp, DoneCheckpointsSkipAMergeCommitAsTheServiceAndThePackFollows) {
  testing::TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(repo);
  in_pack_repo(repo, "git -c init.defaultBranch=main init -q");
  testing::write_file(repo / "a.txt", "a\n");
  // The identity is passed for this one command only, which leaves the repository without one for
  // the checkpoint that comes later.
  in_pack_repo(repo, "git add -A && git -c user.name=t -c user.email=t@t commit -qm first");
  const std::string head = in_pack_repo(repo, "git rev-parse HEAD");
  testing::write_file(repo / "b.txt", "b\n");
  // A change to a tracked file that the task does not name. It must still be uncommitted after the
  // checkpoint, while b.txt, named in the evidence, goes in.
  testing::write_file(repo / "a.txt", "not the task's\n");

  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_TRUE(open_pack_project(svc, repo));
  const std::string id = make_task(svc, R"({"evidence":[{"kind":"note","ref":"b.txt"}]})");
  // Marks the task done and hands back the checkpoint part of the answer. It is called twice, once
  // during the merge and once after it.
  const auto done = [&] {
    Answer a = svc.call("PATCH", "/api/projects/p1/c/tasks/" + id, R"({"fields":{"status":"done"}})");
    EXPECT_EQ(a.status, 200u) << a.body;
    return member(a.json(), "checkpoint");
  };

  // Git takes the presence of this file as a merge in progress, so writing it by hand gives that
  // state without a real merge or conflict.
  testing::write_file(repo / ".git/MERGE_HEAD", head + "\n");
  const json::Value skipped = done();
  EXPECT_EQ(str(skipped, "skipped"), "merge-in-progress") << json::write(skipped);
  EXPECT_EQ(str(skipped, "skippedBecause"), "a merge is in progress");
  // An unmoved HEAD shows that the skip happened before a commit was made, not after.
  EXPECT_EQ(in_pack_repo(repo, "git rev-parse HEAD"), head);

  fs::remove(repo / ".git/MERGE_HEAD");
  // The task goes back to "doing" so that the second call is again a change to "done".
  ASSERT_EQ(svc.call("PATCH", "/api/projects/p1/c/tasks/" + id, R"({"fields":{"status":"doing"}})").status, 200u);
  const json::Value committed = done();
  EXPECT_EQ(member(committed, "committed"), json::Value(true)) << json::write(committed);
  EXPECT_EQ(in_pack_repo(repo, "git log -1 --format='%s|%an'"), "task " + id + ": Ship the cart|Rez Zevireru");
  // The empty format leaves just the file names of the commit, which proves that the edit to a.txt
  // was not swept in.
  EXPECT_EQ(in_pack_repo(repo, "git show --name-only --format= HEAD"), "b.txt");

  Answer pack = svc.call("GET", "/api/projects/p1/tasks/" + id + "/review-pack");
  ASSERT_EQ(pack.status, 200u) << pack.body;
  EXPECT_TRUE(str(pack.json(), "markdown").starts_with("# Review pack \u2014 Ship the cart (" + id + ")\n\n"));
  EXPECT_TRUE(member(pack.json(), "json").is_object());
}

}  // namespace
}  // namespace rez
