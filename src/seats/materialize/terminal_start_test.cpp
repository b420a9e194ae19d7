// The session start of an agent in a terminal the service opens, against a
// real projects root: only agent programs get anything, and Antigravity's
// files are written for a project's folder and logged.
#include "seats/materialize/terminal_start.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

namespace rez::materialize {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> session_start_lines() {
  std::vector<std::string> out;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "session-start" || e.source == "session-start") out.push_back(e.message);
  return out;
}

TEST(TerminalSessionStart, OnlyAgentProgramsAndAntigravityGetsItsFiles) {
  rez::testing::TempDir dir;
  const fs::path root = dir.path();
  rez::testing::write_file(root / "p1" / "project.json",
                           R"({"meta":{"id":"p1","title":"p1"},"ai":{"skills":[],"mcp":["rez"]}})");
  const std::string folder = fs::canonical(root / "p1").string();

  struct Case {
    const char* name;
    std::string program;
    std::optional<std::string> project, agent;
    bool files;  // Antigravity's files written and logged
  } cases[] = {
      {"a shell", "/bin/bash", "p1", std::nullopt, false},
      {"a shell that names no agent of its own", "/bin/sh", "p1", std::string("antigravity"), false},
      {"claude", "/usr/bin/claude", "p1", std::nullopt, false},
      {"agy without a project", "/opt/agy/agy", std::nullopt, std::nullopt, false},
      {"agy for the whole machine", "/opt/agy/agy", std::string("__global__"), std::nullopt, false},
      {"agy in its project", "/opt/agy/agy", "p1", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "p1" / ".agents");
    logs::clear_ring();
    pty::SpawnSpec spec;
    spec.program = c.program;
    spec.env["KEEP"] = "1";
    terminal_session_start(root, c.project, folder, c.agent, spec);
    const auto lines = session_start_lines();
    EXPECT_EQ(spec.env.size(), 1u);
    if (!c.files) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_FALSE(fs::exists(root / "p1" / ".agents"));
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("agy files in " + folder + ": {")) << lines[0];
    EXPECT_TRUE(fs::exists(root / "p1" / ".agents" / "mcp_config.json"));
  }
}

}  // namespace
}  // namespace rez::materialize
