// rezdev guards, spend and audit on the built program.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

TEST(GuardsRezdev, ReadJudgeAndPrice) {
  auto read = rezdev("guards read", R"({"command":"FOO=1 sudo git commit -n > out.txt | cat"})");
  ASSERT_EQ(read.code, 0) << read.err;
  // The words keep FOO=1 and sudo, while the head skips both to reach git. The redirection target
  // leaves the words, and cat counts as redirected because a pipe feeds it.
  EXPECT_EQ(read.out,
            R"({"segments":[{"words":["FOO=1","sudo","git","commit","-n"],"targets":["out.txt"],"inputRedirected":false,)"
            R"("head":{"assignments":[["FOO","1"]],"program":"git"}},{"words":["cat"],"targets":[],"inputRedirected":true,)"
            R"("head":{"assignments":[],"program":"cat"}}]})"
            "\n");
  // The relative target is taken from cwd, which puts it under the root.
  EXPECT_EQ(rezdev("guards readonly", R"({"command":"ls > notes.txt","cwd":"/tmp/r","root":"/tmp/r"})").out,
            "\"it redirects output into notes.txt\"\n");
  // With no root given, cwd serves as the root; /var/x lies outside it, so there is no reason to
  // refuse.
  EXPECT_EQ(rezdev("guards readonly", R"({"command":"ls > /var/x","cwd":"/tmp/r"})").out, "null\n");
  {
    // The repository's other worktrees and the named folders are the
    // checkout too.
    rez::testing::TempDir t;
    // The three folders are siblings, so none is covered merely by lying under another.
    const std::string main = (t.path() / "main").string(), wt = (t.path() / "wt").string(),
                      proj = (t.path() / "proj").string();
    // The worktree needs a commit to branch from, hence the empty one. The identity is given on
    // the command line so the commit does not depend on the machine's git configuration.
    const auto made = rez::testing::run_shell("mkdir -p '" + proj + "' && git init -q '" + main + "' && cd '" + main +
                                              "' && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m i && " +
                                              "git worktree add -q '" + wt + "' -b topic");
    ASSERT_EQ(made.code, 0) << made.err;
    // `roots` is raw JSON text put before the closing brace, so it must be empty or start with a
    // comma.
    auto ask = [&](const std::string& target, const std::string& roots) {
      return rezdev("guards readonly", R"({"command":"touch )" + target + R"(","cwd":")" + wt + R"(","root":")" + wt +
                                           R"(")" + roots + "}")
          .out;
    };
    // The root sent is wt; main is recognised only through git's worktree list.
    EXPECT_EQ(ask(main + "/a", ""), "\"`touch` changes " + main + "/a\"\n");
    EXPECT_EQ(ask(proj + "/a", ""), "null\n");
    EXPECT_EQ(ask(proj + "/a", R"(,"roots":[")" + proj + R"("])"), "\"`touch` changes " + proj + "/a\"\n");
    // Naming proj does not widen the checkout to unrelated folders.
    EXPECT_EQ(ask("/tmp/elsewhere", R"(,"roots":[")" + proj + R"("])"), "null\n");
  }
  auto check = rezdev("guards check", R"({"payload":{"tool_name":"Bash","tool_input":{"command":"git push --no-verify"}},"cwd":"/tmp/r"})");
  // Only the start of the message is compared, so its later wording can change freely.
  EXPECT_EQ(check.out.rfind(R"({"guard":"no-verify-guard","message":"`git push --no-verify` skips)", 0), 0u) << check.out;
  // An array is valid JSON but not the object the command needs.
  EXPECT_EQ(rezdev("guards check", "[]").code, 1);
  // A provider prefix, capitals and a date suffix still lead to a price; a name without one prints
  // null below.
  EXPECT_EQ(rezdev("spend price anthropic/Claude-Sonnet-4-6-20261101").out,
            R"({"input":3.0,"output":15.0,"cacheWrite":3.75,"cacheRead":0.3})" "\n");
  EXPECT_EQ(rezdev("spend price nothing-1").out, "null\n");
  rez::testing::TempDir t;
  auto audit = rezdev("audit " + t.path().string());
  EXPECT_EQ(audit.out.rfind(R"({"verdict":"clean")", 0), 0u) << audit.out;
}

}  // namespace
