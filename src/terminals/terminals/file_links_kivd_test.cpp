// The file links on the real program: the folder given as --data-dir is
// hidden like the configuration folders, and printed paths resolve from the
// folder a terminal's program reported.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
namespace json = rez::json;
using namespace std::chrono_literals;

TEST(FileLinksOnKivd, DataFolderHiddenAndPathsFromTheReportedFolder) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  rez::testing::TempDir w;
  rez::testing::write_file(w / "a.txt", "a");
  fs::create_directories(w / "sub");
  const std::string W = fs::canonical(w.path()).string();
  const std::string home = (s.home.dir / "home").string();
  rez::testing::write_file(fs::path(home) / ".ssh/id_ed25519", "key");

  const auto read = [&](const fs::path& p) {
    json::Object o;
    o.push_back("path", p.string());
    auto a = s.call("POST", "/api/terminals/_/read-file", json::write(json::Value(std::move(o))));
    return std::to_string(a.status) + " " + a.body;
  };
  // kivd.json, its logs and grants live here under names every other rule lets through.
  EXPECT_EQ(read(s.home.data() / "kivd.json"), R"(403 {"error":"this is REZ's own settings folder; it is not shown"})");
  EXPECT_EQ(read(fs::path(home) / ".ssh/id_ed25519"),
            R"(403 {"error":"'.ssh' holds keys and sign-ins; REZ does not show what is in it"})");
  EXPECT_EQ(read(w / "a.txt").substr(0, 4), "200 ");

  json::Object spawn;
  json::Array argv;
  for (const char* a : {"sh", "-c", "cd \"$0\"; printf '\\033]7;file://localhost%s\\007' \"$0\"; sleep 30"})
    argv.push_back(json::Value(a));
  argv.push_back(json::Value(W));
  spawn.push_back("command", json::Value(std::move(argv)));
  spawn.push_back("keepOpen", true);
  auto opened = s.call("POST", "/api/terminals", json::write(json::Value(std::move(spawn))));
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string pty = opened.json().find("terminal")->find("pty")->as_string();
  const std::string want = "200 {\"resolved\":[{\"path\":\"" + W + "/a.txt\",\"kind\":\"file\"},{\"path\":\"" + W +
                           "/sub\",\"kind\":\"dir\"},null,{\"path\":\"" + fs::canonical(home).string() +
                           "\",\"kind\":\"dir\"},{\"path\":\"" + W + "/a.txt\",\"kind\":\"file\"}]}";
  std::string got;
  for (int i = 0; i < 100 && got != want; ++i) {
    auto a = s.call("POST", "/api/terminals/" + pty + "/resolve-paths", R"({"paths":["a.txt","sub","missing","~","a.txt"]})");
    got = std::to_string(a.status) + " " + a.body;
    if (got != want) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got, want);
  s.call("DELETE", "/api/terminals/" + pty);
}
