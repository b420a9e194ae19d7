// rezdev materialize and mcp-approvals, as the built program runs them.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace {

// Runs the subcommands as child processes and checks exit code, stdout and stderr. Each code is
// asserted before the output is parsed, so a failing command shows its own error text instead of a
// parse failure.
TEST(MaterializeRezdev, ServersRunSubagentAndDigest) {
  rez::testing::TempDir root;
  auto servers = rez::testing::rezdev("materialize servers '" + root.path().string() + "'");
  ASSERT_EQ(servers.code, 0) << servers.err;
  auto v = rez::json::parse(servers.out);
  ASSERT_TRUE(v);
  // Position is checked as well as presence: supabase-local must be the fifth server, the same
  // order the catalogue route's test expects.
  EXPECT_EQ(v->find("servers")->as_array()[4].find("id")->as_string(), "supabase-local");

  rez::testing::write_file(root / "p1" / "project.json", R"({"meta":{"id":"p1","title":"P1"},"ai":{"mcp":["rez"]}})");
  auto run = rez::testing::rezdev("materialize run '" + root.path().string() + "' p1 --agent w1 --launching",
                                  R"({"task":"fix the build"})");
  ASSERT_EQ(run.code, 0) << run.err;
  auto m = rez::json::parse(run.out);
  ASSERT_TRUE(m);
  // No role or loadout narrows the servers, and the folder held no .mcp.json that could conflict,
  // so the session gets the project's file and not a w1.mcp.json of its own.
  EXPECT_EQ(m->find("mcpConfig")->as_string(), (root / "p1" / ".mcp.json").string());
  // The instructions file is written only for a launch, so this also shows that --launching took
  // effect. The leading newline pins the heading to the start of a line.
  EXPECT_NE(rez::testing::read_file(root / "p1" / ".rez" / "agents" / "w1.md").find("\n# This session\n\nfix the build\n"),
            std::string::npos);
  // An unusable agent name has to end the command with code 1 and the reason on stderr.
  auto bad = rez::testing::rezdev("materialize run '" + root.path().string() + "' p1 --agent Nope --launching", "{}");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("is not a usable agent name"), std::string::npos);

  auto sub = rez::testing::rezdev("materialize subagent", R"({"role":{"id":"r","label":"R","instructions":"Do."}})");
  ASSERT_EQ(sub.code, 0) << sub.err;
  EXPECT_EQ(rez::json::parse(sub.out)->as_string(), "---\nname: r\ndescription: \"R\"\n---\n\nDo.");

  // The same object with its keys swapped at both levels. Approvals are matched by digest, so a
  // reordered but equal server entry must not count as a changed one.
  auto d1 = rez::testing::rezdev("mcp-approvals digest", R"({"b":1,"a":{"y":2,"x":1}})");
  auto d2 = rez::testing::rezdev("mcp-approvals digest", R"({"a":{"x":1,"y":2},"b":1})");
  ASSERT_EQ(d1.code, 0) << d1.err;
  EXPECT_EQ(d1.out, d2.out);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// A claude program that writes each run's arguments, '|'-separated, as one
// line of argv.log, and answers `mcp get` and `mcp add` from control files.
void write_fake_claude(const fs::path& bin, const fs::path& control) {
  // Every argument is logged with a '|' after it, so `mcp get x` becomes the line "mcp|get|x|".
  // Subcommands other than get and add, such as remove, print nothing and exit 0.
  rez::testing::write_file(bin / "claude", "#!/bin/sh\n"
                                           "for a in \"$@\"; do printf '%s|' \"$a\" >> '" + (control / "argv.log").string() +
                                               "'; done\necho >> '" + (control / "argv.log").string() + "'\n"
                                               "c='" + control.string() + "'\n"
                                               "case \"$1 $2\" in\n"
                                               "  'mcp get') cat \"$c/get.out\" 2>/dev/null; exit $(cat \"$c/get.code\");;\n"
                                               "  'mcp add') cat \"$c/add.out\" 2>/dev/null; exit $(cat \"$c/add.code\");;\n"
                                               "esac\nexit 0\n");
  // The shell finds a program through PATH only if it is executable.
  fs::permissions(bin / "claude", fs::perms::owner_all);
}

TEST(MaterializeRezdev, McpScriptPathAndClaudeCodeRegistration) {
  rez::testing::TempDir t;
  const fs::path bin = t / "bin", control = t / "control", tools = t / "tools";
  fs::create_directories(bin);
  fs::create_directories(control);
  fs::create_directories(tools / "mcp");
  write_fake_claude(bin, control);
  // The fake's folder comes first so it wins over an installed claude, and /usr/bin and /bin stay
  // because the fake itself needs cat.
  const std::string env = "env PATH='" + bin.string() + ":/usr/bin:/bin' REZ_TOOLS_DIR='" + tools.string() + "' ";
  auto rezdev = [&](const std::string& args) {
    return rez::testing::run_shell(env + "'" + (rez::testing::bin_dir() / "rezdev").string() + "' " + args);
  };
  auto path = rezdev("mcp script-path");
  ASSERT_EQ(path.code, 0) << path.err;
  const std::string script = rez::json::parse(path.out)->as_string();
  // The script does not exist yet, so its path is answered without it. Only the folder can be
  // canonicalized here, which evens out a temporary directory reached through a symlink.
  EXPECT_EQ(fs::path(script), fs::canonical(tools) / "mcp" / "server.mjs");

  const std::string api = "http://127.0.0.1:17431/api";
  const std::string get = "mcp|get|rez-zevireru|";
  const std::string remove = "mcp|remove|rez-zevireru|-s|user|";
  // The expected log line ends each argument with '|' as the fake does. It pins the user scope,
  // the address passed as REZ_API, and the node command after "--".
  const std::string add = "mcp|add|rez-zevireru|-s|user|-e|REZ_API=" + api + "|--|node|--max-semi-space-size=1|" + script + "|";
  // An upper-case copy serves the case where the registration differs only in letter case. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  std::string upper = script;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    bool script_there;
    // Zero means claude knows the server, and then get_out decides whether that registration is
    // still right.
    int get_code;
    std::string get_out;
    int add_code;
    std::string add_out;
    std::string runs;     // argv.log afterwards
    std::string answer;   // rezdev's JSON
  };
  // An existing registration is kept only if both script and address match: port 7421 against the
  // requested 17431 leads to get, remove and add, while a match stops after get.
  const Case cases[] = {
      {"no script: nothing runs", false, 1, "", 0, "", "", "null"},
      {"not registered", true, 1, "No MCP server named rez-zevireru", 0, "ok",
       get + "\n" + remove + "\n" + add + "\n",
       "\"registered the MCP server with Claude Code (user scope): " + script + "\""},
      {"registered with this script and address, in other letters", true, 0,
       "rez-zevireru:\n  Command: node " + upper + "\n  Environment: REZ_API=HTTP://127.0.0.1:17431/API\n", 0, "",
       get + "\n", "null"},
      {"registered for another port", true, 0,
       "  Command: node " + script + "\n  Environment: REZ_API=http://127.0.0.1:7421/api\n", 0, "",
       get + "\n" + remove + "\n" + add + "\n",
       "\"registered the MCP server with Claude Code (user scope): " + script + "\""},
      {"the add fails", true, 1, "", 3, "  boom \n", get + "\n" + remove + "\n" + add + "\n",
       "\"claude mcp add rez-zevireru failed (3): boom\""},
  };
  for (const auto& c : cases) {
    // The fake appends to its log, so lines left by the previous case would be counted in this
    // one. Removing a file that is not there is no error.
    fs::remove(control / "argv.log");
    if (c.script_there)
      rez::testing::write_file(tools / "mcp" / "server.mjs", "// server\n");
    else
      fs::remove(tools / "mcp" / "server.mjs");
    rez::testing::write_file(control / "get.code", std::to_string(c.get_code));
    rez::testing::write_file(control / "get.out", c.get_out);
    rez::testing::write_file(control / "add.code", std::to_string(c.add_code));
    rez::testing::write_file(control / "add.out", c.add_out);
    auto r = rezdev("mcp register 17431");
    // Even a failed `claude mcp add` ends with code 0, since the failure is reported in the JSON
    // answer, with the blanks around "boom" trimmed.
    ASSERT_EQ(r.code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.answer + "\n") << c.what;
    // A missing log means claude was never started, which the table writes as an empty string.
    EXPECT_EQ(fs::exists(control / "argv.log") ? rez::testing::read_file(control / "argv.log") : "", c.runs) << c.what;
  }
  // Without a claude program there is nothing to do.
  rez::testing::write_file(tools / "mcp" / "server.mjs", "// server\n");
  // The script was put back just before, so the missing claude is the only thing left that can
  // explain the null.
  fs::remove(bin / "claude");
  auto none = rezdev("mcp register 17431");
  EXPECT_EQ(none.out, "null\n") << none.err;
  EXPECT_EQ(rezdev("mcp register 0").code, 1);
}

}  // namespace

// A shared bridge reaches the project's .mcp.json as its remote server; the
// workspace's ai.mcp.shared false keeps the bridge as declared.
TEST(MaterializeRezdev, ASharedBridgeIsWrittenAsItsRemoteServer) {
  rez::testing::TempDir root;
  rez::testing::write_file(root / "servers.json",
                           R"([{"id":"docs","command":"npx","args":["-y","mcp-remote","https://mcp.example.com/sse"]}])");
  // The child process inherits this variable, which is how the list in servers.json reaches it.
  rez::testing::ScopedEnv list("REZ_MCP_SERVERS", (root / "servers.json").string());
  rez::testing::write_file(root / "p1" / "project.json", R"({"meta":{"id":"p1","title":"P1"},"ai":{"mcp":["docs"]}})");
  auto docs = [&] {
    auto run = rez::testing::rezdev("materialize run '" + root.path().string() + "' p1", "{}");
    EXPECT_EQ(run.code, 0) << run.err;
    auto doc = rez::json::parse(rez::testing::read_file(root / "p1" / ".mcp.json"));
    const rez::json::Value* servers = doc ? doc->find("mcpServers") : nullptr;
    const rez::json::Value* d = servers ? servers->find("docs") : nullptr;
    return d ? rez::json::write(*d) : std::string("<none>");
  };
  EXPECT_EQ(docs(), R"({"type":"sse","url":"https://mcp.example.com/sse"})");
  // The workspace document of the layout the first run left.
  const auto local = root / "workspace.local.json";
  rez::testing::write_file(std::filesystem::exists(local) ? local : root / "workspace.json",
                           R"({"ai":{"mcp":{"shared":false}}})");
  // This second run works in the same folder, so the remote entry written by the first has to be
  // replaced, not kept.
  EXPECT_NE(docs().find(R"("command":"npx")"), std::string::npos);
}
