// The retired terminal add-on's leftovers on the real program: the scan
// lists Rez's own sessions, the tidy moves what it may and keeps a running
// server's folder when the program that could stop it is nowhere.
#include <gtest/gtest.h>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// Goes through HTTP to a running service, so it covers the routes and the JSON as well as the
// functions. Each check of the second call depends on the folders laid out before the first.
TEST(LegacyTidyOnKivd, ScanThenTidyWithoutTheProgram) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  const fs::path sessions = s.home.config() / "termdock/sessions";
  // Two of the four are Rez's own. The upper-case hex and "work" fail is_own_session, which gives
  // the 2 expected for others.
  for (const char* name : {"rez", "rez-shop-0a1b2c3d", "rez-shop-0A1B2C3D", "work"})
    fs::create_directories(sessions / name);
  // An empty regular file is enough, because the scan only tests whether the socket's name exists.
  rez::testing::write_file(sessions / "rez-shop-0a1b2c3d/termdock.sock", "");
  rez::testing::write_file(sessions / "work/notes", "the person's");

  auto got = s.call("GET", "/api/legacy/termdock");
  ASSERT_EQ(got.status, 200u) << got.body;
  const auto scan = got.json();
  EXPECT_TRUE(kf::member(scan, "binary").is_null()) << got.body;
  const auto& listed = kf::member(scan, "sessions").as_array();
  ASSERT_EQ(listed.size(), 2u) << got.body;
  EXPECT_EQ(kf::str(listed[0], "name"), "rez");
  EXPECT_FALSE(kf::member(listed[0], "server").as_bool());
  EXPECT_EQ(kf::str(listed[1], "name"), "rez-shop-0a1b2c3d");
  EXPECT_TRUE(kf::member(listed[1], "server").as_bool());
  EXPECT_EQ(kf::num(scan, "others"), 2);
  EXPECT_TRUE(kf::member(scan, "tidyNeeded").as_bool());

  auto tidied = s.call("POST", "/api/legacy/termdock/tidy");
  ASSERT_EQ(tidied.status, 200u) << tidied.body;
  const auto answer = tidied.json();
  const auto& report = kf::member(answer, "tidied");
  const fs::path archive = s.home.dir / "home/.local/share/rez-zevireru/legacy/termdock";
  EXPECT_EQ(kf::str(report, "archive"), archive.string());
  const auto& moved = kf::member(report, "moved").as_array();
  ASSERT_EQ(moved.size(), 1u) << tidied.body;
  EXPECT_EQ(kf::str(moved[0], "name"), "rez");
  const std::string to = kf::str(moved[0], "to");
  EXPECT_TRUE(to.starts_with((archive / "rez-").string())) << to;
  // Whatever follows "rez-" is the stamp. stoll throws when it does not start with a number, which
  // also fails the test.
  EXPECT_GT(std::stoll(to.substr((archive / "rez-").string().size())), 1700000000000LL) << to;
  EXPECT_TRUE(fs::is_directory(to));
  // Comparing the whole array as text pins the step, the wording and the absence of a second
  // failure.
  EXPECT_EQ(rez::json::write(kf::member(report, "failed")),
            R"([{"name":"rez-shop-0a1b2c3d","step":"stop","why":"termdock is not installed, so its server cannot be )"
            R"(asked to stop; it ends with the next restart of the computer"}])");
  EXPECT_TRUE(kf::member(report, "stopped").as_array().empty());

  // What is left: the running server's folder and the person's two.
  const auto& found = kf::member(answer, "found");
  // This scan was taken after the tidy, so the moved "rez" is gone from it, while the session
  // whose server could not be stopped is still listed.
  ASSERT_EQ(kf::member(found, "sessions").as_array().size(), 1u) << tidied.body;
  EXPECT_EQ(kf::num(found, "others"), 2);
  EXPECT_FALSE(fs::exists(sessions / "rez"));
  // The socket file still being inside shows that the folder was left whole.
  EXPECT_TRUE(fs::exists(sessions / "rez-shop-0a1b2c3d/termdock.sock"));
  EXPECT_TRUE(fs::is_directory(sessions / "rez-shop-0A1B2C3D"));
  EXPECT_EQ(rez::testing::read_file(sessions / "work/notes"), "the person's");
}

}  // namespace
