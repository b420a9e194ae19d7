// Loadouts and their adapters on real folders; the agent programs that
// would read the result cannot run here.
#include <gtest/gtest.h>

#include "seats/loadouts/apply.hpp"
#include "seats/loadout_table/loadouts.hpp"
#include "app/control_plane/control_plane.hpp"
#include "base/filesys/faulty.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/config/store.hpp"
#include "project/skills/skills.hpp"
#include "base/text/text.hpp"
#include "governance/toolsets/toolsets.hpp"

namespace lo = rez::loadouts;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;
using Args = std::vector<std::string>;

namespace {

// The bar goes in only once there is text, so leading empty strings leave no trace: an empty list
// and a list of one empty string both give an empty result. Where that difference matters, compare
// sizes too.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

// Neither the parse nor the reading into a record is checked before it is dereferenced, so the
// text passed here must be valid JSON and a valid record. Refused texts are tested through
// json::read in the last test.
lo::Loadout loadout(std::string_view json_text) { return *json::from_value<lo::Loadout>(*json::parse(json_text)); }

}  // namespace

TEST(Loadouts, BuiltinsOverlayAndLimits) {
  const auto& b = lo::builtin();
  std::vector<std::string> names;
  for (const auto& [n, _] : b) names.push_back(n);
  EXPECT_EQ(joined(names), "builder|core|designer|graphify|orchestrator|quick-runner|reviewer");
  EXPECT_EQ(json::write(json::to_value(b.at("builder"))),
            R"({"label":"Builder","description":"Builds an item: code, tests and git.","skills":["rez-api","rez-agents","verify","knowledge-navigator","history-navigator","search-first","change-impact"],"agents":[],"rezToolsets":["core","knowledge","git","build","verify"],"plugins":[],"memory":"none","isolation":"lean","tier":"medium"})")
      << "a built-in, like every loadout that names neither, has no memory and a lean seat";
  EXPECT_EQ(json::write(*json::to_value(b.at("graphify")).find("mcp")), R"(["rez","graphify"])");

  // Configured loadouts are raw JSON values keyed by id. This one has a built-in's id, so it takes
  // that place and the effective count stays at seven.
  std::map<std::string, json::Value> configured{{"builder", *json::parse(R"({"label":"Mine","skills":["x"]})")}};
  const auto eff = lo::effective(configured);
  EXPECT_EQ(eff.size(), 7u);
  EXPECT_EQ(eff.at("builder"), loadout(R"({"label":"Mine","skills":["x"]})")) << "replaced whole, not merged";
  std::string error;
  // On a miss, find gives nothing and puts its sentence into error. The hit below takes a
  // built-in, since core is not configured yet.
  EXPECT_FALSE(lo::find(configured, "zzz", error));
  EXPECT_EQ(error, "no loadout 'zzz'");
  EXPECT_EQ(lo::find(configured, "core", error), b.at("core"));

  // The loop adds l0 to l63 beside builder, and core follows, so 66 entries are configured. Two of
  // them override built-ins and do not count, which leaves exactly the 64 allowed. The entry
  // one-more is the 65th and tips it over.
  for (int i = 0; i < 64; ++i) configured["l" + std::to_string(i)] = *json::parse("{}");
  configured["core"] = *json::parse("{}");
  EXPECT_EQ(lo::validate(configured, std::nullopt), std::nullopt) << "64 of the person's own pass, overrides beside them";
  configured["one-more"] = *json::parse("{}");
  EXPECT_EQ(lo::validate(configured, std::nullopt), "ai.loadouts: at most 64");
  // The keys of this object are the tiers that exist. With only medium there, builder (medium)
  // passes, and orchestrator (heavy) is refused with a sentence listing the single key.
  const auto tiers = json::parse(R"({"medium":{}})");
  EXPECT_EQ(lo::validate_one("b", b.at("builder"), *tiers), std::nullopt);
  EXPECT_EQ(lo::validate_one("b", b.at("orchestrator"), *tiers), "ai.loadouts.b.tier 'heavy' is not a tier (medium)");
  // The list of tool sets is built from the catalogue instead of being spelled out, so this check
  // holds when a tool set is added or renamed.
  EXPECT_EQ(lo::validate_one("b", loadout(R"({"rezToolsets":["nope"]})"), std::nullopt),
            "ai.loadouts.b.rezToolsets: 'nope' is not a tool set (tools/mcp/toolsets.json: " +
                rez::text::join(rez::toolsets::parse_builtin_catalogue()) + ")");
}

TEST(Loadouts, EveryBuiltinStartsWithTheBaseSkills) {
  const std::string base = "rez-api|rez-agents|verify|knowledge-navigator|history-navigator";
  EXPECT_EQ(joined(lo::base_skills({})), base);
  // The base skills go in front of the given ones without looking for duplicates, so verify stands
  // twice.
  EXPECT_EQ(joined(lo::base_skills({"verify", "x"})), base + "|verify|x") << "a repeat stays";
  for (const auto& [id, l] : lo::builtin())
    EXPECT_TRUE(joined(l.skills).starts_with(base)) << id;
  EXPECT_EQ(joined(lo::builtin().at("core").skills), base);
  EXPECT_EQ(joined(lo::builtin().at("orchestrator").skills),
            base + "|orchestrator-playbook|rez-planning|loop-design");
}

TEST(Loadouts, FieldChecksInOrder) {
  const std::vector<std::string> tiers = lo::allowed_tiers(std::nullopt);
  // Gives the quoted names s0 to s200, which is 201 of them. The row that uses it adds one with a
  // space in it, so both the count and a name are wrong there, and the expected sentence shows
  // that the count is checked first.
  const std::string many = [] {
    std::string names;
    for (int i = 0; i < 201; ++i) names += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\"";
    return names;
  }();
  // An empty error means the loadout passes. Several rows sit on a limit: 49 characters of id, 401
  // of builtinTools and 501 of reason are one too many. The 500 accented letters pass although
  // they take 1000 bytes in UTF-8, so the limit counts characters. A description may hold line
  // feeds but no carriage return, and a label no tab. Spaces around default or after a comma are
  // accepted; an empty place between or after commas is not.
  const struct {
    std::string id, loadout;
    std::optional<std::string> error;
  } cases[] = {
      {"dev_phone", R"({"skills":["deploy@beta","org:tool","a.b_c-d"],"mcp":["rez"],"builtinTools":" default "})",
       std::nullopt},
      {"3d-phone", "{}", "'3d-phone' is not a loadout id (a lowercase letter, then lowercase letters, digits, '-' or '_', at most 48)"},
      {std::string(49, 'a'), "{}", "'" + std::string(49, 'a') + "' is not a loadout id (a lowercase letter, then lowercase letters, digits, '-' or '_', at most 48)"},
      {"d", R"({"skills":[)" + many + R"(,"bad name"]})", "ai.loadouts.d.skills: at most 200"},
      {"d", R"({"agents":["ok","a b"]})", "ai.loadouts.d.agents: 'a b' is not a name (letters, digits and . _ - : @)"},
      {"d", R"({"plugins":[""]})", "ai.loadouts.d.plugins: '' is not a name (letters, digits and . _ - : @)"},
      {"d", R"({"mcp":["-x"]})", "ai.loadouts.d.mcp: '-x' is not a server id"},
      {"d", R"({"builtinTools":"Read, Write"})", std::nullopt},
      {"d", R"({"builtinTools":"Read,,Write"})",
       "ai.loadouts.d.builtinTools: 'Read,,Write' is not 'default', empty or a comma list of tool names"},
      {"d", R"({"builtinTools":"Read,"})",
       "ai.loadouts.d.builtinTools: 'Read,' is not 'default', empty or a comma list of tool names"},
      {"d", R"({"builtinTools":")" + std::string(401, 'R') + R"("})",
       "ai.loadouts.d.builtinTools: '" + std::string(401, 'R') + "' is not 'default', empty or a comma list of tool names"},
      {"d", R"({"tier":"nope"})", "ai.loadouts.d.tier 'nope' is not a tier (heavy, light, medium)"},
      {"d", R"({"label":"a\tb"})", "ai.loadouts.d.label: plain text of at most 500 characters"},
      {"d", R"({"description":"a\nb\nc"})", std::nullopt},
      {"d", R"({"description":")" + [] { std::string s; for (int i = 0; i < 500; ++i) s += "\u00e9"; return s; }() + R"("})", std::nullopt},
      {"d", R"({"description":"a\rb"})", "ai.loadouts.d.description: plain text of at most 500 characters"},
      {"d", R"({"reason":")" + std::string(501, 'r') + R"("})", "ai.loadouts.d.reason: plain text of at most 500 characters"},
      {"d", R"({"updatedBy":"x\u0085"})", "ai.loadouts.d.updatedBy: plain text of at most 500 characters"},
  };
  // The loadout text is cut to 80 characters for the failure message, as some rows are hundreds of
  // characters long.
  for (const auto& c : cases)
    EXPECT_EQ(lo::check_loadout(c.id, loadout(c.loadout), tiers), c.error) << c.loadout.substr(0, 80);
  // The two lines pin the edge of an item name's length: 120 characters pass, 121 do not.
  EXPECT_FALSE(lo::is_item_name(std::string(121, 'a')));
  EXPECT_TRUE(lo::is_item_name(std::string(120, 'a')));

  // With no names known at all, everything asked for is missing. The answer gives one entry per
  // item, led by its field, skills before mcp.
  lo::KnownNames none;
  EXPECT_EQ(joined(lo::missing_items(loadout(R"({"skills":["a"],"mcp":["b"]})"), none)), "skills: a|mcp: b");
}

// The runs share one project folder and one seat on purpose: each starts from what the last one
// left on disk, so they cannot be reordered or split without changing what they show.
TEST(Loadouts, ClaudeAdapterWritesThePluginFolderFreshEachTime) {
  rez::testing::TempDir t;
  const fs::path project = t / "p1";
  const fs::path bank = t / "bank";
  // Asking skills_folder for the place keeps the test in step with the bank's layout, which it
  // therefore does not spell out.
  const fs::path skills = rez::skills::skills_folder({bank, false});
  write_file(skills / "search-first/SKILL.md", "---\nname: search-first\n---\nbody");
  write_file(skills / "search-first/refs/a.md", "a");
  lo::LoadoutContext cx;
  cx.system_bank = bank;
  cx.roles = {{"helper", "---\nname: helper\n---\nhelps"}};
  // Each list pairs a name that can be found with one that cannot. The found ones are copied, and
  // the others become sentences in left_out while the rest of the adapter's work goes on.
  auto l = loadout(R"({"skills":["search-first","nowhere"],"agents":["helper","ghost"],"builtinTools":" Read,Edit ","memory":"none"})");
  auto a = lo::apply_claude(project, "w3", l, cx, "node \"/h.mjs\"", 50);
  const fs::path dir = project / ".rez/loadouts/w3";
  EXPECT_EQ(a.plugin_dir, dir.string());
  // The manifest is compared byte for byte, indentation included, and ends without a newline.
  EXPECT_EQ(read_file(dir / ".claude-plugin/plugin.json"),
            "{\n  \"name\": \"loadout\",\n  \"version\": \"1.0.0\",\n  \"description\": \"REZ's loadout for the seat 'w3'\"\n}");
  // A skill is copied as a whole tree: the file in its subfolder arrives too, not just SKILL.md.
  EXPECT_EQ(read_file(dir / "skills/search-first/refs/a.md"), "a");
  EXPECT_EQ(read_file(dir / "agents/helper.md"), "---\nname: helper\n---\nhelps");
  // No isolation named: the record's lean, so the seat loads only its own settings.
  EXPECT_EQ(joined(a.args), "--plugin-dir|" + dir.string() + "|--tools|Read,Edit|--setting-sources|local|--no-chrome");
  EXPECT_EQ(joined(a.copied_skills), "search-first");
  EXPECT_EQ(joined(a.copied_agents), "helper");
  EXPECT_EQ(joined(a.left_out),
            "skill 'nowhere': not in REZ's bank or the catalogue — left out|agent 'ghost': not a REZ role that is a "
            "sub-agent, nor in the catalogue — left out");
  // Isolation counts as applied although the loadout does not name it, because the record's
  // default of lean took effect.
  EXPECT_EQ(joined(a.applied), "skills|agents|builtinTools|memory|isolation");
  // The variables are a list of pairs, so their order is part of the comparison. The 60 comes from
  // the handoff percent of 50 passed above, plus 10.
  EXPECT_EQ(a.env, (std::vector<std::pair<std::string, std::string>>{{"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"},
                                                                     {"CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", "60"}}));
  EXPECT_TRUE(a.settings.find("autoMemoryEnabled"));

  // The second run's folder holds only what it copied.
  a = lo::apply_claude(project, "w3", loadout(R"({"agents":["helper"],"builtinTools":" default ","isolation":"none"})"), cx,
                       "c", 50);
  EXPECT_FALSE(fs::exists(dir / "skills"));
  EXPECT_TRUE(fs::exists(dir / "agents/helper.md"));
  // A builtinTools of default, once its spaces are trimmed, adds no --tools, and isolation none
  // adds no switches. Only the plugin folder is left.
  EXPECT_EQ(joined(a.args), "--plugin-dir|" + dir.string());
  // With memory none, a lean seat also gets autoMemoryEnabled in its settings. Without isolation,
  // the environment variable alone carries it.
  EXPECT_TRUE(a.settings.empty()) << "isolation none: the seat's settings stay its own";
  EXPECT_EQ(a.env, (std::vector<std::pair<std::string, std::string>>{{"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"},
                                                                     {"CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", "60"}}))
      << "memory none, the record's default";

  // Nothing to copy: no folder is made and none removed.
  a = lo::apply_claude(project, "w3", loadout("{}"), cx, "c", 50);
  // The folder of the second run is still on disk, yet plugin_dir is empty. Whether this launch
  // has a plugin folder must be read from plugin_dir, not from the folder being there.
  EXPECT_FALSE(a.plugin_dir);
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_EQ(joined(a.applied), "memory|isolation");
  a = lo::apply_claude(project, "w3", loadout(R"({"memory":"project","isolation":"none"})"), cx, "c", 50);
  // Memory project is listed as applied, and isolation none is not, since it changes nothing for
  // the seat. The variable that turns memory off goes as well; the compaction one stays.
  EXPECT_EQ(joined(a.applied), "memory");
  EXPECT_EQ(a.env, (std::vector<std::pair<std::string, std::string>>{{"CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", "60"}}));
  EXPECT_TRUE(a.args.empty());

  // A link on the way to the folder is not written through.
  fs::create_directories(t / "elsewhere");
  // The real folder has to go first, because the link takes its name and cannot be made while
  // something is there.
  fs::remove_all(project / ".rez");
  fs::create_directory_symlink(t / "elsewhere", project / ".rez");
  a = lo::apply_claude(project, "w3", l, cx, "c", 50);
  // One sentence stands for the whole folder: the two names that cannot be found, reported singly
  // in the first run, are not listed here.
  ASSERT_EQ(a.left_out.size(), 1u);
  EXPECT_TRUE(a.left_out[0].starts_with("the seat's plugin folder could not be written: ")) << a.left_out[0];
  EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
}

TEST(Loadouts, AFullDiskLeavesNoPartOfAFileAndNamesTheFailure) {
  rez::testing::TempDir t;
  lo::LoadoutContext cx;
  // Two roles are needed to show that a failed agent file does not stop the next one. Their order
  // matters, as the fault below is aimed by counting writes.
  cx.roles = {{"helper", "---\nname: helper\n---\nhelps"}, {"second", "---\nname: second\n---\nalso"}};
  const auto l = loadout(R"({"agents":["helper","second"]})");
  const fs::path dir = t / "p/.rez/loadouts/w1";
  const std::string manifest =
      "{\n  \"name\": \"loadout\",\n  \"version\": \"1.0.0\",\n  \"description\": \"REZ's loadout for the seat "
      "'w1'\"\n}";

  // The manifest is written, the first agent file finds the disk full, the second is written.
  rez::filesys::FaultyFileSystem faulty;
  // The 2 picks the second write: the manifest is the first, helper.md the second and second.md
  // the third. If the adapter wrote another file before the agents, this number would have to
  // move.
  faulty.fail(rez::filesys::Op::Write, 2, ENOSPC);
  rez::filesys::Installed installed(faulty);
  auto a = lo::apply_claude(t / "p", "w1", l, cx, "c", 50);
  EXPECT_EQ(joined(a.left_out),
            "agent 'helper': " + (dir / "agents/helper.md").string() + ": No space left on device — left out");
  EXPECT_EQ(joined(a.copied_agents), "second");
  EXPECT_EQ(read_file(dir / ".claude-plugin/plugin.json"), manifest);
  EXPECT_FALSE(fs::exists(dir / "agents/helper.md")) << "no empty or partial file is left in its place";
  // Listing the folder finds a leftover under whatever name, which looking for helper.md alone
  // would miss.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "agents")) names.push_back(e.path().filename().string());
  EXPECT_EQ(joined(names), "second.md") << "nor a staging file";

  // The manifest itself: the whole folder is answered as not written.
  faulty.fail(rez::filesys::Op::Write, 1, ENOSPC);
  // The count starts again with each call of fail, so 1 means this run's manifest, although the
  // run before has already written files.
  a = lo::apply_claude(t / "p", "w1", l, cx, "c", 50);
  EXPECT_EQ(joined(a.left_out), "the seat's plugin folder could not be written: " +
                                    (dir / ".claude-plugin/plugin.json").string() + ": No space left on device");
  EXPECT_FALSE(a.plugin_dir);
  // The first run's manifest is gone too: the folder is made afresh before the manifest is
  // written, so a failure here does not bring the earlier contents back.
  EXPECT_TRUE(fs::is_empty(dir / ".claude-plugin"));
}

TEST(Loadouts, ClaudeLeanSeatAndTheCompactionPercent) {
  rez::testing::TempDir t;
  // An empty mcp list is a choice of no servers and counts as applied. A loadout that leaves mcp
  // out does not list it, as the run with an empty record in the test above shows.
  auto a = lo::apply_claude(t.path(), "w1", loadout(R"({"isolation":"lean","mcp":[]})"), {}, "node \"/h.mjs\"", 5);
  EXPECT_EQ(joined(a.args), "--setting-sources|local|--no-chrome");
  EXPECT_EQ(joined(a.applied), "mcp|memory|isolation");
  const auto settings = json::write(json::Value(a.settings));
  // The settings keep the order in which they were added, so the text can be pinned at its start
  // and its end while the hooks in between are checked by number and by one sample.
  EXPECT_TRUE(settings.starts_with(R"({"hooks":{)")) << settings;
  EXPECT_TRUE(settings.ends_with(
      R"(},"enabledPlugins":{},"disableClaudeAiConnectors":true,"syncClaudeAiSkills":false,"syncClaudeAiPlugins":false,"autoMemoryEnabled":false})"));
  EXPECT_EQ(a.settings.find("hooks")->as_object().size(), 14u);
  // The quotes inside the hook command must come out escaped, so that the command survives as one
  // JSON string.
  EXPECT_NE(settings.find(R"({"type":"command","command":"node \"/h.mjs\"","timeout":)"), std::string::npos);
  // The rows cover both bounds: 5 gives 15 and is raised to 20, 50 gives 60, 90 gives 100 and is
  // lowered to 95, and 250 ends at 95 as well.
  for (auto [percent, want] : {std::pair{5u, "20"}, {50u, "60"}, {90u, "95"}, {250u, "95"}})
    EXPECT_EQ(lo::autocompact_percent(percent), want) << percent;

  // The merge puts --settings and its one value in front of the two arguments already there, which
  // makes four.
  Args args{"--model", "x"};
  ASSERT_TRUE(lo::merge_claude_settings(args, a, std::nullopt));
  EXPECT_EQ(args[0], "--settings");
  EXPECT_EQ(args.size(), 4u);
}

TEST(Loadouts, CatalogueSkillCopiesUpToThreeHundredFiles) {
  rez::testing::TempDir t;
  // The files hold one byte each, so only the number of files can reach a limit here, not the
  // size.
  for (int i = 0; i < 300; ++i) write_file(t / ("big/f" + std::to_string(i)), "x");
  lo::LoadoutContext cx;
  // No skill bank is set in the context, so the skill can only come from this catalogue entry and
  // the folder it points to.
  cx.catalogue = {{"skill", "claude", "user", "big", std::nullopt, t / "big", true}};
  auto a = lo::apply_claude(t / "p", "w1", loadout(R"({"skills":["big"]})"), cx, "c", 50);
  EXPECT_EQ(joined(a.copied_skills), "big");
  // The 301st file lies in a subfolder, which shows that the count goes through the whole tree.
  // The skill is then left out entirely, not cut down to 300 files.
  write_file(t / "big/sub/one-more", "x");
  a = lo::apply_claude(t / "p", "w1", loadout(R"({"skills":["big"]})"), cx, "c", 50);
  EXPECT_EQ(joined(a.left_out),
            "skill 'big': " + (t / "big").string() + " is larger than a skill REZ copies (300 files, 8 MB) — left out");
}

TEST(Loadouts, GeminiAndCodexAdapters) {
  // Both programs' entries share one list, and each adapter takes its own. The Gemini names stand
  // in reverse (g2 before g1, e2 before e1) so that the expected arguments reveal whose order is
  // kept: the catalogue's, not the loadout's.
  const std::vector<lo::CatalogEntry> cat = {
      {"mcp", "gemini", "user", "g2", std::nullopt, std::nullopt, true},
      {"mcp", "gemini", "user", "g1", std::nullopt, std::nullopt, true},
      {"plugin", "gemini", "user", "e2", std::nullopt, std::nullopt, true},
      {"plugin", "gemini", "user", "e1", std::nullopt, std::nullopt, true},
      {"mcp", "codex", "user", "a", std::nullopt, std::nullopt, true},
      {"mcp", "codex", "user", "b.c d", std::nullopt, std::nullopt, true},
      {"mcp", "codex", "user", "rez", std::nullopt, std::nullopt, true},
      {"plugin", "codex", "user", "p", std::nullopt, std::nullopt, true},
  };
  struct Case {
    std::string loadout;
    bool gemini;
    std::string args, applied, notes;
  };
  // Gemini gets the servers the loadout names; Codex gets the others switched off. So with mcp
  // naming rez, a and b.c d are disabled, the latter as a quoted key because of its dot and space.
  // The Codex rows without mcp leave the servers alone. Plugin p is named in none of them and is
  // off in each. A note carries a count only above one: two skills give (2), one agent gives none.
  // The lean default earns a note from Codex but not from Gemini.
  const Case cases[] = {
      {R"({"mcp":[]})", true, "", "", "mcp: none of the loadout's servers is one of Gemini's, and Gemini has no flag for none"},
      {"{}", true, "", "", ""},
      {R"({"mcp":["g1","zz","g2"],"plugins":["e1","e2"]})", true, "--allowed-mcp-server-names|g2|g1|-e|e2|e1", "mcp|plugins", ""},
      {R"({"plugins":["q"],"skills":["s"],"agents":["a"],"rezToolsets":[]})", true, "", "",
       "plugins: none of them is a Gemini extension|skills: REZ does not hand Gemini CLI this|agents: REZ does not hand "
       "Gemini CLI this|rezToolsets: REZ does not hand Gemini CLI this"},
      {R"({"mcp":["rez"],"rezToolsets":["core","git"],"memory":"none","isolation":"none"})", false,
       R"(-c|mcp_servers.a.enabled=false|-c|mcp_servers."b.c d".enabled=false|-c|mcp_servers.rez.env.REZ_TOOLSETS="core,git"|-c|plugins.p.enabled=false|-c|project_doc_max_bytes=0)",
       "mcp|rezToolsets|plugins|memory", ""},
      {R"({"memory":"project","isolation":"none"})", false, "-c|plugins.p.enabled=false", "plugins|memory", ""},
      {R"({"skills":["a","b"],"agents":["x"],"builtinTools":"Read"})", false,
       "-c|plugins.p.enabled=false|-c|project_doc_max_bytes=0", "plugins|memory",
       "skills (2): Codex has no per-session skill switch|agents: Codex has no sub-agents to hand over|builtinTools: "
       "Codex has no per-session tool list|isolation: Codex has no setting-sources switch; its user config loads, less "
       "the MCP servers and plugins switched off"},
  };
  for (const auto& c : cases) {
    const auto a = c.gemini ? lo::apply_gemini(loadout(c.loadout), cat) : lo::apply_codex(loadout(c.loadout), cat);
    EXPECT_EQ(joined(a.args), c.args) << c.loadout;
    EXPECT_EQ(joined(a.applied), c.applied) << c.loadout;
    EXPECT_EQ(joined(a.notes), c.notes) << c.loadout;
  }
  // The tool sets travel as an environment variable of the rez server's entry. With an empty
  // catalogue there is no such entry to hang them on, so a note takes the place of the argument.
  EXPECT_EQ(joined(lo::apply_codex(loadout(R"({"rezToolsets":["core"],"isolation":"none"})"), {}).notes),
            "rezToolsets: this Codex has no 'rez' MCP server in its config.toml");
}

TEST(Loadouts, SmallHelpers) {
  EXPECT_EQ(lo::file_safe_name("my skill.v2"), "my-skill-v2");
  EXPECT_EQ(lo::file_safe_name(""), "x");
  // The accented letter takes two bytes in UTF-8 but becomes a single dash, so the replacing goes
  // by character, not by byte.
  EXPECT_EQ(lo::file_safe_name("é_A"), "-_A");
  EXPECT_EQ(lo::toml_key("a-b_1"), "a-b_1");
  // An empty name cannot be a bare TOML key, so it is written as a pair of quotes. In the next
  // line the inner quote is escaped as well.
  EXPECT_EQ(lo::toml_key(""), "\"\"");
  EXPECT_EQ(lo::toml_key("a\"b"), "\"a\\\"b\"");
  rez::testing::TempDir t;
  // At 70000 bytes this is over the 64 KiB (65536) limit, so CLAUDE.md is skipped without a word
  // and only the second file shows up.
  write_file(t / "CLAUDE.md", std::string(70000, 'x'));
  // Three spaces are trimmed to nothing, yet the file still gets its heading: being blank does not
  // count as being absent.
  write_file(t / "CLAUDE.local.md", "   ");
  const auto lean = loadout(R"({"memory":"project","isolation":"lean"})");
  EXPECT_EQ(lo::project_memory(t.path(), lean), "\n## Project memory (CLAUDE.local.md)\n\n\n");
  EXPECT_EQ(lo::project_memory(t.path(), loadout(R"({"memory":"project","isolation":"none"})")), std::nullopt);
  // The entries share one name and differ in where they come from. The project's wins although it
  // stands third, and the prefix pl: picks the plugin's entry instead. The last line asks for
  // another kind, which no entry has.
  std::vector<lo::CatalogEntry> cat = {{"agent", "claude", "plugin", "a", "pl", fs::path("/1"), true},
                                       {"agent", "claude", "other", "a", std::nullopt, fs::path("/2"), true},
                                       {"agent", "claude", "project", "a", std::nullopt, fs::path("/3"), true},
                                       {"agent", "claude", "user", "a", std::nullopt, std::nullopt, true}};
  EXPECT_EQ(lo::find_claude_entry(cat, "agent", "a")->path, fs::path("/3"));
  EXPECT_EQ(lo::find_claude_entry(cat, "agent", "pl:a")->path, fs::path("/1"));
  EXPECT_FALSE(lo::find_claude_entry(cat, "skill", "a"));
}

TEST(Loadouts, ApplyStopsOnlyForItsSentences) {
  rez::testing::TempDir t;
  Args args{"--x"};
  // The same argument list goes through both refused launches, so that the check after them can
  // show that neither touched it.
  auto plan = lo::apply(t.path(), {"w1", "claude", "zzz", "p1"}, args, std::nullopt);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "no loadout 'zzz'");
  plan = lo::apply(t.path(), {"w1", "claude", "builder", std::nullopt}, args, std::nullopt);
  EXPECT_EQ(plan.error(), "a loadout's files are written under the project: name a projectId");
  EXPECT_EQ(args, Args{"--x"});
  plan = lo::apply(t.path(), {"w3", "claude", "builder", "p1"}, args, std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  // The built-in is a lean seat: its one merged --settings first, the switches after the plugin folder.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "--settings");
  EXPECT_NE(args[1].find(R"("autoMemoryEnabled":false)"), std::string::npos) << args[1];
  // The merged settings go to the very front, then come the caller's own arguments, then the
  // adapter's. Builder names no builtinTools, so there is no --tools among them.
  EXPECT_EQ(joined(Args(args.begin() + 2, args.end())),
            "--x|--plugin-dir|" + (t / "p1/.rez/loadouts/w3").string() + "|--setting-sources|local|--no-chrome");
  const auto j = lo::outcome_json(*plan, "claude");
  // The 60 shows that the handoff percent taken from this fresh projects root was 50.
  EXPECT_EQ(json::write(*j.find("env")), R"([["CLAUDE_CODE_DISABLE_AUTO_MEMORY","1"],["CLAUDE_AUTOCOMPACT_PCT_OVERRIDE","60"]])");
  EXPECT_EQ(json::write(*j.find("id")), R"("builder")");
  args = {};
  // A program without an adapter is no reason to stop: the plan succeeds, carries a note and adds
  // no arguments.
  plan = lo::apply(t.path(), {"w4", "opencode", "builder", "p1"}, args, std::nullopt);
  EXPECT_EQ(joined(plan->outcome.notes), "Rez has no loadout adapter for a 'opencode' agent: it starts with its own configuration");
  EXPECT_TRUE(args.empty());
}

TEST(Loadouts, ConfiguredNamesMustBeKnownHere) {
  lo::KnownNames known;
  known.skills = {"search-first"};
  known.mcp = {"rez", "graphify"};
  known.agents = {"role-agent"};
  // The entries differ in kind, program and origin so that each lookup rule has something to hit
  // or miss. The plugin's skill is reached as sp@mkt:brainstorm, and gh counts as a known server
  // although it is Codex's.
  known.catalogue = {{"skill", "claude", "user", "tdd", std::nullopt, fs::path("/s/tdd"), true},
                     {"skill", "claude", "plugin", "brainstorm", "sp@mkt", fs::path("/p/s"), true},
                     {"agent", "claude", "user", "critic", std::nullopt, fs::path("/a/critic.md"), true},
                     {"plugin", "claude", "plugin", "sp@mkt", std::nullopt, fs::path("/p"), true},
                     {"mcp", "codex", "user", "gh", std::nullopt, fs::path("/c.toml"), true}};
  // Two rows miss narrowly. The skill brainstorm exists, but not under other@mkt, and tdd exists
  // as a skill, not as an agent, so both the plugin and the kind have to match.
  const struct {
    const char* loadout;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"skills":["search-first","tdd","sp@mkt:brainstorm"],"agents":["critic"],"plugins":["sp@mkt"],"mcp":["rez","gh"]})",
       std::nullopt},
      {R"({"skills":["nope"]})", "ai.loadouts.l: skill 'nope' is not in REZ's bank or the catalogue"},
      {R"({"skills":["other@mkt:brainstorm"]})",
       "ai.loadouts.l: skill 'other@mkt:brainstorm' is not in REZ's bank or the catalogue"},
      {R"({"agents":["tdd"]})", "ai.loadouts.l: agent 'tdd' is not a REZ role that is a sub-agent, nor in the catalogue"},
      {R"({"plugins":["gone"]})", "ai.loadouts.l: plugin 'gone' is not installed here"},
      {R"({"mcp":["evil"]})", "ai.loadouts.l: MCP server 'evil' is not one of REZ's servers nor in the catalogue"},
      {R"({"mcp":[]})", std::nullopt},
      {R"({"agents":["role-agent"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lo::validate_one("l", loadout(c.loadout), std::nullopt, &known), c.error) << c.loadout;
    // Without a set of known names the same loadouts pass, even the refused ones: names are
    // checked only when the caller hands them in.
    EXPECT_EQ(lo::validate_one("l", loadout(c.loadout), std::nullopt), std::nullopt) << "no names: not looked at";
  }
  // A loadout saved before as it is now is not looked at again.
  const std::map<std::string, json::Value> configured{{"a", *json::parse(R"({"skills":["gone"]})")},
                                                      {"b", *json::parse(R"({"skills":["tdd"]})")}};
  // The last argument is the state before the save. Passing the same map makes both loadouts
  // unchanged, so the missing skill gone is let through.
  EXPECT_EQ(lo::validate(configured, std::nullopt, &known, &configured), std::nullopt);
  const std::map<std::string, json::Value> before{{"a", *json::parse(R"({"skills":[]})")}};
  // Now a differs from its earlier record and is checked, which finds the missing skill. The
  // loadout b has no earlier record and is checked too, but tdd is in the catalogue.
  EXPECT_EQ(lo::validate(configured, std::nullopt, &known, &before),
            "ai.loadouts.a: skill 'gone' is not in REZ's bank or the catalogue");
}

TEST(Loadouts, EverySaveOfTheSettingsChecksTheConfiguredLoadouts) {
  // The save runs the loadouts' checks as the service fills them in.
  rez::control_plane::install_workspace_checks();
  rez::testing::TempDir t;
  auto& store = rez::config::store_for(t.path());
  // The test's own names stand in for the machine's.
  std::set<std::string> skills{"tdd"};
  // The source is set for the whole process and holds skills by reference, so a later change to
  // that set shows at the next save without setting the source again.
  lo::set_known_names_source([&](const fs::path&, const std::optional<fs::path>&) {
    lo::KnownNames k;
    k.skills = skills;
    return k;
  });
  // Takes the source away however the test ends, a failed ASSERT included. It is declared after
  // skills and therefore destroyed before it, so the source is not left holding a reference to a
  // set that is gone.
  struct Reset {
    ~Reset() { lo::set_known_names_source(nullptr); }
  } reset;
  auto ws = rez::config::default_workspace();
  // The loadouts are replaced as a whole on each call, so no case inherits from the one before.
  // The workspace in memory keeps them even when the save is refused.
  auto save = [&](std::string_view loadouts) {
    ws.ai.loadouts.clear();
    const auto doc = *json::parse(loadouts);
    for (const auto& [k, v] : doc.as_object()) ws.ai.loadouts[k] = v;
    return rez::links::save_workspace(store, ws);
  };
  // Counts from a fresh load of the store, because ws also holds refused loadouts and would not
  // tell what was written.
  auto stored = [&] { return rez::config::load_workspace(store)->ai.loadouts.size(); };
  ASSERT_TRUE(save("{}"));
  const struct {
    const char* loadouts;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"mine":{"skills":["nope"]}})", "ai.loadouts.mine: skill 'nope' is not in REZ's bank or the catalogue"},
      {R"({"mine":{"rezToolsets":["nope"]}})", "ai.loadouts.mine.rezToolsets: 'nope' is not a tool set (tools/mcp/toolsets.json: " +
                                                    rez::text::join(rez::toolsets::parse_builtin_catalogue()) + ")"},
      {R"({"mine":{"tier":"huge"}})", "ai.loadouts.mine.tier 'huge' is not a tier (heavy, light, medium)"},
      {R"({"mine":{"skills":["tdd"]}})", std::nullopt},
  };
  // The accepted case has to stay last. Once it is saved the store holds one loadout, and a
  // refused case after it would find 1 where it expects 0.
  for (const auto& c : cases) {
    auto st = save(c.loadouts);
    if (c.error) {
      ASSERT_FALSE(st) << c.loadouts;
      EXPECT_EQ(st.error().message, *c.error);
      EXPECT_EQ(stored(), 0u) << "nothing written";
    } else {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(stored(), 1u);
    }
  }
  // The skill is gone from the machine: the unchanged loadout still saves,
  // a changed one is refused.
  skills.clear();
  // Changes a setting that has nothing to do with loadouts, while mine stays exactly as stored.
  ws.planning.doc_format = rez::config::DocFormat::Md;
  EXPECT_TRUE(rez::links::save_workspace(store, ws));
  // The added label makes the loadout differ from the stored one, so its skills are looked up
  // again and tdd is no longer among them.
  EXPECT_FALSE(save(R"({"mine":{"skills":["tdd"],"label":"x"}})"));
}

namespace {

// The loadout record: every member optional (memory reads none, isolation
// lean), an unknown member or a word outside memory's and isolation's
// refused, absent optional members never written (no nulls), the lists,
// memory and isolation always.
TEST(LoadoutRecord, ReadsStrictlyAndWritesOnlyWhatIsPresent) {
  struct Case {
    const char* in;
    const char* out;  // the written form, or "!" and the start of the refusal
  };
  // An empty mcp list is written back while an absent one is not, which keeps a choice of no
  // servers apart from no choice. The empty builtinTools is kept for the same reason. A null label
  // reads as absent and disappears from the written form.
  const Case cases[] = {
      {"{}", R"({"skills":[],"agents":[],"plugins":[],"memory":"none","isolation":"lean"})"},
      {R"({"label":"Mine","mcp":[],"memory":"project","isolation":"none","tier":"light"})",
       R"({"label":"Mine","skills":[],"agents":[],"mcp":[],"plugins":[],"memory":"project","isolation":"none","tier":"light"})"},
      {R"({"reason":"try","updatedBy":"person:owner","builtinTools":"","isolation":"lean"})",
       R"({"skills":[],"agents":[],"plugins":[],"builtinTools":"","memory":"none","isolation":"lean","updatedBy":"person:owner","reason":"try"})"},
      {R"({"memory":"project"})", R"({"skills":[],"agents":[],"plugins":[],"memory":"project","isolation":"lean"})"},
      {R"({"isolation":"none","tier":"heavy"})",
       R"({"skills":[],"agents":[],"plugins":[],"memory":"none","isolation":"none","tier":"heavy"})"},
      {R"({"label":null,"skills":["a"]})", R"({"skills":["a"],"agents":[],"plugins":[],"memory":"none","isolation":"lean"})"},
      {R"({"colour":"red"})", "!unknown field `colour`, expected one of `label`, `description`, `skills`, `agents`, `mcp`, "
                              "`rezToolsets`, `plugins`, `builtinTools`, `memory`, `isolation`, `tier`, `updatedBy`, `reason`"},
      {R"({"memory":"all"})", "!unknown variant `all`, expected `none` or `project`"},
      {R"({"isolation":"full"})", "!unknown variant `full`, expected `lean` or `none`"},
      {R"({"skills":"a"})", "!invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = json::read<lo::Loadout>(c.in);
    if (c.out[0] == '!') {
      ASSERT_FALSE(read) << c.in;
      // Finding the text at position 0 makes this a test of the beginning only, so the refusal may
      // go on after the part given in the table. The +1 skips the exclamation mark.
      EXPECT_EQ(read.error().text().rfind(c.out + 1, 0), 0u) << c.in << ": " << read.error().text();
      continue;
    }
    ASSERT_TRUE(read) << c.in << ": " << read.error().text();
    EXPECT_EQ(json::write(json::to_value(*read)), c.out) << c.in;
    // Reading the written form again must give an equal record, so the defaults that writing fills
    // in do not change its meaning.
    EXPECT_EQ(loadout(json::write(json::to_value(*read))), *read) << "written forms read back the same";
  }
}

}  // namespace
