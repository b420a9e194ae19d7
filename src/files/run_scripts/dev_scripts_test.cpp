// The dev servers a folder can start: the root's first, then by path and
// name, without guarded steps, scripts with their own environment or shell
// scripts, and at most 24.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "files/run_scripts/discover.hpp"

namespace rez::run_scripts {
namespace {

// Keeps the order of the scripts, so a comparison of ids checks the sorting as well.
std::vector<std::string> ids(const std::vector<RunScript>& scripts) {
  std::vector<std::string> out;
  for (const auto& s : scripts) out.push_back(s.id);
  return out;
}

// Each of the first three authored entries breaks one rule: ship is guarded, keyed sets a
// variable, and lines is a shell script. The build script drops out by its kind.
TEST(RunDevScripts, TheRootFirstThenByPathWithoutGuardedOrOwnEnvironment) {
  testing::TempDir d;
  testing::write_file(d / "package.json", R"({"scripts":{"dev":"vite","build":"vite build"}})");
  testing::write_file(d / "packages/web/package.json", R"({"scripts":{"dev":"next dev"}})");
  testing::write_file(d / "packages/api/package.json", R"({"scripts":{"dev":"tsx watch"}})");
  testing::write_file(d / ".rez/run.json", R"({"scripts":[
    {"id":"ship","kind":"dev","argv":["./ship"],"guarded":true},
    {"id":"keyed","kind":"dev","argv":["./serve"],"env":{"KEY":"1"}},
    {"id":"lines","kind":"dev","script":"a\nb"},
    {"id":"plain","kind":"dev","argv":["./serve"]}]})");
  // Within one folder the name decides, not the id: dev sorts before plain, though "custom" would
  // sort before "package.json".
  EXPECT_EQ(ids(dev_scripts(d.path())),
            (std::vector<std::string>{"package.json:.:dev", "custom:.:plain", "package.json:packages/api:dev",
                                      "package.json:packages/web:dev"}));

  testing::TempDir many;
  std::string scripts = "{\"scripts\":[";
  // Starting at 100 gives every id three digits, so byte order is also number order across d100 to
  // d129.
  for (int i = 0; i < 30; ++i)
    scripts += std::string(i ? "," : "") + "{\"id\":\"d" + std::to_string(100 + i) + "\",\"kind\":\"dev\",\"argv\":[\"x\"]}";
  testing::write_file(many / ".rez/run.json", scripts + "]}");
  const auto kept = dev_scripts(many.path());
  ASSERT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept.front().id, "custom:.:d100");
  // With 24 kept from d100 on, the last is 100 + 23.
  EXPECT_EQ(kept.back().id, "custom:.:d123");
}

}  // namespace
}  // namespace rez::run_scripts
