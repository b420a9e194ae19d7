// The targets family of rezdev run as a child process.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace fs = std::filesystem;
using rez::testing::rezdev;

TEST(TargetsCli, CheckAnswersOkOrTheFirstRefusal) {
  REZ_NEED_REZDEV();
  // This input passes both the reader and check_file, so the command prints its single line and
  // exits with 0.
  auto ok = rezdev("targets check", R"({"version":1,"apps":[{"id":"web","folder":"apps/web"}]})");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"ok\":true}\n");
  const struct {
    const char* input;
    const char* refusal;
  } cases[] = {
      {R"({"version":2})",
       "version 2 is not one this REZ reads (it reads 1) — a newer REZ wrote it; update REZ, or set \"version\": 1 if "
       "you wrote it by hand"},
      {R"({"version":1,"apps":[{"id":"a","folder":"x"},{"id":"a","folder":"y"}]})",
       "apps[1].id 'a' is used twice — every application needs its own id"},
      {R"({"version":1,"apps":[{"id":"a","folder":"../x"}]})", "apps[0].folder '../x' leaves the repository (..)"},
  };
  // These inputs have the right shape, so they get past the reader and are refused by check_file.
  // The refusal is looked for inside stderr, whatever stands around it.
  for (const auto& c : cases) {
    auto r = rezdev("targets check", c.input);
    EXPECT_EQ(r.code, 1) << c.input;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
  }
  // Without a version the reader itself fails, before check_file is reached; the exit code is 1
  // all the same.
  auto bad = rezdev("targets check", R"({"apps":[]})");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("missing field `version`"), std::string::npos) << bad.err;
}

TEST(ScaffoldCli, ArgvComposesFromTheCatalogue) {
  REZ_NEED_REZDEV();
  // The chosen flags become --ts and --src-dir, and the choices left out are spelled out as
  // --no-tailwind and --no-linter. The package manager shows up twice, as the program and as
  // --use-pnpm.
  auto next = rezdev("scaffold argv next web --pm pnpm --flags typescript,src-dir");
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, R"(["pnpm","create","next-app","web","--yes","--skip-install","--use-pnpm","--ts","--no-tailwind","--no-linter","--src-dir"])"
                      "\n");
  // A name with a space stays one argument, and this entry needs no package manager, unlike next
  // below.
  auto go = rezdev("scaffold argv go-module 'my mod'");
  EXPECT_EQ(go.out, "[\"go\",\"mod\",\"init\",\"my mod\"]\n");
  auto none = rezdev("scaffold argv next web");
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("'next' needs a package manager"), std::string::npos) << none.err;
  EXPECT_EQ(rezdev("scaffold argv nope x").code, 1);
}
