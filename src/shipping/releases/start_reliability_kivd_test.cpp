// Release starts under a kill: kivd is SIGKILLed at many moments of a
// pipeline release start and started again on the same home. Every version
// file reads whole (the old version or the new one), the checkout holds no
// half commit and no temp file, the releases read, and the next start
// releases cleanly — no half-made release is left in the way.
#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "pipeline/spec/spec.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using namespace std::chrono_literals;

std::string version_in(const fs::path& file, const std::string& outer = "") {
  auto parsed = json::parse(testing::read_file(file));
  if (!parsed) return "<not JSON: " + testing::read_file(file) + ">";
  const json::Value& at = outer.empty() ? *parsed : kf::member(*parsed, outer);
  return kf::str(at, "version");
}

TEST(ReleaseStartReliability, AKillDuringAStartLeavesWholeFilesAndNoHalfRelease) {
  kf::Home home;
  const fs::path repo = home.dir / "repo";
  kf::new_repo(repo);
  pipeline::PipelineSpec spec;
  spec.app = "shop";
  spec.versioning.source = pipeline::VersionRef{"package.json", "version"};
  spec.versioning.also = {{"app.json", "expo.version"}};
  ASSERT_TRUE(pipeline_spec::save(repo, spec).has_value());
  testing::write_file(repo / "package.json", "{\n  \"name\": \"shop\",\n  \"version\": \"1.0.0\"\n}\n");
  testing::write_file(repo / "app.json", "{\"expo\": {\"version\": \"1.0.0\"}}\n");
  kf::git_at(repo, {"add", "-A"});
  kf::git_at(repo, {"commit", "-qm", "pipeline"});

  const std::map<std::string, std::string> env{{"MACHINE_TOKEN", kf::kToken}};
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  std::optional<kf::Child> k;
  auto start = [&]() -> std::uint16_t {
    fs::remove(home.data() / "kivd.json");
    k.emplace(home, args, env);
    auto info = kf::wait_info(home.data());
    if (!info) return 0;
    const std::uint16_t port = kf::port_of(*info);
    return kf::wait_healthy(port) ? port : 0;
  };
  std::uint16_t port = start();
  ASSERT_NE(port, 0) << k->err();
  ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding","repo":false})")->status,
            200u);
  ASSERT_EQ(kf::call(port, "POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}")
                ->status,
            200u);
  const std::string path = "/api/projects/p1/pipeline/releases/start";

  int killed_mid_way = 0;
  for (int round = 0; round < 12; ++round) {
    const std::string before = kf::git_at(repo, {"rev-parse", "HEAD"});
    const std::string old = version_in(repo / "package.json");
    std::thread asker([&] { (void)kf::call(port, "POST", path, R"({"bump":"patch"})", "ui"); });
    // From at once to well after the answer: the kill falls before, inside
    // and after the writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * round * 4));
    k->signal(SIGKILL);
    EXPECT_EQ(k->wait(), 128 + SIGKILL);
    asker.join();
    // A git the killed service started may still be finishing.
    for (int i = 0; i < 100 && fs::exists(repo / ".git/index.lock"); ++i) std::this_thread::sleep_for(50ms);
    port = start();
    ASSERT_NE(port, 0) << k->err();
    // Asked at once, before the start-up sweep may have run, the list holds
    // only releases that were made: each has its tag.
    auto first = kf::call(port, "GET", "/api/projects/p1/pipeline/releases");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200u) << first->body;
    const std::string tags = kf::git_at(repo, {"tag", "-l"});
    const json::Value first_list = first->json();
    const json::Value& releases = first_list.is_array() ? first_list : kf::member(first_list, "releases");
    if (releases.is_array())
      for (const auto& r : releases.as_array()) {
        const std::string v = kf::str(kf::member(r, "fields"), "version");
        EXPECT_NE(("\n" + tags + "\n").find("\nshop-v" + v + "\n"), std::string::npos)
            << "round " << round << ": v" << v << " is listed without its tag";
      }

    const std::string head = kf::git_at(repo, {"rev-parse", "HEAD"});
    const std::string now_version = version_in(repo / "package.json");
    if (head != before) {
      EXPECT_EQ(kf::git_at(repo, {"rev-parse", "HEAD~1"}), before) << "round " << round;
      EXPECT_EQ(kf::git_at(repo, {"log", "-1", "--format=%s"}), "release: shop v" + now_version) << "round " << round;
      EXPECT_EQ(kf::git_at(repo, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}), "app.json\npackage.json");
      EXPECT_NE(now_version, old);
    } else {
      ++killed_mid_way;
    }
    // Once the service is back nothing is left half done: the files hold
    // HEAD's version, nothing else is in the checkout, and a committed
    // release has its tag.
    EXPECT_EQ(kf::git_at(repo, {"status", "--porcelain", "--untracked-files=all"}), "") << "round " << round;
    EXPECT_EQ(version_in(repo / "app.json", "expo"), version_in(repo / "package.json")) << "round " << round;
    if (head != before)
      EXPECT_EQ(kf::git_at(repo, {"rev-parse", "shop-v" + now_version + "^{commit}"}), head) << "round " << round;
    auto listed = kf::call(port, "GET", "/api/projects/p1/pipeline/releases");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200u) << listed->body;
    EXPECT_TRUE(json::parse(listed->body).has_value());
  }
  EXPECT_GT(killed_mid_way, 0) << "no kill fell before the release commit";

  // The next start releases the next version whatever the kills left.
  const std::string last = version_in(repo / "package.json");
  auto next = kf::call(port, "POST", path, R"({"bump":"patch"})", "ui");
  ASSERT_TRUE(next);
  ASSERT_EQ(next->status, 200u) << next->body;
  EXPECT_NE(kf::str(next->json(), "version"), last);
  EXPECT_EQ(kf::git_at(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
  // Every release record reads, and no version has two.
  auto listed = kf::call(port, "GET", "/api/projects/p1/c/releases");
  ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : "no answer");
  std::set<std::string> versions;
  const json::Value all = listed->json();
  const json::Value& records = all.is_array() ? all : kf::member(all, "records");
  for (const auto& r : records.as_array()) {
    const std::string v = kf::str(kf::member(r, "fields"), "version");
    EXPECT_TRUE(versions.insert(v).second) << v << " has two records";
  }
  kf::settle();
  k->signal(SIGINT);
  EXPECT_EQ(k->wait(), 0) << k->err();
}

}  // namespace
}  // namespace rez
