// Whether two folder texts name the same folder, and the status of a
// service that answers or does not.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "local/zavava_service/zavava_service.hpp"

namespace zs = rez::zavava_service;
namespace fs = std::filesystem;

TEST(ZavavaServiceSameRoot, SeparatorsThenTheFoldersThemselves) {
  rez::testing::TempDir t;
  fs::create_directories(t.path() / "r/sub");
  fs::create_symlink(t.path() / "r", t.path() / "link");
  const std::string r = (t.path() / "r").string();
  struct Case {
    std::string a, b;
    bool windows, same;
  } cases[] = {
      {r, r, false, true},
      {"C:\\Projects\\x", "C:/Projects/x", true, true},
      {"C:\\Projects\\x", "C:/Projects/x", false, true},  // every "/" turned into "\"
      {r + "/", r, false, true},                           // the same existing folder
      {r + "/sub/..", r, false, true},
      {(t.path() / "link").string(), r, false, true},     // a link resolves to its folder
      {r, (t.path() / "r/sub").string(), false, false},
      {r + "/missing/..", r + "/missing/..", false, true}, // the same text
      {r + "/missing", r + "/missing/", false, false},     // neither resolves
      {r, r.substr(0, r.size() - 1) + "R", false, false},  // case counts
  };
  for (const auto& c : cases) EXPECT_EQ(zs::same_root(c.a, c.b, c.windows), c.same) << c.a << " | " << c.b;
}

TEST(ZavavaServiceEnsure, RunningOnlyWhenTheServiceAnswers) {
  auto up = zs::ensure("/tmp/root", true, [] { return true; });
  ASSERT_TRUE(up);
  EXPECT_EQ(up->find("answering")->as_bool(), true);
  auto down = zs::ensure("/tmp/root", true, [] { return false; });
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message,
            "the graph daemon does not answer for /tmp/root, and this app does not start it yet: run doz_irodaz "
            "--root /tmp/root");
}
