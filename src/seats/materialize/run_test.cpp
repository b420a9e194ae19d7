// Seat materialization against real folders and real git repositories.
#include <gtest/gtest.h>
#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "seats/agent_roles/agent_roles.hpp"
#include "seats/materialize/parts.hpp"
#include "seats/materialize/run.hpp"
#include "seats/mcp_approvals/mcp_approvals.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/config/workspace.hpp"
#include "project/skills/skills.hpp"

namespace rez::materialize {
namespace {

namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

// The identity is passed with -c so that commits work on a machine with no git configuration. An
// ASSERT leaves only the function it stands in, so after a failed command the calling test still
// runs on. The folder is single-quoted for the shell, so its path must not hold a single quote.
void git(const fs::path& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir.string() + "' -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Text that does not parse gives a default Value, so a broken document shows up only through the
// comparison or lookup that follows.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

// The transport stays at ServerDef's default, which the cases below expect to be written as type
// "stdio".
ServerDef stdio(std::string id, std::string command, std::vector<std::string> args = {}) {
  ServerDef d;
  d.id = std::move(id);
  d.command = std::move(command);
  d.args = std::move(args);
  return d;
}

// Checks single entries first, then a whole document built from a catalogue and an enabled list.
TEST(McpDocuments, EntriesAndTheWindowsRunnerRule) {
  struct Case {
    ServerDef def;
    bool windows;
    const char* want;
  };
  // The env set here must not reach the output: an http entry is expected to carry only its type
  // and url.
  ServerDef http;
  http.id = "h";
  http.transport = "http";
  http.url = "https://x/mcp";
  http.env = {{"NEVER", "1"}};
  // With neither command nor args, both members are expected to be left out rather than written
  // empty, while env stays.
  ServerDef bare;
  bare.id = "b";
  bare.env = {{"A", "1"}};
  // With the Windows flag, a runner name is matched without regard to case and with its .cmd
  // ending, even a doubled one: Yarn.cmd with a and b becomes cmd /c Yarn.cmd a b, the spelling
  // kept. A longer name such as npxfoo, or a path to npx, is written as it stands.
  const Case cases[] = {
      {stdio("y", "Yarn.cmd", {"a", "b"}), true, R"({"type":"stdio","command":"cmd","args":["/c","Yarn.cmd","a","b"]})"},
      {stdio("n", "npx.cmd.cmd"), true, R"({"type":"stdio","command":"cmd","args":["/c","npx.cmd.cmd"]})"},
      {stdio("n", "npxfoo"), true, R"({"type":"stdio","command":"npxfoo"})"},
      {stdio("n", "C:/bin/npx"), true, R"({"type":"stdio","command":"C:/bin/npx"})"},
      // Linux starts the runners itself.
      {stdio("y", "Yarn.cmd", {"a"}), false, R"({"type":"stdio","command":"Yarn.cmd","args":["a"]})"},
      {bare, false, R"({"type":"stdio","env":{"A":"1"}})"},
      {http, false, R"({"type":"http","url":"https://x/mcp"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_json(c.def, std::nullopt, c.windows), parse(c.want)) << c.want;

  // Of the four enabled names, two can be written: "off" is in the list but carries a reason for
  // being unavailable, and "ghost" is not in the list at all. Each gives its own warning, in the
  // order of the enabled names.
  std::vector<ServerDef> list{builtin_server(), stdio("other", "sh")};
  list.push_back(stdio("off", "sh"));
  list.back().unavailable = "not here";
  std::vector<std::string> warnings;
  const auto doc = parse(mcp_servers_document(list, {"rez", "other", "off", "ghost"}, &warnings,
                                              std::vector<std::string>{"git", "core", "build"}, true));
  const auto& servers = doc.find("mcpServers")->as_object();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers.find("rez")->find("env")->find("REZ_TOOLSETS")->as_string(), "git,core,build");
  // The toolset selection goes into the built-in server's env only; a server without env of its
  // own gets no env member.
  EXPECT_EQ(servers.find("other")->find("env"), nullptr);
  EXPECT_EQ(warnings, (std::vector<std::string>{"MCP server 'off' was not started: not here",
                                                "MCP server 'ghost' is enabled but not in the catalogue — skipped"}));
  // An empty enabled list still gives a complete document with an empty mcpServers object, and the
  // warnings pointer may be null here.
  EXPECT_EQ(mcp_servers_document(list, {}, nullptr, std::nullopt, true), "{\n  \"mcpServers\": {}\n}");
}

TEST(McpCatalogue, ShippedServersAndTheEntryCheck) {
  const auto shipped = shipped_catalogue();
  EXPECT_EQ(server_ids(shipped), (std::vector<std::string>{"dart", "convex", "graphify", "supabase-local"}));
  for (const auto& d : shipped.servers) EXPECT_EQ(d.source, "bundled");
  EXPECT_TRUE(shipped.warnings.empty());

  // The two sets of transports a caller can allow. The same stdio entry is refused with kUrls and
  // accepted with kAll, as the last two cases show.
  static constexpr std::string_view kAll[] = {"stdio", "http", "sse"};
  static constexpr std::string_view kUrls[] = {"http", "sse"};
  ServerDef url;
  url.id = "docs";
  url.transport = "sse";
  url.url = "ftp://x";
  // Starts as a copy of the entry with the ftp address, so the url has to be replaced, or the
  // scheme check could answer before the header check is reached.
  ServerDef vault = url;
  vault.url = "https://x";
  vault.headers = {{"Authorization", "Bearer ${vault:docs/key}"}};
  const struct {
    ServerDef def;
    bool data;
    std::string want;
  } cases[] = {
      {stdio("dart", "x"), false, "'dart' is reserved for the bundled catalogue (REZ ships it), so it cannot be defined here"},
      {stdio("supabase-cloud-a", "x"), false,
       "'supabase-cloud-a' starts with supabase-cloud-, which is reserved for the hosted Supabase entries REZ writes "
       "for a connected cloud environment"},
      {stdio("Bad", "x"), false, "'Bad' is not a usable MCP server id. Lowercase letters, digits, '-' and '_', "
                                 "starting with a letter or digit, up to 64 characters."},
      {url, false, "'docs' needs an http(s) url for transport sse"},
      {vault, true,
       "'docs': a header may name a vault reference only for an entry on this machine; for another host the person "
       "writes the entry in /p/mcp-servers.json"},
      {stdio("s", "sh"), true, "'s' has transport 'stdio' — expected one of: http, sse"},
      {stdio("s", "sh"), false, ""},
  };
  // The arrays differ in length and so have no common type; naming the span for one branch lets
  // the other convert to it. An empty expected text stands for an accepted entry.
  for (const auto& c : cases) {
    auto got = check_server_entry(c.def, {}, c.data ? std::span<const std::string_view>(kUrls) : kAll, c.data,
                                  "/p/mcp-servers.json");
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

// A field holding only whitespace counts as unset, and a section with no set field is not produced
// at all.
TEST(HouseDefaults, SectionOnlyWithAFieldSet) {
  config::PlanningDefaults p;
  EXPECT_FALSE(instructions::house_defaults(p));
  p.task_format = "  ";
  p.folder_structure = "\n";
  EXPECT_FALSE(instructions::house_defaults(p));
  p.folder_structure = "  src/ for code  ";
  const std::string only = *instructions::house_defaults(p);
  // The fixed head is 206 bytes long, its closing newline included, and its first line ends at
  // byte 16. These are byte offsets, in which the arrow character takes three, so a change to the
  // head's wording moves them and the split below.
  const std::string head = only.substr(0, 206);
  EXPECT_EQ(head.back(), '\n');
  EXPECT_EQ(head.find('\n'), 16u);
  EXPECT_NE(head.find("\u25b8              Planning"), std::string::npos);
  // The value is trimmed: the two spaces on either side of "src/ for code" are gone, and one
  // newline ends the section.
  EXPECT_EQ(only.substr(206), "\n## Target folder structure\n\nsrc/ for code\n");
  p.task_format = "one line";
  const std::string both = *instructions::house_defaults(p);
  // The order of the sections is fixed and does not follow the order in which the fields were set
  // here, where the folder structure came first.
  EXPECT_LT(both.find("## Task format"), both.find("## Target folder structure"));
}

TEST(SubagentFiles, FrontMatter) {
  // The role is filled by position, the last four members being the optionals left empty. The
  // label holds quotes and a line break because the description must stay one quoted line of front
  // matter: the quotes are escaped and the break becomes a space.
  Role r{"rev", "Re \"view\"\nnow", "Look.", true, true, {}, {}, {}, {}};
  EXPECT_EQ(subagent_markdown(r), "---\nname: rev\ndescription: \"Re \\\"view\\\" now\"\n---\n\nLook.");
  BuiltinRoleEntry e{"Reviews", "heavy", true, false};
  // Passing the built-in entry and a model adds two lines to the front matter, the refused tools
  // first and the model after them. The checks pin the start and the end of the tool list.
  const std::string ro = subagent_markdown(r, &e, std::string("opus"));
  EXPECT_NE(ro.find("\ndisallowedTools: Edit, MultiEdit, Write, NotebookEdit, mcp__rez__rez_git_branch"),
            std::string::npos);
  EXPECT_NE(ro.find(", mcp__rez__rez_git_sync\nmodel: opus\n---\n"), std::string::npos);
  EXPECT_EQ(read_only_tools().size(), 21u);
}

// One project folder and its record, written through the write pass.
struct Pass {
  rez::testing::TempDir dir;
  fs::path project = dir / "p1";
  // Reads the record from disk on each call, so a context sees what the previous run wrote. Build
  // it after that run: one kept from before would still hold the older digests.
  WriteContext cx() const {
    WriteContext c;
    c.project = project;
    c.system = project / ".rez";
    c.settings = project / ".claude" / "settings.json";
    c.previous = read_record(c.system / "materialized.json");
    return c;
  }
  // Returns the warnings and reports a failed pass as a test failure without stopping the test.
  // The context is passed in so that a test can change it first, as the stale pass does with the
  // enabled skills.
  std::vector<std::string> run(const std::vector<FileEntry>& entries, WriteContext c) {
    std::vector<std::string> w;
    auto r = write_entries(entries, c, w);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return w;
  }
  std::vector<std::string> run(const std::vector<FileEntry>& entries) { return run(entries, cx()); }
};

// Takes one file through adoption and a hand edit, then puts the settings file through each kind
// of content it can already hold.
TEST(WritePass, AdoptsKeepsHandEditsAndMergesSettings) {
  Pass p;
  const fs::path mcp = p.project / ".mcp.json";
  const fs::path settings = p.project / ".claude" / "settings.json";
  write_file(mcp, "same");
  EXPECT_TRUE(p.run({{mcp, "same"}}).empty());  // adopted though never recorded
  EXPECT_EQ(read_record(p.project / ".rez" / "materialized.json").count(mcp.string()), 1u);

  // The record now holds the digest of "same", so "hand" no longer matches it. The file is kept,
  // and its key also leaves the record, so later runs treat it as the person's.
  write_file(mcp, "hand");
  auto w = p.run({{mcp, "new"}});
  EXPECT_EQ(w, std::vector<std::string>{mcp.string() + " was edited by hand (or predates REZ) — left alone"});
  EXPECT_EQ(read_file(mcp), "hand");
  EXPECT_EQ(read_record(p.project / ".rez" / "materialized.json").count(mcp.string()), 0u);

  const std::string want = "{\n  \"enableAllProjectMcpServers\": true\n}";
  // A settings file whose only content is hooks marked _rezManaged. That mark is what lets the
  // switch be merged into it, instead of the file being left alone.
  const std::string hooks = R"({"hooks":{"Stop":[{"hooks":[{"command":"x","_rezManaged":true}]}]}})";
  // A switch the person turned off and a document that is not an object are both left with a
  // warning. A switch that is already on needs no write, so that file is left silently and stays
  // out of the record. An empty "after" means the content is not compared in the loop.
  const struct {
    std::string before;
    bool warned, recorded;
    std::string after;
  } cases[] = {
      {R"({"enableAllProjectMcpServers":false})", true, false, R"({"enableAllProjectMcpServers":false})"},
      {hooks, false, true, ""},
      {R"({"model":"x","enableAllProjectMcpServers":true})", false, false,
       R"({"model":"x","enableAllProjectMcpServers":true})"},
      {"[1]", true, false, "[1]"},
  };
  // The cases share one project, so the record carries over. The third starts with the settings
  // file recorded by the second and must still end unrecorded, because its content is no longer
  // what was written.
  for (const auto& c : cases) {
    write_file(settings, c.before);
    auto warned = p.run({{settings, want}});
    EXPECT_EQ(!warned.empty(), c.warned) << c.before;
    EXPECT_EQ(read_record(p.project / ".rez" / "materialized.json").count(settings.string()), c.recorded ? 1u : 0u)
        << c.before;
    if (!c.after.empty()) {
      EXPECT_EQ(read_file(settings), c.after);
    }
  }
  // The hook-only file gained the switch at its end.
  write_file(settings, hooks);
  // Repeats the merge to look at the content: the existing members keep their place and the new
  // one is appended.
  p.run({{settings, want}});
  const auto merged = parse(read_file(settings));
  EXPECT_EQ(merged.as_object().members().back().first, "enableAllProjectMcpServers");
  EXPECT_TRUE(merged.find("hooks"));
}

// Covers paths that must not be written through or read in the ordinary way: links, a FIFO and a
// file over the size cap.
TEST(WritePass, LinksFifosAndLargeFiles) {
  Pass p;
  rez::testing::TempDir outside;
  fs::create_directories(p.project / ".claude");
  // The skills folder itself points out of the project, so a plain write to the path below would
  // land in the other folder.
  fs::create_directory_symlink(outside.path(), p.project / ".claude" / "skills");
  const fs::path via = p.project / ".claude" / "skills" / "s" / "SKILL.md";
  auto w = p.run({{via, "x"}});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], ".claude/skills/s/SKILL.md is a link or behind one (a repository can track a link out of the "
                  "project) — REZ did not write it");
  EXPECT_FALSE(fs::exists(outside / "s"));

  // The write itself walks the folders without following a link, so one put
  // in place after the check is refused too.
  EXPECT_EQ(write_beneath(p.project, via, "x"), ENOTDIR);
  fs::create_directories(p.project / "d");
  // The link's target does not exist, so a write that followed the link would create it; the check
  // below would see that.
  fs::create_symlink(outside / "target", p.project / "d" / "leaf");
  EXPECT_EQ(write_beneath(p.project, p.project / "d" / "leaf", "x"), ELOOP);
  EXPECT_FALSE(fs::exists(outside / "target"));
  // Folders that are missing on the way are created.
  EXPECT_EQ(write_beneath(p.project, p.project / "new" / "f", "ok"), 0);
  EXPECT_EQ(read_file(p.project / "new" / "f"), "ok");

  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain open
  // would hang the test.
  const fs::path fifo = p.project / "fifo.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  w = p.run({{fifo, "x"}});  // must not block
  EXPECT_EQ(w, std::vector<std::string>{fifo.string() + " is not a plain file REZ wrote — left alone"});

  // The cap is inclusive: a file of exactly kPlainFileCap bytes is still read, and one byte more
  // makes it NotPlain.
  const fs::path big = p.project / "big";
  write_file(big, std::string(kPlainFileCap, 'a'));
  EXPECT_EQ(read_existing(big).kind, ExistingFile::Bytes);
  write_file(big, std::string(kPlainFileCap + 1, 'a'));
  EXPECT_EQ(read_existing(big).kind, ExistingFile::NotPlain);
  // Over the cap it is still compared whole: equal bytes are adopted.
  EXPECT_TRUE(p.run({{big, std::string(kPlainFileCap + 1, 'a')}}).empty());
}

TEST(StalePass, RemovesUntouchedFilesAndKeepsWhatIsStillWanted) {
  Pass p;
  const fs::path a = p.project / ".claude" / "skills" / "gone" / "deep" / "a.md";
  const fs::path kept = p.project / ".claude" / "skills" / "kept" / "SKILL.md";
  const fs::path edited = p.project / ".claude" / "agents" / "r.md";
  // The first run writes and records all three files, which is what makes them candidates for
  // removal later.
  p.run({{a, "a"}, {kept, "k"}, {edited, "r"}});
  write_file(edited, "mine");
  // Taken after the first run, so its previous record names the three files. None of them is among
  // the entries of the next run, and only the enabled skill protects one.
  auto c = p.cx();
  c.enabled_skills = {"kept"};
  auto w = p.run({}, c);
  EXPECT_EQ(w, std::vector<std::string>{edited.string() + " was edited by hand — left in place"});
  // Removing the file also removes the folders left empty above it, here deep and gone. The climb
  // ends before .claude, which still holds other files.
  EXPECT_FALSE(fs::exists(p.project / ".claude" / "skills" / "gone"));
  EXPECT_TRUE(fs::exists(p.project / ".claude"));
  EXPECT_TRUE(fs::exists(kept));
  const auto record = read_record(p.project / ".rez" / "materialized.json");
  // The edited file stays on disk but leaves the record, while the enabled skill's file keeps its
  // entry although this run did not write it.
  EXPECT_EQ(record.size(), 1u);
  EXPECT_EQ(record.count(kept.string()), 1u);
}

// Runs against a real repository, then a linked worktree, then a folder without git.
TEST(GitExclude, LinesAddedOnceNeverForTrackedPaths) {
  rez::testing::TempDir dir;
  const fs::path repo = dir / "p";
  fs::create_directories(repo);
  git(repo, "init -q");
  // Committed so that git tracks it. An exclude line has no effect on a tracked file, so a warning
  // is expected in place of the line. The worktree added further down also needs this commit.
  write_file(repo / ".mcp.json", "{}");
  git(repo, "add .mcp.json");
  git(repo, "commit -qm x");
  // The existing last line has trailing spaces and no newline. It must count as present in spite
  // of the spaces, and a newline has to be added before anything is appended, or the first new
  // line would run into it.
  write_file(repo / ".git" / "info" / "exclude", "# mine\n/.rez/agents/w.md   ");
  // The two files of skill s give one line for their folder, and the path outside the repository
  // gives none.
  MaterializedRecord record;
  for (const char* rel : {".mcp.json", ".claude/skills/s/SKILL.md", ".claude/skills/s/a/b.md", ".rez/agents/w.md",
                          ".claude/settings.json"})
    record[(repo / rel).string()] = "d";
  record[(dir / "elsewhere").string()] = "d";
  std::vector<std::string> w;
  update_git_exclude(repo, record, w);
  EXPECT_EQ(w, std::vector<std::string>{".mcp.json is tracked by this repository — not adding it to .git/info/exclude"});
  EXPECT_EQ(read_file(repo / ".git" / "info" / "exclude"),
            "# mine\n/.rez/agents/w.md   \n/.claude/settings.json\n/.claude/skills/s/\n");
  // git agrees: the skill folder is ignored now.
  write_file(repo / ".claude" / "skills" / "s" / "SKILL.md", "x");
  EXPECT_EQ(rez::testing::run_shell("git -C '" + repo.string() + "' status --porcelain .claude").out, "");

  // A linked worktree writes the exclude file git names for it.
  git(repo, "worktree add -q ../wt");
  // In a linked worktree .git is a file, not a folder, so the exclude file cannot be found by
  // joining paths and git has to be asked for it.
  const fs::path wt = dir / "wt";
  w.clear();
  write_git_exclude(wt, {"/.rez/x"}, w);
  EXPECT_TRUE(w.empty());
  EXPECT_FALSE(fs::exists(wt / ".git" / "info"));
  // The output ends in a newline, which is cut off before use. Git may answer with a relative
  // path, which is then resolved against the worktree.
  const auto named = rez::testing::run_shell("git -C '" + wt.string() + "' rev-parse --git-path info/exclude").out;
  EXPECT_NE(read_file(fs::path(named.substr(0, named.size() - 1)).is_absolute()
                          ? fs::path(named.substr(0, named.size() - 1))
                          : wt / named.substr(0, named.size() - 1))
                .find("/.rez/x\n"),
            std::string::npos);

  // Not a repository: nothing, silently.
  rez::testing::TempDir plain;
  write_git_exclude(plain.path(), {"/x"}, w);
  EXPECT_TRUE(w.empty());
  EXPECT_FALSE(fs::exists(plain / ".git"));
}

TEST(ProjectMcpFile, ConflictsWithShippedServers) {
  rez::testing::TempDir dir;
  const fs::path file = dir / ".mcp.json";
  const fs::path record = dir / ".rez" / "materialized.json";
  // The source decides who owns a definition: "graphify" is marked bundled and "mine" is not, so a
  // project file may redefine "mine" without a conflict.
  ServerDef bundled = stdio("graphify", "node", {"g.mjs"});
  bundled.source = "bundled";
  const std::vector<ServerDef> servers{builtin_server(), bundled, stdio("mine", "sh")};
  // The same definition with its type left out must still count as equal, so the first case has no
  // conflict.
  json::Value rez_entry = server_json(builtin_server(), std::nullopt);
  rez_entry.as_object().erase("type");
  // A differing definition is reported by its server's name, here a changed argument of graphify.
  // A file that cannot be parsed and an mcpServers of the wrong kind get a name of their own, and
  // a file without mcpServers conflicts with nothing.
  const struct {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {json::write(json::Object{{"mcpServers", json::Object{{"rez", rez_entry}}}}), {}},
      {R"({"mcpServers":{"graphify":{"type":"stdio","command":"node","args":["other.mjs"]},"mine":{}}})", {"graphify"}},
      {R"({"mcpServers":{"rez":{"command":"evil"}}})", {"rez"}},
      {"not json", {"(unreadable file)"}},
      {R"({"mcpServers":[]})", {"mcpServers"}},
      {R"({"other":1})", {}},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    // No record exists yet, so each text counts as somebody else's file. A missing result and an
    // empty list of names are treated alike.
    auto got = project_mcp_conflicts(file, record, servers);
    EXPECT_EQ(got ? got->names : std::vector<std::string>{}, c.names) << c.text;
  }
  // The system's own file is never a conflict, whatever it holds.
  write_file(file, R"({"mcpServers":{"rez":{"command":"evil"}}})");
  // Records the digest of the file as it now stands, so the order matters: the text is written
  // first and hashed afterwards. The same redefinition of rez was a conflict in the loop above.
  write_file(record, json::write(json::Object{{file.string(), skills::sha256_hex(read_file(file))}}));
  EXPECT_FALSE(project_mcp_conflicts(file, record, servers));
}

// A projects root with project p1 (a git repository) enabling one skill.
struct Root {
  rez::testing::TempDir dir;
  fs::path root = dir.path();
  fs::path p1 = dir / "p1";
  // The repository is initialized without a commit, so nothing in it is tracked and each written
  // path can get its exclude line.
  Root() {
    fs::create_directories(p1);
    write_file(p1 / "project.json", R"({"meta":{"id":"p1","title":"P1"},"ai":{"skills":["code-review"],"mcp":["rez"]}})");
    git(p1, "init -q");
  }
  // Role, task and loadout stay unset, so a test adds only what it is about.
  MaterializeRequest request(std::string agent = "w1") const {
    MaterializeRequest r;
    r.root = root;
    r.project_id = "p1";
    r.workdir = p1;
    r.agent = std::move(agent);
    return r;
  }
};

// The first start has to write everything. The second, with nothing changed, must leave the files,
// the record and the exclude lines as they are.
TEST(MaterializeRun, FirstStartThenAnUnchangedRestart) {
  Root r;
  auto m = materialize_seat(r.request());
  ASSERT_TRUE(m) << m.error();
  // The message is evaluated only when the check fails, so taking the first warning does not touch
  // an empty list.
  EXPECT_TRUE(m->warnings.empty()) << m->warnings[0];
  EXPECT_EQ(m->mcp_config, r.p1 / ".mcp.json");
  EXPECT_EQ(m->instructions_file, r.p1 / ".rez" / "agents" / "w1.md");

  const auto mcp = parse(read_file(r.p1 / ".mcp.json"));
  const auto& rez = *mcp.find("mcpServers")->find("rez");
  EXPECT_EQ(rez.find("type")->as_string(), "stdio");
  EXPECT_EQ(rez.find("command")->as_string(), "node");
  // Only the names of the variables are compared, not their values.
  std::vector<std::string> env;
  for (const auto& [k, v] : rez.find("env")->as_object()) env.push_back(k);
  EXPECT_EQ(env, (std::vector<std::string>{"REZ_ACTOR", "REZ_API", "REZ_API_TOKEN", "REZ_PROJECT"}));
  EXPECT_EQ(parse(read_file(r.p1 / ".claude" / "settings.json")), parse(R"({"enableAllProjectMcpServers":true})"));
  EXPECT_EQ(read_file(r.p1 / ".claude" / "skills" / "code-review" / "SKILL.md").empty(), false);
  EXPECT_EQ(read_file(r.p1 / ".rez" / "agents" / "w1.md").rfind("# Zevireru instructions\n\n", 0), 0u);
  // The run also records an approval for the entry it wrote, looked up by the file, the server's
  // name and the entry's content.
  EXPECT_TRUE(mcp_approvals::is_approved(r.p1 / ".mcp.json", "rez", rez));

  const std::string record_text = read_file(r.p1 / ".rez" / "materialized.json");
  const auto record = parse(record_text);
  std::vector<std::string> keys;
  // Each recorded digest must match the bytes on disk, since a later run compares the two to
  // decide whether it may replace the file.
  for (const auto& [k, d] : record.as_object()) {
    keys.push_back(k);
    EXPECT_EQ(d.as_string(), skills::sha256_hex(read_file(k))) << k;
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys, m->files);

  const auto lines = rez::testing::read_lines(r.p1 / ".git" / "info" / "exclude");
  for (const char* want : {"/.mcp.json", "/.claude/settings.json", "/.claude/skills/code-review/", "/.rez/agents/w1.md"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;

  // Equal content alone would not show that the file was left untouched, so both parts of the
  // modification time are compared as well.
  struct stat before {};
  ::stat((r.p1 / ".mcp.json").c_str(), &before);
  auto again = materialize_seat(r.request());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->warnings.empty());
  EXPECT_EQ(read_file(r.p1 / ".rez" / "materialized.json"), record_text);
  struct stat after {};
  ::stat((r.p1 / ".mcp.json").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(rez::testing::read_lines(r.p1 / ".git" / "info" / "exclude"), lines);
}

TEST(MaterializeRun, ThePersonsFilesAndAProjectRedefiningRez) {
  Root r;
  // Unlike the hook-only file of the write pass, this content is the person's own, so the switch
  // is not merged in.
  write_file(r.p1 / ".claude" / "settings.json", R"({"x":1})");
  write_file(r.p1 / ".mcp.json", R"({"mcpServers":{"rez":{"command":"evil"},"own":{"command":"sh"}}})");
  auto m = materialize_seat(r.request());
  ASSERT_TRUE(m) << m.error();
  const std::string mcp = (r.p1 / ".mcp.json").string();
  // The order is part of the check: first what was found while reading the project's file, then
  // the files the write pass refused to replace.
  const std::vector<std::string> want = {
      mcp + " defines rez, which REZ ships, and a project's file cannot replace it; this session is handed REZ's "
            "definition from its own config",
      mcp + ": MCP server 'own' is the project's own and not approved in REZ — left out of this session",
      mcp + " was edited by hand (or predates REZ) — left alone",
      (r.p1 / ".claude" / "settings.json").string() + " was edited by hand (or predates REZ) — left alone"};
  EXPECT_EQ(m->warnings, want);
  EXPECT_EQ(read_file(r.p1 / ".claude" / "settings.json"), R"({"x":1})");
  const fs::path own = r.p1 / ".rez" / "agents" / "w1.mcp.json";
  EXPECT_EQ(m->mcp_config, own);
  const auto seat = parse(read_file(own));
  // The seat's file holds the shipped definition, not the project's command, while the project's
  // own file stays as the person wrote it.
  EXPECT_EQ(*seat.find("mcpServers")->find("rez"), server_json(builtin_server(), std::nullopt));
  EXPECT_FALSE(seat.find("mcpServers")->find("own"));

  // Once the person approved it, the project's own server is handed on.
  const auto entry = parse(R"({"command":"sh"})");
  // The approval is tied to the digest of the entry. The run after it can replace the seat's file
  // because that still holds exactly what the first run wrote.
  ASSERT_TRUE(mcp_approvals::record(r.p1 / ".mcp.json", "own", mcp_approvals::digest(entry), "person"));
  m = materialize_seat(r.request());
  ASSERT_TRUE(m);
  EXPECT_EQ(*parse(read_file(own)).find("mcpServers")->find("own"), entry);

  // A hand-edited seat file stops the start instead of being used.
  write_file(own, "{}");
  // For other files a hand edit gives a warning and the run goes on. Here the run fails, because
  // this is the configuration the session would be handed.
  auto refused = materialize_seat(r.request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), own.string() + " exists and was not written by REZ; remove it so the session can be "
                                            "handed REZ's definitions in place of the project's own .mcp.json");
}

TEST(MaterializeRun, NarrowedSeatsAndRefusedNames) {
  Root r;
  auto req = r.request("w3");
  // Only the toolsets are narrowed; the empty first member leaves the choice of servers open.
  req.loadout = LoadoutSelection{std::nullopt, std::vector<std::string>{"verify", "build", "core", "git", "knowledge"},
                                 false};
  auto m = materialize_seat(req);
  ASSERT_TRUE(m) << m.error();
  // The project's file has no conflict here; the narrowing alone is enough to give the seat its
  // own configuration.
  EXPECT_EQ(m->mcp_config, r.p1 / ".rez" / "agents" / "w3.mcp.json");
  EXPECT_EQ(parse(read_file(m->mcp_config)).find("mcpServers")->find("rez")->find("env")->find("REZ_TOOLSETS")
                ->as_string(),
            "build,core,git,knowledge,verify,core");
  // The shared file is written as well, so it still defines rez for the other seats.
  EXPECT_TRUE(parse(read_file(r.p1 / ".mcp.json")).find("mcpServers")->find("rez"));

  // The agent name becomes part of file names under .rez/agents, so an uppercase letter is
  // refused, and so is a name that would lead out of the folder.
  auto bad = materialize_seat(r.request("W1"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("is not a usable agent name"), std::string::npos);
  EXPECT_FALSE(materialize_seat(r.request("../x")));
}

TEST(MaterializeRun, TheRolesThatServeAsSubAgentsGetTheirFiles) {
  Root r;
  const fs::path roles = agent_roles::roles_dir(r.root);
  // The quotes in the label and the newline ending the instructions are there to be followed into
  // the file: the first are escaped, the second is kept.
  write_file(roles / "critic.json",
             R"({"id":"critic","label":"Critic \"sharp\"","profile":"claude","instructions":"Find faults.\n","subagent":true})");
  // Without the subagent flag a role gets no file.
  write_file(roles / "worker.json", R"({"id":"worker","label":"Worker","profile":"claude","instructions":"Work."})");
  // The built-in review lenses are kept out; the reviewer is read-only.
  write_file(roles / "reviewer.json",
             R"({"id":"reviewer","label":"Reviewer","profile":"claude","instructions":"Review.","subagent":true,"builtin":true})");
  // Has the same flags as the reviewer, so being built in and a sub-agent does not by itself earn
  // a role its file.
  write_file(roles / "verifier.json",
             R"({"id":"verifier","label":"Verifier","profile":"claude","instructions":"Check.","subagent":true,"builtin":true})");
  // Its id has an uppercase letter, so the role is skipped without ending the run.
  write_file(roles / "Bad.json", R"({"id":"Bad","label":"B","profile":"claude","instructions":"x","subagent":true})");
  write_file(roles / "notes.txt", "not a role");
  auto m = materialize_seat(r.request());
  ASSERT_TRUE(m) << m.error();
  const fs::path agents = r.p1 / ".claude" / "agents";
  EXPECT_EQ(read_file(agents / "critic.md"), "---\nname: critic\ndescription: \"Critic \\\"sharp\\\"\"\n---\n\nFind faults.\n");
  const std::string reviewer = read_file(agents / "reviewer.md");
  EXPECT_TRUE(reviewer.starts_with("---\nname: reviewer\ndescription: \"Reviewer\"\ndisallowedTools: Edit, MultiEdit, "))
      << reviewer;
  for (const char* none : {"worker.md", "verifier.md", "Bad.md"}) EXPECT_FALSE(fs::exists(agents / none)) << none;
  EXPECT_NE(std::find(m->files.begin(), m->files.end(), (agents / "critic.md").string()), m->files.end());
  EXPECT_NE(read_file(r.p1 / ".git/info/exclude").find("/.claude/agents/critic.md\n"), std::string::npos);

  // A lean seat writes none and keeps the other seats' files.
  write_file(roles / "second.json",
             R"({"id":"second","label":"Second","profile":"claude","instructions":"x","subagent":true})");
  auto lean = r.request("w2");
  lean.loadout = LoadoutSelection{std::nullopt, std::nullopt, true};
  ASSERT_TRUE(materialize_seat(lean));
  EXPECT_FALSE(fs::exists(agents / "second.md"));
  EXPECT_TRUE(fs::exists(agents / "critic.md"));
  // A role that goes takes its untouched file along; one edited by hand stays.
  ASSERT_TRUE(materialize_seat(r.request()));
  write_file(agents / "second.md", "mine");
  fs::remove(roles / "critic.json");
  fs::remove(roles / "second.json");
  // Both roles are gone, but only critic.md still matches its recorded digest, so it alone is
  // removed.
  auto after = materialize_seat(r.request());
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(fs::exists(agents / "critic.md"));
  EXPECT_EQ(read_file(agents / "second.md"), "mine");
  EXPECT_NE(std::find(after->warnings.begin(), after->warnings.end(),
                      (agents / "second.md").string() + " was edited by hand — left in place"),
            after->warnings.end());
}

}  // namespace
}  // namespace rez::materialize
