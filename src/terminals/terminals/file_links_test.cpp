// The pane's file links through the real control plane: resolve-paths on a
// real terminal, read-file and read-blob on real files.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "terminals/pty/pty.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::control_plane::InProcess;
using rez::testing::write_file;
using namespace std::chrono_literals;

namespace {

std::string body_of(const std::string& key, const std::string& value) {
  json::Object o;
  o.push_back(key, value);
  return json::write(json::Value(std::move(o)));
}

std::string answer_file_links(const InProcess::Answer& a) { return std::to_string(a.status) + " " + a.body; }

}  // namespace

TEST(FileLinks, ReadsThroughTheRoutes) {
  InProcess plane;
  rez::testing::TempDir w;
  write_file(w / "a.txt", "hello");
  write_file(w / "big.txt", std::string(3000000, 'z'));
  write_file(w / "a.md", std::string("text\0more", 9));
  write_file(w / "p.png", "\x89PNG\r\n\x1a\n");
  write_file(rez::paths::home_dir() / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  const std::string read = "/api/terminals/_/read-file";

  auto ok = plane.call("POST", read, body_of("path", (w / "a.txt").string()));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto j = ok.json();
  std::vector<std::string> keys;
  for (const auto& m : j.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "text", "bytes", "mtimeMs", "truncated"}));
  EXPECT_EQ(j.find("text")->as_string(), "hello");

  auto big = plane.call("POST", read, body_of("path", (w / "big.txt").string())).json();
  EXPECT_EQ(*big.find("truncated"), json::Value(true));
  EXPECT_EQ(big.find("text")->as_string().size(), 2097152u);
  EXPECT_EQ(*big.find("bytes"), json::Value(std::uint64_t{3000000}));

  auto png = plane.call("POST", "/api/terminals/_/read-blob", body_of("path", (w / "p.png").string())).json();
  EXPECT_EQ(png.find("mime")->as_string(), "image/png");
  EXPECT_EQ(png.find("base64")->as_string(), "iVBORw0KGgo=");

  struct Case {
    std::string target, body;
    std::string want;
  };
  const Case cases[] = {
      {read, body_of("path", (w / "a.md").string()), R"(415 {"error":"this file is binary; open it in your editor"})"},
      {read, body_of("path", "a.txt"), R"(400 {"error":"path must be absolute: the pane's link already resolved it"})"},
      {read, body_of("path", (rez::paths::home_dir() / ".ssh/id_ed25519").string()),
       R"(403 {"error":"'.ssh' holds keys and sign-ins; REZ does not show what is in it"})"},
      {"/api/terminals/_/read-blob", body_of("path", (w / "a.txt").string()),
       R"(415 {"error":"this kind of file is not shown here; open it in the system app"})"},
      {"/api/terminals/nope/read-file", body_of("path", (w / "a.txt").string()),
       R"(404 {"error":"no such terminal: nope"})"},
      {"/api/terminals/nope/read-blob", body_of("path", (w / "p.png").string()),
       R"(404 {"error":"no such terminal: nope"})"},
      {"/api/terminals/nope/resolve-paths", R"({"paths":[]})", R"(404 {"error":"no such terminal: nope"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_file_links(plane.call("POST", c.target, c.body)), c.want) << c.target << c.body;

  // The body reader answers before anything else.
  EXPECT_EQ(plane.call_as("POST", read, body_of("path", "/x"), InProcess::kToken, "text/plain").status, 415);
  EXPECT_EQ(plane.call("POST", read, "{").status, 400);
  EXPECT_EQ(plane.call("POST", read, R"({"path":7})").status, 422);
  EXPECT_EQ(plane.call("POST", "/api/terminals/nope/resolve-paths", R"({"paths":"a"})").status, 422);
}

TEST(FileLinks, ResolvePathsFromTheFolderTheProgramReported) {
  InProcess plane;
  rez::testing::TempDir w;
  write_file(w / "a.txt", "a");
  fs::create_directories(w / "sub");
  const std::string W = fs::canonical(w.path()).string();
  json::Object spawn;
  json::Array argv;
  for (const char* a : {"sh", "-c", "cd \"$0\"; printf '\\033]7;file://localhost%s\\007' \"$0\"; sleep 30"})
    argv.push_back(json::Value(a));
  argv.push_back(json::Value(W));
  spawn.push_back("command", json::Value(std::move(argv)));
  spawn.push_back("keepOpen", true);
  auto opened = plane.call("POST", "/api/terminals", json::write(json::Value(std::move(spawn))));
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string pty = opened.json().find("terminal")->find("pty")->as_string();
  for (int i = 0; i < 200 && rez::pty::current_folder(pty) != W; ++i) std::this_thread::sleep_for(20ms);

  const std::string home = rez::paths::home_dir().string();
  auto r = plane.call("POST", "/api/terminals/" + pty + "/resolve-paths",
                      R"({"paths":["a.txt","sub","missing","~","a.txt"]})");
  EXPECT_EQ(answer_file_links(r), "200 {\"resolved\":[{\"path\":\"" + W + "/a.txt\",\"kind\":\"file\"},{\"path\":\"" + W +
                           "/sub\",\"kind\":\"dir\"},null,{\"path\":\"" + fs::canonical(home).string() +
                           "\",\"kind\":\"dir\"},{\"path\":\"" + W + "/a.txt\",\"kind\":\"file\"}]}");
  EXPECT_EQ(answer_file_links(plane.call("POST", "/api/terminals/" + pty + "/resolve-paths", R"({"paths":[]})")),
            R"(200 {"resolved":[]})");
  // The id is a session id: the terminal's label does not name it here.
  const std::string label = opened.json().find("terminal")->find("label")->as_string();
  EXPECT_EQ(plane.call("POST", "/api/terminals/" + label + "/resolve-paths", R"({"paths":[]})").status, 404);
  rez::pty::close_terminal(pty);
}

TEST(FileLinks, AgentGrantsNeverReachThem) {
  // Grants minted through the real routes and decided by the real gate: the
  // file links tell what exists anywhere on the machine and show what is in
  // it, so no grant reaches them, not even one over every project with the
  // widest tool sets and an open standing order. The same grant still reads
  // the terminal's screen.
  rez::testing::TempDir config;
  rez::env::set_process("XDG_CONFIG_HOME", config.path().c_str());
  InProcess plane;
  rez::testing::TempDir w;
  write_file(w / "a.txt", "a");
  auto opened = plane.call("POST", "/api/terminals", R"({"command":["sleep","30"],"keepOpen":true})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string pty = opened.json().find("terminal")->find("pty")->as_string();
  const auto mint = [&](const std::string& body) {
    auto a = plane.call("POST", "/api/agent-grants", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json().find("token")->as_string();
  };
  const std::string listed =
      mint(R"({"agent":"lead1","toolsets":["agents","layout"],"projects":["p1"],"standingOrder":"open"})");
  const std::string every =
      mint(R"({"agent":"lead2","toolsets":["agents","layout"],"projects":["*"],"standingOrder":"open"})");
  const std::string file = body_of("path", (w / "a.txt").string());
  struct Case {
    std::string target, body, code;
  } cases[] = {
      {"/api/terminals/" + pty + "/resolve-paths", R"({"paths":["a.txt"]})", "outside_toolsets"},
      {"/api/terminals/" + pty + "/read-file", file, "owner_only"},
      {"/api/terminals/_/read-file", file, "owner_only"},
      {"/api/terminals/_/read-blob", file, "owner_only"},
  };
  for (const auto& token : {listed, every}) {
    for (const auto& c : cases) {
      auto a = plane.call_with_token("POST", c.target, c.body, token, {});
      EXPECT_EQ(a.status, 403) << c.target << " " << a.body;
      const auto j = a.json();
      const auto code = j.find("code");
      EXPECT_EQ(code && code->is_string() ? code->as_string() : "", c.code) << c.target << " " << a.body;
      EXPECT_EQ(a.body.find("resolved"), std::string::npos);
    }
  }
  EXPECT_EQ(plane.call_with_token("GET", "/api/terminals/" + pty + "/screen", "", every, {}).status, 200);
  EXPECT_EQ(plane.call("POST", "/api/terminals/" + pty + "/resolve-paths", R"({"paths":[]})").status, 200);
  rez::pty::close_terminal(pty);
}
