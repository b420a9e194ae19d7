/*
 * Runs the snapshot comparison over a real git repository made in a temporary folder for each
 * test. The fixture commits four one-line files; a test then alters the tree around two snapshots,
 * or builds the later snapshot by hand, and checks the resulting inputs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "seats/agent_changes/shell_call.hpp"
#include "seats/agent_changes/snapshot.hpp"
#include "base/testing/testing.hpp"

namespace ac = rez::agent_changes;
namespace fs = std::filesystem;

namespace {

class ShellCall : public ::testing::Test {
 protected:
  rez::testing::TempDir dir;
  fs::path repo() const { return dir / "repo"; }
  void SetUp() override {
    // Back-offs live in a process-wide map, so one left by an earlier test could make a snapshot
    // fail here.
    ac::forget_backoff();
    fs::create_directories(repo());
    run("git init -q && git config user.email t@t && git config user.name t");
    for (const char* f : {"kept.txt", "gone.txt", "twice.txt", "back.txt"}) rez::testing::write_file(repo() / f, "one\n");
    run("git add -A && git commit -qm init");
  }
  // The assertion ends this helper, not the calling test, though the test is still marked as
  // failed.
  void run(const std::string& cmd) { ASSERT_EQ(rez::testing::run_shell("cd '" + repo().string() + "' && " + cmd).code, 0) << cmd; }
  ac::HashedSnapshot snap() {
    auto s = ac::take(repo());
    EXPECT_TRUE(s);
    return s ? *s : ac::HashedSnapshot{};
  }
  ac::CallContext cx() const { return {"claude", "a1", "s1", "Bash", std::nullopt, repo(), repo(), 1767225600000}; }
};

TEST_F(ShellCall, CallChangesBecomeInputs) {
  // These three paths are already changed when the first snapshot is taken, which separates them
  // from the paths the call touches first.
  rez::testing::write_file(repo() / "twice.txt", "two\n");
  rez::testing::write_file(repo() / "untracked.txt", "u1\n");
  rez::testing::write_file(repo() / "back.txt", "changed\n");
  const auto before = snap();
  rez::testing::write_file(repo() / "twice.txt", "three\n");
  rez::testing::write_file(repo() / "untracked.txt", "u2\n");
  // Back to the committed content, so git no longer lists the path and the later snapshot lacks
  // it.
  rez::testing::write_file(repo() / "back.txt", "one\n");
  rez::testing::write_file(repo() / "new.txt", "n\n");
  rez::testing::write_file(repo() / "kept.txt", "edited\n");
  fs::remove(repo() / "gone.txt");
  rez::testing::write_file(repo() / ".env", "KEY=1\n");
  const auto after = snap();
  auto inputs = ac::diff_shell_call(repo(), before, after, "tu1", cx());
  std::map<std::string, ac::ChangeInput> by;
  for (auto& in : inputs) by.emplace(in.path, std::move(in));
  EXPECT_FALSE(by.contains("back.txt"));
  ASSERT_TRUE(by.contains("twice.txt"));
  EXPECT_EQ(by["twice.txt"].op, ac::ChangeOp::Edit);
  EXPECT_TRUE(by["twice.txt"].before_hash && by["twice.txt"].after_hash);
  // It was already changed before the call, so no patch is read for it.
  EXPECT_FALSE(by["twice.txt"].content);
  EXPECT_EQ(by["untracked.txt"].op, ac::ChangeOp::Edit);
  EXPECT_EQ(by["new.txt"].op, ac::ChangeOp::Create);
  EXPECT_NE(by["new.txt"].content.value_or("").find("+n"), std::string::npos);
  EXPECT_EQ(by["new.txt"].key, "bash:tu1:new.txt");
  EXPECT_EQ(by["kept.txt"].op, ac::ChangeOp::Edit);
  // From "one" to "edited" is one line removed and one added; the two file header lines are not
  // counted.
  EXPECT_EQ(by["kept.txt"].adds, 1u);
  EXPECT_EQ(by["kept.txt"].dels, 1u);
  EXPECT_EQ(by["gone.txt"].op, ac::ChangeOp::Delete);
  EXPECT_FALSE(by["gone.txt"].after_hash);
  EXPECT_EQ(by[".env"].patch_state, ac::PatchState::Withheld);
  EXPECT_EQ(by[".env"].source, ac::ChangeSource::BashSnapshot);
}

TEST_F(ShellCall, OnlyTheFirstHundredPathsAreLookedAt) {
  const auto before = snap();
  for (int i = 0; i < 150; ++i) rez::testing::write_file(repo() / ("f" + std::to_string(1000 + i) + ".txt"), "x\n");
  ac::HashedSnapshot after;
  // Built by hand with no hashes. The earlier snapshot is of a clean tree, so each of the 150
  // entries is new and the cap alone brings the result to 100.
  for (int i = 0; i < 150; ++i) after["f" + std::to_string(1000 + i) + ".txt"] = {std::nullopt, '?'};
  EXPECT_EQ(ac::diff_shell_call(repo(), before, after, "tu2", cx()).size(), 100u);
}

}  // namespace
