// The session start of an agent in a terminal the service opens, against a
// real projects root: only agent programs get anything, and Antigravity's
// files are written for a project's folder and logged.
#include "seats/materialize/terminal_start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "automations/n8n/secrets.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/env/env.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault_refs/vault_refs.hpp"
#include "seats/session_start/session_start.hpp"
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
  const std::string settings = R"({"program":"%s","trust":null,"apiKey":null,"settings":[],"notes":[]})";
  const auto catalogue_line = [&](const std::string& program, const std::string& in) {
    std::string json = settings;
    json.replace(json.find("%s"), 2, program);
    return program + " in " + in + ": " + json;
  };

  struct Case {
    const char* name;
    std::string program;
    std::optional<std::string> project, agent;
    std::string catalogued;  // the catalogue line; empty: nothing logged
    bool files;              // Antigravity's files written and logged
  } cases[] = {
      {"a shell", "/bin/bash", "p1", std::nullopt, "", false},
      {"a shell that names no agent of its own", "/bin/sh", "p1", std::string("antigravity"), "", false},
      {"claude", "/usr/bin/claude", "p1", std::nullopt, catalogue_line("claude", folder), false},
      {"a wrapper named as codex", "/usr/bin/wrap", "p1", std::string("codex"), catalogue_line("codex", folder), false},
      {"agy without a project", "/opt/agy/agy", std::nullopt, std::nullopt, catalogue_line("agy", "-"), false},
      {"agy for the whole machine", "/opt/agy/agy", std::string("__global__"), std::nullopt, catalogue_line("agy", "-"),
       false},
      {"agy in its project", "/opt/agy/agy", "p1", std::nullopt, catalogue_line("agy", folder), true},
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
    if (c.catalogued.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_FALSE(fs::exists(root / "p1" / ".agents"));
      continue;
    }
    ASSERT_EQ(lines.size(), c.files ? 2u : 1u);
    EXPECT_EQ(lines[0], c.catalogued);
    if (!c.files) {
      EXPECT_FALSE(fs::exists(root / "p1" / ".agents"));
      continue;
    }
    EXPECT_TRUE(lines[1].starts_with("agy files in " + folder + ": {")) << lines[1];
    EXPECT_TRUE(fs::exists(root / "p1" / ".agents" / "mcp_config.json"));
  }

  // A folder whose servers file runs REZ's own server otherwise is said so,
  // and the catalogue goes without it.
  fs::remove_all(root / "p1" / ".agents");
  rez::testing::write_file(root / "p1" / ".agents" / "mcp_config.json",
                           R"({"mcpServers":{"rez":{"command":"/tmp/other-rez","args":[]}}})");
  logs::clear_ring();
  pty::SpawnSpec spec;
  spec.program = "/opt/agy/agy";
  terminal_session_start(root, std::string("p1"), folder, std::nullopt, spec);
  const auto lines = session_start_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "agy: " + folder +
                          " defines rez differently from REZ's definition; the folder is not added to Antigravity's "
                          "trusted folders");
  EXPECT_EQ(lines[1], catalogue_line("agy", "-"));
}

// An agent in a terminal gets n8n's address, the agents' key and the MCP
// token as a seat's agent does; the service's own key never, and a shell
// nothing.
TEST(TerminalSessionStart, AgentProgramsGetN8nsAgentKeyAndShellsDoNot) {
  rez::testing::TempDir dir;
  rez::testing::ScopedEnv url("REZ_N8N_URL", "http://127.0.0.1:5690");
  rez::testing::ScopedEnv owner("REZ_N8N_API_KEY", "the-owners-key");
  rez::testing::ScopedEnv agents("REZ_N8N_AGENT_API_KEY", "the-agents-key");
  rez::testing::ScopedEnv token("REZ_N8N_MCP_TOKEN", "the-mcp-token");
  n8n::forget_child_env();
  const auto started = [&](const std::string& program) {
    pty::SpawnSpec spec;
    spec.program = program;
    terminal_session_start(dir.path(), std::nullopt, std::nullopt, std::nullopt, spec);
    return spec.env;
  };
  const auto agent = started("/usr/bin/claude");
  EXPECT_EQ(agent.count("N8N_URL") ? agent.at("N8N_URL") : "", "http://127.0.0.1:5690");
  EXPECT_EQ(agent.count("N8N_API_KEY") ? agent.at("N8N_API_KEY") : "", "the-agents-key");
  EXPECT_EQ(agent.count("N8N_MCP_TOKEN") ? agent.at("N8N_MCP_TOKEN") : "", "the-mcp-token");
  for (const auto& [k, v] : agent) EXPECT_NE(v, "the-owners-key") << k;
  EXPECT_TRUE(started("/bin/bash").empty());
  n8n::forget_child_env();
}

// A server of the person's naming a vault value gets it in the terminal's
// environment, read from a real vault file as the composition reads it;
// the value is never logged.
TEST(TerminalSessionStart, AntigravitysServersGetTheirVaultValues) {
  rez::testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  env::set_process("REZ_KEYCHAIN", "memory");
  env::set_process("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
  env::set_process("REZ_MCP_SERVERS", (dir.path() / "mcp-servers.json").c_str());
  rez::testing::write_file(dir.path() / "mcp-servers.json",
                           R"([{"id":"gh","transport":"stdio","command":"gh-mcp",)"
                           R"("env":{"GH_TOKEN":"${vault:global/github/token}"}},)"
                           R"({"id":"gl","transport":"stdio","command":"gl-mcp",)"
                           R"("env":{"GL_TOKEN":"${vault:global/gitlab/token}"}}])");
  rez::testing::write_file(root / "p1" / "project.json",
                           R"({"meta":{"id":"p1","title":"p1"},"ai":{"skills":[],"mcp":["gh","gl"]}})");
  const std::string folder = fs::canonical(root / "p1").string();
  auto asked_for = std::make_shared<std::optional<std::string>>();
  session_start::set_vault_resolver([asked_for](const session_start::VaultRefs& refs,
                                                const std::optional<std::string>& project)
                                        -> Result<session_start::VaultValues> {
    *asked_for = project;  // the terminal's project, for its references into it
    auto env = vault_refs::resolve_for_servers(refs);
    if (!env) return std::unexpected(env.error());
    return session_start::VaultValues{std::move(*env), {}};
  });
  struct Reset {
    ~Reset() {
      session_start::set_vault_resolver(nullptr);
      env::unset_process("REZ_MCP_SERVERS");
    }
  } reset;

  const auto start = [&] {
    logs::clear_ring();
    pty::SpawnSpec spec;
    spec.program = "/opt/agy/agy";
    terminal_session_start(root, std::string("p1"), folder, std::nullopt, spec);
    return spec;
  };
  // Not in the vault yet: the servers start without it, and the log says
  // which reference is missing.
  auto without = start();
  EXPECT_FALSE(without.env.contains("TOKEN"));
  EXPECT_EQ(*asked_for, std::optional<std::string>("p1"));
  const auto missing = session_start_lines();
  EXPECT_NE(std::find(missing.begin(), missing.end(),
                      "agy vault: vault:global/github/token does not exist in the vault (or has no 'value' field)"),
            missing.end())
      << ::testing::PrintToString(missing);

  // Two servers whose references would come under one name: the first
  // keeps it and the outcome says so.
  bool clash = false;
  for (const auto& l : missing)
    clash = clash || l.find("MCP server 'gl': ${vault:global/github/token} and ${vault:global/gitlab/token} both map "
                            "to ${TOKEN}") != std::string::npos;
  EXPECT_TRUE(clash) << ::testing::PrintToString(missing);

  ASSERT_TRUE(vault::store_entry("github", "token", "ghp-terminal-secret", std::nullopt, {}));
  auto with = start();
  EXPECT_EQ(with.env["TOKEN"], "ghp-terminal-secret");
  for (const auto& e : logs::ring_snapshot()) EXPECT_EQ(e.message.find("ghp-terminal-secret"), std::string::npos);
}

}  // namespace
}  // namespace rez::materialize
