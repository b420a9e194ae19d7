// "Open in terminal" on the real program. gnome-terminal cannot exist here:
// a fake first on kivd's PATH stands in for it and logs the folder it ran
// in, its arguments and its environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A string comes back bare, any other value as its JSON text, and a missing member as "none", so a
// JSON null ("null") can be told from an absent one.
std::string str_external_terminal_external_terminal(const json::Value* v) { return v && v->is_string() ? v->as_string() : v ? json::write(*v) : "none"; }

// Polls until the fake terminal's closing "end" line is there, since a log read earlier could be
// cut off in the middle of the environment. After 5 s it returns whatever the file holds, and the
// caller's checks show what is missing.
std::vector<std::string> wait_lines(const fs::path& p) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    auto lines = rez::testing::read_lines(p);
    if (!lines.empty() && lines.back() == "end") return lines;
    std::this_thread::sleep_for(20ms);
  }
  return rez::testing::read_lines(p);
}

TEST(KivdExternalTerminal, ListsOpensAndFallsBack) {
  rez::testing::TempDir tools, work;
  // The paths are compared as text with the script's PWD and the reply, so symbolic links in the
  // temporary folder are resolved first.
  const fs::path bin = fs::canonical(tools.path());
  const fs::path w = fs::canonical(work.path());
  const fs::path log = bin / "ran.log";
  // The braces send all output to one log, which each run overwrites. Prefixes tell the folder,
  // arguments and environment apart.
  rez::testing::write_file(bin / "gnome-terminal",
                           "#!/bin/sh\n{ echo \"pwd=$PWD\"; for a in \"$@\"; do echo \"arg=$a\"; done; env | sed "
                           "'s/^/env:/'; echo end; } > '" + log.string() + "'\n");
  ::chmod((bin / "gnome-terminal").c_str(), 0755);
  rez::testing::write_file(w / "a.txt", "x");
  // FOO_SECRET is planted in the service's environment so that the log can show it was not handed
  // on to the terminal. The fake's folder comes first on PATH.
  kf::Served s({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"FOO_SECRET", "do-not-pass"}});
  ASSERT_TRUE(s.healthy);

  auto list = s.call("GET", "/api/terminal/external");
  ASSERT_EQ(list.status, 200u) << list.body;
  json::Value v = list.json();
  EXPECT_EQ(str_external_terminal_external_terminal(v.find("os")), "linux");
  EXPECT_EQ(str_external_terminal_external_terminal(v.find("preferred")), "auto");
  EXPECT_EQ(json::write(*v.find("opens")), R"({"id":"gnome-terminal","label":"GNOME Terminal"})");
  std::string rows;
  for (const auto& t : v.find("terminals")->as_array())
    rows += str_external_terminal_external_terminal(t.find("id")) + "=" + json::write(*t.find("installed")) + " ";
  // PATH still includes /usr/bin and /bin, so this row expects the test machine to have no other
  // listed terminal there.
  EXPECT_EQ(rows, "ghostty=false gnome-terminal=true konsole=false x-terminal-emulator=false ");
  // Only Ghostty is offered for installing, with its plan for this computer.
  for (const auto& t : v.find("terminals")->as_array()) {
    const json::Value* install = t.find("install");
    EXPECT_EQ(install != nullptr, str_external_terminal_external_terminal(t.find("id")) == "ghostty") << json::write(t);
    if (install) EXPECT_EQ(str_external_terminal_external_terminal(install->find("id")), "ghostty");
  }

  // The path names a file; the terminal must open in the folder that holds it, w.
  auto r = s.call("POST", "/api/terminal/external/open", R"({"absolute":true,"path":")" + (w / "a.txt").string() + R"("})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"terminal":{"id":"gnome-terminal","label":"GNOME Terminal"},"dir":")" + w.string() +
                        R"(","command":[")" + (bin / "gnome-terminal").string() + R"(","--working-directory=)" +
                        w.string() + R"("],"fellBack":false,"note":null})");
  auto lines = wait_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "pwd=" + w.string());
  EXPECT_EQ(lines[1], "arg=--working-directory=" + w.string());
  bool path_seen = false;
  for (const auto& l : lines) {
    // rfind with position 0 tests only the start of the line, so 0 would mean the variable was
    // passed on.
    EXPECT_NE(l.rfind("env:MACHINE_TOKEN=", 0), 0u) << l;
    EXPECT_NE(l.rfind("env:FOO_SECRET=", 0), 0u) << l;
    EXPECT_NE(l.rfind("env:REZ_API_TOKEN=", 0), 0u) << l;
    path_seen = path_seen || l == "env:PATH=" + bin.string() + ":/usr/bin:/bin";
  }
  EXPECT_TRUE(path_seen);
  // Otherwise the next wait_lines could return at once on the "end" of the first run.
  fs::remove(log);

  // A known terminal that is not installed is no error: the reply is 200, with the substitute
  // named in the note.
  r = s.call("POST", "/api/terminal/external/open", R"({"absolute":true,"path":")" + w.string() + R"(","terminal":"konsole"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  v = r.json();
  EXPECT_EQ(json::write(*v.find("fellBack")), "true");
  EXPECT_EQ(str_external_terminal_external_terminal(v.find("note")), "Konsole is not installed here; opened in GNOME Terminal instead");
  EXPECT_FALSE(wait_lines(log).empty());

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"absolute":true,"path":")" + w.string() + R"(","terminal":"xterm"})", "'xterm' is not a terminal REZ knows"},
      {R"({"absolute":true,"path":"rel"})", "path must be an absolute folder"},
      {"{}", "projectId is required"},
  };
  // In order: an id outside the known list, a relative path despite "absolute", and a body with
  // neither absolute path nor project.
  for (const auto& [body, want] : refusals) {
    r = s.call("POST", "/api/terminal/external/open", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(str_external_terminal_external_terminal(r.json().find("error")), want) << body;
  }
}

}  // namespace
