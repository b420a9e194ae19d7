// The health report: git's status read, the last release and open counts
// as tables, then the route on the real control plane over a real git
// repository with a fake npm first on PATH.
#include "project/repo_health/report.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "project/project_store/project.hpp"

namespace rez::health {
namespace {

namespace fs = std::filesystem;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;
using rez::testing::write_file;

// Unwraps without a check, so it is only for literals known to parse.
json::Value j(std::string_view t) { return *json::parse(t); }

TEST(ProbeHealthReport, GitStatusRead) {
  struct Case {
    const char* out;
    const char* branch;
    // Both stay 0 when git prints no `# branch.ab` line, as in the rows after the first.
    std::uint32_t ahead, behind;
    // The first row has four lines and is still clean, because all of them are `#` headers. One
    // changed (1), untracked (?) or unmerged (u) entry is enough to make it dirty, also with CRLF
    // line ends.
    bool dirty;
  } cases[] = {
      {"# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +2 -5\n", "main", 2, 5, false},
      {"# branch.oid (initial)\n# branch.head (detached)\n", "(detached)", 0, 0, false},
      {"# branch.head dev\n1 .M N... 100644 100644 100644 a b f.txt\n", "dev", 0, 0, true},
      {"# branch.head dev\r\n? new.txt\r\n", "dev", 0, 0, true},
      {"# branch.head x\nu UU N... 1 2 3 4 a b c d f\n", "x", 0, 0, true},
      {"", "", 0, 0, false},
  };
  for (const auto& c : cases) {
    auto d = parse_status_v2(c.out);
    EXPECT_EQ(d.branch, c.branch) << c.out;
    EXPECT_EQ(d.ahead, c.ahead) << c.out;
    EXPECT_EQ(d.behind, c.behind) << c.out;
    EXPECT_EQ(d.dirty, c.dirty) << c.out;
  }
}

TEST(ProbeHealthReport, LastReleaseAndOpenCounts) {
  struct Case {
    const char* records;
    // The stamp decides, not the position: "2026-03" in front beats "2026-02" behind it. Equal
    // stamps go to the later record. In the last row one stamp is absent and the other is the
    // number 7, which is no text, so the two tie and "b" wins as the later.
    const char* want;  // the id, or null
  } cases[] = {
      {R"([])", nullptr},
      {R"([{"id":"a","fields":{"status":"draft"},"createdAt":"9"}])", nullptr},
      {R"([{"id":"a","fields":{"status":"cut"},"createdAt":"2026-01"},{"id":"b","fields":{"status":"verified"},"createdAt":"2026-02"}])", "b"},
      {R"([{"id":"a","fields":{"status":"cut"},"createdAt":"2026-03"},{"id":"b","fields":{"status":"verified"},"createdAt":"2026-02"}])", "a"},
      {R"([{"id":"a","fields":{"status":"cut"},"createdAt":"2026-03"},{"id":"b","fields":{"status":"cut"},"createdAt":"2026-03"}])", "b"},
      {R"([{"id":"a","fields":{"status":"cut"},"createdAt":"1"},{"id":"b","fields":{"status":"cut"}}])", "a"},
      {R"([{"id":"a","fields":{"status":"cut"}},{"id":"b","fields":{"status":"cut"},"createdAt":7}])", "b"},
  };
  for (const auto& c : cases) {
    auto r = latest_release(j(c.records).as_array());
    if (!c.want) {
      EXPECT_FALSE(r) << c.records;
    } else {
      ASSERT_TRUE(r) << c.records;
      EXPECT_EQ(r->find("id")->as_string(), c.want) << c.records;
    }
  }
  // Two of the five count: "Open" differs in case, one record has no status, and one carries it
  // outside `fields`.
  EXPECT_EQ(open_in(j(R"([{"fields":{"status":"open"}},{"fields":{"status":"Open"}},{"fields":{}},{"status":"open"},{"fields":{"status":"open"}}])").as_array()),
            2u);
}

class ProbeHealthRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the control plane is made and taken back only after it is gone, so the plane sees
    // one value for its whole life.
    env::set_process("REZ_STORE_FORMAT", "1");
    // The answer is read from `$FAKE_DIR` at each start, so a test changes what npm reports by
    // rewriting `outdated.out` or `audit.out`.
    write_file(fakes / "npm",
               "#!/bin/sh\nf=\"$FAKE_DIR/$1.out\"; [ -f \"$f\" ] && cat \"$f\"\nexit 1\n");
    ::chmod((fakes / "npm").c_str(), 0755);
    // The fakes come first, so this npm wins over an installed one. The system folders stay for
    // git and the shell tools, and the test below relies on there being no `cargo-audit` in them.
    path.emplace("PATH", fakes.path().string() + ":/usr/bin:/bin");
    dir.emplace("FAKE_DIR", fakes.path().string());
    write_file(fakes / "outdated.out", R"({"a":{},"b":{}})");
    write_file(fakes / "audit.out", R"({"metadata":{"vulnerabilities":{"critical":0,"high":1,"moderate":0,"low":2}}})");
    plane = std::make_unique<control_plane::InProcess>();
    for (const char* id : {"p1", "p2"})
      ASSERT_EQ(plane->call("POST", "/api/projects", std::string(R"({"id":")") + id + R"(","title":"P","typeId":"general"})").status, 200u);
    repo = plane->root() / "code";
    // Name and mail are passed along so that the commit does not depend on this machine's git
    // settings. `--allow-empty` gives `main` a commit without any file.
    ASSERT_EQ(rez::testing::run_shell("(git init -q -b main '" + repo.string() + "' && git -C '" + repo.string() +
                                      "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m one)")
                  .code,
              0);
    // These files are never added to git, which is why the report shows the repository as dirty.
    write_file(repo / "package.json", "{}");
    write_file(repo / "package-lock.json", "{}");
    // Without this lock the cargo probe would end silently; with it the probe gets as far as
    // missing `cargo-audit` and says so.
    write_file(repo / "Cargo.lock", "");
    // Only p1 gets a repository. p2 stays without one for the last part of the test.
    auto p = project::get(plane->root(), "p1");
    p->meta.repo = repo.string();
    ASSERT_TRUE(project::save(plane->root(), *p));
  }
  void TearDown() override {
    plane.reset();
    env::unset_process("REZ_STORE_FORMAT");
  }
  json::Value health(const std::string& target) {
    auto a = plane->call("GET", target);
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json();
  }
  // Declared before the two settings, so the folder that PATH and FAKE_DIR name is removed after
  // them.
  TempDir fakes;
  std::optional<ScopedEnv> path, dir;
  std::unique_ptr<control_plane::InProcess> plane;
  fs::path repo;
};

TEST_F(ProbeHealthRoute, TheReportItsSkipsAndItsKeeping) {
  json::Value r = health("/api/projects/p1/health");
  json::Object& o = r.as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  // The order of the keys is checked too. There is no `app`, which appears only when an app's own
  // folder was probed for JavaScript.
  EXPECT_EQ(keys, (std::vector<std::string>{"checkedAt", "dir", "npm", "cargo", "git", "releases", "bugs", "debt", "skipped"}));
  EXPECT_EQ(o.find("dir")->as_string(), repo.string());
  EXPECT_EQ(json::write(*o.find("npm")),
            R"({"manager":"npm","outdated":2,"audit":{"critical":0,"high":1,"moderate":0,"low":2}})");
  EXPECT_TRUE(o.find("cargo")->is_null());
  EXPECT_EQ(json::write(*o.find("git")), R"({"branch":"main","ahead":0,"behind":0,"dirty":true})");
  EXPECT_EQ(json::write(*o.find("releases")), R"({"last":null,"at":null})");
  EXPECT_EQ(json::write(*o.find("bugs")), R"({"open":0})");
  const std::string skipped = json::write(*o.find("skipped"));
  EXPECT_NE(skipped.find("cargo: `cargo-audit` is not installed (cargo install cargo-audit)"), std::string::npos) << skipped;
  EXPECT_NE(skipped.find("releases: collection not declared on this project"), std::string::npos) << skipped;

  // Kept: a changed outdated list shows only on a refresh, which is kept in turn.
  write_file(fakes / "outdated.out", R"([1,2,3,4,5])");
  // The file now lists five packages, so a 2 can only come from the kept report.
  EXPECT_EQ(health("/api/projects/p1/health").find("npm")->find("outdated")->as_uint(), 2u);
  // Only "1", "yes" and "true", as written, refresh.
  for (const char* word : {"nope", "0", "YES", "", "TRUE", "%201", "on"})
    EXPECT_EQ(health(std::string("/api/projects/p1/health?refresh=") + word).find("npm")->find("outdated")->as_uint(), 2u)
        << word;
  EXPECT_EQ(health("/api/projects/p1/health?refresh=true").find("npm")->find("outdated")->as_uint(), 5u);
  write_file(fakes / "outdated.out", R"([])");
  // The file is an empty list by now, so the 5 shows that the refresh replaced the kept report and
  // did not just bypass it.
  EXPECT_EQ(health("/api/projects/p1/health").find("npm")->find("outdated")->as_uint(), 5u);
  EXPECT_EQ(health("/api/projects/p1/health?refresh=yes").find("npm")->find("outdated")->as_uint(), 0u);
  EXPECT_EQ(health("/api/projects/p1/health?refresh=1").find("git")->find("dirty")->as_bool(), true);
  // A repeated parameter is refused even though both values agree.
  auto twice = plane->call("GET", "/api/projects/p1/health?refresh=1&refresh=1");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `refresh`");

  // No repository and no other folder: no probe runs, the counts still do.
  json::Value bare = health("/api/projects/p2/health");
  for (const char* k : {"dir", "npm", "cargo", "git"}) EXPECT_TRUE(bare.find(k)->is_null()) << k;
  // The repository is resolved before any other step, so its sentence comes first in the list.
  EXPECT_TRUE(bare.find("skipped")->as_array().front().as_string().starts_with("repository: ")) << json::write(bare);
  EXPECT_EQ(json::write(*bare.find("debt")), R"({"open":0})");
  EXPECT_EQ(plane->call("GET", "/api/projects/nope/health").status, 404u);
}

}  // namespace
}  // namespace rez::health
