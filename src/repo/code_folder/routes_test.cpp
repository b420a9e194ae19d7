// GET and POST /api/projects-folder through the real control plane over a
// fresh projects folder and a temporary home.
#include <gtest/gtest.h>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"

namespace rez::code_folder {
namespace {

namespace fs = std::filesystem;

TEST(ProjectsFolderRoute, TheFirstStartQuestionIsAskedOnceAndRecorded) {
  testing::TempDir t;
  // HOME belongs to the whole process and the suggested folder expected below lies under it, so it
  // is pointed into the temporary directory before the plane is made.
  const auto old_home = rez::env::given("HOME");
  rez::env::set_process("HOME", (t / "home").c_str());
  control_plane::InProcess plane;
  const std::string R = plane.root().string();
  auto fresh = plane.call("GET", "/api/projects-folder");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body, R"({"folder":null,"exists":false,"asked":false,"suggested":")" + (t / "home/Projects").string() +
                            R"(","projectsRoot":")" + R + R"(","projectCount":0})");
  struct Refused {
    std::string body, begins;
  };
  // The third case leaves the root and comes back: for a root /t/projects,
  // /t/projects/../projects/y is /t/projects/y again, so a comparison of the raw text is not
  // enough. The message still quotes the path as it was sent.
  for (const auto& r : std::vector<Refused>{
           {R"({"folder":"relative"})",
            "'relative' is not a full path; choose a folder such as " + (t / "home/Projects").string()},
           {R"({"folder":")" + R + R"(/x"})", "'" + R + "/x' is inside Rez's projects folder ("},
           {R"({"folder":")" + R + R"(/../)" + fs::path(R).filename().string() + R"(/y"})",
            "'" + R + "/../" + fs::path(R).filename().string() + "/y' is inside Rez's projects folder ("},
           {"{}", R"(send {"folder": "<an absolute folder>"} or {"keep": true})"},
       }) {
    auto a = plane.call("POST", "/api/projects-folder", r.body);
    EXPECT_EQ(a.status, 400) << r.body << ": " << a.body;
    // Falls back to the raw body, so a reply without an error field shows up in the failure text.
    const std::string said = a.json().find("error") ? a.json().find("error")->as_string() : a.body;
    EXPECT_TRUE(said.starts_with(r.begins)) << said;
  }
  EXPECT_FALSE(fs::exists(plane.root() / "x")) << "a refused folder is never made";
  // The test never makes this directory, so "exists" being true below means that accepting the
  // choice created it.
  const std::string code = (t / "code").string();
  auto chosen = plane.call("POST", "/api/projects-folder", R"({"folder":")" + code + R"("})");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.json().find("folder")->as_string(), code);
  EXPECT_TRUE(chosen.json().find("asked")->as_bool());
  EXPECT_TRUE(chosen.json().find("exists")->as_bool());
  // The count is added by the GET handler alone.
  EXPECT_EQ(chosen.json().find("projectCount"), nullptr);
  // With both fields sent, keep wins and /elsewhere is ignored.
  auto kept = plane.call("POST", "/api/projects-folder", R"({"keep":true,"folder":"/elsewhere"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json().find("folder")->as_string(), code) << "keep never clears the folder";
  if (old_home) rez::env::set_process("HOME", old_home->c_str());
}

}  // namespace
}  // namespace rez::code_folder
