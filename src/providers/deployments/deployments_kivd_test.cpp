// Deploy targets and this-machine apps on the real program, over the
// stand-in runtime program of testdata/: targets replaced whole, a deploy
// that runs as a job and is read back, one job per app, the checks of the
// control, logs and share routes, and a machine without the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "providers/cloudflare/cloudflare_stub.hpp"

namespace rez::deployments {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// The path is built from the source tree, so these tests need the sources on the machine they run
// on. Tests that want a runtime pass the path to the service in REZ_ROROR_BIN.
fs::path kivd_fake_program() { return testing::source_dir() / "src/providers/deployments/testdata/fake-rez-roror"; }

// A project "My Shop" whose repository is a real git checkout.
fs::path kivd_shop_project(const kf::Served& s) {
  // The checkout lies below the fixture's "home" folder. The deploy test relies on this when it
  // checks that this folder's path appears nowhere in a job's result.
  const fs::path repo = s.home.dir / "home" / "shop";
  testing::write_file(repo / "README.md", "shop\n");
  // The steps are joined with &&, so the first one that fails gives the exit code. The commit gets
  // its name and email on the command line, since git refuses to commit without an identity and
  // the machine may have none configured.
  const auto made = testing::run_shell("cd '" + repo.string() + "' && git init -q && git add . && git -c user.name=t " +
                                       "-c user.email=t@t commit -q -m one");
  // EXPECT is used because this function returns a value: the fatal ASSERT macros of gtest compile
  // only in functions returning void. After a failure the setup therefore carries on, and later
  // checks may fail as a consequence.
  EXPECT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"My Shop","repo":false})").status, 200u);
  // Writing the path as a JSON value gives it its quotes and escapes, so it is spliced into the
  // body below as it is. Adding quotes around it there would break the document.
  const std::string folder = json::write(json::Value(repo.string()));
  EXPECT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + folder + R"(,"workingDir":)" + folder + "}").status,
            200u);
  return repo;
}

// One list is stored and read back, then several requests that must be refused run against it. The
// later steps depend on the stored list, so their order matters.
TEST(DeploymentsOnKivd, TargetsAreReplacedWholeAndChecked) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  kivd_shop_project(s);
  const kf::Answer put = s.call(
      "PUT", "/api/projects/p1/deploy/targets",
      R"({"targets":[{"kind":"tauri","name":"My Shop API"},{"kind":"tauri","name":"My Shop API"},{"kind":"tauri","name":"x","id":"tauri-my-shop-api"}]})");
  ASSERT_EQ(put.status, 200u) << put.body;
  const json::Value v = put.json();
  const auto& targets = kf::member(v, "targets").as_array();
  ASSERT_EQ(targets.size(), 3u);
  // An id is made from kind and name: "tauri" and "My Shop API" give tauri-my-shop-api. The third
  // entry claims that id outright, so it is reserved even though it comes last, and the two
  // entries without an id move on to the endings -2 and -3 in list order.
  EXPECT_EQ(kf::str(targets[0], "id"), "tauri-my-shop-api-2");
  EXPECT_EQ(kf::str(targets[1], "id"), "tauri-my-shop-api-3");
  EXPECT_EQ(kf::str(targets[2], "id"), "tauri-my-shop-api");
  // The request carried only the targets. Reading the project back shows that enabled, branch and
  // provider were filled in by the service and stored in the project's meta.
  const json::Value project = s.call("GET", "/api/projects/p1").json();
  const json::Value& deploy = kf::member(kf::member(kf::member(project, "project"), "meta"), "deploy");
  ASSERT_TRUE(deploy.is_object()) << json::write(project);
  EXPECT_TRUE(kf::member(deploy, "enabled").as_bool());
  EXPECT_EQ(kf::str(deploy, "branch"), "master");
  EXPECT_EQ(kf::str(deploy, "provider"), "github-actions");

  std::string many = R"({"targets":[)";
  // 65 entries are one more than the limit of 64. They all share the name "t", which is no reason
  // for refusal in itself, as the first request showed, so the count alone has to trigger the
  // error.
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + R"({"kind":"tauri","name":"t"})";
  many += "]}";
  // Each error is compared as a whole sentence, so rewording one in the service means changing it
  // here too. The second one names the target worker-x although the request gave no id: the id
  // made from kind and name is already known when the path is refused.
  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {many, "a project can declare at most 64 deploy targets, got 65"},
      {R"({"targets":[{"kind":"worker","name":"x","path":"a"}]})", "deploy target 'worker-x': only a this-machine target has a path"},
  };
  for (const auto& c : refused) {
    const kf::Answer a = s.call("PUT", "/api/projects/p1/deploy/targets", c.body);
    EXPECT_EQ(a.status, 400u) << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error);
  }
  EXPECT_EQ(s.call("PUT", "/api/projects/nope/deploy/targets", R"({"targets":[]})").status, 404u);
  EXPECT_EQ(s.call("GET", "/api/projects/p1/deploy/targets/nope/deploy").status, 404u);
  // The id still resolves after the two refused lists, so a refused request leaves the stored
  // targets as they were. Had either been stored, this would be a 404 like the line above; a known
  // target of the wrong kind is a 400 instead.
  const kf::Answer other = s.call("GET", "/api/projects/p1/deploy/targets/tauri-my-shop-api/deploy");
  EXPECT_EQ(other.status, 400u);
  EXPECT_EQ(kf::str(other.json(), "error"), "'tauri-my-shop-api' is a tauri target; only a this-machine target runs here");
}

// A single app is taken through its whole life: first deploy, refusals while the job runs, the
// finished job, control and logs, sharing, and last an update of the runtime itself. Each stage
// starts from the state the one before it left, so the blocks cannot be reordered freely.
TEST(DeploymentsOnKivd, ADeployRunsAsAJobOneAtATime) {
  testing::TempDir state;
  // The second deploy and the control call below must arrive while the first job is still running,
  // or they would not be answered with 409. The 1500 ms deploy time leaves room for both; a much
  // shorter one would make the test depend on timing.
  kf::Served s({{"REZ_ROROR_BIN", kivd_fake_program().string()},
                {"FAKE_ROROR_DIR", state.path().string()},
                {"FAKE_ROROR_DEPLOY_MS", "1500"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  kivd_shop_project(s);
  // No target has been declared, yet the answer brings one. Its name my-shop follows the project's
  // title "My Shop" and not the checkout's folder, which is called shop.
  const kf::Answer made = s.call("POST", "/api/projects/p1/deploy/machine", "{}");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value m = made.json();
  EXPECT_TRUE(kf::member(m, "ok").as_bool());
  EXPECT_EQ(kf::str(kf::member(m, "target"), "kind"), "this-machine");
  EXPECT_EQ(kf::str(kf::member(m, "target"), "name"), "my-shop");
  EXPECT_EQ(kf::str(kf::member(m, "job"), "status"), "running");
  const std::string tid = kf::str(kf::member(m, "target"), "id");

  // The same route with an empty body instead of "{}" reaches the same app, so it meets the
  // running job. A second deploy and a control action are refused with different sentences, and
  // both are checked.
  const kf::Answer again = s.call("POST", "/api/projects/p1/deploy/machine", "");
  EXPECT_EQ(again.status, 409u) << again.body;
  EXPECT_EQ(kf::str(again.json(), "error"), "a deploy of my-shop is running already");
  const kf::Answer busy = s.call("POST", "/api/projects/p1/deploy/targets/" + tid + "/control", R"({"action":"stop"})");
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(kf::str(busy.json(), "error"), "a job of my-shop is running: wait for it");

  // The wait ends on whatever status follows "running", so a failed job stops it at once and is
  // reported by the check below, with the whole answer, instead of running into a timeout.
  const json::Value done = s.poll("/api/projects/p1/deploy/targets/" + tid + "/deploy", [](const json::Value& v) {
    const json::Value* job = v.find("job");
    return job && job->is_object() && job->find("status") && job->find("status")->as_string() != "running";
  });
  const json::Value& job = kf::member(done, "job");
  EXPECT_EQ(kf::str(job, "status"), "done") << json::write(done);
  const auto& lines = kf::member(job, "lines").as_array();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].as_string().starts_with("deploying ")) << lines[0].as_string();
  EXPECT_EQ(lines.back().as_string(), "built my-shop");
  // The result is searched as written JSON, so a path in a nested field is found too. The home
  // folder must not show in full; the "~" proves that a shortened path is there, and not merely
  // that paths are missing.
  const std::string result = json::write(kf::member(job, "result"));
  EXPECT_EQ(result.find((s.home.dir / "home").string()), std::string::npos) << result;
  EXPECT_NE(result.find("~"), std::string::npos) << result;

  // The app on this machine: control, logs, sharing.
  const struct {
    std::string method, path, body;
    unsigned status;
    std::string error;
  } checks[] = {
      {"POST", "/control", R"({"action":"Start"})", 400, "action is start, stop, restart or backup"},
      {"GET", "/logs?source=nope", "", 400, "source is app, build or job, got 'nope'"},
      {"POST", "/expose", R"({"mode":"quick","ttl":"05m"})", 400, "ttl is a number of minutes or hours, like 30m or 2h"},
      {"POST", "/expose", R"({"mode":"Quick"})", 400, "mode is tailnet, funnel, quick or domain"},
      {"DELETE", "/expose?mode=%20quick%20", "", 200, ""},
      {"POST", "/control", R"({"action":"restart"})", 200, ""},
  };
  for (const auto& c : checks) {
    const kf::Answer a = s.call(c.method, "/api/projects/p1/deploy/targets/" + tid + c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    if (!c.error.empty()) EXPECT_EQ(kf::str(a.json(), "error"), c.error) << c.path;
  }
  // The restart went through after the deploy, yet the last job line is still the deploy's: a
  // control action does not replace the log that source=job reads. With lines=1 the newest line is
  // returned, not the first.
  const kf::Answer logs = s.call("GET", "/api/projects/p1/deploy/targets/" + tid + "/logs?source=job&lines=1");
  ASSERT_EQ(logs.status, 200u) << logs.body;
  EXPECT_EQ(json::write(kf::member(logs.json(), "lines")), R"(["built my-shop"])");
  // Sharing takes two steps: without "yes" the answer is a 409 that carries needsYes and nothing
  // is shared, and the same mode sent again with "yes" goes through.
  const kf::Answer refusal = s.call("POST", "/api/projects/p1/deploy/targets/" + tid + "/expose", R"({"mode":"quick"})");
  EXPECT_EQ(refusal.status, 409u);
  EXPECT_TRUE(kf::member(refusal.json(), "needsYes").as_bool()) << refusal.body;
  const kf::Answer shared =
      s.call("POST", "/api/projects/p1/deploy/targets/" + tid + "/expose", R"({"mode":"quick","yes":true,"ttl":"30m"})");
  ASSERT_EQ(shared.status, 200u) << shared.body;
  // A shared app's target is not dropped.
  const kf::Answer drop = s.call("PUT", "/api/projects/p1/deploy/targets", R"({"targets":[]})");
  // An empty list is valid in itself, and the last test but this one's share would let it pass;
  // here the quick share opened just above blocks it, and the sentence names that mode in
  // brackets.
  EXPECT_EQ(drop.status, 400u);
  EXPECT_EQ(kf::str(drop.json(), "error"),
            "'my-shop' is shared (quick) from this machine: stop sharing it (the target's Share list) before taking the "
            "target out");
  EXPECT_EQ(s.call("GET", "/api/machine/roror?check=1").json().find("latest")->as_string(), "0.9.1");
  // The update is a job as well: the path that starts it is also the one that reports on it, in
  // the same shape as a deploy's answer.
  const kf::Answer update = s.call("POST", "/api/machine/roror/update");
  ASSERT_EQ(update.status, 200u) << update.body;
  const json::Value updated = s.poll("/api/machine/roror/update", [](const json::Value& v) {
    const json::Value* job = v.find("job");
    return job && job->is_object() && job->find("status")->as_string() != "running";
  });
  EXPECT_EQ(kf::str(kf::member(updated, "job"), "status"), "done");
}

TEST(DeploymentsOnKivd, WithoutTheRuntimeTheAnswersSaySo) {
  // The configured program lies in a folder that stays empty, so it is missing for certain, even
  // on a machine where a real rez-roror is installed.
  testing::TempDir empty;
  kf::Served s({{"REZ_ROROR_BIN", (empty.path() / "rez-roror").string()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  kivd_shop_project(s);
  const kf::Answer status = s.call("GET", "/api/machine/roror");
  EXPECT_EQ(status.status, 503u);
  EXPECT_NE(kf::str(status.json(), "error").find("rez-roror is not installed"), std::string::npos) << status.body;
  // Declaring a this-machine target needs no runtime; only deploying it does. The id used in the
  // next request is again kind and name joined: this-machine-shop.
  ASSERT_EQ(s.call("PUT", "/api/projects/p1/deploy/targets", R"({"targets":[{"kind":"this-machine","name":"shop"}]})").status,
            200u);
  const kf::Answer deploy = s.call("POST", "/api/projects/p1/deploy/targets/this-machine-shop/deploy");
  EXPECT_EQ(deploy.status, 503u);
  EXPECT_NE(kf::str(deploy.json(), "error").find("rez-roror is not installed"), std::string::npos) << deploy.body;
  // Dropping the target notes that the app may keep running.
  const kf::Answer drop = s.call("PUT", "/api/projects/p1/deploy/targets", R"({"targets":[]})");
  ASSERT_EQ(drop.status, 200u) << drop.body;
  // Where the deploy test saw a shared app's target kept, here the runtime cannot be asked, so the
  // target is dropped and the doubt is passed on as a note. The literal uses the delimiter j
  // because its text contains a bracket followed by a quote, which would end a plain raw string
  // early.
  EXPECT_EQ(json::write(kf::member(drop.json(), "notes")),
            R"j(["shop may keep running on this machine (rez-roror is not installed here, so it could not be asked)"])j");
}

// The GitHub overview of the checkout's origin: without a token every entry
// says so and GitHub is not asked; with one, GraphQL and the runs answer.
TEST(DeploymentsOnKivd, TheGitHubOverviewOfTheCheckout) {
  // Atomic because the stub's handler counts while the test's own thread is waiting for the
  // service's answer. It is declared before the stub, which holds a reference to it, and so
  // outlives it.
  std::atomic<int> graphql{0};
  testing::HttpStub github{[&](const testing::HttpStub::Seen& seen) {
    testing::HttpStub::Reply r;
    if (seen.target == "/graphql") {
      ++graphql;
      r.body = R"({"data":{"repository":{"nameWithOwner":"acme/shop","url":"https://github.com/acme/shop",)"
               R"("defaultBranchRef":{"name":"main"},"pullRequests":{"totalCount":1,"nodes":[{"number":5,"title":"Add cart",)"
               R"("isDraft":false,"reviewDecision":"REVIEW_REQUIRED","author":{"login":"ann"},"commits":{"nodes":[{"commit":)"
               R"({"statusCheckRollup":{"state":"SUCCESS"}}}]}}]},"issues":{"totalCount":0,"nodes":[]},"releases":{"nodes":[]}}}})";
    } else if (seen.target == "/repos/acme/shop/actions/runs?per_page=8") {
      // The query string is part of the match. If the service asked for another page size it would
      // get the 404 below, and the check on run 77 would fail.
      r.body = R"({"workflow_runs":[{"id":77,"name":"CI","status":"completed","conclusion":"success","head_branch":"main"}]})";
    } else {
      r.status = 404;
      r.body = R"({"message":"Not Found"})";
    }
    return r;
  }};
  const std::map<std::string, std::string> no_gh{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  {
    kf::Served s(no_gh);
    ASSERT_TRUE(s.healthy) << s.k.err();
    const fs::path repo = kivd_shop_project(s);
    // Adding a remote only writes to the checkout's configuration and contacts nobody. The owner
    // and name acme/shop are read from this address.
    ASSERT_EQ(testing::run_shell("cd '" + repo.string() + "' && git remote add origin https://github.com/acme/shop.git").code, 0);
    const kf::Answer bad = s.call("GET", "/api/projects/p1/github/overview?scope=Tree");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(kf::str(bad.json(), "error"), "scope 'Tree' must be one of: self, tree, all");
    EXPECT_EQ(s.call("GET", "/api/projects/nope/github/overview").status, 404u);
    const kf::Answer off = s.call("GET", "/api/projects/p1/github/overview");
    // A missing connection is not an error of the request: the answer is a 200 that still lists
    // the repository, and the reason stands in that entry's own error field.
    ASSERT_EQ(off.status, 200u) << off.body;
    const json::Value v = off.json();
    EXPECT_FALSE(kf::member(v, "connected").as_bool());
    ASSERT_EQ(kf::member(v, "repos").as_array().size(), 1u);
    EXPECT_EQ(kf::str(kf::member(v, "repos").as_array()[0], "fullName"), "acme/shop");
    EXPECT_EQ(kf::str(kf::member(v, "repos").as_array()[0], "error"), "GitHub is not connected");
    EXPECT_EQ(kf::str(v, "scope"), "self");
  }
  // The second service differs from the first by the token and by an API address that points at
  // the stub, so its GitHub questions are answered from the replies above.
  std::map<std::string, std::string> with_token = no_gh;
  with_token["GITHUB_TOKEN"] = "ghp_test_token_1";
  with_token["REZ_GITHUB_API_BASE"] = "http://127.0.0.1:" + std::to_string(github.port());
  kf::Served s(with_token);
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path repo = kivd_shop_project(s);
  ASSERT_EQ(testing::run_shell("cd '" + repo.string() + "' && git remote add origin https://github.com/acme/shop.git").code, 0);
  const kf::Answer on = s.call("GET", "/api/projects/p1/github/overview?scope=%20tree%20");
  ASSERT_EQ(on.status, 200u) << on.body;
  const json::Value v = on.json();
  EXPECT_TRUE(kf::member(v, "connected").as_bool()) << on.body;
  const json::Value& entry = kf::member(v, "repos").as_array().at(0);
  EXPECT_EQ(kf::str(entry, "defaultBranch"), "main");
  // GitHub's upper-case states arrive in lower case: SUCCESS becomes success and REVIEW_REQUIRED
  // becomes review_required.
  EXPECT_EQ(kf::str(kf::member(entry, "prs").as_array().at(0), "checks"), "success");
  EXPECT_EQ(kf::str(kf::member(entry, "prs").as_array().at(0), "review"), "review_required");
  EXPECT_EQ(kf::num(kf::member(entry, "runs").as_array().at(0), "id"), 77);
  EXPECT_EQ(kf::str(v, "scope"), "tree");
  // Answers are kept a minute; fresh asks again.
  ASSERT_EQ(s.call("GET", "/api/projects/p1/github/overview").status, 200u);
  // The first answer was asked for with scope tree and this one with the default, self, and still
  // there is only one GraphQL query: the kept answer serves both scopes. Runs requests are not
  // counted here.
  EXPECT_EQ(graphql.load(), 1);
  ASSERT_EQ(s.call("GET", "/api/projects/p1/github/overview?fresh=1").status, 200u);
  EXPECT_EQ(graphql.load(), 2);
}

// The deployments view on the real program: the scope's refusal, a missing
// project, a project with no targets; then a probe the guard refuses, a
// Worker's version from a Cloudflare stand-in, a this-machine app the
// runtime does not know and the GitHub note, each a line of the view.
TEST(DeploymentsOnKivd, TheDeploymentsViewShowsEachSourcesAnswerOrWhyNot) {
  std::atomic<int> asked{0};
  testing::HttpStub cloudflare{[&](const testing::HttpStub::Seen& seen) {
    // Counted before the target is looked at, so requests that end in the 404 count too. The check
    // on kept answers at the end relies on this number.
    ++asked;
    testing::HttpStub::Reply r;
    // A Worker's version takes two requests: the deployments name the version id v9, and the
    // versions path then gives its number, 3. Only the script "api" is known here, so the target
    // "gone" falls through to the 404.
    if (seen.target == "/accounts/acc1/workers/scripts/api/deployments") {
      r.body = R"({"success":true,"errors":[],"result":{"deployments":[{"id":"d1","created_on":"2027-01-01T00:00:00Z",)"
               R"("source":"wrangler","versions":[{"version_id":"v9","percentage":100}]}]}})";
    } else if (seen.target == "/accounts/acc1/workers/scripts/api/versions/v9") {
      r.body = R"({"success":true,"errors":[],"result":{"id":"v9","number":3}})";
    } else {
      r.status = 404;
      r.body = R"({"success":false,"errors":[{"code":10007,"message":"This Worker does not exist on your account."}]})";
    }
    return r;
  }};
  testing::TempDir state;
  kf::Served s({{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"REZ_CLOUDFLARE_API_BASE", "http://127.0.0.1:" + std::to_string(cloudflare.port())},
                {"CLOUDFLARE_API_TOKEN", "cf-secret-token-1"},
                {"CLOUDFLARE_ACCOUNT_ID", "acc1"},
                {"REZ_ROROR_BIN", kivd_fake_program().string()},
                {"FAKE_ROROR_DIR", state.path().string()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path repo = kivd_shop_project(s);
  const kf::Answer bad = s.call("GET", "/api/projects/p1/deployments?scope=Tree");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(kf::str(bad.json(), "error"), "scope 'Tree' must be one of: self, tree, all");
  EXPECT_EQ(s.call("GET", "/api/projects/nope/deployments").status, 404u);
  // Without targets and without an origin remote the view has no notes, although no GitHub token
  // is set. Both are added below, and the note about GitHub then appears. The default scope is
  // tree here, while the GitHub overview defaults to self.
  const kf::Answer empty = s.call("GET", "/api/projects/p1/deployments");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  EXPECT_EQ(kf::member(empty.json(), "targets").as_array().size(), 0u);
  EXPECT_EQ(kf::member(empty.json(), "notes").as_array().size(), 0u);
  EXPECT_EQ(kf::str(empty.json(), "scope"), "tree");

  ASSERT_EQ(testing::run_shell("cd '" + repo.string() + "' && git remote add origin https://github.com/acme/shop.git").code, 0);
  // Each target leads to a different outcome, and the rows come back in the order declared here,
  // which the indexes 0 to 3 below depend on.
  const kf::Answer put = s.call("PUT", "/api/projects/p1/deploy/targets",
                                R"({"targets":[{"kind":"url","name":"site","url":"http://127.0.0.1:9/"},)"
                                R"({"kind":"worker","name":"api"},{"kind":"worker","name":"gone"},{"kind":"this-machine","name":"shop"}]})");
  ASSERT_EQ(put.status, 200u) << put.body;
  const kf::Answer view = s.call("GET", "/api/projects/p1/deployments?scope=self");
  ASSERT_EQ(view.status, 200u) << view.body;
  const json::Value v = view.json();
  EXPECT_EQ(view.body.find("cf-secret-token-1"), std::string::npos);
  const auto& rows = kf::member(v, "targets").as_array();
  ASSERT_EQ(rows.size(), 4u) << view.body;
  EXPECT_EQ(kf::str(kf::member(rows[0], "live"), "error"),
            "not probed: '127.0.0.1' resolves to 127.0.0.1 (a private or loopback address)");
  EXPECT_TRUE(kf::member(rows[0], "version").is_null());
  EXPECT_TRUE(kf::member(rows[0], "ci").is_null());
  const json::Value& api = kf::member(rows[1], "version");
  EXPECT_EQ(kf::str(api, "id"), "v9") << view.body;
  EXPECT_EQ(kf::num(api, "number"), 3);
  // The message of the 404 body is passed on with the target's name in front. One Worker's failure
  // stays in its own row: the view is still a 200 and the row for "api" keeps its version.
  EXPECT_TRUE(kf::member(rows[2], "version").is_null());
  EXPECT_EQ(kf::member(rows[2], "notes").as_array().at(0).as_string(), "gone: This Worker does not exist on your account.");
  EXPECT_TRUE(kf::member(rows[3], "machine").is_null());
  EXPECT_EQ(kf::member(rows[3], "notes").as_array().at(0).as_string(),
            "'shop' is not deployed on this machine yet — Deploy puts it here");
  const std::string notes = json::write(kf::member(v, "notes"));
  EXPECT_NE(notes.find("GitHub is not connected, so CI status is unavailable"), std::string::npos) << notes;
  EXPECT_EQ(kf::str(v, "scope"), "self");

  // Kept a minute: a second view asks Cloudflare nothing; fresh asks again.
  const int first = asked.load();
  ASSERT_EQ(s.call("GET", "/api/projects/p1/deployments").status, 200u);
  EXPECT_EQ(asked.load(), first);
  ASSERT_EQ(s.call("GET", "/api/projects/p1/deployments?fresh=1").status, 200u);
  // One fresh view sends several requests to the stub, so the check is that the number grew and
  // not by how much.
  EXPECT_GT(asked.load(), first);

}

// The view is asked again and again, and keeps its listing of the projects
// between views: what changed since, in the service or outside it, shows in
// the next view.
TEST(DeploymentsOnKivd, AKeptViewShowsWhatChangedSinceTheLastOne) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  kivd_shop_project(s);
  // Turns a view into strings such as "p1:first-one", project id and target name, so one
  // comparison covers which rows there are and their order. A refused view gives an empty list,
  // which fails the comparison as well.
  const auto view_names = [&](const std::string& target) {
    const kf::Answer a = s.call("GET", target);
    EXPECT_EQ(a.status, 200u) << a.body;
    std::vector<std::string> out;
    if (a.status == 200)
      for (const auto& row : kf::member(a.json(), "targets").as_array())
        out.push_back(kf::str(row, "projectId") + ":" + kf::str(kf::member(row, "target"), "name"));
    return out;
  };
  const std::string view = "/api/projects/p1/deployments";
  ASSERT_EQ(s.call("PUT", "/api/projects/p1/deploy/targets", R"({"targets":[{"kind":"tauri","name":"first-one"}]})").status,
            200u);
  EXPECT_EQ(view_names(view), (std::vector<std::string>{"p1:first-one"}));
  // Asked a second time with nothing changed, so the steps that follow start from a listing that
  // has already been kept and used.
  EXPECT_EQ(view_names(view), (std::vector<std::string>{"p1:first-one"}));

  // A child project made and given a target: the tree takes it in.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p2","title":"Shop Admin","repo":false})").status, 200u);
  ASSERT_EQ(s.call("PUT", "/api/projects/p2/parent", R"({"parentId":"p1"})").status, 200u);
  ASSERT_EQ(s.call("PUT", "/api/projects/p2/deploy/targets", R"({"targets":[{"kind":"tauri","name":"admin"}]})").status,
            200u);
  EXPECT_EQ(view_names(view), (std::vector<std::string>{"p1:first-one", "p2:admin"}));
  // The child belongs to the tree only: the plain view defaults to scope tree and shows p2, while
  // self leaves it out.
  EXPECT_EQ(view_names(view + "?scope=self"), (std::vector<std::string>{"p1:first-one"}));

  // The document edited outside the service, as an editor saves it.
  fs::path doc;
  // Found by its file name and its parent folder p1, so the test does not depend on how the
  // folders between the root and the project are laid out.
  for (const auto& e : fs::recursive_directory_iterator(s.home.root()))
    if (e.path().filename() == "project.json" && e.path().parent_path().filename() == "p1") doc = e.path();
  ASSERT_FALSE(doc.empty()) << "no project.json of p1 under " << s.home.root();
  std::string text = testing::read_file(doc);
  ASSERT_NE(text.find("first-one"), std::string::npos) << text;
  // Both names are nine characters long, so the document keeps its exact size: a listing that
  // judged changes by size alone would miss this one. The new name does not contain the old one,
  // so searching on from the same position comes to an end.
  for (auto at = text.find("first-one"); at != std::string::npos; at = text.find("first-one", at))
    text.replace(at, 9, "edited-by");
  testing::write_file(doc.string() + ".new", text);
  // Renaming within one folder replaces the document in a single step on POSIX systems, so the
  // service reads either the old text or the new one, never a half-written file.
  fs::rename(doc.string() + ".new", doc);
  EXPECT_EQ(view_names(view), (std::vector<std::string>{"p1:edited-by", "p2:admin"}));

  // A project gone: its view is refused, the tree no longer takes it in.
  ASSERT_EQ(s.call("DELETE", "/api/projects/p2").status, 200u);
  EXPECT_EQ(s.call("GET", "/api/projects/p2/deployments").status, 404u);
  EXPECT_EQ(view_names(view), (std::vector<std::string>{"p1:edited-by"}));

  // A document that no longer reads is answered with its own sentence.
  testing::write_file(doc, "{\"meta\": [");
  // The text breaks off inside an array, so it cannot be parsed. This has to stay the last step,
  // since p1 has no readable document from here on.
  const kf::Answer broken = s.call("GET", view);
  EXPECT_EQ(broken.status, 400u) << broken.body;
  EXPECT_NE(kf::str(broken.json(), "error").find("project.json"), std::string::npos) << broken.body;
}

// The target suggestion over the account's Workers index, with the
// Cloudflare stand-in listing the scripts "shop-api" and "__x__": the
// project's Worker folder named "shop-api" and its deploy workflow are
// proposed, nothing named "__x__".
TEST(DeploymentsOnKivd, TheSuggestionProposesTheProjectsWorkersAndWorkflow) {
  cloudflare_stub::Stub cloudflare;
  ASSERT_GT(cloudflare.port(), 0);
  testing::write_file(cloudflare.dir() / "scripts.json",
                      R"([{"id":"shop-api","created_on":"2026-01-01T00:00:00Z","modified_on":"2026-01-02T00:00:00Z","settings":{}},)"
                      R"({"id":"__x__","created_on":"2026-01-01T00:00:00Z","modified_on":"2026-01-02T00:00:00Z","settings":{}}])");
  kf::Served s({{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"REZ_CLOUDFLARE_API_BASE", cloudflare.base()},
                {"CLOUDFLARE_API_TOKEN", "cf-secret-token-1"},
                {"CLOUDFLARE_ACCOUNT_ID", "acct1"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path repo = kivd_shop_project(s);
  // The line comment inside the document is deliberate test data: plain JSON does not allow it, so
  // the Worker is proposed only if the reader accepts comments.
  testing::write_file(repo / "workers" / "shop-api" / "wrangler.jsonc", "{\n  // the API\n  \"name\": \"shop-api\"\n}\n");
  // The folder is called x and only the document says "__x__", so leaving this Worker out has to
  // go by the name inside the file. The account lists that script too, so being listed is not
  // enough to be proposed.
  testing::write_file(repo / "workers" / "x" / "wrangler.jsonc", R"({"name":"__x__"})");
  testing::write_file(repo / ".github" / "workflows" / "deploy.yml", "on: push\n");
  const kf::Answer suggested = s.call("GET", "/api/projects/p1/deploy/targets/suggest");
  ASSERT_EQ(suggested.status, 200u) << suggested.body;
  const json::Value v = suggested.json();
  const auto& rows = kf::member(v, "suggestions").as_array();
  // Three candidates lie in the checkout, two Worker folders and one workflow, and two are
  // proposed, the Worker before the workflow.
  ASSERT_EQ(rows.size(), 2u) << suggested.body;
  EXPECT_EQ(kf::str(rows[0], "kind"), "worker");
  EXPECT_EQ(kf::str(rows[0], "name"), "shop-api");
  EXPECT_EQ(kf::str(rows[0], "path"), "workers/shop-api");
  EXPECT_EQ(kf::str(rows[1], "kind"), "github-actions");
  EXPECT_EQ(kf::str(rows[1], "name"), "deploy.yml");
  EXPECT_EQ(suggested.body.find("__x__"), std::string::npos);
  EXPECT_EQ(suggested.body.find("cf-secret-token-1"), std::string::npos);
  EXPECT_EQ(s.call("GET", "/api/projects/nope/deploy/targets/suggest").status, 404u);

  // A declared workflow is not proposed again.
  ASSERT_EQ(s.call("PUT", "/api/projects/p1/deploy/targets", R"({"targets":[{"kind":"github-actions","name":"deploy.yml"}]})").status,
            200u);
  const json::Value again = s.call("GET", "/api/projects/p1/deploy/targets/suggest").json();
  // The declared workflow drops out and the Worker shop-api, which is still undeclared, is the one
  // suggestion left.
  EXPECT_EQ(kf::member(again, "suggestions").as_array().size(), 1u) << json::write(again);
}

}  // namespace
}  // namespace rez::deployments
