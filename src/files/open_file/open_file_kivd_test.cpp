// POST /api/open on the real program: served by the service itself, the
// system's opener a stand-in on PATH that logs what it was given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::open_file {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

TEST(OpenOnKivd, SystemOpensThroughXdgOpenAndATabNeedsTheWindow) {
  testing::TempDir t;
  const fs::path bin = t / "bin";
  const fs::path log = t / "open.log";
  testing::write_file(bin / "xdg-open", "#!/bin/sh\nprintf 'xdg-open %s\\n' \"$@\" >> \"$OPEN_LOG\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  kf::Served s({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"OPEN_LOG", log.string()}});
  ASSERT_TRUE(s.healthy);
  const fs::path F = t / "F";
  testing::write_file(F / "n.txt", "one");
  const std::string file = fs::canonical(F / "n.txt").string();

  auto sys = s.call("POST", "/api/open", R"({"path":")" + (F / "n.txt").string() + R"(","target":"system"})");
  ASSERT_EQ(sys.status, 200u) << sys.body;
  EXPECT_EQ(kf::str(sys.json(), "how"), "system");
  EXPECT_EQ(kf::member(sys.json(), "delivered"), json::Value(true));
  EXPECT_EQ(testing::read_lines(log), (std::vector<std::string>{"xdg-open " + file}));

  auto bad = s.call("POST", "/api/open", R"({"path":"x","target":"Tab"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(kf::str(bad.json(), "error"), "target 'Tab' is not one of auto, rez, system, reveal");
  // A tab with no window registered: the headless service says it needs one.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status / 100, 2u);
  auto tab = s.call("POST", "/api/open", R"({"path":")" + file + R"(","projectId":"p1","target":"rez"})");
  EXPECT_EQ(tab.status, 409u) << tab.body;
  EXPECT_EQ(kf::str(tab.json(), "error"), "needs_desktop");
}

}  // namespace
}  // namespace rez::open_file
