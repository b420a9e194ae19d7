// The editor routes on the real program: served by the service itself (no
// window needed), a stand-in editor on REZ_EDITOR_PATH that logs what it was
// given, and the setting kept as the person's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::editor_open {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// Writes a shell script that stands in for an editor. It appends each argument to the log as an
// "arg ..." line and then its whole environment as "env ..." lines, so one log file answers both
// questions the test asks. FAKE_EDITOR_LOG has to reach the script through the service's
// environment.
void fake_editor_kivd(const fs::path& p) {
  testing::write_file(p,
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do printf 'arg %s\\n' \"$a\" >> \"$FAKE_EDITOR_LOG\"; done\n"
                      "env | sed 's/^/env /' >> \"$FAKE_EDITOR_LOG\"\n");
  // Without the execute bit the script would be a plain file and could not be started as an
  // editor.
  fs::permissions(p, fs::perms::owner_all);
}

TEST(EditorOnKivd, OpensInTheStandInEditorWithItsOwnEnvironment) {
  testing::TempDir t;
  const fs::path bin = t / "bin";
  // These are program names, not editor ids: the VS Code row is found through a program called
  // "code".
  for (auto name : {"zed", "code", "cursor"}) fake_editor_kivd(bin / name);
  const fs::path log = t / "editor.log";
  kf::Served s({{"REZ_EDITOR_PATH", bin.string()}, {"FAKE_EDITOR_LOG", log.string()}});
  ASSERT_TRUE(s.healthy);

  auto view = s.call("GET", "/api/editor");
  ASSERT_EQ(view.status, 200u) << view.body;
  std::string rows;
  for (const auto& d : kf::member(view.json(), "detected").as_array())
    rows += kf::str(d, "id") + (d.find("found")->as_bool() ? "+ " : "- ");
  // One mark per editor, "+" for found, so a single comparison covers both the order and the
  // result of the search.
  EXPECT_EQ(rows, "zed+ vscode+ cursor+ ");
  EXPECT_EQ(kf::str(kf::member(view.json(), "chosen"), "id"), "zed");

  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status / 100, 2u);
  // The code folder: the project's repository.
  const json::Value project = s.call("GET", "/api/projects/p1").json();
  const fs::path code = kf::str(kf::member(kf::member(project, "project"), "meta"), "repo");
  ASSERT_FALSE(code.empty()) << json::write(project);
  testing::write_file(code / "src" / "a.ts", "one\ntwo\nthree\n");
  // The temporary folder may be reached through a symlink, so the expected path is resolved before
  // it is compared with the command and the log.
  const std::string file = fs::canonical(code / "src" / "a.ts").string();
  auto opened = s.call("POST", "/api/editor/open", R"({"projectId":"p1","path":"src/a.ts","line":3,"col":2})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  EXPECT_EQ(opened.body, R"({"opened":true,"editor":"zed","label":"Zed","command":[")" + (bin / "zed").string() +
                             R"(",")" + file + R"(:3:2"]})");
  std::vector<std::string> args, token;
  for (const auto& l : testing::read_lines(log)) {
    if (l.starts_with("arg ")) args.push_back(l.substr(4));
    if (l.starts_with("env MACHINE_TOKEN=")) token.push_back(l);
  }
  // The script appends, so an exact match also shows that it was started once, with the file and
  // its position joined into one argument.
  EXPECT_EQ(args, (std::vector<std::string>{file + ":3:2"}));
  EXPECT_TRUE(token.empty()) << "the editor never gets the machine token";

  // Each request breaks one rule, and both the status and the exact text are compared, so a
  // reworded message has to be changed here too.
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"POST", "/api/editor/open", R"({"projectId":"p1","path":"../x"})", 400,
       "that path must be relative to the project and may not contain '..'"},
      {"POST", "/api/editor/open", R"({"projectId":"p1"})", 400, "path is required"},
      {"POST", "/api/editor/open", R"({"path":"src/a.ts"})", 400, "a relative path needs a projectId"},
      {"POST", "/api/editor/open", R"({"projectId":"nope","path":"src/a.ts"})", 404, "no such project: nope"},
      {"PUT", "/api/editor", R"({"editor":"custom","custom":{"command":"ed\nx"}})", 400,
       "the command is empty, too long or has a line break in it"},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(kf::str(r.json(), "error"), c.error) << c.body;
  }
  // The setting is the person's: a terminal's credential is refused, the
  // machine token saves it.
  const std::string vscode = R"({"editor":"vscode"})";
  // The body is the same valid one that is accepted on the next call, so the 403 can come only
  // from the credential.
  EXPECT_EQ(kf::call_as(s.port, s.terminal_credential(), "PUT", "/api/editor", vscode, "ui").status, 403u);
  auto put = s.call("PUT", "/api/editor", vscode);
  ASSERT_EQ(put.status, 200u) << put.body;
  // The first view chose zed under the same search path, so this change of choice comes from the
  // saved setting.
  EXPECT_EQ(kf::str(kf::member(put.json(), "chosen"), "id"), "vscode");
}

}  // namespace
}  // namespace rez::editor_open
