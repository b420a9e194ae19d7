// The pipeline routes through the real kivd: the status view of a project
// without a document, with one and with one edited by hand, and the
// merge-patch with the person's acts refused to a terminal credential.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "fake_sdk_test.hpp"
#include "store/digest/digest.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

constexpr const char* kDocument =
    "version: 1\ntype: library\napp: shop\n"
    "versioning:\n  source:\n    file: package.json\n    key: version\n"
    "stages:\n  checks:\n    enabled: true\n    run: [pnpm test]\n"
    "  build:\n    enabled: true\n    run: [pnpm build]\n    artifacts: ['*.tgz']\n    runs-on: host\n"
    "  release:\n    enabled: true\n";

std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& e : list.as_array()) out.push_back(str(e, "id"));
  return out;
}

struct PipelineProject {
  Served svc;
  testing::TempDir dir;
  fs::path repo;
  explicit PipelineProject(std::map<std::string, std::string> env = {}) : svc(std::move(env)) {
    repo = new_repo(dir / "shop");
    testing::write_file(repo / "package.json",
                        R"({"name":"shop","version":"1.2.3","scripts":{"build":"tsc","test":"vitest"}})");
    testing::write_file(repo / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    git_at(repo, {"add", "-A"});
    git_at(repo, {"commit", "-qm", "first"});
  }
  Answer as_window(const std::string& method, const std::string& body = "") const {
    auto a = call(svc.port, method, "/api/projects/p1/pipeline", body, "ui");
    return a ? *a : Answer{};
  }
  Answer as_terminal(const std::string& method, const std::string& body = "") const {
    return call_as(svc.port, svc.terminal_credential(), method, "/api/projects/p1/pipeline", body, "ui");
  }
};

TEST(PipelineRoutesOverHttp, StatusOfEachShape) {
  PipelineProject p;
  ASSERT_TRUE(p.svc.healthy) << p.svc.k.err();
  Answer nope = p.svc.call("GET", "/api/projects/nope/pipeline");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(str(nope.json(), "error"), "no such project: nope") << nope.body;

  ASSERT_EQ(p.svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);

  ASSERT_EQ(p.svc.call("POST", "/api/projects/p1/meta", R"({"repo":")" + p.repo.string() + R"("})").status, 200u);
  Answer none = p.as_window("GET");
  ASSERT_EQ(none.status, 200u) << none.body;
  const json::Value a = none.json();
  EXPECT_EQ(json::write(member(a, "configured")), "false");
  EXPECT_EQ(str(a, "reason"), "this project has no .rez/pipeline.yaml yet");
  EXPECT_EQ(ids_of(member(a, "kinds")), (std::vector<std::string>{"worker-web", "tauri-desktop", "tauri-android", "library"}));
  EXPECT_EQ(str(member(a, "suggestion"), "packageManager"), "pnpm");
  EXPECT_EQ(str(member(a, "suggestion"), "app"), "shop");
  EXPECT_EQ(str(member(a, "suggestion"), "type"), "library");
  EXPECT_EQ(json::write(member(member(a, "git"), "connected")), "false");

  testing::write_file(p.repo / ".rez/pipeline.yaml", kDocument);
  Answer some = p.as_window("GET");
  ASSERT_EQ(some.status, 200u) << some.body;
  const json::Value b = some.json();
  EXPECT_EQ(json::write(member(b, "configured")), "true");
  EXPECT_EQ(str(b, "path"), ".rez/pipeline.yaml");
  EXPECT_EQ(ids_of(member(b, "stages")),
            (std::vector<std::string>{"checks", "build", "tests", "manual-test", "release", "publish"}));
  EXPECT_EQ(str(b, "version"), "1.2.3");
  EXPECT_EQ(json::write(member(b, "drift")), "[]");
  EXPECT_EQ(json::write(member(b, "hostJobs")),
            R"({"needed":true,"stages":[{"stage":"build","label":"host"}],"allowed":null,"command":null})");

  testing::write_file(p.repo / "package.json", R"({"name":"shop","version":"1.2.4"})");
  testing::write_file(p.repo / ".rez/pipeline.yaml",
                      std::string(kDocument) + "  also_wrong: 1\n");
  Answer bad = p.as_window("GET");
  ASSERT_EQ(bad.status, 200u) << bad.body;
  EXPECT_EQ(json::write(member(bad.json(), "invalid")), "true");
  EXPECT_EQ(str(bad.json(), "reason").rfind(".rez/pipeline.yaml: stages: unknown field `also_wrong`", 0), 0u) << bad.body;
  testing::write_file(p.repo / ".rez/pipeline.yaml", "Version: 1\n");
  EXPECT_EQ(str(p.as_window("GET").json(), "reason").rfind(
                ".rez/pipeline.yaml: unknown field `Version`, expected one of `version`, `type`, `app`, `branch`, "
                "`versioning`, `stages`, `channels`, `apps`",
                0),
            0u);
}

TEST(PipelineRoutesOverHttp, PatchesAndWhoMaySendThem) {
  PipelineProject p;
  ASSERT_TRUE(p.svc.healthy) << p.svc.k.err();
  ASSERT_EQ(p.svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  ASSERT_EQ(p.svc.call("POST", "/api/projects/p1/meta", R"({"repo":")" + p.repo.string() + R"("})").status, 200u);
  Answer early = p.as_window("PATCH", R"({"stages":{"build":{"enabled":true}}})");
  EXPECT_EQ(early.status, 400u);
  EXPECT_EQ(str(early.json(), "error"), "this project has no pipeline yet — POST …/pipeline/init first") << early.body;
  testing::write_file(p.repo / ".rez/pipeline.yaml", kDocument);
  ASSERT_FALSE(p.svc.terminal_credential().empty());

  const std::string lines_act =
      "changing the lines a stage runs, its runner, its artifacts or the manual-test checklist is the human's act — an "
      "agent can dry-run it (dryRun: true) and tell the person what it would do";
  const std::string placement_act =
      "switching the manual test off or moving where a stage runs is the human's act — an agent can dry-run it "
      "(dryRun: true) and tell the person what it would do";
  struct Refused {
    std::string body, sentence;
  };
  const Refused refused[] = {
      {R"({"stages":{"checks":{"run":["pnpm lint"]}}})", lines_act},
      {R"({"stages":null})", lines_act},
      {R"({"stages":[]})", lines_act},
      {R"({"stages":{"build":{"runs-on":"ubuntu"}}})", lines_act},
      {R"({"stages":{"manual-test":{"enabled":false}}})", placement_act},
      {R"({"stages":{"build":{"working-directory":"web"}}})", placement_act},
  };
  for (const Refused& r : refused) {
    Answer a = p.as_terminal("PATCH", r.body);
    EXPECT_EQ(a.status, 403u) << r.body << " " << a.body;
    EXPECT_EQ(str(a.json(), "error"), r.sentence) << r.body;
  }
  EXPECT_EQ(testing::read_file(p.repo / ".rez/pipeline.yaml"), kDocument);

  Answer on = p.as_terminal("PATCH", R"({"stages":{"tests":{"enabled":true}}})");
  ASSERT_EQ(on.status, 200u) << on.body;
  EXPECT_TRUE(member(on.json(), "written").is_array()) << on.body;
  EXPECT_NE(testing::read_file(p.repo / ".rez/pipeline.yaml").find("  tests:\n    enabled: true\n"), std::string::npos);

  Answer app = p.as_window("PATCH", R"({"app":"x"})");
  EXPECT_EQ(app.status, 400u);
  EXPECT_EQ(str(app.json(), "error"), "'app' is not something a patch changes — accepted: stages, channels, branch, versioning");
  Answer off = p.as_window("PATCH", R"({"stages":{"build":{"enabled":false}}})");
  EXPECT_EQ(off.status, 400u);
  EXPECT_EQ(str(off.json(), "error"), "stage 'tests' is on but the build stage is off — there is nothing to test");

  Answer lines = p.as_window("PATCH", R"({"stages":{"checks":{"run":["pnpm lint","pnpm test"]}}})");
  ASSERT_EQ(lines.status, 200u) << lines.body;
  EXPECT_NE(testing::read_file(p.repo / ".rez/pipeline.yaml").find("    run:\n      - pnpm lint\n      - pnpm test\n"),
            std::string::npos);
  EXPECT_EQ(testing::read_file(p.repo / ".rez/pipeline.yaml").rfind("# The stages of this project's pipeline.", 0), 0u);
  Answer view = p.as_window("GET");
  EXPECT_EQ(num(member(view.json(), "stages").as_array()[0], "lines"), 2);
}

TEST(PipelineRoutesOverHttp, StoredScreenshots) {
  PipelineProject p;
  ASSERT_TRUE(p.svc.healthy) << p.svc.k.err();
  ASSERT_EQ(p.svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  testing::write_file(p.svc.home.root() / "p1/pipeline/shots/mt_001-s1-1.png", png);
  testing::write_file(p.svc.home.root() / "p1/elsewhere.png", png);
  fs::create_symlink(p.svc.home.root() / "p1/elsewhere.png", p.svc.home.root() / "p1/pipeline/shots/mt_001-s1-2.png");

  Answer shot = p.svc.call("GET", "/api/projects/p1/pipeline/shots/mt_001-s1-1.png");
  ASSERT_EQ(shot.status, 200u) << shot.body;
  EXPECT_EQ(shot.body, png);
  EXPECT_EQ(shot.header("content-type").value_or(""), "image/png");
  EXPECT_EQ(shot.header("cache-control").value_or(""), "private, max-age=3600");
  struct Refused {
    std::string name;
    unsigned status;
    std::string sentence;
  };
  const Refused refused[] = {{"..%2Fa.png", 400, "not a screenshot name"},
                             {"..%2F..%2Fp1%2Felsewhere.png", 400, "not a screenshot name"},
                             {"mt_001-s1-2.png", 404, "no such screenshot: mt_001-s1-2.png"},
                             {"mt_001-s1-9.png", 404, "no such screenshot: mt_001-s1-9.png"}};
  for (const Refused& r : refused) {
    Answer a = p.svc.call("GET", "/api/projects/p1/pipeline/shots/" + r.name);
    EXPECT_EQ(a.status, r.status) << r.name << " " << a.body;
    EXPECT_EQ(str(a.json(), "error"), r.sentence) << r.name;
  }
}

TEST(PipelineRoutesOverHttp, InitThenGenerateAndCommit) {
  PipelineProject p;
  ASSERT_TRUE(p.svc.healthy) << p.svc.k.err();
  ASSERT_EQ(p.svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  ASSERT_EQ(p.svc.call("POST", "/api/projects/p1/meta", R"({"repo":")" + p.repo.string() + R"("})").status, 200u);
  auto post = [&](const std::string& tail, const std::string& body) {
    auto a = call(p.svc.port, "POST", "/api/projects/p1/pipeline/" + tail, body, "ui");
    return a ? *a : Answer{};
  };
  Answer early = post("generate", "{}");
  EXPECT_EQ(str(early.json(), "error"), "this project has no pipeline yet — POST …/pipeline/init first") << early.body;
  Answer kind = post("init", R"({"type":"android"})");
  EXPECT_EQ(kind.status, 400u);
  EXPECT_EQ(str(kind.json(), "error"), "type must be one of worker-web, tauri-desktop, tauri-android, library");
  EXPECT_FALSE(fs::exists(p.repo / ".rez/pipeline.yaml"));

  Answer made = post("init", "{}");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value v = made.json();
  EXPECT_EQ(json::write(member(v, "configured")), "true");
  EXPECT_EQ(ids_of(member(v, "stages")),
            (std::vector<std::string>{"checks", "build", "tests", "manual-test", "release", "publish"}));
  EXPECT_EQ(json::write(member(v, "notes")), "[]");
  EXPECT_EQ(testing::read_lines(p.repo / ".rez/pipeline.yaml")[0].rfind("# ", 0), 0u);
  EXPECT_EQ(testing::read_lines(p.repo / ".rez/pipeline.yaml")[1].rfind("# ", 0), 0u);
  for (const char* f : {".forgejo/workflows/rez-ci.yml", ".rez/ci/ci.mjs", ".rez/ci/config.json"})
    EXPECT_TRUE(fs::exists(p.repo / f)) << f;
  Answer again = post("init", "{}");
  EXPECT_EQ(str(again.json(), "error"),
            "this project already has a pipeline — change it with PATCH, or pass force to start over from a template");

  // Line 2 holds the hash of everything below it, as sha256sum counts it.
  const testing::Ran hash = testing::run_shell("(cd '" + p.repo.string() +
                                               "' && tail -n +3 .forgejo/workflows/rez-ci.yml | sha256sum)");
  EXPECT_EQ(testing::read_lines(p.repo / ".forgejo/workflows/rez-ci.yml")[1], "# rez-pipeline: v1 sha256=" + hash.out.substr(0, 64)) << hash.code << hash.err;
  const fs::path ci = p.repo / ".forgejo/workflows/rez-ci.yml";
  testing::write_file(ci, testing::read_file(ci) + "# a line of mine\n");
  const json::Value files = member(p.as_window("GET").json(), "files");
  EXPECT_EQ(json::write(files.as_array()[0]), R"({"path":".forgejo/workflows/rez-ci.yml","state":"edited","action":"kept"})");
  Answer kept = post("generate", "{}");
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(json::write(member(kept.json(), "committed")), "null");
  EXPECT_NE(testing::read_file(ci).find("a line of mine"), std::string::npos);
  Answer forced = post("generate", R"({"force":true})");
  EXPECT_EQ(str(member(forced.json(), "files").as_array()[0], "action"), "written") << forced.body;
  EXPECT_EQ(testing::read_file(ci).find("a line of mine"), std::string::npos);

  testing::write_file(p.repo / "notes.txt", "someone's work\n");
  Answer committed = post("generate", R"({"commit":true})");
  ASSERT_EQ(committed.status, 200u) << committed.body;
  EXPECT_EQ(json::write(member(member(committed.json(), "committed"), "committed")), "true") << committed.body;
  EXPECT_EQ(git_at(p.repo, {"log", "-1", "--format=%s"}), "ci: update the REZ pipeline workflows");
  EXPECT_EQ(git_at(p.repo, {"show", "--name-only", "--format=", "HEAD"}),
            ".forgejo/workflows/rez-ci.yml\n.rez/ci/ci.mjs\n.rez/ci/config.json\n.rez/pipeline.yaml");
  EXPECT_EQ(str(member(committed.json(), "committed"), "commit"), git_at(p.repo, {"rev-parse", "HEAD"}));
  Answer twice = post("generate", R"({"commit":true})");
  EXPECT_EQ(json::write(member(twice.json(), "committed")),
            R"({"committed":false,"note":"nothing to commit: the files are already in the last commit"})");

  // The manual test on (the person's patch): the release workflow joins.
  Answer on = p.as_window("PATCH", R"({"stages":{"manual-test":{"enabled":true,"checklist":["Open the app"]},"release":{"enabled":true}}})");
  ASSERT_EQ(on.status, 200u) << on.body;
  EXPECT_TRUE(fs::exists(p.repo / ".forgejo/workflows/rez-release.yml"));
  EXPECT_NE(json::write(member(on.json(), "written")).find(R"({"path":".forgejo/workflows/rez-release.yml","state":"missing","action":"written"})"),
            std::string::npos) << on.body;
}

// A session as the CI read-back opens it: one step from the checklist.
std::string one_session(const std::string& id, const std::string& status) {
  return R"({"id":")" + id + R"(","status":")" + status +
         R"(","createdAt":"2027-01-01T00:00:00Z","updatedAt":"2027-01-01T00:00:00Z","version":"1.2.3",
    "tag":"shop-v1.2.3","sha":"0123456789abcdef0123456789abcdef01234567","target":"emulator",
    "items":[{"id":"it_1","text":"Open the app","source":"pipeline","status":"todo"}],"device":{"state":"pending"},
    "brief":"b"})";
}

TEST(PipelineRoutesOverHttp, SessionsMarkFinishAndTheReleaseDispatch) {
  testing::HttpStub forgejo([](const testing::HttpStub::Seen& seen) {
    testing::HttpStub::Reply r;
    if (seen.method == "POST" && seen.target == "/api/v1/repos/me/shop/actions/workflows/rez-release.yml/dispatches")
      r.body = R"({"id":17})";
    else {
      r.status = 404;
      r.body = R"({"message":"not found"})";
    }
    return r;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(forgejo.port());
  testing::TempDir fake;
  testing::write_file(fake / "maestro", "#!/bin/sh\necho \"maestro $*\"\nexit 0\n");
  fs::permissions(fake / "maestro", fs::perms::owner_all);
  PipelineProject p({{"FORGEJO_URL", base}, {"FORGEJO_ACCESS_TOKEN", "forge-secret-1"},
                     {"PATH", (fake.path()).string() + ":/usr/local/bin:/usr/bin:/bin"}});
  ASSERT_TRUE(p.svc.healthy) << p.svc.k.err();
  ASSERT_EQ(p.svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  ASSERT_EQ(p.svc.call("POST", "/api/projects/p1/meta", R"({"repo":")" + p.repo.string() + R"("})").status, 200u);
  auto post = [&](const std::string& tail, const std::string& body) {
    auto a = call(p.svc.port, "POST", "/api/projects/p1/pipeline/" + tail, body, "ui");
    return a ? *a : Answer{};
  };
  ASSERT_EQ(post("init", "{}").status, 200u);
  const json::Value unlinked = member(p.as_window("GET").json(), "git");
  EXPECT_EQ(json::write(unlinked),
            R"({"connected":true,"url":")" + base +
                R"(","lanUrl":null,"source":"env","repo":null,"remote":null,"reason":"this project's repository has no remote on that server — add one (the `rez-os` remote) and push"})");
  git_at(p.repo, {"remote", "add", "rez-os", base + "/me/shop.git"});
  EXPECT_EQ(str(member(p.as_window("GET").json(), "git"), "repo"), "me/shop");

  Answer none = p.svc.call("GET", "/api/projects/p1/pipeline/sessions");
  EXPECT_EQ(none.body, R"({"sessions":[]})");
  EXPECT_EQ(str(p.svc.call("GET", "/api/projects/p1/pipeline/sessions/mt_001").json(), "error"),
            "no such test session: mt_001");
  testing::write_file(p.svc.home.root() / "p1/pipeline/sessions.json",
                      R"({"next":3,"sessions":[)" + one_session("mt_001", "open") + "," + one_session("mt_002", "passed") +
                          "," + one_session("mt_003", "open") + "]}");
  EXPECT_EQ(ids_of(member(p.svc.call("GET", "/api/projects/p1/pipeline/sessions").json(), "sessions")),
            (std::vector<std::string>{"mt_003", "mt_001", "mt_002"}));
  EXPECT_EQ(json::write(member(p.as_window("GET").json(), "openSessions")), "2");
  const json::Value one = p.svc.call("GET", "/api/projects/p1/pipeline/sessions/mt_001").json();
  EXPECT_EQ(str(one, "status"), "open");
  EXPECT_EQ(json::write(member(one, "counts")), R"({"fail":0,"pass":0,"skip":0,"todo":1})");

  EXPECT_EQ(str(post("sessions/mt_001/mark", R"({"item":"it_1","status":"PASS"})").json(), "error"),
            "status must be one of todo, pass, fail, skip, not 'PASS'");
  Answer agent = call_as(p.svc.port, p.svc.terminal_credential(), "POST", "/api/projects/p1/pipeline/sessions/mt_001/finish",
                         R"({"verdict":"pass"})", "ui");
  EXPECT_EQ(agent.status, 403u) << agent.body;
  EXPECT_NE(agent.body.find("passing a manual test (an agent records each step with rez_test_mark and tells the tester)"),
            std::string::npos);
  EXPECT_EQ(str(post("sessions/mt_001/finish", R"({"verdict":"Pass"})").json(), "error"),
            "verdict must be 'pass' or 'fail', not 'Pass'");
  EXPECT_EQ(str(post("sessions/mt_001/finish", R"({"verdict":"pass"})").json(), "error"),
            "a pass needs every step passed or skipped — 1 not tried yet, 0 failed. Mark them, or fail the session");
  Answer marked = post("sessions/mt_001/mark", R"({"item":"it_1","status":"pass","note":" fine "})");
  ASSERT_EQ(marked.status, 200u) << marked.body;
  EXPECT_EQ(str(member(marked.json(), "items").as_array()[0], "note"), "fine");
  Answer release = p.svc.call("POST", "/api/projects/p1/c/releases", R"({"title":"1.2.3","fields":{"version":"1.2.3"}})");
  ASSERT_EQ(release.status, 200u) << release.body;
  Answer passed = post("sessions/mt_001/finish", R"({"verdict":"pass","note":"all good"})");
  ASSERT_EQ(passed.status, 200u) << passed.body;
  // The release record of the version carries the manual report.
  const json::Value fields = member(member(passed.json(), "release"), "fields");
  EXPECT_EQ(str(fields, "stage"), "manual-test") << passed.body;
  EXPECT_EQ(str(fields, "session"), "mt_001");
  const json::Value reports = member(fields, "reports");
  ASSERT_TRUE(reports.is_array()) << passed.body;
  EXPECT_EQ(str(reports.as_array().back(), "name"), "Manual test mt_001");
  EXPECT_EQ(str(reports.as_array().back(), "status"), "passed");
  EXPECT_EQ(str(reports.as_array().back(), "summary"), "1 pass, 0 fail, 0 skipped — all good");
  EXPECT_EQ(str(member(passed.json(), "session"), "status"), "passed");
  EXPECT_EQ(json::write(member(member(member(passed.json(), "session"), "resume"), "runId")), "17") << passed.body;
  std::vector<testing::HttpStub::Seen> dispatches;
  for (const auto& seen : forgejo.seen())
    if (seen.target.ends_with("/dispatches")) dispatches.push_back(seen);
  ASSERT_EQ(dispatches.size(), 1u);
  EXPECT_EQ(dispatches[0].header("authorization"), "token forge-secret-1");
  const auto sent = json::parse(dispatches[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(str(*sent, "ref"), "shop-v1.2.3");
  EXPECT_EQ(json::write(member(*sent, "inputs")),
            R"({"tag":"shop-v1.2.3","sha":"0123456789abcdef0123456789abcdef01234567","session":"mt_001"})");
  EXPECT_EQ(str(post("sessions/mt_001/resume", "").json(), "error"),
            "the release run was already started (run 17) — it is not started twice");
  EXPECT_EQ(str(post("sessions/mt_003/resume", "").json(), "error"),
            "session mt_003 is open: only a passed session resumes the release");

  // Screenshots: only a PNG, served back under the name the store gave.
  EXPECT_EQ(str(post("sessions/mt_003/shot", R"({"item":"it_1","png":"AAAA"})").json(), "error"), "a screenshot is a PNG image");
  EXPECT_EQ(str(post("sessions/mt_003/shot", R"({"item":"it_1","png":"data:image/png;base64,AAAA"})").json(), "error"),
            "png is not base64");
  Answer shot = post("sessions/mt_003/shot", R"({"item":"it_1","png":" iVBORw0KGgoAAAAA "})");
  ASSERT_EQ(shot.status, 200u) << shot.body;
  const std::string name = str(member(shot.json(), "items").as_array()[0], "shot");
  EXPECT_EQ(name, "mt_003-it_1-1.png");
  auto image = call(p.svc.port, "GET", "/api/projects/p1/pipeline/shots/" + name, "", "ui");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200u);

  // Flows: kept in the repository, run by argument list.
  Answer kept = post("sessions/mt_003/flows", R"({"kind":"maestro","name":"login-smoke","content":"appId: shop"})");
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(str(kept.json(), "path"), ".maestro/login-smoke.yaml");
  EXPECT_EQ(str(kept.json(), "hint"), "Switch the tests stage on in Ship > Pipeline so the pipeline runs this flow every time.");
  Answer ran = post("sessions/mt_003/flows/run", R"({"path":".maestro/login-smoke.yaml"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_EQ(json::write(member(ran.json(), "passed")), "true") << ran.body;
  EXPECT_EQ(str(ran.json(), "tail"), "maestro test .maestro/login-smoke.yaml\n");
  EXPECT_EQ(str(post("sessions/mt_003/flows/run", R"({"path":"../x.yaml"})").json(), "error"),
            "'../x.yaml' is not a saved flow (.maestro/<name>.yaml or e2e/<name>.spec.ts)");

  // A fail by an agent needs no window; the release record says so.
  Answer failing = call_as(p.svc.port, p.svc.terminal_credential(), "POST",
                           "/api/projects/p1/pipeline/sessions/mt_003/finish",
                           R"({"verdict":"fail","note":"the cart stays empty"})", "ui");
  ASSERT_EQ(failing.status, 200u) << failing.body;
  const json::Value failed_fields = member(member(failing.json(), "release"), "fields");
  EXPECT_EQ(str(failed_fields, "status"), "failed") << failing.body;
  EXPECT_EQ(str(failed_fields, "smoke"), "manual test mt_003 failed (0 pass, 0 fail, 0 skipped)");
  EXPECT_EQ(str(post("sessions/mt_003/cancel", "").json(), "error"), "session mt_003 is already failed");
  EXPECT_EQ(str(post("sessions/mt_002/cancel", "").json(), "error"), "session mt_002 is already passed");
}

TEST(PipelineRoutesOverHttp, InitFromTheProjectsApplications) {
  PipelineProject p;
  ASSERT_TRUE(p.svc.healthy) << p.svc.k.err();
  ASSERT_EQ(p.svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  ASSERT_EQ(p.svc.call("POST", "/api/projects/p1/meta", R"({"repo":")" + p.repo.string() + R"("})").status, 200u);
  auto post = [&](const std::string& body) {
    auto a = call(p.svc.port, "POST", "/api/projects/p1/pipeline/init", body, "ui");
    return a ? *a : Answer{};
  };
  EXPECT_EQ(str(post(R"({"fromTargets":true})").json(), "error"), "this project has no pipeline yet — set one up first");
  testing::write_file(p.repo / "apps/web/package.json", R"({"name":"web","version":"1.0.0","scripts":{"build":"vite build"}})");
  testing::write_file(p.repo / ".rez/targets.json",
                      R"({"version":1,"apps":[{"id":"web","label":"Web","folder":"apps/web"},{"id":"site","label":"Site","folder":"."}]})");
  const json::Value proposal = member(p.as_window("GET").json(), "fromTargets");
  EXPECT_EQ(json::write(member(proposal, "apps")), R"(["web","site"])");
  EXPECT_EQ(str(proposal, "problem").rfind("this project has 2 applications and none is chosen", 0), 0u);
  Answer two = post("{}");
  EXPECT_EQ(two.status, 400u) << two.body;
  EXPECT_EQ(str(two.json(), "error"),
            "this project has 2 applications and none is chosen: choose the one whose release and hosting this pipeline "
            "carries");
  EXPECT_FALSE(fs::exists(p.repo / ".rez/pipeline.yaml"));
  testing::write_file(p.repo / ".rez/targets.json", R"({"version":1,"apps":[{"id":"web","label":"Web","folder":"apps/web"}]})");
  Answer one = post("{}");
  ASSERT_EQ(one.status, 200u) << one.body;
  const json::Value stages = member(one.json(), "stages");
  EXPECT_EQ(str(stages.as_array()[0], "folder"), "apps/web") << one.body;
  EXPECT_EQ(str(member(one.json(), "spec"), "app"), "web");
  Answer again = post(R"({"fromTargets":true})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(json::write(member(again.json(), "notes")), "[]");
}

// The targets migration noted the hand-written document; once the document
// comes from the targets, the note goes.
TEST(PipelineRoutesOverHttp, FromTargetsLiftsTheHandWrittenNote) {
  PipelineProject p;
  ASSERT_TRUE(p.svc.healthy) << p.svc.k.err();
  testing::write_file(p.repo / ".rez/pipeline.yaml", kDocument);
  testing::write_file(p.repo / ".rez/targets.json", R"({"version":1,"apps":[{"id":"shop","label":"Shop","folder":"."}]})");
  ASSERT_EQ(p.svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  ASSERT_EQ(p.svc.call("POST", "/api/projects/p1/meta", R"({"repo":")" + p.repo.string() + R"("})").status, 200u);
  // The window's first read runs the migration.
  const auto targets = [&] {
    auto a = call(p.svc.port, "GET", "/api/projects/p1/targets", "", "ui");
    return a ? *a : Answer{};
  };
  Answer before = targets();
  ASSERT_EQ(before.status, 200u) << before.body;
  EXPECT_NE(before.body.find(R"("handWritten":[".rez/pipeline.yaml"])"), std::string::npos) << before.body;
  auto init = call(p.svc.port, "POST", "/api/projects/p1/pipeline/init", R"({"fromTargets":true})", "ui");
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200u) << init->body;
  Answer after = targets();
  EXPECT_NE(after.body.find(R"("handWritten":[])"), std::string::npos) << after.body;
  EXPECT_NE(after.body.find(R"("migrated":{)"), std::string::npos) << after.body;
}

TEST(PipelineRoutesOverHttp, TwoResumesAtOnceDispatchOnce) {
  std::atomic<int> dispatched{0};
  testing::HttpStub forgejo([&](const testing::HttpStub::Seen& seen) {
    testing::HttpStub::Reply r;
    if (seen.target.ends_with("/dispatches")) {
      ++dispatched;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      r.status = 204;
      r.body = "";
    }
    return r;
  });
  PipelineProject p({{"FORGEJO_URL", "http://127.0.0.1:" + std::to_string(forgejo.port())},
                     {"FORGEJO_ACCESS_TOKEN", "forge-secret-1"}});
  ASSERT_TRUE(p.svc.healthy) << p.svc.k.err();
  ASSERT_EQ(p.svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  ASSERT_EQ(p.svc.call("POST", "/api/projects/p1/meta", R"({"repo":")" + p.repo.string() + R"("})").status, 200u);
  git_at(p.repo, {"remote", "add", "rez-os", "http://127.0.0.1:" + std::to_string(forgejo.port()) + "/me/shop.git"});
  // A pass whose dispatch the server refused earlier.
  std::string s = one_session("mt_001", "passed");
  s.insert(s.rfind('}'), R"(,"resume":{"workflow":"rez-release.yml","gitRef":"shop-v1.2.3","error":"the Git server answered 500"})");
  testing::write_file(p.svc.home.root() / "p1/pipeline/sessions.json", R"({"next":1,"sessions":[)" + s + "]}");
  std::vector<unsigned> statuses(2);
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i)
    both.emplace_back([&, i] {
      auto a = call(p.svc.port, "POST", "/api/projects/p1/pipeline/sessions/mt_001/resume", "", "ui");
      statuses[i] = a ? a->status : 0;
    });
  for (auto& t : both) t.join();
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 400}));
  EXPECT_EQ(dispatched.load(), 1);
  const json::Value resume = member(p.svc.call("GET", "/api/projects/p1/pipeline/sessions/mt_001").json(), "resume");
  EXPECT_EQ(resume.find("error"), nullptr) << json::write(resume);
  EXPECT_NE(resume.find("at"), nullptr);
}

TEST(PipelineRoutesOverHttp, AMarkCarriesItsVerdictOntoThePrd) {
  PipelineProject p;
  ASSERT_TRUE(p.svc.healthy) << p.svc.k.err();
  ASSERT_EQ(p.svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  Answer made = p.svc.call("POST", "/api/projects/p1/c/prd",
                           R"({"title":"Goals","fields":{"acceptance":[{"text":"Pay by card","kind":"manual"},{"text":"Refund","kind":"manual","verdict":"pass","note":"checked by hand"}]}})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value record = member(made.json(), "record").is_object() ? member(made.json(), "record") : made.json();
  const std::string section = str(record, "id");
  const json::Value criteria = member(member(record, "fields"), "acceptance");
  ASSERT_TRUE(criteria.is_array()) << made.body;
  const std::string pay = str(criteria.as_array()[0], "id");
  const std::string refund = str(criteria.as_array()[1], "id");
  std::string s = one_session("mt_001", "open");
  const std::string items = R"("items":[{"id":"it_1","text":"Open the app","source":"pipeline","status":"todo"}])";
  s.replace(s.find(items), items.size(),
            R"("items":[{"id":"it_1","text":"Pay by card","source":"acceptance","ref":"prd:)" + section + ":" + pay +
                R"(","status":"todo"},{"id":"it_2","text":"Refund","source":"acceptance","ref":"prd:)" + section + ":" +
                refund + R"(","status":"todo"}])");
  testing::write_file(p.svc.home.root() / "p1/pipeline/sessions.json", R"({"next":1,"sessions":[)" + s + "]}");
  auto mark = [&](const std::string& body) {
    auto a = call(p.svc.port, "POST", "/api/projects/p1/pipeline/sessions/mt_001/mark", body, "ui");
    return a ? *a : Answer{};
  };
  auto criterion = [&](std::size_t i) {
    const json::Value now = p.svc.call("GET", "/api/projects/p1/c/prd/" + section).json();
    const json::Value r = member(now, "record").is_object() ? member(now, "record") : now;
    return member(member(r, "fields"), "acceptance").as_array()[i];
  };
  ASSERT_EQ(mark(R"({"item":"it_1","status":"pass"})").status, 200u);
  EXPECT_EQ(str(criterion(0), "verdict"), "pass");
  EXPECT_EQ(str(criterion(0), "note"), "manual test mt_001: Pay by card");
  ASSERT_EQ(mark(R"({"item":"it_1","status":"skip"})").status, 200u);
  EXPECT_EQ(json::write(member(criterion(0), "verdict")), "null");
  // A verdict the person wrote in the PRD stays when the step goes back.
  ASSERT_EQ(mark(R"({"item":"it_2","status":"todo"})").status, 200u);
  EXPECT_EQ(str(criterion(1), "verdict"), "pass");
  EXPECT_EQ(str(criterion(1), "note"), "checked by hand");
}

// The device steps of a session on a fake adb: the screen kept as a step's
// screenshot, and the build put on a device of the session's target, each
// outcome kept on the session's device.
TEST(PipelineRoutesOverHttp, DeviceStepsOfASession) {
  testing::TempDir fake;
  PipelineProject p({{"ANDROID_HOME", pipeline_routes::testing_sdk::write_fake_sdk(fake.path()).string()}});
  ASSERT_TRUE(p.svc.healthy) << p.svc.k.err();
  ASSERT_EQ(p.svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  // The build's APK is in the build store already, under its digest.
  const std::string apk = "apk-bytes";
  const std::string sha = store::digest::sha256_hex(apk);
  const fs::path kept = p.svc.home.root() / "p1/pipeline/builds" / sha / "app.apk";
  testing::write_file(kept, apk);
  auto session = [&](const std::string& id, const std::string& target, bool with_build, const std::string& digest) {
    std::string s = R"({"id":")" + id + R"(","status":"open","createdAt":"2027-01-01T00:00:00Z",)"
                    R"("updatedAt":"2027-01-01T00:00:00Z","version":"1.2.3","tag":"shop-v1.2.3","sha":"abc",)"
                    R"("target":")" + target + "\",";
    if (with_build) s += R"("build":{"name":"app.apk","kind":"apk","size":9,"sha256":")" + digest + "\"},";
    return s + R"("items":[{"id":"s1","text":"Open the app","source":"pipeline"}]})";
  };
  // mt_003's build is in no store and no Git server is set up.
  testing::write_file(p.svc.home.root() / "p1/pipeline/sessions.json",
                      R"({"next":3,"sessions":[)" + session("mt_001", "emulator", true, sha) + "," +
                          session("mt_002", "browser", false, sha) + "," +
                          session("mt_003", "phone", true, std::string(64, 'e')) + "]}");
  auto post = [&](const std::string& sid, const std::string& tail, const std::string& body) {
    return p.svc.call("POST", "/api/projects/p1/pipeline/sessions/" + sid + "/" + tail, body);
  };

  const Answer shot = post("mt_001", "capture", R"({"item":"s1"})");
  ASSERT_EQ(shot.status, 200u) << shot.body;
  EXPECT_NE(shot.body.find(R"("shot":"mt_001-s1-1.png")"), std::string::npos) << shot.body;
  EXPECT_EQ(testing::read_file(p.svc.home.root() / "p1/pipeline/shots/mt_001-s1-1.png"),
            std::string("\x89PNG\r\n\x1a\n", 8) + "frame-1");
  const Answer no_step = post("mt_001", "capture", R"({"item":"s9","serial":"emulator-5556"})");
  EXPECT_EQ(no_step.status, 400u);
  EXPECT_EQ(str(no_step.json(), "error"), "session mt_001 has no step s9");
  EXPECT_EQ(post("mt_404", "capture", R"({"item":"s1"})").status, 404u);

  struct Install {
    std::string sid, body, state, serial, detail;  // a skipped install names no device
  } installs[] = {
      {"mt_002", "{}", "skipped", "<none>", "the build has no APK to put on a device"},
      {"mt_003", "{}", "skipped", "<none>", "no phone is connected over adb (USB debugging on, `adb devices` lists it)"},
      {"mt_001", "{}", "installed", "emulator-5554", "app.apk installed"},
      {"mt_003", R"({"serial":"R58M"})", "failed", "R58M", ""},
  };
  for (const Install& i : installs) {
    SCOPED_TRACE(i.sid + " " + i.body);
    const Answer a = post(i.sid, "install", i.body);
    ASSERT_EQ(a.status, 200u) << a.body;
    const json::Value device = member(a.json(), "device");
    EXPECT_EQ(str(device, "state"), i.state) << a.body;
    EXPECT_EQ(str(device, "serial"), i.serial) << a.body;
    if (!i.detail.empty()) EXPECT_EQ(str(device, "detail"), i.detail);
    EXPECT_FALSE(str(device, "at").empty());
  }
  const std::string log = testing::read_file(fake / "adb.log");
  EXPECT_NE(log.find("adb -s emulator-5554 exec-out screencap -p"), std::string::npos) << log;
  EXPECT_NE(log.find("adb -s emulator-5554 install -r " + kept.string()), std::string::npos) << log;
  EXPECT_EQ(log.find("-s R58M"), std::string::npos) << log;  // no file to put there
}

}  // namespace
}  // namespace rez
