// The CI/CD routes on the real control plane, over a real git repository
// whose GitHub origin pushes to a bare repository beside it, with a fake
// `gh` first on PATH that logs what it was asked, and a loopback stub in
// place of GitHub's list of workflow runs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "project/project_store/project.hpp"
#include "providers/deploy_cicd/cicd.hpp"

namespace rez::deploy_cicd {
namespace {

namespace fs = std::filesystem;
using Plane = control_plane::InProcess;
using rez::testing::read_file;
using rez::testing::run_shell;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;
using rez::testing::write_file;

// Single quotes keep spaces and shell characters in the path literal; the path itself must hold no
// single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs the commands as one subshell, so a chain joined by && gives a single exit code. A non-zero
// code fails the test with the command and its output, but the test goes on.
std::string sh(const std::string& cmd) {
  auto r = run_shell("(" + cmd + ")");
  EXPECT_EQ(r.code, 0) << cmd << "\n" << r.out << r.err;
  return r.out;
}

// Each test gets its own fake `gh`, control plane, working repository and bare repository, with
// project p1 pointed at the working one. No origin is set at first: tests that need GitHub call
// `github_origin`.
class DeployCicdRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set_process("REZ_STORE_FORMAT", "1");
    fakes = std::make_unique<TempDir>();
    // Logs the arguments, and for `gh secret` the standard input as well. When a file named like
    // the log plus ".fail" exists it then prints a 404 line to standard error and exits 1, so a
    // test can switch to failure by writing that file.
    write_file(*fakes / "gh",
               "#!/bin/sh\necho \"gh $*\" >> \"$GH_LOG\"\nif [ \"$1\" = secret ]; then echo \"stdin $(cat)\" >> \"$GH_LOG\"; fi\n"
               "[ -f \"$GH_LOG.fail\" ] && { echo 'HTTP 404: workflow not found' >&2; exit 1; }\nexit 0\n");
    ::chmod((*fakes / "gh").c_str(), 0755);
    // Replaces PATH instead of extending it: the fake's folder is searched first, and `git` and
    // `sh` come from the two system folders.
    path.emplace("PATH", fakes->path().string() + ":/usr/bin:/bin");
    log.emplace("GH_LOG", (*fakes / "gh.log").string());
    token.emplace("CLOUDFLARE_API_TOKEN", "cf-token");
    account.emplace("CLOUDFLARE_ACCOUNT_ID", "cf-account");
    plane = std::make_unique<Plane>();
    ASSERT_EQ(plane->call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
    repo = plane->root() / "code";
    origin = plane->root() / "origin.git";
    // The empty first commit gives the branch main a history without any file, so whatever the
    // set-up adds shows up as the next commit.
    sh("git init -q -b main " + q(repo) + " && git -C " + q(repo) +
       " -c user.name=t -c user.email=t@t commit -q --allow-empty -m first && git init -q --bare " + q(origin));
    auto p = project::get(plane->root(), "p1");
    ASSERT_TRUE(p);
    // The project was created over the API without a repository; its path is put in through the
    // store, past the routes.
    p->meta.repo = repo.string();
    ASSERT_TRUE(project::save(plane->root(), *p));
  }
  void TearDown() override {
    // The plane goes first, while the fake `gh` and the environment it ran under are still in
    // place.
    plane.reset();
    env::unset_process("REZ_STORE_FORMAT");
    // The address is shared by the whole process; left as it was, a later test would ask a stub
    // that has already gone.
    set_runs_api_for_tests("");
  }
  // origin is on GitHub by its address; pushes land in the bare repository.
  void github_origin() {
    // pushInsteadOf rewrites the address for pushes alone. The remote still reads as
    // github.com/Acme/Site, which is where the repository's name comes from, while the commits
    // land in the local bare repository.
    sh("git -C " + q(repo) + " remote add origin https://github.com/Acme/Site.git && git -C " + q(repo) +
       " config url." + origin.string() + ".pushInsteadOf https://github.com/Acme/Site.git");
  }
  // A missing log means that `gh` never ran, and reads as empty text.
  std::string gh_log() const { return fs::exists(*fakes / "gh.log") ? read_file(*fakes / "gh.log") : ""; }
  // Prints subject, author and committer for each commit, newest first. Before the first push the
  // bare repository has no main, so git's failure is swallowed to keep `sh` from failing the test.
  std::string origin_log() const {
    return sh("git -C " + q(origin) + " log --format='%s|%an|%cn' main 2>/dev/null || true");
  }
  std::string deploy_of_p1() const {
    auto p = project::get(plane->root(), "p1");
    return p && p->meta.deploy ? json::write(json::to_value(*p->meta.deploy)) : "none";
  }

  std::unique_ptr<TempDir> fakes;
  // Declared after the folder and before the plane: members go in reverse order, so the variables
  // outlast the plane and end before the folder they point into.
  std::optional<ScopedEnv> path, log, token, account;
  std::unique_ptr<Plane> plane;
  fs::path repo, origin;
};

TEST_F(DeployCicdRoutes, SetUpCommitsPushesAndStoresTheSecrets) {
  github_origin();
  auto a = plane->call("POST", "/api/projects/p1/cicd/setup", "{}");
  ASSERT_EQ(a.status, 200u) << a.body;
  // The body is empty, so the branch is "master" although main is checked out. The branch in the
  // workflow is the one that triggers a deploy, not the one the commit is pushed to: the commit is
  // looked up on main below.
  EXPECT_EQ(a.body,
            R"({"ok":true,"branch":"master","enabled":true,"workflowFile":".github/workflows/deploy.yml","committed":true,"pushed":true,"secretsConfigured":true})");
  EXPECT_NE(read_file(repo / ".github/workflows/deploy.yml").find("      - master\n"), std::string::npos);
  EXPECT_EQ(origin_log(), "ci: add Cloudflare deployment workflow for master|Rez Zevireru|Rez Zevireru\nfirst|t|t\n");
  // The origin says Acme/Site, but `gh` is given the name in lower case. The order is fixed as
  // well: token first, then account id.
  EXPECT_EQ(gh_log(),
            "gh secret set CLOUDFLARE_API_TOKEN --repo acme/site\nstdin cf-token\n"
            "gh secret set CLOUDFLARE_ACCOUNT_ID --repo acme/site\nstdin cf-account\n");
  EXPECT_EQ(deploy_of_p1(), R"({"enabled":true,"branch":"master","provider":"github-actions"})");

  // Only the workflow is committed, whatever else is staged; the same
  // workflow again commits nothing and the push still runs.
  write_file(repo / "other.txt", "x");
  sh("git -C " + q(repo) + " add other.txt");
  a = plane->call("POST", "/api/projects/p1/cicd/setup", R"({"branch":"master","enabled":false})");
  ASSERT_EQ(a.status, 200u) << a.body;
  // The workflow text is the same as before, so there is nothing to commit, yet the push runs and
  // `enabled` is still recorded.
  EXPECT_NE(a.body.find(R"("enabled":false,"workflowFile":".github/workflows/deploy.yml","committed":false,"pushed":true)"),
            std::string::npos)
      << a.body;
  // The staged file must still be pending; a commit that took in the whole index would have left
  // the tree without changes.
  EXPECT_NE(sh("git -C " + q(repo) + " status --porcelain"), "");
  EXPECT_NE(deploy_of_p1().find(R"("enabled":false)"), std::string::npos);

  // A branch change rewrites, commits and pushes; no secrets are set.
  const std::string before = gh_log();
  a = plane->call("POST", "/api/projects/p1/cicd/branch", R"({"branch":"  main "})");
  ASSERT_EQ(a.status, 200u) << a.body;
  // The padded name comes back trimmed, and is trimmed in the commit subject and in the saved
  // section too.
  EXPECT_EQ(a.body, R"({"ok":true,"branch":"main","committed":true,"pushed":true})");
  EXPECT_TRUE(origin_log().starts_with("ci: update deployment branch to main|Rez Zevireru|"));
  EXPECT_EQ(gh_log(), before);
  // The branch change leaves `enabled` at the false of the set-up before it: it edits the section
  // instead of starting a new one.
  EXPECT_NE(deploy_of_p1().find(R"("enabled":false,"branch":"main")"), std::string::npos);
}

TEST_F(DeployCicdRoutes, RefusalsAndAnOriginOffGitHub) {
  // The error quotes the trimmed name, so a branch of three spaces is reported as ''.
  struct Case {
    const char *route, *body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"setup", R"({"branch":"   "})", 500, "'' is not a valid git branch name"},
      {"setup", R"({"branch":"a..b"})", 500, "'a..b' is not a valid git branch name"},
      {"branch", R"({"branch":"x.lock"})", 500, "'x.lock' is not a valid git branch name"},
      {"branch", R"({"branch":"/x"})", 500, "'/x' is not a valid git branch name"},
      // A line feed would give the workflow a stray line of its own.
      {"branch", R"({"branch":"main\nx"})", 500, "'main\nx' is not a valid git branch name"},
      {"setup", R"({"branch":"main\nx"})", 500, "'main\nx' is not a valid git branch name"},
      {"branch", R"({"branch":"feat*x"})", 500, "'feat*x' is not a valid git branch name"},
      {"branch", R"({"branch":"50%"})", 500, "'50%' is not a valid git branch name"},
      {"setup", R"({"branch":"a\u3000b"})", 500, "'a\u3000b' is not a valid git branch name"},
  };
  for (const auto& c : cases) {
    auto a = plane->call("POST", std::string("/api/projects/p1/cicd/") + c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    // The expected body goes through the JSON writer, so the line feed in "main\nx" is escaped in
    // the same way on both sides.
    EXPECT_EQ(a.body, json::write(json::Object{{"error", c.error}})) << c.body;
  }
  // The check comes before any write: after all the refusals the repository still has no `.github`
  // folder.
  EXPECT_FALSE(fs::exists(repo / ".github")) << "a refused branch writes nothing";
  EXPECT_EQ(plane->call("POST", "/api/projects/nope/cicd/setup", "{}").status, 404u);

  // No origin: nothing pushed, no secrets, the section still saved.
  auto a = plane->call("POST", "/api/projects/p1/cicd/setup", R"({"branch":"dev"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  // The workflow is committed locally even with nowhere to push. Without an origin there is no
  // repository name to give `gh`, so the secrets stay unset, and the answer is still 200.
  EXPECT_NE(a.body.find(R"("committed":true,"pushed":false,"secretsConfigured":false)"), std::string::npos) << a.body;
  EXPECT_NE(deploy_of_p1().find(R"("branch":"dev")"), std::string::npos);
  EXPECT_EQ(gh_log(), "");
  // An origin that is not on GitHub: pushed there, still no secrets.
  sh("git -C " + q(repo) + " remote add origin " + q(origin));
  a = plane->call("POST", "/api/projects/p1/cicd/setup", R"({"branch":"dev"})");
  // Here origin is a plain path to the bare repository: the push succeeds, but no GitHub owner and
  // name can be read from it.
  EXPECT_NE(a.body.find(R"("pushed":true,"secretsConfigured":false)"), std::string::npos) << a.body;
  auto st = plane->call("GET", "/api/projects/p1/cicd/status");
  EXPECT_EQ(st.body,
            R"({"enabled":true,"branch":"dev","provider":"github-actions","workflowExists":true,"repo":null,"liveUrl":null,"lastRun":null})");
  auto tr = plane->call("POST", "/api/projects/p1/cicd/trigger");
  // A dispatch needs a GitHub repository, so it is refused before `gh` is started; the log stays
  // empty.
  EXPECT_EQ(tr.status, 400u) << tr.body;
  EXPECT_EQ(gh_log(), "");

  // A project whose repository path is no repository.
  auto p = project::get(plane->root(), "p1");
  p->meta.repo = (plane->root() / "missing").string();
  ASSERT_TRUE(project::save(plane->root(), *p));
  a = plane->call("POST", "/api/projects/p1/cicd/setup", "{}");
  EXPECT_EQ(a.status, 500u);
  // Set-up has to resolve the repository first and fails if it cannot. The status below takes the
  // same project and answers 200, with false and null in place of what it could not find.
  EXPECT_TRUE(a.json().find("error")->as_string().starts_with("resolve repo: ")) << a.body;
  st = plane->call("GET", "/api/projects/p1/cicd/status");
  EXPECT_EQ(st.status, 200u);
  EXPECT_NE(st.body.find(R"("workflowExists":false,"repo":null)"), std::string::npos) << st.body;
}

TEST_F(DeployCicdRoutes, StatusReadsTheLastRunAndTriggerDispatches) {
  github_origin();
  // Never set up: the default section.
  auto st = plane->call("GET", "/api/projects/p1/cicd/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  // Without a saved section the status reports the defaults. The repository is read from the
  // origin, not from the section, so it is known before any set-up.
  EXPECT_EQ(st.body,
            R"({"enabled":true,"branch":"master","provider":"github-actions","workflowExists":false,"repo":"acme/site","liveUrl":null,"lastRun":null})");

  // The run carries a field the answer does not know and has no head_branch: the first must be
  // dropped, the second must come out as null.
  std::string runs = R"({"total_count":1,"workflow_runs":[{"id":42,"name":"Deploy to Cloudflare","status":"completed","conclusion":"success","html_url":"https://github.com/acme/site/actions/runs/42","created_at":"2026-12-01T10:00:00Z","head_sha":"abc","extra":1}]})";
  // The stub holds `runs` by reference, so assigning a new text below changes the next reply
  // without a new stub.
  rez::testing::HttpStub github([&](const rez::testing::HttpStub::Seen&) { return rez::testing::HttpStub::Reply{200, "application/json", runs}; });
  set_runs_api_for_tests("http://127.0.0.1:" + std::to_string(github.port()));
  // Without a token GitHub is not asked.
  ScopedEnv no_token("GITHUB_TOKEN", std::nullopt), no_gh_token("GH_TOKEN", std::nullopt);
  EXPECT_NE(plane->call("GET", "/api/projects/p1/cicd/status").body.find(R"("lastRun":null)"), std::string::npos);
  EXPECT_TRUE(github.seen().empty());

  // Set over the unset variable above, which opens the query; the project's preview address then
  // serves as the live one.
  ScopedEnv with_token("GITHUB_TOKEN", "ghs_x");
  auto p = project::get(plane->root(), "p1");
  p->meta.preview_url = "https://p1.example.workers.dev";
  ASSERT_TRUE(project::save(plane->root(), *p));
  st = plane->call("GET", "/api/projects/p1/cicd/status");
  EXPECT_EQ(st.body,
            R"({"enabled":true,"branch":"master","provider":"github-actions","workflowExists":false,"repo":"acme/site","liveUrl":"https://p1.example.workers.dev","lastRun":{"id":42,"name":"Deploy to Cloudflare","status":"completed","conclusion":"success","htmlUrl":"https://github.com/acme/site/actions/runs/42","createdAt":"2026-12-01T10:00:00Z","headSha":"abc","headBranch":null}})");
  // Exactly one request: the earlier status calls without a token must have sent none.
  ASSERT_EQ(github.seen().size(), 1u);
  EXPECT_EQ(github.seen()[0].target, "/repos/acme/site/actions/runs?per_page=1");
  EXPECT_EQ(github.seen()[0].header("authorization"), "Bearer ghs_x");
  EXPECT_EQ(github.seen()[0].header("user-agent"), "rez-platform");
  // No runs yet, or GitHub refusing: no last run.
  runs = R"({"total_count":0,"workflow_runs":[]})";
  // An empty list is no failure: the status answers as usual, with a null run.
  EXPECT_NE(plane->call("GET", "/api/projects/p1/cicd/status").body.find(R"("lastRun":null)"), std::string::npos);

  // There was no set-up in this test, so the branch change has to work without a saved section.
  // The dispatch then takes its --ref from what was saved here.
  ASSERT_EQ(plane->call("POST", "/api/projects/p1/cicd/branch", R"({"branch":"main"})").status, 200u);
  auto tr = plane->call("POST", "/api/projects/p1/cicd/trigger");
  ASSERT_EQ(tr.status, 200u) << tr.body;
  EXPECT_EQ(tr.body, R"({"triggered":true,"method":"github-actions","message":"Dispatched deployment workflow for branch 'main'"})");
  EXPECT_EQ(gh_log(), "gh workflow run deploy.yml --repo acme/site --ref main\n");
  write_file(*fakes / "gh.log.fail", "");
  tr = plane->call("POST", "/api/projects/p1/cicd/trigger");
  EXPECT_EQ(tr.status, 400u);
  // The message carries what `gh` wrote to standard error. The status stays 400 although that text
  // says 404 and "not found".
  EXPECT_EQ(tr.body, R"({"error":"gh workflow run failed: HTTP 404: workflow not found"})");
}

}  // namespace
}  // namespace rez::deploy_cicd
