// Razud's build run against a fake razud on PATH, its output's texts and
// the last-build marker.
#include "base/env/env.hpp"
#include "kg/razud/build.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "kg/razud/razud.hpp"

namespace {

using namespace rez;
namespace fs = std::filesystem;

// Pins the exact order of the arguments with each switch on, and the trimming of " lib " to "lib".
TEST(RazudBuild, ArgumentsAndTheFoldersChecks) {
  razud::BuildOptions o;
  o.include_dirs = {" lib "};
  o.only_dirs = {"src"};
  o.deep = o.lsp = o.follow_submodules = true;
  o.workers = 4;
  auto args = razud::build_args("/r", o);
  ASSERT_TRUE(args);
  std::string joined;
  for (const auto& a : *args) joined += a + " ";
  EXPECT_EQ(joined, "build /r --no-ignore --deep --allow-partial --lsp --follow-submodules -j 4 --include-dir lib "
                    "--only-dir src ");
  // Each refused folder has its own sentence: a blank value, one that would be read as a flag, and
  // one that climbs out of the repository.
  struct Case {
    const char* dir;
    const char* error;
  } refused[] = {{"  ", "that value is empty"},
                 {"-rf", "'-rf' looks like a flag, not a value \u2014 refused"},
                 {"a/../../b", "'a/../../b' is not a path inside the repository"}};
  for (const auto& c : refused) {
    razud::BuildOptions bad;
    bad.only_dirs = {c.dir};
    EXPECT_EQ(razud::build_args("/r", bad).error().message, c.error);
  }
}

// Covers the readers of razud's output with no process started.
TEST(RazudBuild, OutputTexts) {
  EXPECT_EQ(razud::parse_version("razud v0.16.0,\n"), "0.16.0");
  EXPECT_EQ(razud::parse_version("razud 16"), std::nullopt);
  EXPECT_EQ(razud::parse_version("vv1.2."), "1.2");
  // The last entry is 2 to the power of 64, one more than the type can hold, so it must give
  // nothing and not wrap to 0.
  struct Case {
    const char* in;
    std::optional<std::uint64_t> out;
  } counts[] = {{" 1,234 nodes", 1234}, {"+7", 7}, {"+", std::nullopt}, {"-1", std::nullopt},
                {"", std::nullopt},     {"12x", std::nullopt}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : counts) EXPECT_EQ(razud::parse_count(c.in), c.out) << c.in;
  using Counts = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(razud::summary_counts("indexing\nnodes: 12\nedges: 3,400\n"), Counts(12, 3400));
  EXPECT_EQ(razud::summary_counts("nothing"), Counts(0, 0));
  // The input has 3003 bytes. The last 2000 are 1999 letters and the newline, and trimming drops
  // the newline.
  EXPECT_EQ(razud::output_tail("  " + std::string(3000, 'x') + "\n").size(), 1999u);
}

TEST(RazudBuild, TheRunSeesOnlyItsOwnRazudVariablesAndNoToken) {
  rez::testing::TempDir d;
  // The fake razud writes its arguments, folder and environment to a log, then prints 5 nodes and
  // 9 edges. Once a file named "fail" exists beside it, it prints an error and exits with 2
  // instead. The log is overwritten on each run, so a read shows the latest run alone.
  rez::testing::write_file(d / "razud", "#!/bin/sh\n{ echo \"argv: $*\"; echo \"cwd: $(pwd)\"; env | sed 's/^/env: /'; } > '" +
                                            (d / "log").string() +
                                            "'\n[ -f '" + (d / "fail").string() +
                                            "' ] && { echo 'it broke' >&2; exit 2; }\necho 'nodes: 5'\necho 'edges: 9'\n");
  ::chmod((d / "razud").c_str(), 0755);
  const std::string old = ::getenv("PATH") ? ::getenv("PATH") : "";
  // The fake's folder goes first on PATH so that it is found before an installed razud; the old
  // PATH stays behind it because the script needs env and sed.
  rez::env::set_process("PATH", (d.path().string() + ":" + old).c_str());
  // Both values stand in this process's environment, where a child would normally inherit them.
  // The log must show neither.
  rez::env::set_process("RAZUD_API_KEY", "inherited-key");
  rez::env::set_process("REZ_API_TOKEN", "terminal-secret");
  rez::testing::TempDir repo;
  razud::BuildOptions o;
  o.deep = true;
  o.deep_env = razud::DeepEnv{"anthropic", "m1", "the-deep-key", std::nullopt};
  auto rec = razud::run_build(repo.path(), o);
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(rec->nodes, 5u);
  EXPECT_EQ(rec->edges, 9u);
  EXPECT_TRUE(rec->ok && rec->deep);
  std::string log = rez::testing::read_file(d / "log");
  EXPECT_NE(log.find("env: RAZUD_API_KEY=the-deep-key"), std::string::npos) << log;
  EXPECT_EQ(log.find("inherited-key"), std::string::npos);
  EXPECT_EQ(log.find("terminal-secret"), std::string::npos);
  EXPECT_NE(log.find("env: RAZUD_NO_STATUSLINE=1"), std::string::npos);
  EXPECT_NE(log.find("cwd: " + repo.path().string()), std::string::npos);

  // Without deep settings the variable must be absent altogether, even though this process still
  // has it set.
  auto plain = razud::run_build(repo.path(), razud::BuildOptions{});
  ASSERT_TRUE(plain);
  log = rez::testing::read_file(d / "log");
  EXPECT_EQ(log.find("RAZUD_API_KEY"), std::string::npos) << log;
  // From here on the fake fails, and its error text must arrive trimmed at the end of the message.
  rez::testing::write_file(d / "fail", "");
  auto failed = razud::run_build(repo.path(), razud::BuildOptions{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "razud build failed on " + repo.path().string() + " \u2014 stderr tail: it broke");
  rez::env::set_process("PATH", old.c_str());
  rez::env::unset_process("RAZUD_API_KEY");
  rez::env::unset_process("REZ_API_TOKEN");
}

// The project folder "p1" exists but its kg folder does not, so the first write also shows that kg
// is made on demand. For "gone" nothing may appear.
TEST(RazudBuild, TheMarkerIsWrittenWholeButNeverMakesAGoneProjectAgain) {
  rez::testing::TempDir root;
  fs::create_directories(root / "p1");
  razud::LastBuildMarker m{"2026-12-28T15:00:00Z", 10, 5, 9, false, true, std::nullopt};
  razud::write_last_build(root.path(), "p1", m);
  EXPECT_EQ(rez::testing::read_file(root / "p1/kg/razud-last-build.json"),
            json::write_pretty(json::to_value(m)));
  // An unset error leaves no key behind, not a null.
  EXPECT_EQ(json::write(json::to_value(m)).find("error"), std::string::npos);
  razud::write_last_build(root.path(), "gone", m);
  EXPECT_FALSE(fs::exists(root / "gone"));
}

}  // namespace

namespace {

// Starts from a project without a marker, then writes one and damages the file step by step.
TEST(RazudBuild, TheLastBuildMarkerIsReadBackWholeOrNotAtAll) {
  rez::testing::TempDir root;
  std::filesystem::create_directories(root / "p1");
  EXPECT_FALSE(rez::razud::last_build_marker(root.path(), "p1"));  // never built
  EXPECT_FALSE(rez::razud::last_build_marker(root.path(), "../p1"));
  rez::razud::LastBuildMarker m;
  m.at = "2026-01-01T00:00:00Z";
  m.ms = 12;
  m.nodes = 3;
  m.ok = true;
  rez::razud::write_last_build(root.path(), "p1", m);
  auto got = rez::razud::last_build_marker(root.path(), "p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->nodes, 3u);
  EXPECT_TRUE(got->ok);
  const auto file = root / "p1/kg/razud-last-build.json";
  const std::string whole = rez::testing::read_file(file);
  // Half of the text is an object that never closes, so the fields already read must not come back
  // as a partial marker.
  rez::testing::write_file(file, whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(rez::razud::last_build_marker(root.path(), "p1"));  // truncated
  rez::testing::write_file(file, whole + " []");
  EXPECT_FALSE(rez::razud::last_build_marker(root.path(), "p1"));  // something after the object
  // White space after the object is allowed, unlike the second value tried just before.
  rez::testing::write_file(file, whole + " \n");
  EXPECT_TRUE(rez::razud::last_build_marker(root.path(), "p1"));
}

}  // namespace
