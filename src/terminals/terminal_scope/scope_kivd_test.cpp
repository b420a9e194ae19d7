// Memory scopes on the real program. systemd-run needs a user manager,
// which test machines do not have, so a fake systemd-run first on PATH
// stands in: it logs its arguments and runs what follows "--" (or fails as
// the real one does without a bus, where a test says so).
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

std::string str_scope(const json::Value* v) { return v && v->is_string() ? v->as_string() : "<" + (v ? json::write(*v) : std::string("none")) + ">"; }
std::string w_scope(const json::Value* v) { return v ? json::write(*v) : "none"; }

// A bin folder holding a fake systemd-run with `body` after the logging line,
// and the PATH that puts it first.
struct FakeSystemdRun {
  rez::testing::TempDir bin;
  std::string path;
  explicit FakeSystemdRun(const std::string& body) {
    rez::testing::write_file(bin / "systemd-run",
                             "#!/bin/sh\necho \"$*\" >> \"" + (bin / "args.log").string() + "\"\n" + body);
    std::filesystem::permissions(bin / "systemd-run", std::filesystem::perms::owner_all);
    path = bin.path().string() + ":/usr/bin:/bin";
  }
  std::vector<std::string> log() const { return rez::testing::read_lines(bin / "args.log"); }
};

constexpr const char* kRunAfterDashes = "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n";

std::string first_on(const std::string& path, const std::string& name) {
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto colon = path.find(':', at);
    const auto dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return name;
}

}  // namespace

TEST(MemoryScopesOnKivd, NoUserManagerMeansNoScope) {
  // As the real systemd-run answers without a user manager's bus.
  FakeSystemdRun fake("echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
  kf::Served s({{"PATH", fake.path}, {"FOO_SECRET", "s1"}, {"GH_TOKEN", "g1"}, {"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto a = s.call("GET", "/api/terminal/memory");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto r = a.json();
  EXPECT_EQ(str_scope(r.find("os")), "linux");
  EXPECT_EQ(w_scope(r.find("high")),
            R"j({"key":"high","value":"6G","bytes":6442450944,"source":"default","sourceLabel":"built in","env":null})j");
  EXPECT_EQ(w_scope(r.find("environment")->find("stripped")), R"(["FOO_SECRET","MACHINE_TOKEN"])");
  const auto* scope = r.find("scope");
  ASSERT_TRUE(scope) << a.body;
  EXPECT_EQ(w_scope(scope->find("active")), "false");
  EXPECT_EQ(str_scope(scope->find("reason")),
            "systemd-run --user --scope could not make a scope: Failed to connect to bus: No medium found");
  EXPECT_EQ(w_scope(r.find("notes")), "[]");
  EXPECT_EQ(a.body.find("s1"), std::string::npos) << "only names leave the report";

  // Terminals start unwrapped then: the fake saw only the probe.
  auto opened = s.call("POST", "/api/terminals", R"({"command":["sleep","60"],"keepOpen":true})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  std::this_thread::sleep_for(300ms);
  for (const auto& line : fake.log()) EXPECT_EQ(line, "--user --scope --quiet --collect -- true");
}

TEST(MemoryScopesOnKivd, TerminalsRunInAScopeWithTheirLimits) {
  FakeSystemdRun fake(kRunAfterDashes);
  kf::Served s({{"PATH", fake.path}, {"REZ_TERMINAL_MEMORY_MAX", "4G"}, {"REZ_TERMINAL_MEMORY_HIGH", "lots"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const auto r = s.call("GET", "/api/terminal/memory").json();
  EXPECT_EQ(w_scope(r.find("max")),
            R"j({"key":"max","value":"4G","bytes":4294967296,"source":"env","sourceLabel":"the environment (REZ_TERMINAL_MEMORY_MAX)","env":"REZ_TERMINAL_MEMORY_MAX"})j");
  EXPECT_EQ(w_scope(r.find("notes")),
            R"(["REZ_TERMINAL_MEMORY_HIGH: 'lots' is not a size: use a number with M or G (6G, 512M) or off; ignored"])");
  EXPECT_EQ(w_scope(r.find("scope")->find("active")), "true") << json::write(r);

  auto opened = s.call("POST", "/api/terminals", R"({"command":["sleep","60"],"keepOpen":true})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string pty = str_scope(opened.json().find("terminal")->find("pty"));
  const std::string want = "--user --scope --quiet --collect --description=REZ terminal " + pty +
                           " -p MemoryHigh=6442450944 -p MemoryMax=4294967296 -p MemorySwapMax=2147483648 -p "
                           "OOMPolicy=continue -- " +
                           first_on(fake.path, "sleep") + " 60";
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    for (const auto& line : fake.log()) seen = seen || line == want;
    if (!seen) std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(seen) << "wanted: " << want << "\nlogged:\n" << rez::testing::read_file(fake.bin / "args.log");
  auto listed = s.call("GET", "/api/terminals/" + pty).json();
  EXPECT_EQ(w_scope(listed.find("terminal") ? listed.find("terminal")->find("exitCode") : listed.find("exitCode")), "null")
      << json::write(listed);
}

TEST(MemoryScopesOnKivd, AScopeThatCannotBeMadeOpensTheTerminalAgainWithoutOne) {
  // The probe works, but a terminal's scope fails as systemd-run does when
  // the bus goes away after the probe: it prints the failure and exits 1.
  FakeSystemdRun fake(
      "for a; do [ \"$a\" = true ] && exit 0; done\n"
      "echo 'Failed to connect to bus: No medium found'\nexit 1\n");
  kf::Served s({{"PATH", fake.path}, {"FOO_SECRET", "s1"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  EXPECT_EQ(w_scope(s.call("GET", "/api/terminal/memory").json().find("scope")->find("active")), "true");

  auto opened =
      s.call("POST", "/api/terminals", R"({"command":["sh","-c","echo unscoped-$((6*7)); sleep 30"],"keepOpen":true})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string pty = str_scope(opened.json().find("terminal")->find("pty"));
  auto screen = s.poll("/api/terminals/" + pty + "/screen", [](const json::Value& v) {
    return json::write(v).find("unscoped-42") != std::string::npos;
  });
  EXPECT_NE(json::write(screen).find("unscoped-42"), std::string::npos) << json::write(screen);
  auto list = s.call("GET", "/api/terminals").json();
  const json::Value* mine = nullptr;
  for (const auto& t : list.find("terminals")->as_array())
    if (str_scope(t.find("id")) == pty) mine = &t;
  ASSERT_TRUE(mine) << json::write(list);
  EXPECT_EQ(w_scope(mine->find("exitCode")), "null");
  EXPECT_EQ(w_scope(mine->find("generation")), "1") << "opened once more, with the same id";

  // The terminal ran its program once, without the wrapper, and the report
  // names the failure until a probe succeeds again.
  int wrapped = 0;
  for (const auto& line : fake.log()) wrapped += line.find("--description=REZ terminal " + pty) != std::string::npos;
  EXPECT_EQ(wrapped, 1) << rez::testing::read_file(fake.bin / "args.log");
}
