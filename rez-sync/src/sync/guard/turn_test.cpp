// The guard in a whole sync turn, through rezdev: a private key committed
// holds the push back and leaves the remote as it was; once the person says
// its fingerprint is not a secret, the turn pushes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "sync/git/git.hpp"

namespace rez::guard {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::string git_text_turn(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = sync::git::exec_text(sync::git::GitCall(dir), args);
  return r ? *r : "error: " + r.error().text();
}

TEST(GuardTurn, AKeyHoldsThePushUntilAllowed) {
  testing::TempDir t;
  const fs::path p = t / "ra/p";
  write_file(p / "rez.json", "{\"id\":\"p\"}\n");
  write_file(p / "tasks/t1.md", "---\nid: t1\n---\n");
  ASSERT_EQ(testing::rezdev("sync adopt " + p.string() + " p --device aaaaaaaa --person Ann").code, 0);
  ASSERT_EQ(sync::git::exec_text(sync::git::GitCall(t.path()), {"init", "-q", "--bare", "remote.git"}).has_value(), true);
  const std::string remote = "file://" + (t / "remote.git").string();
  const std::string turn = "sync turn " + p.string() + " " + remote + " --device aaaaaaaa";
  auto first = testing::rezdev(turn);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string pushed_head = git_text_turn(t / "remote.git", {"rev-parse", "main"});

  write_file(p / "notes/key.md", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n");
  auto held = testing::rezdev(turn);
  ASSERT_EQ(held.code, 0) << held.err;
  auto v = json::parse(held.out);
  ASSERT_TRUE(v) << held.out;
  const auto& o = v->as_object();
  EXPECT_FALSE(o.find("pushed")->as_bool());
  const auto& findings = o.find("findings")->as_array();
  ASSERT_EQ(findings.size(), 1u) << held.out;
  const auto& f = findings[0].as_object();
  EXPECT_EQ(f.find("path")->as_string(), "notes/key.md");
  EXPECT_EQ(f.find("line")->as_uint(), 1u);
  EXPECT_EQ(f.find("rule")->as_string(), "private-key");
  EXPECT_FALSE(f.contains("value"));
  EXPECT_EQ(held.out.find("b3BlbnNz"), std::string::npos);
  EXPECT_EQ(git_text_turn(t / "remote.git", {"rev-parse", "main"}), pushed_head);

  auto allowed = testing::rezdev("sync guard allow " + p.string() + " " + f.find("fingerprint")->as_string());
  ASSERT_EQ(allowed.code, 0) << allowed.err;
  auto pushed = testing::rezdev(turn);
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_TRUE(json::parse(pushed.out)->as_object().find("pushed")->as_bool()) << pushed.out;
  EXPECT_EQ(git_text_turn(t / "remote.git", {"rev-parse", "main"}), git_text_turn(p, {"rev-parse", "HEAD"}));
}

}  // namespace
}  // namespace rez::guard
