/*
 * Checks the built-in agent table, the arguments built from it, the overrides file, the program
 * search, the Codex session lookup and the JSON records against exact expected values. The
 * catalogue tests read the real table, so a changed profile id, flag or order there has to be
 * changed here as well. Most cases sit in local tables of input and wanted result that one loop
 * walks, printing the input on a mismatch. The file tests build their own temporary folders, and
 * the search tests pass a SearchEnv in place of the service's PATH and home. One test starts the
 * rezdev program from the test binary folder, so that program must be built first.
 */
#include "files/agent_cli/agent_cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "files/agent_cli/records.hpp"
#include "files/agent_launch/agent_launch.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using agent_cli::launch_args;
using V = std::vector<std::string>;

// The order matters as much as the content: lookups return the first match in table order, and
// find_variant picks the first preset that fits.
TEST(AgentCatalogue, TableOrderIdsAndPresets) {
  V ids;
  for (const auto& d : agent_cli::descriptors()) ids.emplace_back(d.id);
  EXPECT_EQ(ids, (V{"claude", "codex", "antigravity", "gemini", "opencode", "pi"}));
  V claude;
  for (const auto& p : agent_cli::descriptor_by_id("claude")->presets) claude.emplace_back(p.profile);
  // Interactive presets come before plain ones, and within each shape the order runs from skip
  // through auto to ask.
  EXPECT_EQ(claude, (V{"claude-interactive-yolo", "claude-interactive-auto", "claude-interactive", "claude-yolo",
                       "claude-auto", "claude"}));
  // Lookups by id only; the program name agy is no id.
  EXPECT_EQ(agent_cli::descriptor_by_id("agy"), nullptr);
  // A profile id need not start with the id of its row: agy-auto belongs to antigravity, so the
  // row must come from this lookup and not from cutting the profile text.
  auto f = agent_cli::preset_by_profile("agy-auto");
  // An ASSERT and not an EXPECT, because the next line dereferences the result and the test has to
  // stop here when it is empty.
  ASSERT_TRUE(f);
  EXPECT_EQ(f->agent->id, "antigravity");
  EXPECT_FALSE(agent_cli::preset_by_profile("shell:zsh"));
}

// A refused part empties the whole result: sonnet with the effort "-x" gives no arguments at all,
// not just the model. A part that is absent is simply left out, as codex with only an effort
// shows.
TEST(AgentCatalogue, LaunchArgs) {
  using O = std::optional<std::string_view>;
  // One character over the limit of 100 that check_model reports, so the model is refused for its
  // length alone.
  const std::string long_model(101, 'a');
  const struct {
    const char* name;
    O model, effort;
    V want;
  } cases[] = {
      {"claude", "sonnet", "high", {"--model", "sonnet", "--effort", "high"}},
      {"codex", "sonnet", "high", {"--model", "sonnet", "-c", "model_reasoning_effort=\"high\""}},
      {"gemini", "sonnet", "high", {"--model", "sonnet"}},  // gemini takes no effort
      {"codex", std::nullopt, "low", {"-c", "model_reasoning_effort=\"low\""}},
      {"agy", "m1", "max", {"--model", "m1", "--effort", "max"}},  // found by its program name
      {"claude", "a b", std::nullopt, {}},
      {"claude", long_model, std::nullopt, {}},
      {"claude", "sonnet", "-x", {}},
      {"claude", "sonnet", "abcdefghijklmnopq", {}},  // 17 bytes
      {"claude", "sonnet", "a b", {}},
      {"nope", "sonnet", std::nullopt, {}},
      {"pi", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_args(c.name, c.model, c.effort), c.want) << c.name;
}

TEST(AgentCatalogue, SessionArgsResumeOnlyAPlainIdOfAKnownKind) {
  const std::string id = "0b7c1e9a-3f2d-4c5b-9a8e-1d2c3b4a5f60";
  // Exactly the greatest accepted length; the case that adds one more "a" makes 129 and must be
  // refused.
  const std::string longest(128, 'a');
  const struct {
    const char* kind;
    std::string id;
    // An empty optional means the conversation cannot be resumed, which differs from a list
    // without arguments.
    std::optional<V> want;
  } cases[] = {
      {"claude", id, V{"--resume", id}},
      {"codex", id, V{"resume", id}},
      {"pi", "s1.a:b_c", V{"--session", "s1.a:b_c"}},
      {"claude", longest, V{"--resume", longest}},
      {"gemini", id, std::nullopt},  // no resume by id
      {"Claude", id, std::nullopt},  // kinds compare exactly
      {"claude", "", std::nullopt},
      {"claude", longest + "a", std::nullopt},
      {"claude", "-x", std::nullopt},  // never a switch
      {"claude", "_x", std::nullopt},
      {"claude", "a b", std::nullopt},
      {"claude", "a/b", std::nullopt},
      {"codex", "\xc3\xa9t\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_cli::session_args(c.kind, c.id), c.want) << c.kind << " " << c.id;
}

// The busy sentence names the conversation by its id's first eight
// characters (a shorter id whole) and the place by seat, tab or terminal.
TEST(AgentCatalogue, ConversationBusyMessageNamesThePlace) {
  using P = agent_cli::BusyPlace;
  // The part shared by all the cases; each row holds only the start of the sentence, up to and
  // including the place.
  const std::string tail = "; resuming it a second time would put two processes into one conversation.";
  const struct {
    std::string id;
    P where;
    std::string want;
  } cases[] = {
      {"0b7c1e9a-3f2d", P{"lead", "t1", "term-1", "/w"},
       "The claude conversation 0b7c1e9a is already running in the seat 'lead'"},
      {"0b7c1e9a-3f2d", P{std::nullopt, "t1", "term-1", "/w"},
       "The claude conversation 0b7c1e9a is already running in the terminal of tab t1 (/w)"},
      {"abc", P{std::nullopt, std::nullopt, "term-1", "/w p"},
       "The claude conversation abc is already running in the terminal term-1 (/w p)"},
  };
  // The first case has a seat, a tab and a terminal at once and must name the seat, which fixes
  // the order of preference. The seat form leaves out the working folder, the other two add it in
  // brackets.
  for (const auto& c : cases) EXPECT_EQ(agent_cli::conversation_busy_message("claude", c.id, c.where), c.want + tail);
}

TEST(AgentCatalogue, CheckModel) {
  // The sentence repeats the model as written but shows the offending character readably: a tab
  // appears as \t inside the second pair of quotes. The é takes two bytes in UTF-8 and must be
  // reported as one character, so the check cannot go byte by byte when it names it.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"openrouter/anthropic/claude-3.5:beta[1m]", std::nullopt},
      {"", "a model is empty; remove it to follow the agent's own choice"},
      {std::string(101, 'x'), "a model is at most 100 characters"},
      {"-m", "'-m' starts with a dash, which the agent would read as a flag"},
      {"a b", "'a b' holds ' '; a model is one word of letters, digits and . _ : / @ + - [ ]"},
      {"a\tb", "'a\tb' holds '\\t'; a model is one word of letters, digits and . _ : / @ + - [ ]"},
      {"caf\u00e9", "'caf\u00e9' holds '\u00e9'; a model is one word of letters, digits and . _ : / @ + - [ ]"},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(agent_cli::check_model(model), want) << model;
}

TEST(AgentCatalogue, AppendModelArgsLeavesAChosenModel) {
  // The flag says whether arguments are expected to be appended. "--modelish" begins like
  // "--model" but is neither that word nor "--model=", so it does not count as a chosen model.
  const std::pair<V, bool> cases[] = {
      {{}, true},
      {{"--model", "x"}, false},
      {{"-m", "x"}, false},
      {{"--model=x"}, false},
      {{"-c", "model=x"}, false},
      {{"-c", "model_provider=y"}, false},
      {{"--modelish"}, true},
  };
  // The pair is taken by value because append_model_args changes the list in place and the table
  // is const.
  for (auto [args, appended] : cases) {
    V before = args;
    EXPECT_EQ(agent_cli::append_model_args(args, "codex", "o3"), appended);
    // New arguments go after the existing ones; with nothing appended the list must be left
    // exactly as it was.
    if (appended) before.insert(before.end(), {"--model", "o3"});
    EXPECT_EQ(args, before);
  }
  V none;
  // The return value tells whether the list grew, so a model refused for its space gives false
  // even though no model was set before.
  EXPECT_FALSE(agent_cli::append_model_args(none, "codex", "bad model"));
}

TEST(AgentCatalogue, LabelsAndSignIn) {
  const auto* claude = agent_cli::descriptor_by_id("claude");
  const auto* codex = agent_cli::descriptor_by_id("codex");
  EXPECT_EQ(agent_cli::variant_label(*claude, *agent_cli::preset_by_profile("claude-auto")->preset),
            "plain \u00b7 auto mode");
  EXPECT_EQ(agent_cli::variant_label(*claude, *agent_cli::preset_by_profile("claude-interactive-yolo")->preset),
            "interactive \u00b7 skip permissions");
  // Codex has no interactive preset, so naming the shape would tell the user nothing and the label
  // holds the permission words alone.
  EXPECT_EQ(agent_cli::variant_label(*codex, *agent_cli::preset_by_profile("codex-auto")->preset), "auto mode");
  // Comparing pointers works because both lookups return addresses of rows in the same built-in
  // table, not copies.
  EXPECT_EQ(agent_cli::login_descriptor("codex-login"), codex);
  EXPECT_EQ(agent_cli::login_descriptor("gemini-login"), nullptr);  // no sign-in arguments
  // Cutting the suffix leaves an empty id, which must match no row.
  EXPECT_EQ(agent_cli::login_descriptor("-login"), nullptr);
}

TEST(AgentLaunch, PermissionArgsAndVariants) {
  using agent_cli::Permission;
  const auto* claude = agent_cli::descriptor_by_id("claude");
  const auto* opencode = agent_cli::descriptor_by_id("opencode");
  EXPECT_EQ(agent_launch::permission_args(*claude, Permission::Auto), (agent_cli::Args{"--permission-mode", "auto"}));
  // An agent without arguments for auto yields an empty list and not those of another level, so it
  // is never started with more permission than asked for.
  EXPECT_TRUE(agent_launch::permission_args(*opencode, Permission::Auto).empty());
  EXPECT_EQ(agent_launch::permission_args(*claude, Permission::Skip), (agent_cli::Args{"--dangerously-skip-permissions"}));
  EXPECT_EQ(agent_launch::find_variant(*claude, Permission::Auto).profile, "claude-interactive-auto");
  // Codex has no interactive preset to try first, so the choice falls to its plain one with the
  // wanted mode.
  EXPECT_EQ(agent_launch::find_variant(*agent_cli::descriptor_by_id("codex"), Permission::Skip).profile, "codex-yolo");
  // Without a skip preset in either shape the choice falls back to the ask preset.
  EXPECT_EQ(agent_launch::find_variant(*opencode, Permission::Skip).profile, "opencode");
}

TEST(AgentLaunch, ConfiguredLevelAndTabProfile) {
  // Codex has a valid level of its own, gemini a word that is no level; claude has no entry and so
  // follows the default of the settings.
  const std::map<std::string, std::string> per_agent{{"codex", "auto"}, {"gemini", "sometimes"}};
  // The settings hold a pointer to the map, so the map has to outlive them.
  const agent_launch::AgentSettings ask{.permission = "ask", .per_agent = &per_agent};
  const agent_launch::AgentSettings skip{.permission = "skip", .per_agent = &per_agent};
  // Only the permission part of a profile moves, and it moves to the configured level. With skip
  // as the default, codex-yolo still becomes codex-auto because of its own entry, and gemini-yolo
  // drops to gemini instead of taking the default.
  const std::tuple<const char*, const agent_launch::AgentSettings*, const char*> cases[] = {
      {"claude-interactive-yolo", &ask, "claude-interactive"},  // same shape, lower mode
      {"claude-yolo", &ask, "claude"},
      {"claude-yolo", &skip, "claude-yolo"},
      {"codex-yolo", &skip, "codex-auto"},  // the agent's own entry wins over the default
      {"gemini-yolo", &skip, "gemini"},     // an unknown word counts as ask
      {"shell:zsh", &ask, "shell:zsh"},
  };
  for (auto [profile, s, want] : cases) EXPECT_EQ(agent_launch::configured_level(profile, *s), want) << profile;

  using O = std::optional<std::string>;
  // Spaces around the requested profile are removed before the lookup; the configured level is
  // then applied to the result.
  EXPECT_EQ(agent_launch::profile_for_tab(" claude-yolo ", std::nullopt, ask), O("claude"));
  EXPECT_EQ(agent_launch::profile_for_tab("claude-yolo", std::nullopt, skip), O("claude-yolo"));
  // A blank request is not the same as a missing one: blank gives no profile even though a second
  // profile is at hand, while a missing request, on the next line, uses that second profile.
  EXPECT_EQ(agent_launch::profile_for_tab("  ", "claude-yolo", skip), O());  // the default stays the caller's
  // The fallback profile goes through the configured level too, so claude-yolo comes out as claude
  // under ask.
  EXPECT_EQ(agent_launch::profile_for_tab(std::nullopt, "claude-yolo", ask), O("claude"));
  EXPECT_EQ(agent_launch::profile_for_tab(std::nullopt, std::nullopt, ask), O());

  const std::map<std::string, std::string> models{{"claude", "opus"}, {"codex", "bad model"}};
  const agent_launch::AgentSettings with_models{.permission = "ask", .models = &models};
  EXPECT_EQ(agent_launch::model_for(with_models, "claude"), O("opus"));
  // A stored model that breaks the model rule counts as not set, so a bad setting does not reach
  // the command line.
  EXPECT_EQ(agent_launch::model_for(with_models, "codex"), O());
  EXPECT_EQ(agent_launch::model_for(with_models, "pi"), O());
}

TEST(AgentOverrides, FileForms) {
  testing::TempDir w;
  // The known ids in table order; adding or moving a row in the table changes this text.
  const std::string known = "(known: claude, codex, antigravity, gemini, opencode, pi)";
  const struct {
    const char* text;
    std::map<std::string, std::vector<std::string>> args;
    std::optional<std::string> warning;  // after "<path>: "
  } cases[] = {
      {R"([])", {}, "it must be an object with an entry per agent"},
      {R"({"claude":{"args":["--x"]},"bogus":[]})", {{"claude", {"--x"}}}, "'bogus' is not an agent here " + known},
      {R"({"claude":["--x"]})", {{"claude", {"--x"}}}, std::nullopt},
      {R"({"claude":[]})", {}, std::nullopt},
      {R"({"codex":"--x","pi":[1],"claude":["a"]})",
       {{"claude", {"a"}}},
       "'codex': args must be a list of strings; 'pi': every argument must be a string"},
      {R"({"codex":["a\u0000b"]})", {}, "'codex': an argument is too long or holds a NUL byte"},
  };
  const std::string path = (w / "ta.json").string();
  // The same path is rewritten in each round, which works only because the loader keeps nothing
  // between calls.
  for (const auto& c : cases) {
    testing::write_file(path, c.text);
    auto o = agent_cli::load_terminal_agents_from(path);
    EXPECT_EQ(o.args, c.args) << c.text;
    // The loader puts the path in front of the warning; without a warning there must be no value
    // rather than a bare path.
    EXPECT_EQ(o.warning, c.warning ? std::optional(path + ": " + *c.warning) : std::nullopt) << c.text;
  }
  // Builds a list of 33 arguments, one more than the limit of 32; the comma is written before each
  // item but the first, since JSON allows none at the end.
  std::string many = "{\"claude\":[";
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + "\"a\"";
  testing::write_file(path, many + "]}");
  EXPECT_EQ(agent_cli::load_terminal_agents_from(path).warning, path + ": 'claude': at most 32 arguments");
  testing::write_file(path, "{");
  // For text that is not JSON only the path prefix is checked, so the wording of the parse error
  // may change freely.
  EXPECT_TRUE(agent_cli::load_terminal_agents_from(path).warning->starts_with(path + ": "));
  // A missing file is the normal case of a user without overrides, so it gives neither arguments
  // nor a warning.
  auto missing = agent_cli::load_terminal_agents_from((w / "none.json").string());
  EXPECT_TRUE(missing.args.empty());
  EXPECT_FALSE(missing.warning);
}

TEST(AgentOverrides, PathFromTheEnvironmentThroughRezdev) {
  testing::TempDir w;
  testing::write_file(w / "ta.json", R"({"claude":{"args":["--x"]},"bogus":[]})");
  const std::string bin = (testing::bin_dir() / "rezdev").string();
  // The variable is set on the command line of the child shell, so the environment of the test
  // process stays as it is for the other tests.
  auto r = testing::run_shell("REZ_TERMINAL_AGENTS=" + (w / "ta.json").string() + " " + bin + " agents overrides");
  ASSERT_EQ(r.code, 0) << r.err;
  auto v = json::parse(r.out);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v->find("args")), R"({"claude":["--x"]})");
  EXPECT_EQ(v->find("warning")->as_string(), (w / "ta.json").string() +
                                                 ": 'bogus' is not an agent here (known: claude, codex, antigravity, "
                                                 "gemini, opencode, pi)");
  // An empty value is ignored: the configuration folder's file is used.
  auto e = testing::run_shell("REZ_TERMINAL_AGENTS= XDG_CONFIG_HOME=" + w.path().string() + " " + bin +
                              " agents overrides");
  ASSERT_EQ(e.code, 0) << e.err;
  // Nothing was written at this path, so the command must report the place it would read even when
  // no file is there.
  EXPECT_EQ(json::parse(e.out)->find("path")->as_string(), (w / "rez-zevireru/terminal-agents.json").string());
}

// Writes a small script and gives it execute permission, without which the search would not count
// it as a program that can be started.
void make_program_agent_cli(const fs::path& p) {
  testing::write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), 0755);
}

TEST(ProgramSearch, PathFirstThenToolFoldersAndWhatWasSearched) {
  testing::TempDir w;
  const fs::path home = w / "home", f = w / "f";
  make_program_agent_cli(f / "claude");
  make_program_agent_cli(home / ".local/bin/codex");
  // The versions are chosen so that text order and number order differ: as text v22.2.0 sorts
  // above v22.19.0, by number 19 is greater than 2.
  for (const char* v : {"v18.20.1", "v22.19.0", "v22.2.0"}) fs::create_directories(home / ".nvm/versions/node" / v / "bin");
  // PATH names the same folder twice to check that it is listed once. Each variable answers with a
  // Windows path, so a Windows folder that slips in under the other rules shows up by its
  // backslash. The probe is empty, and calling an empty std::function throws, so the search has to
  // replace it with one of its own.
  agent_cli::SearchEnv env{.path_value = f.string() + ":" + f.string(),
                           .home = home.string(),
                           .windows = false,
                           .var = [](const char*) -> std::optional<std::string> { return "C:\\Users\\x"; },
                           .probe = {}};
  auto claude = agent_cli::find_program("claude", env);
  EXPECT_EQ(claude.path, (f / "claude").string());
  EXPECT_FALSE(claude.extra);
  EXPECT_TRUE(claude.searched.empty());
  auto codex = agent_cli::find_program("codex", env);
  EXPECT_EQ(codex.path, (home / ".local/bin/codex").string());
  // Found, but outside PATH: the flag tells a caller that the bare name would not start the
  // program.
  EXPECT_TRUE(codex.extra);
  auto gemini = agent_cli::find_program("gemini", env);
  EXPECT_FALSE(gemini.path);
  EXPECT_EQ(gemini.tried, V{"gemini"});
  // Stops the test before front() and back(), which are undefined on an empty list.
  ASSERT_FALSE(gemini.searched.empty());
  EXPECT_EQ(gemini.searched.front(), f.string());
  EXPECT_EQ(std::count(gemini.searched.begin(), gemini.searched.end(), f.string()), 1);
  for (const auto& d : gemini.searched) EXPECT_EQ(d.find('\\'), std::string::npos) << d;
  // The nvm folders come greatest version first.
  const auto nvm = (home / ".nvm/versions/node").string();
  auto at = std::find(gemini.searched.begin(), gemini.searched.end(), nvm + "/v22.19.0/bin");
  // Must hold before the next two lines step on from this position.
  ASSERT_NE(at, gemini.searched.end());
  EXPECT_EQ(*(at + 1), nvm + "/v22.2.0/bin");
  EXPECT_EQ(*(at + 2), nvm + "/v18.20.1/bin");
  // The system-wide tool folders close the list, after those below the home folder.
  EXPECT_EQ(gemini.searched.back(), "/snap/bin");
  // A name with a folder is looked at where it stands.
  auto direct = agent_cli::find_program((f / "claude").string(), env);
  EXPECT_EQ(direct.path, (f / "claude").string());
  EXPECT_TRUE(direct.searched.empty());
}

TEST(ProgramSearch, WindowsGroupUnderWindowsRules) {
  // APPDATA ends in a backslash, LOCALAPPDATA does not, and ProgramFiles is blank: the expected
  // folders have a single separator before npm, and the blank value adds none of them.
  const std::map<std::string, std::string> vars{
      {"APPDATA", "C:\\U\\a\\AppData\\Roaming\\"}, {"LOCALAPPDATA", "C:\\U\\a\\AppData\\Local"}, {"ProgramFiles", " "}};
  agent_cli::SearchEnv env{.path_value = "",
                           .home = "C:\\U\\a\\",
                           .windows = true,
                           .var = [&](const char* n) -> std::optional<std::string> {
                             auto it = vars.find(n);
                             return it == vars.end() ? std::nullopt : std::optional(it->second);
                           },
                           .probe = [](const std::string&) { return false; }};
  auto dirs = agent_cli::tool_folders("codex", env);
  // Ten folders of the Windows group and the first of the home-relative group, which fixes where
  // one ends and the other starts. That last one is joined with "/" to the home folder as given,
  // hence the "\/" in it.
  const V head(dirs.begin(), dirs.begin() + 11);
  EXPECT_EQ(head, (V{"C:\\U\\a\\.local\\bin", "C:\\U\\a\\AppData\\Roaming\\npm",
                     "C:\\U\\a\\AppData\\Local\\Microsoft\\WinGet\\Links", "C:\\U\\a\\AppData\\Local\\pnpm",
                     "C:\\U\\a\\AppData\\Local\\Programs\\codex", "C:\\U\\a\\AppData\\Local\\Programs\\codex\\bin",
                     "C:\\U\\a\\AppData\\Local\\codex\\bin", "C:\\U\\a\\scoop\\shims", "C:\\U\\a\\.bun\\bin",
                     "C:\\U\\a\\.cargo\\bin", "C:\\U\\a\\/.local/bin"}));
  // A name with '\' or ':' adds no program folders.
  for (const char* name : {"a\\b", "c:x", ".."}) {
    auto d = agent_cli::tool_folders(name, env);
    EXPECT_EQ(std::count_if(d.begin(), d.end(), [](const std::string& s) { return s.find("Programs") != s.npos; }), 0)
        << name;
  }
}

TEST(ProgramSearch, PathWithDirAndVersionKeys) {
  EXPECT_EQ(agent_cli::path_with_dir("/opt/x", "/usr/bin:/bin"), "/opt/x:/usr/bin:/bin");
  // A colon separates entries, so /a:b would be read back as the two folders /a and b; the value
  // is returned unchanged instead.
  EXPECT_EQ(agent_cli::path_with_dir("/a:b", "/usr/bin"), "/usr/bin");
  EXPECT_EQ(agent_cli::version_key("v22.19.0"), (std::vector<std::uint64_t>{22, 19, 0}));
  // Text before the first number and after the last is ignored, and the empty place between the
  // two dots adds no number, not a 0.
  EXPECT_EQ(agent_cli::version_key("node-v1..2x"), (std::vector<std::uint64_t>{1, 2}));
  testing::TempDir w;
  // A version manager that is not installed is an empty list, not an error.
  EXPECT_TRUE(agent_cli::node_version_dirs((w / "none").string(), "versions/node", "bin").empty());
}

// The version managers' listings are kept between searches; every way a
// version comes or goes must still show in the next search.
TEST(ProgramSearch, NodeVersionListingsFollowTheFolder) {
  // The steps build on one another: each one starts from the folders and the kept listing the step
  // before it left, so they cannot be reordered or run alone.
  testing::TempDir w;
  const fs::path nvm = w / "nvm", versions = nvm / "versions/node", elsewhere = w / "elsewhere";
  // Far enough in the past for a listing to be kept; a folder stamped now would be read again each
  // time and the test would prove nothing about kept listings.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto list = [&] { return agent_cli::node_version_dirs(nvm.string(), "versions/node", "bin"); };
  const auto bin = [&](const char* v) { return (versions / v / "bin").string(); };
  // No bin folder is made inside, yet its path is expected below: the listing joins the leaf
  // without looking whether it exists.
  fs::create_directories(versions / "v18.0.0");
  // Set after the version folder is made, because creating an entry moves the write time of its
  // parent to now.
  fs::last_write_time(versions, hour_ago);
  ASSERT_EQ(list(), V{bin("v18.0.0")});

  // Installed and removed versions, in a folder long unchanged.
  fs::create_directories(versions / "v22.1.0");
  EXPECT_EQ(list(), (V{bin("v22.1.0"), bin("v18.0.0")}));
  // Puts back the very time at which the first listing was made, when only v18.0.0 was there; that
  // older listing must not return.
  fs::last_write_time(versions, hour_ago);
  EXPECT_EQ(list(), (V{bin("v22.1.0"), bin("v18.0.0")}));
  fs::remove(versions / "v18.0.0");
  EXPECT_EQ(list(), V{bin("v22.1.0")});

  // A change within the timestamp tick of a listing keeps the folder's
  // change time; a listing of a folder that changed just now is not kept.
  fs::remove_all(versions);
  fs::create_directories(versions / "v20.0.0");
  // Read after v20.0.0 was made, so restoring it below hides the arrival of v21.0.0 from anyone
  // who compares times alone.
  const auto now_stamp = fs::last_write_time(versions);
  EXPECT_EQ(list(), V{bin("v20.0.0")});
  fs::create_directory(versions / "v21.0.0");
  fs::last_write_time(versions, now_stamp);
  EXPECT_EQ(list(), (V{bin("v21.0.0"), bin("v20.0.0")}));

  // Another folder put in place with the same change time.
  fs::last_write_time(versions, hour_ago);
  // This call also leaves a listing that may be kept, which the exchanged folder has to get past.
  ASSERT_EQ(list().size(), 2u);
  fs::create_directories(elsewhere / "v23.0.0");
  fs::last_write_time(elsewhere, hour_ago);
  // The old folder must be moved away first, since a folder cannot be renamed onto one that is not
  // empty. Path and write time are then the same as before, and only the identity of the folder
  // tells the two apart.
  fs::rename(versions, w / "gone");
  fs::rename(elsewhere, versions);
  EXPECT_EQ(list(), V{bin("v23.0.0")});

  // A link whose target becomes a folder, the folder itself untouched.
  testing::write_file(w / "target", "");
  fs::create_directory_symlink(w / "target", versions / "v24.0.0");
  // A time different from that of the kept listing forces one new reading with the link in place,
  // and it is still old enough for a listing to be kept.
  fs::last_write_time(versions, hour_ago - std::chrono::minutes(1));
  // The link points to a plain file for now, so it is no version folder.
  EXPECT_EQ(list(), V{bin("v23.0.0")});
  fs::remove(w / "target");
  // Only the target changes, and the versions folder keeps its identity and time; this is why a
  // listing with links cannot be reused.
  fs::create_directory(w / "target");
  EXPECT_EQ(list(), (V{bin("v24.0.0"), bin("v23.0.0")}));

  fs::remove_all(versions);
  // The listing from before must go together with the folder.
  EXPECT_TRUE(list().empty());
}

// A Codex rollout's session id comes from its file name alone; a session is
// looked for down to the day folders, not below.
TEST(AgentSessions, CodexRolloutNamesAndWhereTheyAreLookedFor) {
  const std::string id = "00000000-0000-4000-8000-000000000000";
  const struct {
    std::string name;
    std::optional<std::string> id;
  } cases[] = {
      {"rollout-2025-06-01T10-00-00-" + id + ".jsonl", id},
      {"rollout-2025-06-01T10-00-00-0000ABCD-0000-4000-8000-00000000000f.jsonl",
       "0000ABCD-0000-4000-8000-00000000000f"},
      {"rollout-x.jsonl", std::nullopt},
      {"rollout-2025-06-01T10-00-00-00000000-0000-4000-8000-00000000000g.jsonl", std::nullopt},
      {"rollout-2025-06-01T10-00-00-" + id + ".json", std::nullopt},
      {"rollout-2025-06-01T10-00-00-000000000-000-4000-8000-000000000000.jsonl", std::nullopt},
      {"session-2025-06-01T10-00-00-" + id + ".jsonl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_cli::codex_session_id_from_file_name(c.name), c.id) << c.name;

  rez::testing::TempDir t;
  const std::string file = "rollout-2025-06-01T10-00-00-" + id + ".jsonl";
  // The starting folder is depth 0, so 2025, 06 and 01 are depths 1 to 3 and the file lies in the
  // deepest folder still entered.
  rez::testing::write_file(t / "2025/06/01" / file, "{}");
  EXPECT_TRUE(agent_cli::has_codex_session(t.path(), id));
  EXPECT_FALSE(agent_cli::has_codex_session(t.path(), "00000000-0000-4000-8000-000000000001"));
  rez::testing::TempDir deep;
  // The folder extra would be depth 4, so the same file is out of reach here.
  rez::testing::write_file(deep / "2025/06/01/extra" / file, "{}");
  EXPECT_FALSE(agent_cli::has_codex_session(deep.path(), id));
}

TEST(AgentRecords, KeysAndNulls) {
  const auto* claude = agent_cli::descriptor_by_id("claude");
  // Compared as text, so the order of the keys and the spelling of their names are part of what is
  // checked.
  EXPECT_EQ(json::to_json(agent_cli::catalogue_info(*claude)),
            R"({"aliases":[],"pageLabel":"Claude Code","pageUrl":"https://docs.anthropic.com/en/docs/claude-code/overview",)"
            R"("opens":"driven","versionArgs":["--version"],"modelFlag":"--model","login":"claude auth login",)"
            R"("loginProfile":"claude-login","install":["agent-claude"],"hasRegistry":true})");
  // A row without a sign-in profile of its own names the profile it opens asking.
  for (const auto& row : agent_cli::descriptors()) {
    const auto c = agent_cli::catalogue_info(row);
    if (row.login_args.empty())
      EXPECT_EQ(c.login_profile, agent_cli::find_variant(row, agent_cli::Permission::Ask).profile) << row.id;
    else
      EXPECT_EQ(c.login_profile, std::string(row.id) + "-login") << row.id;
  }
  // Only the id is set, so the test sees what an otherwise empty record writes: all the keys, in
  // this order.
  agent_cli::AgentEntry e;
  e.id = "pi";
  auto v = json::to_value(e);
  V keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"id", "label", "program", "found", "path", "manual", "tooltip", "permission", "customArgs",
                     "defaultProfile", "variants", "default", "model", "catalogue", "status"}));
  // Values not set are written as null and not left out, so a reader can count on the key being
  // there.
  EXPECT_TRUE(v.find("status")->is_null());
  EXPECT_TRUE(v.find("path")->is_null());
  EXPECT_EQ(json::to_json(agent_cli::AgentCliStatus{.id = "pi", .program = "pi"}),
            R"({"id":"pi","program":"pi","found":false,"path":null,"extra":false,"source":null,"version":null,)"
            R"("versionPending":false,"searched":[],"tried":[],"wsl":[]})");
}

}  // namespace
}  // namespace rez

// Stands outside the namespaces above, hence the full name in the using line.
TEST(AgentCatalogue, FreshPathKeepsTheFirstOfEachFolder) {
  using rez::agent_cli::keep_first_path;
  // "/USR/BIN/" has the key /usr/bin and the quoted entry the key /opt/x, both seen already, and
  // the empty entries have no key. "/b\" is new and keeps its backslash, because the key serves
  // only for comparing. Case is ignored with either separator.
  EXPECT_EQ(keep_first_path("/usr/bin:/opt/x:/USR/BIN/:\"/opt/x\":::/b\\", ':'), "/usr/bin:/opt/x:/b\\");
  EXPECT_EQ(keep_first_path(R"(C:\Tools;c:\tools\;"C:\Tools";D:\x)", ';'), R"(C:\Tools;D:\x)");
  EXPECT_EQ(keep_first_path("", ':'), "");
}
