// POST /api/github/import on the real program, with bare repositories in a
// temp folder standing in for GitHub (REZ_GITHUB_CLONE_BASE): a project
// import creates the project, clones into it, records the repository and
// starts one full knowledge-graph job with the trigger "github"; a plain
// clone makes no project; refusals come before any job or project exists.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using namespace std::chrono_literals;

// owner/name.git bare repositories under one folder, each with one commit
// holding README and src/app.ts.
struct Hub {
  rez::testing::TempDir dir;
  std::string base() const { return "file://" + dir.path().string(); }
  void add(const std::string& full_name, const std::string& package_json = "") {
    const fs::path work = dir / "work" / full_name;
    if (!package_json.empty()) rez::testing::write_file(work / "package.json", package_json);
    rez::testing::write_file(work / "README", "hello from " + full_name + "\n");
    rez::testing::write_file(work / "src/app.ts", "export function startApp() { return 1; }\n");
    const std::string w = "'" + work.string() + "'";
    auto made = rez::testing::run_shell("git -C " + w + " init -q -b main && git -C " + w + " add -A && git -C " + w +
                                        " -c user.name=Ann -c user.email=ann@x -c commit.gpgsign=false commit -qm one"
                                        " && git clone -q --bare " + w + " '" +
                                        (dir / (full_name + ".git")).string() + "'");
    ASSERT_EQ(made.code, 0) << made.err;
  }
};

class GithubImportKivd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_.healthy);
    hub_.add("octo/widget");
    hub_.add("octo/Big.Tool_2", R"({"dependencies":{"react":"1","next":"1"},"devDependencies":{"hono":"1"}})");
  }
  // The import job once it has ended (or the last reading after 20 s).
  rez::json::Value ended(const std::string& job) {
    return s_.poll("/api/github/import/" + job,
                   [](const rez::json::Value& v) { return kf::str(v, "state") != "running"; }, 20s);
  }
  std::vector<rez::json::Value> kg_jobs(const std::string& project) {
    auto v = s_.call("GET", "/api/projects/" + project + "/kg/jobs").json();
    std::vector<rez::json::Value> out;
    if (v.is_array())
      for (const auto& j : v.as_array()) out.push_back(j);
    return out;
  }
  rez::json::Value meta(const std::string& project) {
    return kf::member(kf::member(s_.call("GET", "/api/projects/" + project).json(), "project"), "meta");
  }

  Hub hub_;
  kf::Served s_{std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"REZ_GITHUB_CLONE_BASE", hub_.base()}}};
};

TEST_F(GithubImportKivd, AnImportedProjectIsClonedRecordedAndIndexedOnce) {
  struct Case {
    std::string body, project, title, kind;
  };
  for (const Case& c : {Case{R"({"fullName":" octo/widget "})", "widget", "widget", "feature"},
                        // A second import of one repository takes the next free id.
                        Case{R"({"fullName":"octo/widget"})", "widget-2", "widget", "feature"},
                        Case{R"({"fullName":"octo/Big.Tool_2","projectId":"mine","title":"Mine","kind":"application"})",
                             "mine", "Mine", "application"},
                        // The slug: lower case, one "-" for the ".", "_" kept.
                        Case{R"({"fullName":"octo/Big.Tool_2"})", "big-tool_2", "Big.Tool_2", "feature"}}) {
    SCOPED_TRACE(c.body);
    auto started = s_.call("POST", "/api/github/import", c.body);
    ASSERT_EQ(started.status, 202u) << started.body;
    const auto a = started.json();
    EXPECT_EQ(kf::str(a, "projectId"), c.project);
    EXPECT_EQ(kf::str(a, "kind"), c.kind);
    const fs::path dest = kf::str(a, "dest");
    EXPECT_EQ(dest, s_.home.root() / c.project / "repo");
    auto job = ended(kf::str(a, "jobId"));
    EXPECT_EQ(kf::str(job, "state"), "done") << rez::json::write(job);
    EXPECT_EQ(kf::str(job, "step"), "done");
    EXPECT_EQ(kf::str(job, "projectId"), c.project);
    EXPECT_NE(kf::str(job, "finishedAt"), "<none>");
    EXPECT_EQ(rez::testing::read_file(dest / "src/app.ts"), "export function startApp() { return 1; }\n");

    const auto m = meta(c.project);
    EXPECT_EQ(kf::str(m, "title"), c.title);
    EXPECT_EQ(kf::str(m, "repo"), dest.string());
    EXPECT_EQ(kf::member(kf::member(m, "application"), "enabled") == rez::json::Value(true), c.kind == "application")
        << rez::json::write(m);
    // What the scan of the repository found, one technology choice a layer.
    std::string found;
    const auto tech = kf::member(kf::member(s_.call("GET", "/api/projects/" + c.project).json(), "project"), "technology");
    if (tech.is_array())
      for (const auto& t : tech.as_array()) found += kf::str(t, "layer") + ":" + kf::str(t, "choice") + ";";
    EXPECT_EQ(found, c.project.starts_with("widget") ? "" : "framework:Next.js;server:Hono;runtime:Node;");

    // One full job of every source, started by the import.
    auto listed = s_.poll("/api/projects/" + c.project + "/kg/jobs",
                          [](const rez::json::Value& v) { return v.is_array() && !v.as_array().empty(); }, 5s);
    ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1u) << rez::json::write(listed);
    EXPECT_EQ(kf::str(listed.as_array()[0], "trigger"), "github");
    EXPECT_EQ(kf::str(listed.as_array()[0], "mode"), "full");
  }
  // The imported repository reaches the graph once its job ends.
  auto done = s_.poll("/api/projects/widget/kg/jobs",
                      [](const rez::json::Value& v) {
                        return v.is_array() && !v.as_array().empty() &&
                               kf::str(v.as_array()[0], "status") != "queued" &&
                               kf::str(v.as_array()[0], "status") != "running";
                      },
                      30s);
  ASSERT_TRUE(done.is_array() && !done.as_array().empty());
  EXPECT_EQ(kf::str(done.as_array()[0], "status"), "done") << rez::json::write(done);
  EXPECT_NE(rez::testing::read_file(s_.home.root() / "widget/kg/nodes.jsonl").find("\"file:src/app.ts\""),
            std::string::npos);
}

TEST_F(GithubImportKivd, APlainCloneMakesNoProjectAndAFailedImportKeepsItsProject) {
  auto cloned = s_.call("POST", "/api/github/import", R"({"fullName":"octo/widget","mode":"clone","projectId":"x"})");
  ASSERT_EQ(cloned.status, 202u) << cloned.body;
  const auto c = cloned.json();
  EXPECT_TRUE(kf::member(c, "projectId").is_null()) << cloned.body;
  EXPECT_EQ(kf::str(c, "mode"), "clone");
  EXPECT_EQ(fs::path(kf::str(c, "dest")), s_.home.root() / "clones" / "widget");
  auto job = ended(kf::str(c, "jobId"));
  EXPECT_EQ(kf::str(job, "state"), "done") << rez::json::write(job);
  EXPECT_EQ(kf::str(job, "projectId"), "");
  EXPECT_EQ(s_.call("GET", "/api/projects/x").status, 404u);
  EXPECT_EQ(s_.call("GET", "/api/projects/widget").status, 404u);

  // A repository the hub does not hold: the job fails with git's words, the
  // project made for it stays, the empty destination goes, and no graph job
  // starts.
  auto missing = s_.call("POST", "/api/github/import", R"({"fullName":"octo/absent"})");
  ASSERT_EQ(missing.status, 202u) << missing.body;
  auto failed = ended(kf::str(missing.json(), "jobId"));
  EXPECT_EQ(kf::str(failed, "state"), "failed");
  EXPECT_EQ(kf::str(failed, "step"), "clone");
  EXPECT_EQ(kf::str(failed, "error").rfind("git clone failed: ", 0), 0u) << rez::json::write(failed);
  EXPECT_EQ(s_.call("GET", "/api/projects/absent").status, 200u);
  EXPECT_FALSE(fs::exists(s_.home.root() / "absent" / "repo"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(kg_jobs("absent").empty());

  // A link with no local checkout to link.
  auto link = s_.call("POST", "/api/github/import", R"({"fullName":"octo/widget","projectId":"linked","link":true})");
  ASSERT_EQ(link.status, 202u) << link.body;
  auto unlinked = ended(kf::str(link.json(), "jobId"));
  EXPECT_EQ(kf::str(unlinked, "state"), "failed");
  EXPECT_EQ(kf::str(unlinked, "error"),
            "link: no local checkout was found for this repository — import without `link` to clone it");

  // With autoIndex off an import indexes nothing.
  ASSERT_EQ(s_.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  auto quiet = s_.call("POST", "/api/github/import", R"({"fullName":"octo/widget","projectId":"quiet"})");
  ASSERT_EQ(quiet.status, 202u) << quiet.body;
  EXPECT_EQ(kf::str(ended(kf::str(quiet.json(), "jobId")), "state"), "done");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(kg_jobs("quiet").empty());
}

TEST_F(GithubImportKivd, RefusalsComeBeforeAnyJobOrProject) {
  ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"taken","title":"T"})").status, 200u);
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  for (const Case& c :
       {Case{R"({"fullName":"widget"})", 400, "'widget' does not look like an owner/repo full name"},
        Case{R"({"fullName":" a/b/c "})", 400, "'a/b/c' does not look like an owner/repo full name"},
        Case{R"({"fullName":"octo/.."})", 400, "'octo/..' does not look like an owner/repo full name"},
        Case{R"({"fullName":"octo/widget","projectId":"taken"})", 409, "project 'taken' already exists"},
        Case{R"({"fullName":"octo/widget","mode":"mirror"})", 400, "mode: unknown variant `mirror`, expected `clone`"},
        Case{R"({"fullName":"octo/widget","kind":"library"})", 400,
             "kind: unknown variant `library`, expected `feature` or `application`"}}) {
    SCOPED_TRACE(c.body);
    auto a = s_.call("POST", "/api/github/import", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error);
  }
  // A project id the id rule refuses answers that rule's sentence.
  auto bad = s_.call("POST", "/api/github/import", R"({"fullName":"octo/widget","projectId":"../up"})");
  EXPECT_EQ(bad.status, 400u) << bad.body;
  EXPECT_FALSE(fs::exists(s_.home.root() / "widget"));
  EXPECT_FALSE(fs::exists(s_.home.root() / "clones"));
  EXPECT_EQ(s_.call("GET", "/api/github/import/ghimp_0000000000000000").status, 404u);
  EXPECT_EQ(kf::str(s_.call("GET", "/api/github/import/ghimp_0000000000000000").json(), "error"), "no such import job");
}

}  // namespace
