// The TanStack runner against a fake npx first on PATH that records its
// arguments: the argument lists, the refusals before anything runs, and a
// run past its limit ended with its process group.
#include "base/env/env.hpp"
#include "files/tanstack_cli/tanstack_cli.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/testing/testing.hpp"

namespace rez::tanstack_cli {
namespace {

// Must outlive the calls under test, since its destructor puts the old PATH back. The destructor
// body runs before dir is destroyed, so PATH no longer names the folder when it goes.
struct FakeNpx {
  testing::TempDir dir;
  std::string old_path;
  FakeNpx() {
    // The script overwrites the args file at every run, one argument per line, so args() shows the
    // latest run only. Its $3 is the subcommand, after -y and the package name. It exits with 3 to
    // give the tests a failure that still has output.
    testing::write_file(dir / "bin/npx",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/../args\"\n"
                        "if [ \"$3\" = slow ]; then sleep 30; fi\necho '{\"ok\":1}'\nexit 3\n");
    ::chmod((dir / "bin/npx").c_str(), 0755);
    old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    rez::env::set_process("PATH", ((dir / "bin").string() + ":" + old_path).c_str());
  }
  ~FakeNpx() { rez::env::set_process("PATH", old_path.c_str()); }
  std::string args() const { return testing::read_file(dir / "args"); }
};

TEST(TanstackCli, ArgumentListsAndRefusals) {
  FakeNpx npx;
  // One call covers trimming, an absent framework that adds no flag, and a limit of 0 raised to 1.
  auto r = search_docs(npx.dir.path(), "  router loaders ", std::string("router"), std::nullopt, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(npx.args(), "-y\n@tanstack/cli\nsearch-docs\nrouter loaders\n--library\nrouter\n--limit\n1\n--json\n");
  // ok follows the exit status 3, not the "ok":1 the program printed.
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "{\"ok\":1}\n");
  ASSERT_TRUE(search_docs(npx.dir.path(), "q", std::nullopt, std::nullopt, 500));
  EXPECT_NE(npx.args().find("--limit\n50\n"), std::string::npos);
  EXPECT_EQ(search_docs(npx.dir.path(), "--help", std::nullopt, std::nullopt, std::nullopt).error().message,
            "'--help' looks like a flag, not a value — refused");
  TanstackCliBody body;
  body.subcommand = "create";
  ASSERT_TRUE(create(npx.dir.path(), body));
  EXPECT_EQ(npx.args(), "-y\n@tanstack/cli\ncreate\n--yes\n--json\n");
  // The second add-on trims to nothing, so the list is refused although the first is good.
  body.add_ons = {"a", " "};
  EXPECT_EQ(create(npx.dir.path(), body).error().message, "value must not be empty");
  EXPECT_EQ(not_proxied("add"), "'add' is not proxied — only create|search-docs run through this tool");
  EXPECT_EQ(run({}, npx.dir.path(), std::chrono::seconds(1)).error().message, "tanstack_cli: empty argv");
}

TEST(TanstackCli, ARunPastItsLimitIsEnded) {
  FakeNpx npx;
  // The script sleeps 30 seconds for "slow", far past the 300 ms limit. The time-out must still
  // arrive as a value, with no exit code.
  auto r = run({"npx", "-y", "@tanstack/cli", "slow"}, npx.dir.path(), std::chrono::milliseconds(300));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ok);
  EXPECT_FALSE(r->exit_code);
}

}  // namespace
}  // namespace rez::tanstack_cli
