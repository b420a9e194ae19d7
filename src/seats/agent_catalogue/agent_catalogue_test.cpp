// The catalogue read from the agent programs' own files, laid out by hand
// in a temporary home and project folder as a machine where they ran has
// them (the programs themselves cannot run here).
#include "seats/agent_catalogue/agent_catalogue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/testing.hpp"

namespace rez::agent_catalogue {
namespace {

using testing::write_file;

// One text line per entry, so that a failed comparison shows readable rows. The owning plug-in
// follows as " @id", and " off" is added only when the entry is disabled.
std::string row_agent_catalogue(const Entry& e) {
  return e.agent + " " + e.kind + " " + e.scope + " " + e.name + (e.plugin ? " @" + *e.plugin : "") +
         (e.enabled ? "" : " off");
}

// A made-up machine below one temporary folder. The members are initialized in the order they are
// declared, so t must stay ahead of folder, which is built from its path. Only the temporary
// folder exists at first; each test writes the files it needs.
struct Machine {
  testing::TempDir t;
  Places pl;
  fs::path folder = t.path() / "p1";
  // The places are set by hand and not through current_places, so the home folder and environment
  // of whoever runs the test play no part.
  Machine() {
    pl.home = t.path() / "home";
    pl.claude_dir = pl.home / ".claude";
    pl.claude_json = pl.home / ".claude.json";
    pl.codex_config = pl.home / ".codex" / "config.toml";
    pl.gemini_dir = pl.home / ".gemini";
  }
};

TEST(AgentProgramsCatalogue, EachProgramsOwnFilesUserFirstThenTheFolders) {
  Machine m;
  // Outside the made-up home on purpose: the plug-in's parts can be found only by following its
  // installPath.
  const fs::path plugin = m.t.path() / "cache" / "sp";
  write_file(m.pl.claude_dir / "skills/tdd/SKILL.md", "---\nname: tdd\n---\n");
  write_file(m.pl.claude_dir / "skills/notes/README.md", "no SKILL.md: not a skill");
  write_file(m.pl.claude_dir / "agents/critic.md", "---\nname: critic\n---\n");
  write_file(m.pl.claude_dir / "agents/notes.txt", "not an agent");
  // The projects key is the very text of the folder path, which the lookup needs to find the local
  // server "mine".
  write_file(m.pl.claude_json, R"({"mcpServers":{"gh":{},"db":{}},"projects":{")" + m.folder.string() +
                                   R"(":{"mcpServers":{"mine":{}}}}})");
  write_file(m.pl.claude_dir / "settings.json", R"({"enabledPlugins":{"sp@mkt":true,"off@mkt":false}})");
  // Three plug-ins for three outcomes: sp@mkt is listed as on with its parts, off@mkt is listed as
  // off, and bad@mkt gives no row because its path is relative.
  write_file(m.pl.claude_dir / "plugins/installed_plugins.json",
             R"({"version":2,"plugins":{"sp@mkt":[{"scope":"user","installPath":")" + plugin.string() +
                 R"("}],"off@mkt":[{"installPath":")" + (m.t.path() / "cache/off").string() +
                 R"("}],"bad@mkt":[{"installPath":"relative/path"}]}})");
  write_file(plugin / "skills/brainstorm/SKILL.md", "x");
  write_file(plugin / "agents/planner.md", "x");
  fs::create_directories(m.t.path() / "cache/off");
  // zeta stands before alpha here but after it in the expected rows, since Codex entries are
  // sorted by name. zeta has no enabled key and counts as on. The quoted "p.one" is a single key,
  // dot included.
  write_file(m.pl.codex_config,
             "model = \"x\"\n[mcp_servers.zeta]\ncommand = \"z\"\n[mcp_servers.alpha]\ncommand = \"a\"\nenabled = false\n"
             "[plugins.\"p.one\"]\nenabled = true\n");
  write_file(m.pl.gemini_dir / "settings.json", R"({"mcpServers":{"g1":{}}})");
  // The folder and the manifest name differ, to show that the manifest's name is the one listed.
  write_file(m.pl.gemini_dir / "extensions/ext-dir/gemini-extension.json", R"({"name":"ext"})");
  // The folder: its own skill, a materialized one, agents, .mcp.json, Gemini's settings.
  write_file(m.folder / ".claude/skills/own/SKILL.md", "x");
  write_file(m.folder / ".claude/skills/code-review/SKILL.md", "x");
  write_file(m.folder / ".claude/agents/reviewer.md", "x");
  // The record names the code-review skill, so only that one is rescoped. reviewer is not in it
  // and stays "project", as do the servers, although .mcp.json has a key of its own.
  write_file(m.folder / ".rez/materialized.json",
             R"({")" + (m.folder / ".claude/skills/code-review/SKILL.md").string() + R"(":"d1",")" +
                 (m.folder / ".mcp.json").string() + R"(":"d2"})");
  // "rez" comes before "a" here and in the expected rows: servers from JSON keep the order of the
  // document.
  write_file(m.folder / ".mcp.json", R"({"mcpServers":{"rez":{},"a":{}}})");
  write_file(m.folder / ".gemini/settings.json", R"({"mcpServers":{"g2":{}}})");

  std::vector<std::string> rows;
  for (const auto& e : load(m.pl, m.folder)) rows.push_back(row_agent_catalogue(e));
  // The whole list is compared, so this fixes the order as well as the content. code-review
  // precedes own by name, whatever their scopes.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "claude skill user tdd",
                      "claude agent user critic",
                      "claude mcp user gh",
                      "claude mcp user db",
                      "claude mcp local mine",
                      "claude plugin plugin sp@mkt",
                      "claude skill plugin brainstorm @sp@mkt",
                      "claude agent plugin planner @sp@mkt",
                      "claude plugin plugin off@mkt off",
                      "claude skill rez-materialized code-review",
                      "claude skill project own",
                      "claude agent project reviewer",
                      "claude mcp project rez",
                      "claude mcp project a",
                      "codex mcp user alpha off",
                      "codex mcp user zeta",
                      "codex plugin user p.one",
                      "gemini mcp user g1",
                      "gemini plugin user ext",
                      "gemini mcp project g2",
                  }));
  // Without a folder only the machine's entries.
  std::size_t folder_rows = 0;
  for (const auto& e : load(m.pl, std::nullopt))
    if (e.scope == "project" || e.scope == "local" || e.scope == "rez-materialized") ++folder_rows;
  EXPECT_EQ(folder_rows, 0u);

  // Kept in a variable because find returns pointers into it.
  const auto cat = load(m.pl, m.folder);
  const struct {
    const char* agent;
    const char* kind;
    const char* ref;
    const char* want;  // the row found, nullptr for none
  } finds[] = {
      {"claude", "skill", "tdd", "claude skill user tdd"},
      {"claude", "skill", "sp@mkt:brainstorm", "claude skill plugin brainstorm @sp@mkt"},
      {"claude", "skill", "other@mkt:brainstorm", nullptr},
      {"", "mcp", "zeta", "codex mcp user zeta"},
      {"claude", "mcp", "zeta", nullptr},
      {"gemini", "plugin", "ext", "gemini plugin user ext"},
      {"claude", "agent", "nobody", nullptr},
  };
  // The brainstorm skill exists, yet asking for it through "other@mkt" must find nothing: a wrong
  // plug-in does not fall back to the bare name.
  for (const auto& f : finds) {
    const Entry* e = find(cat, f.agent, f.kind, f.ref);
    if (f.want) {
      // Must be an ASSERT, since the next line dereferences e.
      ASSERT_NE(e, nullptr) << f.ref;
      EXPECT_EQ(row_agent_catalogue(*e), f.want);
    } else {
      // The message is evaluated only when the check fails, and then e is not null, so the
      // dereference in it does not run on a null pointer.
      EXPECT_EQ(e, nullptr) << f.ref << " " << row_agent_catalogue(*e);
    }
  }
}

// Each program gets sources that must be refused, and the catalogue has to come out empty. Opening
// a FIFO for reading normally waits for a writer, so a reader without the file type check would
// show as a hanging test and not as a failed one.
TEST(AgentProgramsCatalogue, WhatIsNotAPlainSmallFileIsLeftOutWithoutBlocking) {
  Machine m;
  // mkfifo does not create parent folders, so they have to be there first.
  fs::create_directories(m.pl.claude_dir);
  fs::create_directories(m.pl.home / ".codex");
  // A FIFO where a settings file belongs never holds the reader.
  ASSERT_EQ(::mkfifo(m.pl.claude_json.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(m.pl.codex_config.c_str(), 0600), 0);
  // A linked skill folder and a linked agent file are not listed.
  write_file(m.t.path() / "elsewhere/s/SKILL.md", "x");
  write_file(m.t.path() / "elsewhere/a.md", "x");
  // skills and agents are real folders and the link targets are valid entries, so nothing but the
  // link check keeps them out of the result.
  fs::create_directories(m.pl.claude_dir / "skills");
  fs::create_directories(m.pl.claude_dir / "agents");
  fs::create_directory_symlink(m.t.path() / "elsewhere/s", m.pl.claude_dir / "skills/s");
  fs::create_symlink(m.t.path() / "elsewhere/a.md", m.pl.claude_dir / "agents/a.md");
  // Files that do not parse.
  write_file(m.pl.gemini_dir / "settings.json", "{not json");
  write_file(m.folder / ".mcp.json", std::string(3 << 20, ' '));  // beyond the cap
  EXPECT_TRUE(load(m.pl, m.folder).empty());
}

}  // namespace
}  // namespace rez::agent_catalogue
