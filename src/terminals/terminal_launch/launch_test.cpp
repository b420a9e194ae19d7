// A terminal's launch from its start request: the refusals as a table, and
// the launches of real profiles (the fake agent first on PATH as claude),
// a real run script of a project folder and a session the hook channel
// reported.
#include "terminals/terminal_launch/launch.hpp"

#include <gtest/gtest.h>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "governance/memory_probe/memory_probe.hpp"
#include "project/project_store/project.hpp"
#include "seats/seats/fake_agent.hpp"
#include "service/logs/logs.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/shells/shells.hpp"
#include "terminals/shells/shells.hpp"

namespace tl = rez::terminal_launch;
namespace fs = std::filesystem;

namespace {

struct World {
  rez::testing::TempDir d;
  fs::path root = d / "root", home = d / "home";
  World() {
    fs::create_directories(root / "p1");
    fs::create_directories(home);
    rez::env::set_process("HOME", home);
    rez::env::set_process("XDG_DATA_HOME", d / "data");
    rez::env::set_process("XDG_CONFIG_HOME", d / "config");
    rez::env::set_process("PATH", rez::fake_agent::path_with(rez::fake_agent::install(d / "fake")));
    // p1 is a project of its own folder (its scripts live there).
    rez::project::Project p;
    p.meta.id = "p1";
    p.meta.title = "P1";
    EXPECT_TRUE(rez::project::save(root, p));
  }
  tl::Context cx() const { return {root}; }
};

tl::SpawnRequest request(std::string profile) {
  tl::SpawnRequest r;
  r.id = "t1";
  r.profile = std::move(profile);
  return r;
}

// The start of project p1's run script of that id.
tl::SpawnRequest script_request(std::string id) {
  auto r = request("nope");
  r.project_id = "p1";
  r.script = std::move(id);
  return r;
}

std::string env_of(const tl::Launch& l, const std::string& name) {
  auto it = l.spec.env.find(name);
  return it == l.spec.env.end() ? "<unset>" : it->second;
}

}  // namespace

TEST(TerminalLaunch, RefusalsOfTheRequestItself) {
  World w;
  const std::string prompt_8001(8001, 'x');
  struct Case {
    const char* name;
    std::function<void(tl::SpawnRequest&)> change;
    std::string error;  // the sentence, or its beginning when it ends with "…"
  } cases[] = {
      {"empty id", [](auto& r) { r.id = ""; }, "pty id must be 1–128 characters"},
      {"129 bytes", [](auto& r) { r.id = std::string(129, 'a'); }, "pty id must be 1–128 characters"},
      {"a slash", [](auto& r) { r.id = "a/b"; }, "invalid pty id: a/b"},
      {"tab of 65 bytes", [](auto& r) { r.tab_id = std::string(65, 't'); }, "invalid tabId: " + std::string(65, 't')},
      {"tab with a dot", [](auto& r) { r.tab_id = "a.b"; }, "invalid tabId: a.b"},
      {"resume on a shell", [](auto& r) { r.resume_session_id = "abc"; },
       "resumeSessionId is only valid for a profile whose command is claude"},
      {"a prompt for a shell", [](auto& r) { r.initial_prompt = "hi"; }, "initialPrompt is only accepted for Claude profiles"},
      {"a prompt too long", [&](auto& r) { r.profile = "claude"; r.initial_prompt = prompt_8001; },
       "initialPrompt must be 8000 characters or fewer"},
      {"a bad claude id", [](auto& r) { r.profile = "claude"; r.resume_session_id = "a b"; },
       "resumeSessionId 'a b' is not a valid session id"},
      {"an unknown claude session", [](auto& r) { r.profile = "claude"; r.resume_session_id = "nowhere-1"; },
       "'nowhere-1' is not a resumable session for this tab at '…"},
      {"a shell this computer lacks", [](auto& r) { r.profile = "shell:nosuch"; },
       "'nosuch' is not a shell this computer has, so the 'shell:nosuch' terminal cannot open. Settings > Terminal > "
       "Shells lists the ones it has."},
      {"an unknown profile", [](auto& r) { r.profile = "nope"; }, "no terminal profile 'nope'. Known: shell, …"},
      {"a script without a project", [](auto& r) { r.script = "custom:.:x"; },
       "Run scripts need a repository: no project given"},
      {"cwd without a base", [](auto& r) { r.profile = "claude"; r.cwd = "sub"; },
       "cwd needs a resolvable project root — no project, or no repository yet"},
      {"cwd not a folder", [](auto& r) { r.project_id = "p1"; r.cwd = "nothere"; }, "cwd 'nothere' is not a directory"},
      {"cwd outside the project", [](auto& r) { r.project_id = "p1"; r.cwd = "../.."; }, "cwd '../..' lies outside …"},
      {"an install nobody pressed", [](auto& r) { r.profile = "install:zsh:0123456789abcdef"; },
       "an install runs only when a person presses Install on its row (Settings > Terminal > Shells); nothing pressed it "
       "for …"},
      {"an SSH terminal", [](auto& r) { r.profile = "ssh:me@host"; },
       "'ssh:me@host': an SSH terminal opens from Settings > SSH, where its connection is checked first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("shell");
    c.change(r);
    auto l = tl::compose(w.cx(), r);
    ASSERT_FALSE(l) << l->spec.program.value_or("");
    if (c.error.ends_with("…")) {
      const std::string head = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(l.error().message.starts_with(head)) << l.error().message;
    } else {
      EXPECT_EQ(l.error().message, c.error);
    }
  }
}

TEST(TerminalLaunch, WhatALaunchCarries) {
  World w;
  // 128 bytes of the allowed characters, no size: 80 by 24, no slot.
  auto r = request("shell");
  r.id = std::string(125, 'a') + "-.:";
  auto l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->spec.cols, 80);
  EXPECT_EQ(l->spec.rows, 24);
  EXPECT_FALSE(l->spec.slot);
  EXPECT_TRUE(l->spec.shell_plan);

  // A tab without a project sets only REZ_TAB_ID; a project without a tab
  // none of the variables, but the project is kept.
  r = request("shell");
  r.tab_id = "  tab_1 ";
  r.slot = "side";
  l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(env_of(*l, "REZ_TAB_ID"), "tab_1");
  EXPECT_EQ(env_of(*l, "REZ_PROJECT_ID"), "<unset>");
  EXPECT_EQ(l->spec.slot, "center");
  r = request("shell");
  r.project_id = "p1";
  r.slot = "dock";
  l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(env_of(*l, "REZ_TAB_ID"), "<unset>");
  EXPECT_EQ(env_of(*l, "REZ_PROJECT_ID"), "<unset>");
  EXPECT_EQ(l->spec.project_id, "p1");
  EXPECT_EQ(l->spec.slot, "dock");
  EXPECT_EQ(fs::path(l->spec.cwd.value_or("")), w.root / "p1");

  // A Claude fork: --resume, the id and --fork-session, no resumed
  // conversation recorded; a plain resume records it. The session is one
  // the hook channel reported for the tab.
  const std::string C = "0a0b0c0d-0000-4000-8000-000000000001";
  rez::hooks::put_binding(rez::hooks::normal_folder((w.root / "p1").string()), "t9",
                          rez::hooks::TabSession{"t9", (w.root / "p1").string(), C});
  r = request("claude");
  r.project_id = "p1";
  r.tab_id = "t9";
  r.resume_session_id = C;
  r.fork_session = true;
  l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  ASSERT_GE(l->spec.args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(l->spec.args.end() - 3, l->spec.args.end()),
            (std::vector<std::string>{"--resume", C, "--fork-session"}));
  EXPECT_FALSE(l->resumed);
  r.fork_session = false;
  l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->resumed, (tl::Resumed{"claude", C}));
  EXPECT_EQ(l->spec.agent->conversation_id, C);

  // A session Claude's hooks reported from another folder is resumed by
  // id, and the difference is logged.
  const std::string C2 = "0a0b0c0d-0000-4000-8000-000000000002";
  const auto now = rez::clock::now_unix_ms();
  rez::hooks::update_entry({"/elsewhere", C2}, now, [&](const auto&) {
    return std::optional<rez::hooks::StatusEntry>(rez::hooks::new_status_entry("/elsewhere", C2, now));
  });
  rez::logs::clear_ring();
  r = request("claude");
  r.project_id = "p1";
  r.resume_session_id = C2;
  l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->resumed, (tl::Resumed{"claude", C2}));
  bool logged = false;
  for (const auto& e : rez::logs::ring_snapshot())
    logged = logged || (e.scope == "pty" && e.message.starts_with("resume " + C2 + ": on-disk session cwd /elsewhere differs"));
  EXPECT_TRUE(logged);

  // A prompt of 8000 characters (by code point, not byte) is the last argument.
  std::string prompt;
  for (int i = 0; i < 8000; ++i) prompt += "é";
  r = request("claude");
  r.initial_prompt = prompt;
  l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->spec.args.back(), prompt);

  // cwd of the settings scope lies below the data folder's functions folder.
  r = request("shell");
  r.project_id = "__settings__";
  r.cwd = ".";
  l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(fs::path(l->spec.cwd.value_or("")), fs::weakly_canonical(w.d / "data" / "rez-zevireru" / "functions"));
}

// The model the person chose for claude goes on its command line.
TEST(TerminalLaunch, TheModelThePersonChose) {
  World w;
  rez::testing::write_file(w.root / "workspace.json",
                           R"({"terminal":{"agents":{"permission":"ask","models":{"claude":"opus"}}}})");
  auto l = tl::compose(w.cx(), request("claude"));
  ASSERT_TRUE(l) << l.error().message;
  const auto& a = l->spec.args;
  EXPECT_NE(std::find(a.begin(), a.end(), "opus"), a.end()) << a.size();
}

TEST(TerminalLaunch, ARunScriptWinsOverTheProfile) {
  World w;
  rez::testing::write_file(w.root / "p1" / ".rez" / "run.json",
                           R"({"scripts":[{"id":"hello","argv":["/bin/echo","hi"]}]})");
  auto r = script_request("custom:.:hello");
  auto l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_TRUE(l->is_script);
  EXPECT_EQ(l->spec.program, "/bin/echo");
  EXPECT_EQ(l->spec.args, std::vector<std::string>{"hi"});
  EXPECT_EQ(env_of(*l, "REZ_RUN_SCRIPT"), "custom:.:hello");
  // A script of blanks is none: the profile decides (and is unknown).
  r.script = "   ";
  l = tl::compose(w.cx(), r);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message.starts_with("no terminal profile 'nope'")) << l.error().message;
}

// A run script that tests gets the cap on its workers from the machine's
// free memory; another script does not.
TEST(TerminalLaunch, ARunScriptThatTestsIsCappedByTheMachinesMemory) {
  World w;
  rez::testing::write_file(w.root / "p1" / ".rez" / "run.json",
                           R"({"scripts":[{"id":"unit","kind":"test","argv":["/bin/echo","t"]},)"
                           R"({"id":"hello","argv":["/bin/echo","hi"]}]})");
  rez::env::unset_process("VITEST_MAX_WORKERS");
  tl::set_test_worker_limit(&rez::memory_probe::parallel_worker_limit);
  struct Reset {
    ~Reset() { tl::set_test_worker_limit(nullptr); }
  } reset;
  auto r = script_request("custom:.:unit");
  auto l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  const auto workers = env_of(*l, "VITEST_MAX_WORKERS");
  ASSERT_NE(workers, "<unset>");
  EXPECT_GE(std::stoi(workers), 1);
  EXPECT_EQ(env_of(*l, "REZ_RUN_SCRIPT"), "custom:.:unit");
  r.script = "custom:.:hello";
  l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(env_of(*l, "VITEST_MAX_WORKERS"), "<unset>");
}

// An authored entry written for a shell of its own runs in that shell as
// this machine has it; one written for a shell it lacks is refused.
TEST(TerminalLaunch, ARunScriptWrittenForAShellRunsInIt) {
  World w;
  rez::testing::write_file(w.root / "p1" / ".rez" / "run.json",
                           R"({"scripts":[{"id":"posix","shell":"sh","command":"echo in sh"},)"
                           R"({"id":"nushell","shell":"nu","command":"echo in nu"}]})");
  const auto machine = rez::shells::detected();
  const auto* sh = machine ? machine->find("sh") : nullptr;
  ASSERT_NE(sh, nullptr);
  auto r = script_request("custom:.:posix");
  auto l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->spec.program, sh->program);
  EXPECT_EQ(l->spec.args, (std::vector<std::string>{"-ec", "echo in sh"}));
  if (machine->find("nu")) GTEST_SKIP() << "this machine has nu";
  r.script = "custom:.:nushell";
  l = tl::compose(w.cx(), r);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message,
            "script 'custom:.:nushell' is written for Nushell, which is not installed here (Settings > Terminal > Shells "
            "lists what is)");
}

// The terminals this process launched, by id, until an ending forgets one.
TEST(TerminalLaunch, TheTableOfLaunchedTerminalsKeepsEachLaunchUntilForgotten) {
  tl::Launch a;
  a.spec.program = "/bin/sh";
  a.resumed = tl::Resumed{"claude", "0b7c1e9a-0000-4000-8000-000000000001"};
  tl::Launch b;
  b.spec.program = "/bin/bash";
  tl::remember("lt-a", a);
  tl::remember("lt-b", b);
  tl::remember("lt-b", a);  // a relaunch under the id replaces its launch
  ASSERT_TRUE(tl::launched("lt-a"));
  EXPECT_EQ(tl::launched("lt-a")->resumed, a.resumed);
  EXPECT_EQ(tl::launched("lt-b")->spec.program, "/bin/sh");
  tl::forget("lt-a");
  tl::forget("never-launched");
  EXPECT_FALSE(tl::launched("lt-a"));
  EXPECT_TRUE(tl::launched("lt-b"));
  tl::forget("lt-b");
  EXPECT_FALSE(tl::launched("lt-b"));
}

// The shell a project chose: its shell tab opens it, and its run script
// composed as a shell line that names no shell runs in it; with no choice
// (auto) the shell tab is the terminal plan's and the script the bash
// line it always was.
TEST(TerminalLaunch, TheShellAProjectChoseRunsItsShellTabAndItsScripts) {
  World w;
  const auto machine = rez::shells::detected();
  const auto* sh = machine ? machine->find("sh") : nullptr;
  ASSERT_NE(sh, nullptr);
  rez::project::Project p;
  p.meta.id = "p1";
  p.meta.title = "P1";
  ASSERT_TRUE(rez::project::save(w.root, p));
  rez::testing::write_file(w.root / "p1" / ".rez" / "run.json",
                           R"({"scripts":[{"id":"line","command":"echo hi"},{"id":"direct","argv":["/bin/echo","hi"]}]})");
  auto shell_tab = request("shell");
  shell_tab.project_id = "p1";
  const auto plan = rez::shells::terminal_plan();
  auto l = tl::compose(w.cx(), shell_tab);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->spec.program, plan.program);
  l = tl::compose(w.cx(), script_request("custom:.:line"));
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->spec.program, "bash");
  EXPECT_EQ(l->spec.args, (std::vector<std::string>{"-ec", "echo hi"}));

  p.meta.default_shell = rez::project::ShellChoice(std::string("sh"));
  ASSERT_TRUE(rez::project::save(w.root, p));
  l = tl::compose(w.cx(), shell_tab);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->spec.program, sh->program);
  l = tl::compose(w.cx(), script_request("custom:.:line"));
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->spec.program, sh->program);
  EXPECT_EQ(l->spec.args, (std::vector<std::string>{"-ec", "echo hi"}));
  // A script of plain arguments runs no shell whatever was chosen.
  l = tl::compose(w.cx(), script_request("custom:.:direct"));
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->spec.program, "/bin/echo");
}

// A project's run script: the template's variables replace the script's
// own of the same name, the further ones fill only names not yet set, and
// its id comes last; the reserved scopes ask neither.
TEST(TerminalLaunch, ARunScriptGathersItsVariablesInOrder) {
  World w;
  rez::testing::write_file(w.root / "p1" / ".rez" / "run.json",
                           R"({"scripts":[{"id":"hello","argv":["/bin/echo","hi"],)"
                           R"("env":{"A":"own","B":"own","REZ_RUN_SCRIPT":"own"}}]})");
  static std::vector<std::string> asked;
  asked.clear();
  tl::set_script_template_env([](const fs::path&, std::string_view project, const std::set<std::string, std::less<>>& set) {
    asked.push_back("template " + std::string(project) + (set.contains("A") ? " A" : ""));
    return std::map<std::string, std::string>{{"A", "template"}, {"C", "template"}};
  });
  tl::set_script_further_env([](const fs::path&, std::string_view project, const std::set<std::string, std::less<>>& set) {
    asked.push_back("further " + std::string(project) + (set.contains("C") ? " C" : ""));
    return std::map<std::string, std::string>{{"B", "further"}, {"C", "further"}, {"D", "further"}};
  });
  struct Reset {
    ~Reset() {
      tl::set_script_template_env(nullptr);
      tl::set_script_further_env(nullptr);
    }
  } reset;
  auto r = script_request("custom:.:hello");
  auto l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(asked, (std::vector<std::string>{"template p1 A", "further p1 C"}));
  const std::pair<const char*, const char*> want[] = {
      {"A", "template"}, {"B", "own"}, {"C", "template"}, {"D", "further"}, {"REZ_RUN_SCRIPT", "custom:.:hello"}};
  for (const auto& [k, v] : want) EXPECT_EQ(env_of(*l, k), v) << k;
}

// The end of a shell's install finds the shells again and says how many
// there are now; an agent's install names its agent and command.
TEST(TerminalLaunch, TheEndOfAnInstallTab) {
  World w;
  rez::logs::clear_ring();
  tl::on_install_end(std::nullopt, 0);
  tl::on_install_end(rez::shell_install::AgentLog{"codex", "npm i -g @openai/codex", std::string("0.1.0"), "update"}, 1);
  std::vector<std::string> said;
  for (const auto& e : rez::logs::ring_snapshot())
    if (e.scope == "pty" || e.scope == "agent-install") said.push_back(e.scope + ": " + e.message);
  const auto now = rez::shells::detected();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], "pty: install ended (exit 0); " + std::to_string(now->shells.size()) + " shells now");
  EXPECT_EQ(said[1], "agent-install: codex: update `npm i -g @openai/codex` ended (exit 1); version before 0.1.0");
}

TEST(TerminalLaunch, ATabOfAProjectWithAChosenApplicationIsToldIt) {
  World w;
  rez::env::set_process("REZ_STORE_FORMAT", "1");
  const fs::path repo = w.d / "code/shop";
  fs::create_directories(repo / "apps/web");
  ASSERT_EQ(rez::testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
  rez::testing::write_file(repo / ".rez/targets.json",
                           R"({"version":1,"apps":[{"id":"web","folder":"apps/web"},{"id":"api","folder":"api"}]})");
  rez::project::Project p;
  p.meta.id = "shop";
  p.meta.title = "Shop";
  p.meta.repo = repo.string();
  ASSERT_TRUE(rez::project::save(w.root, p));
  rez::project::Project bare = p;
  bare.meta.id = "bare";
  ASSERT_TRUE(rez::project::save(w.root, bare));
  p.meta.targets = rez::project::targets::Local{};
  p.meta.targets->current = "web";
  ASSERT_TRUE(rez::project::save(w.root, p));

  struct Case {
    const char* name;
    std::optional<std::string> project, tab;
    std::string app, dir;
  } cases[] = {
      {"a tab of the project", "shop", "t1", "web", (fs::canonical(repo) / "apps/web").string()},
      {"no tab: none of the variables", "shop", std::nullopt, "<unset>", "<unset>"},
      {"no application chosen", "bare", "t1", "<unset>", "<unset>"},
      {"a project that does not load", "ghost", "t1", "<unset>", "<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("shell");
    r.project_id = c.project;
    r.tab_id = c.tab;
    auto l = tl::compose(w.cx(), r);
    ASSERT_TRUE(l) << l.error().message;
    EXPECT_EQ(env_of(*l, "REZ_APP"), c.app);
    EXPECT_EQ(fs::path(env_of(*l, "REZ_APP_DIR")).lexically_normal().string(), c.dir);
  }
  rez::env::unset_process("REZ_STORE_FORMAT");
}

namespace {

// What the session-start hook was handed, launch by launch.
struct SessionStartCall {
  std::optional<std::string> project, folder, agent, program;
};
std::vector<SessionStartCall>& session_start_calls() {
  static std::vector<SessionStartCall> calls;
  return calls;
}
void record_session_start(const fs::path&, const std::optional<std::string>& project,
                          const std::optional<std::string>& folder, const std::optional<std::string>& agent,
                          rez::pty::SpawnSpec& spec) {
  session_start_calls().push_back({project, folder, agent, spec.program});
  spec.env["FROM_SESSION_START"] = "1";
}

}  // namespace

TEST(TerminalLaunch, EveryLaunchButARunScriptGetsItsSessionStart) {
  World w;
  rez::testing::write_file(w.root / "p1" / ".rez" / "run.json",
                           R"({"scripts":[{"id":"hello","argv":["/bin/echo","hi"]}]})");
  tl::set_session_start_hook(&record_session_start);
  session_start_calls().clear();

  auto r = request("claude");
  r.project_id = "p1";
  r.tab_id = "t1";
  auto l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(env_of(*l, "FROM_SESSION_START"), "1") << "what the start adds reaches the launch";
  ASSERT_EQ(session_start_calls().size(), 1u);
  EXPECT_EQ(session_start_calls()[0].project, "p1");
  EXPECT_EQ(fs::path(session_start_calls()[0].folder.value_or("")), w.root / "p1");
  EXPECT_EQ(session_start_calls()[0].agent, l->agent_kind);
  EXPECT_EQ(session_start_calls()[0].program, l->spec.program);

  r.script = "custom:.:hello";
  l = tl::compose(w.cx(), r);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_TRUE(l->is_script);
  EXPECT_EQ(env_of(*l, "FROM_SESSION_START"), "<unset>");
  EXPECT_EQ(session_start_calls().size(), 1u) << "a run script has no session start";

  // A refused launch starts nothing, its session start neither.
  r = request("nope");
  EXPECT_FALSE(tl::compose(w.cx(), r));
  EXPECT_EQ(session_start_calls().size(), 1u);
  tl::set_session_start_hook(nullptr);
}

// A project's scaffold is the run script its scaffold settings compose: it
// starts in its folder, made first when missing; a project with none, or
// one that does not load, is refused with the scaffold's or the loader's
// sentence.
TEST(TerminalLaunch, AProjectsScaffoldRunsAsItsScriptAndAProjectThatDoesNotLoadIsRefused) {
  World w;
  rez::testing::write_file(w.d / "scaffolders.json",
                           R"([{"id":"hello","label":"Hello","summary":"s","runIn":"project","command":["true"],"postSteps":["gitInit"]}])");
  rez::env::set_process("REZ_SCAFFOLDERS", (w.d / "scaffolders.json").c_str());
  struct Reset {
    ~Reset() { rez::env::unset_process("REZ_SCAFFOLDERS"); }
  } reset;
  auto p = rez::project::get(w.root, "p1");
  ASSERT_TRUE(p) << p.error().message;
  p->meta.scaffold = rez::project::ScaffoldSpec{"hello", std::nullopt, std::nullopt};
  ASSERT_TRUE(rez::project::save(w.root, *p));

  auto l = tl::compose(w.cx(), script_request("scaffold:.:hello"));
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_TRUE(l->is_script);
  EXPECT_EQ(l->spec.program, "bash");
  ASSERT_FALSE(l->spec.args.empty());
  EXPECT_EQ(l->spec.args[0], "-ec");
  ASSERT_TRUE(l->spec.cwd);
  EXPECT_TRUE(fs::is_directory(*l->spec.cwd)) << *l->spec.cwd << " was not made";
  EXPECT_EQ(env_of(*l, "REZ_RUN_SCRIPT"), "scaffold:.:hello");
  EXPECT_EQ(env_of(*l, "REZ_SCAFFOLD"), "hello");

  struct Case {
    std::string project, script, error;  // the sentence, or its beginning when it ends with "…"
  } cases[] = {
      {"p1", "scaffold:.:other", "Script scaffold:.:other is not defined…"},
      {"nosuch", "custom:.:x", rez::project::get(w.root, "nosuch").error().message},
  };
  rez::project::Project bare;
  bare.meta.id = "bare";
  bare.meta.title = "Bare";
  ASSERT_TRUE(rez::project::save(w.root, bare));
  for (const auto& c : {Case{"bare", "scaffold:.:hello", "this project has no scaffold configured"}, cases[0], cases[1]}) {
    SCOPED_TRACE(c.project + " " + c.script);
    auto r = script_request(c.script);
    r.project_id = c.project;
    auto refused = tl::compose(w.cx(), r);
    ASSERT_FALSE(refused);
    if (c.error.ends_with("…"))
      EXPECT_TRUE(refused.error().message.starts_with(c.error.substr(0, c.error.size() - std::string("…").size())))
          << refused.error().message;
    else
      EXPECT_EQ(refused.error().message, c.error);
  }
}
