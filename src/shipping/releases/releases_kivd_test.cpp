// The release cut on the real program over a real repository: the record,
// the annotated tag read back with git, the duplicate refused, the person's
// publish and the smoke probe's refusal of this machine.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// Drives the release routes of a running server over HTTP and then checks the effect in the
// repository with git itself. CutProject prepares the shared ground, a repository with one commit
// and a project pointing at it, and this helper runs a shell command inside a repository, expects
// it to succeed and returns its output without the trailing newlines. The tests cover cutting a
// version, proposing the next one, and starting a release that bumps the version files, commits
// and tags. Calls are made either plainly, as the person's window or with a terminal's credential,
// because publishing and pushing depend on who asks.
std::string in_cut_repo(const fs::path& repo, const std::string& cmd) {
  auto r = testing::run_shell("cd '" + repo.string() + "' && " + cmd);
  EXPECT_EQ(r.code, 0) << cmd << ": " << r.err;
  // Output that is empty or only newlines gives npos, and npos + 1 wraps to 0, so the result is an
  // empty string.
  return std::string(r.out.substr(0, r.out.find_last_not_of('\n') + 1));
}

// The repository path is built from the temporary folder, so d must stay declared before repo.
// Members are destroyed in reverse, so svc goes before the folder its project points into.
struct CutProject {
  testing::TempDir d;
  fs::path repo = d / "repo";
  Served svc;
  CutProject() {
    fs::create_directories(repo);
    // The branch name is forced to main because a later test expects it in the push message. The
    // identity is given for this one commit only and is not written to the repository's config, so
    // the tags the server makes do not inherit it.
    in_cut_repo(repo, "git -c init.defaultBranch=main init -q && echo a > a.txt && git add -A && "
                      "git -c user.name=t -c user.email=t@t commit -qm first");
    EXPECT_TRUE(svc.healthy) << svc.k.err();
    EXPECT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding","repo":false})").status,
              200u);
    // The project is created without a repository and pointed at this one afterwards. Writing the
    // path through json::write quotes and escapes it for the body.
    EXPECT_EQ(
        svc.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}").status,
        200u);
  }
  // Sends the cut as the window does, marked "ui", where svc.call sends it without that mark. If
  // no answer comes back, an empty Answer is returned and the caller's status check has to catch
  // it.
  Answer as_window(const std::string& body) const {
    auto a = call(svc.port, "POST", "/api/projects/p1/releases/cut", body, "ui");
    return a ? std::move(*a) : Answer{};
  }
};

TEST(ReleaseCutOverHttp, CutsTagsAndRefusesTheSameVersionAgain) {
  CutProject p;
  Answer bad = p.svc.call("POST", "/api/projects/p1/releases/cut", R"({"version":"2.0"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(str(bad.json(), "error"), "version '2.0' must be MAJOR.MINOR.PATCH");

  // Spaces and a leading v are accepted and removed: " v2.0.0 " is stored as version 2.0.0, and
  // the tag gets its own v back.
  Answer cut = p.svc.call("POST", "/api/projects/p1/releases/cut", R"({"version":" v2.0.0 "})");
  ASSERT_EQ(cut.status, 200u) << cut.body;
  // Kept in a named value because fields below is a reference into it.
  const json::Value got = cut.json();
  const json::Value& fields = member(member(got, "release"), "fields");
  EXPECT_EQ(str(fields, "version"), "2.0.0");
  EXPECT_EQ(str(fields, "status"), "cut");
  EXPECT_EQ(str(fields, "tag"), "v2.0.0");
  // A cut makes no commit of its own; it records the commit that HEAD already points to.
  EXPECT_EQ(str(fields, "commit"), in_cut_repo(p.repo, "git rev-parse HEAD"));
  EXPECT_EQ(str(got, "tagged"), "v2.0.0");
  EXPECT_TRUE(member(got, "url").is_null());
  EXPECT_EQ(str(got, "smoke"), "not probed \u2014 no URL (cut with publish: true, or pass url)");
  // git answers "tag" only for an annotated tag. A lightweight one would give "commit".
  EXPECT_EQ(in_cut_repo(p.repo, "git cat-file -t v2.0.0"), "tag");
  EXPECT_EQ(in_cut_repo(p.repo, "git tag -l --format='%(contents:subject)|%(taggername)' v2.0.0"),
            "Release v2.0.0|Rez Zevireru");

  // The second request omits the spaces and the v, yet meets the same record, so the comparison is
  // on the cleaned version. The refusal carries the existing record, with the same id as the first
  // answer.
  Answer again = p.svc.call("POST", "/api/projects/p1/releases/cut", R"({"version":"2.0.0"})");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(str(member(member(again.json(), "record"), "fields"), "version"), "2.0.0") << again.body;
  EXPECT_EQ(str(member(again.json(), "record"), "id"), str(member(got, "release"), "id"));
  EXPECT_NE(p.svc.call("GET", "/api/projects/p1/changelog").body.find("release_cut"), std::string::npos);
}

TEST(ReleaseCutOverHttp, TwoCutsOfOneVersionAtOnceGiveOneReleaseAndOneTag) {
  CutProject p;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<unsigned> statuses(2);
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i)
    both.emplace_back([&, i] {
      statuses[i] = p.svc.call("POST", "/api/projects/p1/releases/cut", R"({"version":"3.1.4","tag":true})").status;
    });
  for (auto& t : both) t.join();
  // Either request may win, so the statuses are sorted before comparing: one 200 and one 409 in
  // whichever order.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200u, 409u}));
  EXPECT_EQ(in_cut_repo(p.repo, "git tag -l"), "v3.1.4");
}

TEST(ReleaseCutOverHttp, PublishingIsThePersonsAndThisMachineIsNeverProbed) {
  CutProject p;
  const std::string token = p.svc.terminal_credential();
  ASSERT_FALSE(token.empty());
  // The terminal's credential stands for an agent. The refusal must come before any work is done,
  // which the empty tag list then confirms.
  Answer agent = call_as(p.svc.port, token, "POST", "/api/projects/p1/releases/cut", R"({"version":"2.0.1","publish":true})");
  EXPECT_EQ(agent.status, 403u) << agent.body;
  EXPECT_TRUE(str(agent.json(), "error").starts_with("publishing from a release cut is the human's act")) << agent.body;
  EXPECT_EQ(in_cut_repo(p.repo, "git tag -l"), "") << "nothing cut";

  // The cut itself succeeds with 200 even though the probe refuses the address: the refusal is
  // written into the release as status failed with its reason in smoke, and the address is kept.
  Answer local = p.as_window(R"({"version":"2.0.2","url":"http://127.0.0.1:9/"})");
  ASSERT_EQ(local.status, 200u) << local.body;
  // Taken as a copy, since local.json() is a temporary that is gone after this statement.
  const json::Value fields = member(member(local.json(), "release"), "fields");
  EXPECT_EQ(str(fields, "status"), "failed");
  EXPECT_TRUE(str(fields, "smoke").starts_with("the smoke probe reads the public app, not this machine: "))
      << local.body;
  EXPECT_EQ(str(local.json(), "url"), "http://127.0.0.1:9/");
  EXPECT_EQ(str(fields, "url"), "http://127.0.0.1:9/");

  // Without a repository a tag cannot be made; tag: false cuts all the same.
  ASSERT_EQ(p.svc.call("POST", "/api/projects", R"({"id":"p2","title":"P2","typeId":"coding","repo":false})").status, 200u);
  // The body says nothing about tagging, and the refusal shows that a tag is wanted by default.
  Answer untagged = p.svc.call("POST", "/api/projects/p2/releases/cut", R"({"version":"1.0.0"})");
  EXPECT_EQ(untagged.status, 400u);
  EXPECT_EQ(str(untagged.json(), "error"), "tagging needs a repository \u2014 set one in the Git tab, or cut with tag: false");
  // The same version goes through now, so the refused attempt left no record behind; otherwise
  // this would be a 409.
  Answer plain = p.svc.call("POST", "/api/projects/p2/releases/cut", R"({"version":"1.0.0","tag":false})");
  ASSERT_EQ(plain.status, 200u) << plain.body;
  EXPECT_TRUE(member(plain.json(), "tagged").is_null());
}

}  // namespace
}  // namespace rez

namespace rez {
namespace {

TEST(ReleasePrepareOverHttp, ProposesTheNextVersionWithTheTasksDoneSince) {
  CutProject p;
  Answer none = p.svc.call("POST", "/api/projects/p1/releases/prepare", "{}");
  ASSERT_EQ(none.status, 200u) << none.body;
  // With no earlier release the proposal starts at 0.1.0. The answer then has no previous field at
  // all, while since is present and null.
  EXPECT_EQ(str(none.json(), "version"), "0.1.0");
  EXPECT_EQ(none.json().find("previous"), nullptr);
  EXPECT_TRUE(member(none.json(), "since").is_null());
  EXPECT_EQ(str(none.json(), "changelog"), "_No tasks were finished since the last release._");

  // The cut comes before the tasks are created, so that they count as finished since that release.
  ASSERT_EQ(p.svc.call("POST", "/api/projects/p1/releases/cut", R"({"version":"1.4.2"})").status, 200u);
  Answer made_prd = p.svc.call("POST", "/api/projects/p1/c/prd", R"({"title":"Checkout","fields":{"level":1}})");
  ASSERT_EQ(made_prd.status, 200u) << made_prd.body;
  const std::string prd = str(member(made_prd.json(), "record"), "id");
  // The list needs one element type. The first body is already a std::string through
  // concatenation, so the other two are wrapped explicitly.
  for (const std::string body :
       {R"({"title":"Pay by card","fields":{"status":"done","prd":")" + prd + R"("}})",
        std::string(R"({"title":"Fix the footer","fields":{"status":"done"}})"),
        std::string(R"({"title":"Not yet","fields":{"status":"todo"}})")})
    ASSERT_EQ(p.svc.call("POST", "/api/projects/p1/c/tasks", body).status, 200u) << body;

  Answer next = p.svc.call("POST", "/api/projects/p1/releases/prepare", R"({"bump":"minor"})");
  ASSERT_EQ(next.status, 200u) << next.body;
  const json::Value d = next.json();
  // A minor bump raises the middle number and resets the last: 1.4.2 becomes 1.5.0.
  EXPECT_EQ(str(d, "version"), "1.5.0");
  EXPECT_EQ(str(d, "previous"), "1.4.2");
  // The cut tagged HEAD and nothing has been committed since, so the starting point is still HEAD.
  EXPECT_EQ(str(d, "since"), in_cut_repo(p.repo, "git rev-parse HEAD"));
  EXPECT_EQ(str(d, "changelog"), "## Checkout\n- Pay by card (1 Checkout)\n\n## Other\n- Fix the footer") << next.body;
  EXPECT_EQ(member(d, "tasks").as_array().size(), 2u);

  Answer bad = p.svc.call("POST", "/api/projects/p1/releases/prepare", R"({"version":" 1.2 "})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(str(bad.json(), "error"), "version '1.2' must be MAJOR.MINOR.PATCH");
  // The word is matched exactly, capitals included, so "Minor" is refused and not read as minor.
  EXPECT_EQ(str(p.svc.call("POST", "/api/projects/p1/releases/prepare", R"({"bump":"Minor"})").json(), "error"),
            "bump must be patch, minor or major, not 'Minor' \u2014 or pass `version`");
  EXPECT_EQ(p.svc.call("POST", "/api/projects/nope/releases/prepare", "{}").status, 404u);
}

}  // namespace
}  // namespace rez

#include "pipeline/spec/spec.hpp"

namespace rez {
namespace {

TEST(ReleaseStartOverHttp, BumpsEveryVersionFileInOneCommitAndTagsIt) {
  CutProject p;
  pipeline::PipelineSpec spec;
  spec.app = "shop";
  // The current version is read from one source file, and the files in also are rewritten along
  // with it. The dotted key expo.version reaches into a nested object.
  spec.versioning.source = pipeline::VersionRef{"package.json", "version"};
  spec.versioning.also = {{"app.json", "expo.version"}};
  ASSERT_TRUE(pipeline_spec::save(p.repo, spec).has_value());
  testing::write_file(p.repo / "package.json", "{\n  \"name\": \"shop\",\n  \"version\": \"1.2.3\"\n}\n");
  testing::write_file(p.repo / "app.json", "{\"expo\": {\"version\": \"1.2.3\"}}\n");
  // The spec and both version files must be committed first: a start refuses version files with
  // uncommitted changes, and the status check further down expects a clean tree.
  in_cut_repo(p.repo, "git add -A && git -c user.name=t -c user.email=t@t commit -qm pipeline");
  const std::string token = p.svc.terminal_credential();
  ASSERT_FALSE(token.empty());
  const std::string start = "/api/projects/p1/pipeline/releases/start";

  Answer agent = call_as(p.svc.port, token, "POST", start, R"({"bump":"patch","push":true})");
  EXPECT_EQ(agent.status, 403u);
  EXPECT_NE(str(agent.json(), "error").find("pushing a release to start its run"), std::string::npos) << agent.body;

  // Only the name is edited here, not the version. The start is still refused, because the check
  // looks at the whole file: its commit would otherwise carry the unrelated edit.
  testing::write_file(p.repo / "package.json", "{\n  \"name\": \"shop2\",\n  \"version\": \"1.2.3\"\n}\n");
  Answer dirty = p.svc.call("POST", start, R"({"bump":"minor"})");
  EXPECT_EQ(dirty.status, 400u);
  EXPECT_EQ(str(dirty.json(), "error"),
            "these version files have changes that are not committed: package.json \u2014 commit or stash them, so the "
            "release commit holds only the new version");
  in_cut_repo(p.repo, "git checkout -q -- package.json");
  EXPECT_EQ(str(p.svc.call("POST", start, R"({"version":"1.2"})").json(), "error"), "version '1.2' must be MAJOR.MINOR.PATCH");
  // Taken after the refused attempts and before the successful one. It serves twice: as the parent
  // of the release commit, and as the place where HEAD must still be after the final refusal.
  const std::string before = in_cut_repo(p.repo, "git rev-parse HEAD");

  auto started = call(p.svc.port, "POST", start, R"({"bump":"minor"})", "ui");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200u) << started->body;
  const json::Value got = started->json();
  EXPECT_EQ(str(got, "version"), "1.3.0");
  // With an app in the pipeline spec the tag is prefixed with its name, unlike the plain v2.0.0 of
  // a project without one.
  EXPECT_EQ(str(got, "tag"), "shop-v1.3.0");
  // The source file comes first and the others after it. The git listing below is in path order
  // instead, so app.json leads there.
  EXPECT_EQ(json::write(member(got, "bumped")),
            R"([{"file":"package.json","key":"version","from":"1.2.3","to":"1.3.0"},)"
            R"({"file":"app.json","key":"expo.version","from":"1.2.3","to":"1.3.0"}])");
  EXPECT_EQ(str(got, "next"), "Push the branch and shop-v1.3.0 to the machine's Git server to start the run.");
  EXPECT_EQ(in_cut_repo(p.repo, "git log -1 --format=%s"), "release: shop v1.3.0");
  EXPECT_EQ(in_cut_repo(p.repo, "git rev-parse HEAD~1"), before);
  EXPECT_EQ(in_cut_repo(p.repo, "git diff-tree --no-commit-id --name-only -r HEAD"), "app.json\npackage.json");
  EXPECT_EQ(in_cut_repo(p.repo, "git cat-file -t shop-v1.3.0"), "tag");
  // The suffix ^{commit} follows the annotated tag to its commit. Without it, git would print the
  // id of the tag object, which never equals the commit's.
  EXPECT_EQ(in_cut_repo(p.repo, "git rev-parse shop-v1.3.0^{commit}"), str(got, "commit"));
  EXPECT_EQ(in_cut_repo(p.repo, "git status --porcelain"), "");
  const json::Value& fields = member(member(got, "release"), "fields");
  EXPECT_EQ(str(fields, "tag"), "shop-v1.3.0");
  EXPECT_EQ(str(fields, "status"), "cut");

  // Without push the field is missing, not null, and next tells the person what to push.
  EXPECT_EQ(got.find("pushed"), nullptr);

  // The person's push sends the branch and the tag to the branch's remote.
  const fs::path bare = p.d / "server.git";
  in_cut_repo(p.repo, "git init -q --bare '" + bare.string() + "' && git remote add origin '" + bare.string() + "'");
  // The remote exists only from the line above on. A patch bump continues from the files just
  // written: 1.3.0 becomes 1.3.1.
  auto pushed = call(p.svc.port, "POST", start, R"({"bump":"patch","push":true})", "ui");
  ASSERT_TRUE(pushed);
  ASSERT_EQ(pushed->status, 200u) << pushed->body;
  EXPECT_EQ(str(pushed->json(), "pushed"), "pushed main and shop-v1.3.1 to origin");
  EXPECT_EQ(str(pushed->json(), "next"), "The push starts the run; its stages and the manual test show in Ship > Pipeline.");
  EXPECT_EQ(in_cut_repo(bare, "git cat-file -t shop-v1.3.1"), "tag");
  // The branch is named explicitly because the HEAD of a new bare repository may point at some
  // other default branch.
  EXPECT_EQ(in_cut_repo(bare, "git log -1 --format=%s main"), "release: shop v1.3.1");

  // Drops the commits of 1.3.0 and 1.3.1, so the version files say 1.2.3 again, while the tags and
  // release records remain. The refusal of 1.3.0 must therefore come from what was released, not
  // from the files, and come before a new commit is made.
  in_cut_repo(p.repo, "git reset -q --hard HEAD~2");
  Answer again = p.svc.call("POST", start, R"({"version":"1.3.0"})");
  EXPECT_EQ(again.status, 409u) << again.body;
  EXPECT_EQ(str(again.json(), "error"), "version 1.3.0 is already released");
  EXPECT_EQ(in_cut_repo(p.repo, "git rev-parse HEAD"), before) << "nothing committed";
}

}  // namespace
}  // namespace rez
