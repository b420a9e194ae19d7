// The terminal settings pages on the real program: the agent programs with
// the person's settings, the install and update presses, the newest
// versions, the shells and the profiles. No agent program runs here: a
// fake npm-installed claude (a script in node_modules/.bin answering
// --version) stands in, and the npm registry is a loopback stub.
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// Keys come out in the order the object holds them, so comparisons against a fixed list check
// order as well as names. A value that is not an object gives an empty list, and the test fails on
// the comparison.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

using kf::member;

// The result refers into the answer, so the caller must keep that answer in a variable for as long
// as the result is used. For an unknown id it refers to a static empty value, which outlives the
// call.
const json::Value& agent_agent_settings(const json::Value& answer, std::string_view id) {
  static const json::Value null;
  for (const auto& a : member(answer, "agents").as_array())
    if (kf::str(a, "id") == id) return a;
  return null;
}

// Only claude's package is known to the stub. Lookups for other packages get a 404, which is how
// the test below brings about an unknown newest version.
rez::testing::HttpStub::Reply registry_answer(const rez::testing::HttpStub::Seen& s) {
  if (s.target == "/@anthropic-ai/claude-code/latest") return {200, "application/json", R"({"version":"2.1.0"})", "OK"};
  return {404, "application/json", "{}", "Not Found"};
}

// kivd with a fake npm claude first on PATH and the registry stub. The npm
// prefix lies in the home folder, so an update through npm may run in a tab.
struct Settings {
  // The members build on one another in the order they are declared: the paths need the temporary
  // folder, and the served program needs the paths, the fake programs and the stub's port.
  // Reordering them would use members before they are initialised.
  rez::testing::TempDir w;
  fs::path home = w.path() / "home";
  fs::path npm_prefix = home / ".npm-global";
  fs::path npm_bin = npm_prefix / "lib" / "node_modules" / ".bin";
  // The number has no use of its own. Initialising it runs make() at this point, after the paths
  // are set and before the served program is given a PATH that points at the fakes.
  int made = make();
  // Declared before the served program because its port goes into that program's environment;
  // members are destroyed in reverse, so the stub also outlasts the program that calls it.
  rez::testing::HttpStub registry{&registry_answer};
  // The fake folders come before the system ones on PATH, so the fake claude and npm win over
  // installed ones. HOME lies in the temporary folder too, which keeps the real home folder out of
  // the test.
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken},
                {"REZ_STORE_FORMAT", "1"},
                {"HOME", home.string()},
                {"PATH", npm_bin.string() + ":" + (npm_prefix / "bin").string() + ":" + (w.path() / "bin").string() +
                             ":/usr/bin:/bin"},
                {"REZ_NPM_REGISTRY", "http://127.0.0.1:" + std::to_string(registry.port()) + "/"}}};
  std::string credential;

  int make() {
    fs::create_directories(npm_bin);
    fs::create_directories(npm_prefix / "bin");
    fs::create_directories(w.path() / "bin");
    // Answers --version alone; any other call prints nothing and ends with success. The number
    // 2.0.14 is deliberately below the 2.1.0 of the registry stub, so that an update is on offer.
    rez::testing::write_file(npm_bin / "claude",
                             "#!/bin/sh\ncase \"$1\" in --version) echo '2.0.14 (Claude Code)';; esac\n");
    // Does nothing and succeeds: npm has to be found on PATH, but no package is installed.
    rez::testing::write_file(npm_prefix / "bin" / "npm", "#!/bin/sh\nexit 0\n");
    for (const auto& f : {npm_bin / "claude", npm_prefix / "bin" / "npm"}) fs::permissions(f, fs::perms::owner_all);
    return 1;
  }
  // EXPECT is used because ASSERT returns from the function it stands in, which a constructor does
  // not allow. The credential can only be fetched once the program is up, hence here and not in a
  // member initialiser.
  Settings() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    credential = s.terminal_credential();
    EXPECT_FALSE(credential.empty());
  }
  // W: the machine token as the window.
  kf::Answer window(const std::string& method, const std::string& target, const std::string& body = "") const {
    return kf::call_as(s.port, kf::kToken, method, target, body);
  }
  // C: the terminal credential saying it is the window.
  kf::Answer terminal(const std::string& method, const std::string& target, const std::string& body = "") const {
    return kf::call_as(s.port, credential, method, target, body);
  }
};

// One served program goes through the whole test, and each stage relies on what the one before
// left stored: the untouched defaults, then a model set by the terminal, then the person's patch,
// which the profiles page has to show as well.
TEST(TerminalAgentSettings, ReadPatchAndTheNewestVersions) {
  Settings t;
  auto read = t.window("GET", "/api/terminals/agents");
  ASSERT_EQ(read.status, 200u) << read.body;
  auto v = read.json();
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"os", "agents", "settings", "installLog"}));
  EXPECT_EQ(member(v, "agents").as_array().size(), 6u);
  const auto& claude = agent_agent_settings(v, "claude");
  EXPECT_EQ(json::write(member(claude, "found")), "true") << read.body;
  // An agent that is found offers an update and no install; one that is not found, such as gemini
  // here, offers an install.
  EXPECT_TRUE(member(claude, "update").is_object()) << read.body;
  EXPECT_FALSE(member(claude, "install").is_object());
  // The script prints "2.0.14 (Claude Code)"; just the number is reported, without the name after
  // it.
  EXPECT_EQ(kf::str(member(claude, "status"), "version"), "2.0.14") << read.body;
  EXPECT_TRUE(member(agent_agent_settings(v, "gemini"), "install").is_object()) << read.body;
  const auto& settings = member(v, "settings");
  // The first 61 characters run exactly to the end of the empty models object and leave out the
  // two customArgs keys; those are checked by name in the next expectation.
  EXPECT_EQ(json::write(settings).substr(0, 61), R"({"permission":"skip","perAgent":{},"default":null,"models":{})");
  EXPECT_EQ(keys_of(settings), (std::vector<std::string>{"permission", "perAgent", "default", "models",
                                                          "customArgsPath", "customArgsWarning"}));

  // The person's keys only from the window; models from anyone; the checks
  // before any file is touched, in their order.
  const std::string person_only =
      "the default agent and the permission modes (ask, auto, skip) are set by the person, in Settings > Terminal "
      "agents: skipping permissions lets an agent edit and delete without asking. A tool may set `models`.";
  // The cases pin the order of the checks too. The second one has both a key reserved for the
  // person and an unknown one and gets 403, so the sender is judged before the keys; the unknown
  // key alone gets 400 from the same sender.
  struct Case {
    const char* who;
    std::string body;
    unsigned status;
    std::string error;  // the sentence, or empty for a 200
  } cases[] = {
      {"C", R"({"default":"codex"})", 403, person_only},
      {"C", R"({"perAgent":{"codex":"ask"},"hooks":1})", 403, person_only},
      {"W", R"([1])", 400, "send an object: { default?, models?, permission?, perAgent? }"},
      {"C", R"({"hooks":1})", 400,
       "'hooks' is not something this sets. It takes default, models, permission and perAgent; hooks, environment, "
       "keys and permissions flags are not settable here"},
      {"W", R"({"permission":"never"})", 400, "terminal.agents.permission is 'never'; it must be ask, auto or skip"},
      {"W", R"({"default":"nope"})", 400,
       "terminal.agents.default is 'nope', which is not an agent here. Known: claude, codex, antigravity, gemini, "
       "opencode, pi"},
      {"W", R"({"models":{"claude":"-x"}})", 400,
       "terminal.agents.models.claude: '-x' starts with a dash, which the agent would read as a flag"},
      {"W", R"({"models":5})", 400, "models must be an object of agent id to a value, null to remove"},
      {"C", R"({"models":{"claude":"opus"}})", 200, ""},
  };
  // The cases run against the same stored settings, and only the last one is accepted. A refused
  // case that wrote something would show up in the reads after the loop.
  for (const auto& c : cases) {
    auto a = std::string(c.who) == "C" ? t.terminal("PATCH", "/api/terminals/agents", c.body)
                                       : t.window("PATCH", "/api/terminals/agents", c.body);
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.body << ": " << a.body;
    if (!c.error.empty()) EXPECT_EQ(kf::str(a.json(), "error"), c.error) << c.body;
  }
  auto models = t.window("GET", "/api/terminals/agents");
  const json::Value mv = models.json();
  EXPECT_EQ(json::write(member(member(mv, "settings"), "models")), R"({"claude":"opus"})");
  EXPECT_EQ(kf::str(member(mv, "settings"), "permission"), "skip");  // nothing refused was written

  // A patch merges: keys it leaves out stay as they are, so perAgent remains empty. Null removes a
  // single entry, which takes the claude model set above out again.
  auto set = t.window("PATCH", "/api/terminals/agents", R"({"default":"codex","permission":"ask","models":{"claude":null}})");
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(json::write(set.json()),
            R"({"ok":true,"settings":{"permission":"ask","perAgent":{},"default":"codex","models":{}}})");
  // The profiles page must show the settings just patched; this catches the two pages drifting
  // apart.
  auto profiles = t.window("GET", "/api/config/terminal-profiles");
  ASSERT_EQ(profiles.status, 200u) << profiles.body;
  const json::Value pv = profiles.json();
  EXPECT_EQ(keys_of(pv), (std::vector<std::string>{"profiles", "path", "warning", "agents", "agentSettings"}));
  const auto& agent_settings = member(pv, "agentSettings");
  EXPECT_EQ(kf::str(agent_settings, "permission"), "ask");
  EXPECT_EQ(kf::str(agent_settings, "default"), "codex");
  EXPECT_EQ(member(pv, "agents").as_array().size(), 6u);
  // The default agent opens in its mode: the terminal's default profile
  // follows it.
  const auto& codex = agent_agent_settings(pv, "codex");
  // codex has no entry under perAgent, so the mode it shows is the general one, ask.
  EXPECT_EQ(kf::str(codex, "permission"), "ask");
  EXPECT_EQ(json::write(member(codex, "default")), "true");

  // The answer keeps the order of the known agents, which is why fixed positions can be used: 0 is
  // claude, 1 is codex and 2 is antigravity.
  auto latest = t.window("GET", "/api/terminals/agents/latest");
  ASSERT_EQ(latest.status, 200u) << latest.body;
  const json::Value lv = latest.json();
  const auto& list = member(lv, "latest").as_array();
  ASSERT_EQ(list.size(), 6u) << latest.body;
  // The update flag comes from comparing the two fakes: 2.0.14 is installed and the registry names
  // 2.1.0.
  EXPECT_EQ(json::write(list[0]), R"({"id":"claude","state":"ok","latest":"2.1.0","updateAvailable":true})");
  EXPECT_EQ(kf::str(list[2], "id"), "antigravity");
  EXPECT_EQ(kf::str(list[2], "state"), "none");
  EXPECT_EQ(kf::str(list[1], "state"), "unknown");  // the stub has no codex
}

// A press does not answer with output but with a profile name of the form install:<id>:<nonce>,
// beside the command it stands for. The test covers the npm update first and then the install that
// pipes a script, which needs a confirmation as well.
TEST(TerminalAgentSettings, InstallAndUpdatePressesAnswerTicketsOnlyForThePerson) {
  Settings t;
  const std::string npm_line = "npm install -g @anthropic-ai/claude-code@latest";
  auto by_tool = t.terminal("POST", "/api/terminals/agents/claude/update");
  EXPECT_EQ(by_tool.status, 403u) << by_tool.body;
  // The refusal ends with the exact command, so a tool that may not press can still show the
  // person what would run.
  const std::string refused = kf::str(by_tool.json(), "error");
  EXPECT_TRUE(refused.starts_with("an install or update of an agent runs only when a person presses it")) << refused;
  EXPECT_TRUE(refused.ends_with("The line it would run: " + npm_line)) << refused;

  auto update = t.window("POST", "/api/terminals/agents/claude/update");
  ASSERT_EQ(update.status, 200u) << update.body;
  auto u = update.json();
  EXPECT_EQ(kf::str(u, "id"), "agent-update-claude");
  EXPECT_TRUE(kf::str(u, "profile").starts_with("install:agent-update-claude:")) << update.body;
  EXPECT_EQ(kf::str(u, "command"), npm_line);
  // The npm line pipes nothing to a shell, so there is no script address and the press goes
  // through without a confirmation.
  EXPECT_EQ(json::write(member(u, "pipeToShell")), "false");
  EXPECT_TRUE(member(u, "scriptUrl").is_null());
  EXPECT_EQ(kf::str(u, "kind"), "update");
  // The answer holds a command and a profile name; the machine token that authorised the press
  // must not travel back in it.
  EXPECT_EQ(update.body.find(kf::kToken), std::string::npos);

  // Agent ids are case-sensitive, so 'Claude' is as unknown as 'nope'. A known agent in the wrong
  // state is a conflict instead: gemini is not found, so its update gets 409 and a hint to install
  // it.
  struct Case {
    std::string target;
    unsigned status;
    std::string error;
  } cases[] = {
      {"/api/terminals/agents/Claude/update", 404, "'Claude' is not an agent here"},
      {"/api/terminals/agents/nope/install", 404, "'nope' is not an agent here"},
      {"/api/terminals/agents/gemini/update", 409,
       "Gemini CLI is not found on this computer, so there is nothing to update; install it instead"},
  };
  for (const auto& c : cases) {
    auto a = t.window("POST", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error);
  }

  // The fakes go (the system's npm would install into a system folder);
  // the install line pipes the vendor's script and waits for its address as
  // the confirmation.
  fs::remove(t.npm_bin / "claude");
  // With npm left in place there would still be a way to install through it, and the piped install
  // line that the rest of the test needs might not be the one chosen.
  fs::remove(t.npm_prefix / "bin" / "npm");
  // The recheck parameter asks for a fresh look at the computer. The program saw claude earlier in
  // this test, and the result has to turn to not found before an install is pressed.
  const json::Value gone = t.window("GET", "/api/terminals/agents?recheck=1").json();
  EXPECT_EQ(json::write(member(agent_agent_settings(gone, "claude"), "found")), "false") << json::write(gone);
  const std::string script = "https://claude.ai/install.sh";
  // No body, text that is not JSON, a value of the wrong type and an address one letter short all
  // count as not confirmed and get the same 409, with no separate error for a malformed body. The
  // address has to match in full; a prefix is not enough.
  for (const std::string& body : {std::string(), std::string("not json"), std::string(R"({"confirmPipe":5})"),
                                 std::string(R"({"confirmPipe":"https://claude.ai/install.s"})")}) {
    auto a = t.window("POST", "/api/terminals/agents/claude/install", body);
    EXPECT_EQ(a.status, 409u) << body << ": " << a.body;
    const std::string why = kf::str(a.json(), "error");
    EXPECT_TRUE(why.starts_with("this line pipes a script from " + script + " to the shell.")) << why;
    EXPECT_NE(why.find(R"(confirm it by sending {"confirmPipe":")" + script + R"("}: )"), std::string::npos) << why;
  }
  // Even with the right confirmation a tool gets 403: knowing the address does not replace the
  // person's press.
  auto tool_install = t.terminal("POST", "/api/terminals/agents/claude/install", R"({"confirmPipe":")" + script + "\"}");
  EXPECT_EQ(tool_install.status, 403u) << tool_install.body;
  auto install = t.window("POST", "/api/terminals/agents/claude/install", R"({"confirmPipe":")" + script + "\"}");
  ASSERT_EQ(install.status, 200u) << install.body;
  auto i = install.json();
  EXPECT_EQ(kf::str(i, "id"), "agent-claude");
  EXPECT_TRUE(kf::str(i, "profile").starts_with("install:agent-claude:")) << install.body;
  // The nonce after the prefix is 32 characters long.
  EXPECT_EQ(kf::str(i, "profile").size(), std::string("install:agent-claude:").size() + 32);
  EXPECT_EQ(json::write(member(i, "pipeToShell")), "true");
  EXPECT_EQ(kf::str(i, "scriptUrl"), script);
  EXPECT_EQ(kf::str(i, "kind"), "install");
  auto again = t.window("POST", "/api/terminals/agents/claude/install", R"({"confirmPipe":")" + script + "\"}");
  // The same press made twice must give two different profile names; a constant or derived nonce
  // would pass the length check above and fail here.
  EXPECT_NE(kf::str(again.json(), "profile"), kf::str(i, "profile"));  // a fresh nonce per press
}

TEST(TerminalAgentSettings, ShellsListRefreshAndTheirInstallPress) {
  Settings t;
  auto list = t.window("GET", "/api/terminal/shells");
  ASSERT_EQ(list.status, 200u) << list.body;
  EXPECT_EQ(keys_of(list.json()), (std::vector<std::string>{"os", "auto", "shells", "missing"}));
  // The refresh answers in the same shape as the plain list, so the two can be compared as text,
  // key order included.
  auto refreshed = t.window("POST", "/api/terminal/shells/refresh");
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  EXPECT_EQ(json::write(refreshed.json()), json::write(list.json()));  // nothing was installed between

  // The last case sends an unknown id as the terminal and gets 403, not 404, so the sender is
  // checked before the id. The cases are all refusals; the test never starts a real install.
  struct Case {
    const char* who;
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"W", R"({"id":"nope"})", 404, "'nope' is not something REZ installs"},
      {"W", R"({})", 404, "'' is not something REZ installs"},
      {"C", R"({"id":"nope"})", 403,
       "an install runs only when a person presses Install on its row in Settings > Terminal > Shells (the human "
       "seat); an agent or a script can read the command and ask the person"},
  };
  for (const auto& c : cases) {
    auto a = std::string(c.who) == "C" ? t.terminal("POST", "/api/terminal/shells/install", c.body)
                                       : t.window("POST", "/api/terminal/shells/install", c.body);
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.body << ": " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error);
  }
}

// The profiles list carries whole profiles; the person's file joins the
// built-in ones, read again at every ask, with what was refused as the
// warning.
TEST(TerminalProfiles, WholeProfilesAndThePersonsFileMerged) {
  Settings t;
  auto before = t.window("GET", "/api/config/terminal-profiles");
  ASSERT_EQ(before.status, 200u) << before.body;
  const json::Value bv = before.json();
  // This list refers into bv, which has to stay alive because the list's size is compared again
  // after the file is written.
  const auto& list = member(bv, "profiles").as_array();
  ASSERT_FALSE(list.empty());
  for (const auto& p : list) {
    const auto keys = keys_of(p);
    // The four keys that each profile carries; command and args are not among them, as the
    // built-in shell profile has neither.
    for (const char* k : {"id", "label", "summary", "builtin"})
      EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k << " in " << json::write(p);
  }
  EXPECT_EQ(json::write(list.front()),
            R"({"id":"shell","label":"shell","summary":"The login shell, with nothing typed into it.","builtin":true})");
  EXPECT_TRUE(member(bv, "warning").is_null());
  // The path is reported before the file is there, so the page can say where to put it, and its
  // absence causes no warning. The folder is the fixture's own config home under t.s, not the home
  // folder declared in Settings.
  EXPECT_EQ(kf::str(bv, "path"), (t.s.home.config() / "rez-zevireru" / "terminal-profiles.json").string());

  fs::create_directories(t.s.home.config() / "rez-zevireru");
  // One usable entry and one whose id is already taken by a built-in profile, so that a single
  // read shows both a merge and a refusal.
  rez::testing::write_file(
      t.s.home.config() / "rez-zevireru" / "terminal-profiles.json",
      R"([{"id":"mine","label":"Mine","command":"bash","args":["-l"],"summary":"mine","builtin":false},)"
      R"({"id":"shell","label":"Again","summary":"","builtin":false}])");
  // The same program is asked again without a restart, so the new file has to be picked up by the
  // request itself.
  auto after = t.window("GET", "/api/config/terminal-profiles");
  ASSERT_EQ(after.status, 200u) << after.body;
  const json::Value av = after.json();
  const auto& merged = member(av, "profiles").as_array();
  // Exactly one more: the refused entry neither adds a profile nor makes the good one beside it
  // fail. Profiles from the file come after the built-in ones.
  ASSERT_EQ(merged.size(), list.size() + 1);
  EXPECT_EQ(json::write(merged.back()),
            R"({"id":"mine","label":"Mine","command":"bash","args":["-l"],"summary":"mine","builtin":false})");
  // The built-in shell keeps its own label; the file's "Again" must not replace it.
  EXPECT_EQ(kf::str(merged.front(), "label"), "shell");
  EXPECT_NE(kf::str(av, "warning").find("'shell' is already a built-in profile"), std::string::npos) << after.body;
}

// The whole workspace saved from the window gets the same agent checks as
// the agents' own patch: nothing is written when one fails.
TEST(TerminalAgentSettings, TheWorkspaceSaveChecksTheAgents) {
  Settings t;
  // Kept as raw text so that the last line can compare the full answer and catch a change anywhere
  // in the config, not just under agents.
  const std::string before = t.window("GET", "/api/config").body;
  // Copied into a value of its own because the parsed document is a temporary that ends with this
  // statement.
  const json::Value doc = *json::parse(before)->find("config");
  // The first case is wrong twice, in perAgent and in default, and the expected message shows that
  // perAgent is reported first. Where prefix is set, only the start of the message is compared.
  const struct {
    const char* agents;
    std::string error;
    bool prefix;
  } cases[] = {
      {R"({"permission":"skip","perAgent":{"nope":"ask"},"default":"zz"})",
       "terminal.agents.perAgent names 'nope', which is not an agent here. Known: ", true},
      {R"({"permission":"skip","default":"zz"})",
       "terminal.agents.default is 'zz', which is not an agent here. Known: claude, codex, antigravity, gemini, "
       "opencode, pi",
       false},
      {R"({"models":{"claude":"-x"}})",
       "terminal.agents.models.claude: '-x' starts with a dash, which the agent would read as a flag", false},
      {R"({"models":{"claude":"a b"}})", "", true},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the saved config and replaces only the agents, so a
    // refusal can only come from that part and not from an earlier case.
    json::Value changed = doc;
    changed.as_object().find("terminal")->as_object().set("agents", *json::parse(c.agents));
    auto put = t.window("PUT", "/api/config", json::write(changed));
    EXPECT_EQ(put.status, 400u) << c.agents << " " << put.body;
    const std::string error = kf::str(put.json(), "error");
    if (c.prefix) EXPECT_TRUE(error.starts_with(c.error)) << error;
    else EXPECT_EQ(error, c.error);
  }
  // Checked once after the loop: if any refused save had written even part of its document, the
  // config would now differ from the one read at the start.
  EXPECT_EQ(t.window("GET", "/api/config").body, before) << "nothing written";
}

}  // namespace
