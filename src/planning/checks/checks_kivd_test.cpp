// The check-run routes through the real kivd: a declared check run as a
// real child and recorded, the checks view, what the child's environment
// lacks, a second run refused while the first goes, and the refusals.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace kf = kivd_fixture;
namespace fs = std::filesystem;

// Puts status and sentence into one text, so a single comparison covers both.
std::string error_of_checks(const kf::Answer& a) { return std::to_string(a.status) + " " + kf::str(a.json(), "error"); }

// The run ids follow the order of the calls: t gets chk_001, env chk_002 and slow chk_003. Adding
// a run in between shifts the ids expected further down.
TEST(CheckRunsOverHttp, RunRecordedViewedAndRefused) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_VAULT_TOKEN", "vault-secret"}, {"REZ_CHECK_SCOPE", "off"}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path repo = s.home.root() / "p1/repo";
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  testing::write_file(repo / ".rez/run.json",
                      R"({"scripts":[{"id":"t","argv":["sh","-c","echo hi; exit 3"]},)"
                      R"({"id":"env","command":"echo m=$MACHINE_TOKEN v=$REZ_VAULT_TOKEN ci=$CI"},)"
                      R"({"id":"slow","command":"sleep 2; echo late"}]})");
  auto put = s.call("PUT", "/api/projects/p1/process",
                    R"({"process":{"profile":"p","stages":[{"id":"s1","label":"One"}],"checks":{)"
                    R"("t":{"script":"t","required":true},"env":{"script":"env"},"slow":{"script":"slow"}}}})");
  ASSERT_EQ(put.status, 200u) << put.body;

  auto ran = s.call("POST", "/api/projects/p1/check-runs", R"({"checkId":"t"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  const json::Value answer = ran.json();
  const json::Value& run = kf::member(answer, "run");
  EXPECT_EQ(kf::str(run, "id"), "chk_001");
  // A check that fails is still a run that worked: the route answers 200 and the child's exit code
  // 3 is carried in the record.
  EXPECT_EQ(kf::member(run, "exitCode"), json::Value(std::int64_t{3})) << ran.body;
  EXPECT_EQ(json::write(kf::member(run, "tail")), R"(["hi"])");
  // The child ended before the answer was sent, and the member is then left out, not set to false.
  EXPECT_EQ(run.find("stillRunning"), nullptr);
  EXPECT_TRUE(fs::exists(s.home.root() / "p1/checks.json"));

  auto view = s.call("GET", "/api/projects/p1/check-runs");
  ASSERT_EQ(view.status, 200u) << view.body;
  const json::Value v = view.json();
  const json::Value& t = kf::member(kf::member(v, "checks"), "t");
  // The exit code 3 makes the check not green, while problem stays null: a failed run is not
  // reported as a problem with the check.
  EXPECT_EQ(kf::member(t, "green"), json::Value(false)) << view.body;
  EXPECT_EQ(kf::str(kf::member(t, "last"), "id"), "chk_001");
  EXPECT_EQ(kf::member(t, "problem"), json::Value(nullptr)) << view.body;
  EXPECT_EQ(kf::member(v, "runs").as_array().size(), 1u);
  EXPECT_NE(v.find("target"), nullptr);

  // The child gets neither the machine token nor the vault's variables.
  auto env = s.call("POST", "/api/projects/p1/check-runs", R"({"checkId":"env"})");
  ASSERT_EQ(env.status, 200u) << env.body;
  // The shell expands an unset variable to nothing, so "m=" and "v=" show that both are absent
  // from the child, although the server itself was started with them. CI is set to 1 for the
  // child.
  EXPECT_EQ(json::write(kf::member(kf::member(env.json(), "run"), "tail")), R"(["m= v= ci=1"])");
  auto green = s.call("GET", "/api/projects/p1/check-runs").json();
  EXPECT_EQ(kf::member(kf::member(kf::member(green, "checks"), "env"), "green"), json::Value(true));
  EXPECT_EQ(kf::str(kf::member(green, "runs").as_array()[0], "id"), "chk_002") << "newest first";

  // A second run of a check still going is refused.
  std::thread first([&] { (void)s.call("POST", "/api/projects/p1/check-runs", R"({"checkId":"slow"})"); });
  // Waits until the slow run shows up as the check's latest. Without this the second request could
  // arrive before the one on the thread and be the one that starts. The script's two seconds of
  // sleep leave time for the refusal.
  const json::Value going = s.poll("/api/projects/p1/check-runs", [](const json::Value& v) {
    const json::Value* l = kf::member(kf::member(v, "checks"), "slow").find("last");
    return l && l->is_object();
  });
  auto again = s.call("POST", "/api/projects/p1/check-runs", R"({"checkId":"slow"})");
  EXPECT_EQ(error_of_checks(again), "409 check 'slow' is already running as chk_003 — poll GET /api/projects/:id/check-runs "
                             "until it finishes")
      << json::write(going);
  // The thread uses s by reference and must be joined before it is destroyed, or the program
  // terminates. The join also waits for the slow run's answer.
  first.join();

  // The declared names come back sorted as env, slow, t, although the process lists t first. The
  // last case uses a folder that exists, so it passes the directory test and is refused for not
  // being among the repository's worktrees.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"checkId":"x"})", "404 no check 'x' in this project's process — declared: env, slow, t. Add one with PATCH "
                             "/api/projects/:id/process {checks: {x: {script: <run-script id>}}}"},
      {R"({"checkId":"t","worktree":"/no/such/folder"})", "400 '/no/such/folder' is not a directory that exists"},
      {R"({"checkId":"t","worktree":")" + repo.parent_path().string() + R"("})",
       "400 '" + repo.parent_path().string() + "' is not a current worktree of this project's repository"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of_checks(s.call("POST", "/api/projects/p1/check-runs", c.body)), c.error);
}

}  // namespace
// A run the changelog cannot note is refused and closed, so the check is
// not left busy: once the changelog can be written again, the check runs.
TEST(CheckRunsOverHttp, ARunRefusedAtItsChangelogEntryLeavesTheCheckFree) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_CHECK_SCOPE", "off"}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  testing::write_file(s.home.root() / "p1/repo/.rez/run.json", R"({"scripts":[{"id":"t","argv":["sh","-c","echo hi"]}]})");
  auto put = s.call("PUT", "/api/projects/p1/process",
                    R"({"process":{"profile":"p","stages":[{"id":"s1","label":"One"}],"checks":{"t":{"script":"t"}}}})");
  ASSERT_EQ(put.status, 200u) << put.body;
  // This month's changelog file of the project's folder store.
  fs::path log;
  // The rest of the file name varies, so the file is found by its prefix.
  for (const auto& e : fs::directory_iterator(s.home.root() / "p1/log"))
    if (e.path().filename().string().starts_with("changelog-")) log = e.path();
  ASSERT_FALSE(log.empty());
  const fs::path kept = log.string() + ".kept";
  // Moved aside, not deleted, so the entries already written come back for the second attempt.
  fs::rename(log, kept);
  // A folder under the file's name cannot be opened for writing whatever the user's rights,
  // whereas a read-only file would still open for root.
  fs::create_directories(log);  // the changelog cannot be appended to
  auto refused = s.call("POST", "/api/projects/p1/check-runs", R"({"checkId":"t"})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  // The folder has to go first, as a file cannot be renamed onto a folder.
  fs::remove(log);
  fs::rename(kept, log);
  // The same check is asked for on the same server without a restart. Had the refused run stayed
  // open, this would be answered as already running.
  auto ran = s.call("POST", "/api/projects/p1/check-runs", R"({"checkId":"t"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_EQ(json::write(kf::member(kf::member(ran.json(), "run"), "tail")), R"(["hi"])");
}

}  // namespace rez
