// What a preview runs and the supervising task: the resolvers over real
// folders, the child's environment, and real development servers (the
// fixture srv.py, a shell) started, probed, stopped and reaped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/json/parse.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "control/preview_registry/registry.hpp"
#include "proc/launch/spawn.hpp"
#include "terminals/previews/plan.hpp"
#include "terminals/previews/queries.hpp"
#include "terminals/previews/resolve.hpp"
#include "terminals/previews/run.hpp"

namespace rez::previews {
namespace {

namespace fs = std::filesystem;

// The helper child's process id srv.py wrote down.
pid_t helper_of(const json::Value& proc) {
  // Stays -1 when the parsed file has no helper member.
  std::int64_t pid = -1;
  if (const auto* h = proc.find("helper")) (void)h->get_i64(pid);
  return static_cast<pid_t>(pid);
}
using testing::write_file;
using namespace std::chrono_literals;

TEST(PreviewResolve, UrlHostPort) {
  using HP = std::optional<std::pair<std::string, std::uint16_t>>;
  // The port has to be written out and fit in 16 bits, so the address without one and 70000 both
  // give none. In the bracketed address the first colon is followed by another colon and not a
  // digit, which also gives none. A colon straight after the scheme means an empty host.
  const std::pair<const char*, HP> cases[] = {
      {"http://localhost:5173/", HP{{"localhost", 5173}}},
      {"https://127.0.0.1:8443", HP{{"127.0.0.1", 8443}}},
      {"http://localhost/", std::nullopt},
      {"http://localhost:70000/", std::nullopt},
      {"http://[::1]:3000/", std::nullopt},
      {"ftp://localhost:21", std::nullopt},
      {"http://:80", std::nullopt},
      {"http:/", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(url_host_port(url), want) << url;
}

TEST(PreviewResolve, AppFolderChoice) {
  testing::TempDir t;
  const fs::path repo = t / "repo";
  fs::create_directories(repo);
  // The blank override falls through to the repository, and that folder is still empty, so the
  // default is chosen.
  EXPECT_EQ(app_folder(t.path(), "p1", std::string("  "), repo.string()).source, "default") << "no marker file";
  EXPECT_EQ(app_folder(t.path(), "p1", std::nullopt, std::nullopt).dir, t / "p1/app");
  // One marker file is enough to turn the same repository into the app folder; blanks around its
  // path are trimmed.
  write_file(repo / "go.mod", "module x\n");
  EXPECT_EQ(app_folder(t.path(), "p1", std::nullopt, " " + repo.string() + " ").source, "repo");
  // The override wins even though the repository now has a marker, and it is taken without
  // checking that the folder exists.
  const auto o = app_folder(t.path(), "p1", std::string(" /elsewhere "), repo.string());
  EXPECT_EQ(o.source, "override");
  EXPECT_EQ(o.dir, fs::path("/elsewhere"));
}

// Each case gets a folder of its own, so no lock file or manifest leaks from one into the next.
TEST(PreviewResolve, DevCommands) {
  testing::TempDir t;
  const fs::path bin = t / "bin";
  // The narrowed PATH finds this stub as pnpm. The yarn case below relies on none of the three
  // PATH folders holding a yarn.
  write_file(bin / "pnpm", "#!/bin/sh\n");
  fs::permissions(bin / "pnpm", fs::perms::owner_all);
  rez::env::set_process("PATH", (bin.string() + ":/usr/bin:/bin"));
  // Writes the files, asks for the command and flattens the result to one string: the arguments
  // joined by blanks, or "! " and the refusal. Success and failure can then be compared in the
  // same way.
  const auto dev = [&](const std::string& name, std::initializer_list<std::pair<const char*, const char*>> files,
                       std::optional<fs::path> bun = std::nullopt) {
    const fs::path d = t / name;
    fs::create_directories(d);
    for (const auto& [f, text] : files) write_file(d / f, text);
    auto r = dev_command(d, bun);
    std::string out;
    if (!r) return "! " + r.error().message;
    for (const auto& a : *r) out += (out.empty() ? "" : " ") + a;
    return out;
  };
  // The pubspec.yaml decides before package.json is read, so the broken JSON beside it does no
  // harm.
  EXPECT_EQ(dev("flutter", {{"pubspec.yaml", "name: x\n"}, {"package.json", "{"}}),
            "flutter run -d web-server --web-port=5173");
  // Only the presence of the "dev" key counts, so null is enough. npm is not looked up on PATH,
  // and the case passes on a machine without it.
  EXPECT_EQ(dev("npm", {{"package.json", R"({"scripts":{"dev":null}})"}}), "npm run dev");
  EXPECT_EQ(dev("yarn", {{"package.json", R"({"scripts":{"dev":"vite"}})"}, {"yarn.lock", ""}}),
            "! this is a yarn project (its lockfile says so) and yarn is not installed on this machine — install yarn, "
            "or start the app another way");
  EXPECT_EQ(dev("pnpm", {{"package.json", R"({"packageManager":"pnpm@9.1.0","scripts":{"dev":"vite"}})"},
                         {"yarn.lock", ""}}),
            "pnpm run dev");
  // A manager outside the four known names is ignored, and with no lock file the choice ends at
  // npm.
  EXPECT_EQ(dev("other", {{"package.json", R"({"packageManager":"deno@1","scripts":{"dev":"x"}})"}}), "npm run dev");
  // A bun path handed in by the caller is used as it is, without a look at the disk or PATH.
  EXPECT_EQ(dev("bun", {{"package.json", R"({"scripts":{"dev":"x"}})"}, {"bun.lock", ""}}, fs::path("/opt/bun")),
            "/opt/bun run dev");
  const std::string none = dev("none", {});
  EXPECT_EQ(none, "! no package.json in " + (t / "none").string() +
                      " — pick a run script that starts a dev server (`script`), or pass `command` (an argv array, e.g. "
                      "[\"python3\", \"-m\", \"http.server\", \"8000\"]) to say how to start it");
  EXPECT_EQ(dev("nodev", {{"package.json", R"({"scripts":{"build":"x"}})"}}),
            "! package.json in " + (t / "nodev").string() +
                " has no \"dev\" script — pick a run script that starts a dev server (`script`), or pass `command` (an "
                "argv array) to say how to start it");
  // A package.json that does not parse is reported like one without the script, not as a missing
  // file.
  EXPECT_TRUE(dev("notjson", {{"package.json", "not json"}}).find("has no \"dev\" script") != std::string::npos);
}

TEST(PreviewResolve, PlanAndAppDirValue) {
  testing::TempDir t;
  project::Meta meta;
  meta.id = "p1";
  // The body breaks the rule against giving both members from the start, yet the first refusal is
  // about the folder: the plan checks that the folder exists before it looks at the command. Once
  // the folder is made, the same body gets the second refusal.
  PreviewBody both;
  both.command = std::vector<std::string>{"a"};
  both.script = "dev";
  auto missing = plan_preview(t.path(), meta, both);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("no such app directory: " + (t / "p1/app").string() + " — build the app"));
  fs::create_directories(t / "p1/app");
  EXPECT_EQ(plan_preview(t.path(), meta, both).error().message, "pass `command` or `script`, not both");
  PreviewBody cmd;
  cmd.command = std::vector<std::string>{"python3", "-u", "srv.py"};
  auto plan = plan_preview(t.path(), meta, cmd);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->dir, t / "p1/app");
  // Without a repository there are no applications, so the plan names none, and asking for one by
  // name is refused below.
  EXPECT_FALSE(plan->app);
  PreviewBody named;
  named.app = "web";
  EXPECT_EQ(plan_preview(t.path(), meta, named).error().message, "this project has no repository, so it has no application 'web'");

  // None and a blank value both become JSON null, which clears the override; a path is trimmed.
  // The refusal quotes the path with JSON escapes, so quotes and backslashes in it stay readable.
  EXPECT_TRUE(appdir_value(std::nullopt)->is_null());
  EXPECT_TRUE(appdir_value(std::string("   "))->is_null());
  EXPECT_EQ(appdir_value(std::string(" /srv/app "))->as_string(), "/srv/app");
  EXPECT_EQ(appdir_value(std::string("apps/\"w\\b")).error().message, R"(appDir must be an absolute path, got "apps/\"w\\b")");
}

TEST(PreviewResolve, ApplicationsOfTheTargets) {
  testing::TempDir t;
  const fs::path repo = t / "repo";
  fs::create_directories(repo / "web");
  // Makes the folder a real git repository before its targets are read.
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
  // The two literals join into one document. The web application has a folder on disk and a run
  // command; api has neither.
  write_file(repo / ".rez/targets.json",
             R"({"version":1,"apps":[{"id":"web","folder":"web","commands":{"run":{"command":"python3 -m http.server 8123"}}},)"
             R"({"id":"api","folder":"api"}]})");
  project::Meta meta;
  meta.id = "p1";
  meta.repo = repo.string();
  auto web = resolve_app(t.path(), meta, std::string("web"));
  ASSERT_TRUE(web) << web.error().message;
  EXPECT_EQ(web->app, "web");
  EXPECT_EQ(web->source, "target");
  // Both sides are made canonical because the temporary folder may itself be reached through a
  // symbolic link.
  EXPECT_EQ(fs::weakly_canonical(web->dir), fs::weakly_canonical(repo / "web"));
  PreviewBody body;
  body.app = "web";
  auto plan = plan_preview(t.path(), meta, body);
  ASSERT_TRUE(plan) << plan.error().message;
  // The run command is one string in the targets file and arrives here split into an argument
  // vector.
  EXPECT_EQ(plan->command, (std::vector<std::string>{"python3", "-m", "http.server", "8123"})) << "its run command";
  EXPECT_EQ(plan->app, "web");
  auto unknown = resolve_app(t.path(), meta, std::string("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("no application 'nope' in this project — it has "))
      << unknown.error().message;
  // The api folder was never created, so naming a known application still fails on its folder.
  body.app = "api";
  EXPECT_TRUE(plan_preview(t.path(), meta, body).error().message.starts_with("no such app directory: "));
}

// A run script that sets its own shell or variables is left to a Run tab,
// named or as an application's run command; a guarded one says so first.
TEST(PreviewResolve, RunScriptsThatNeedTheirOwnShellOrEnvironment) {
  testing::TempDir t;
  const fs::path repo = t / "repo";
  fs::create_directories(repo / "web");
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
  // Only serve is plain. The next three each have one thing a preview does not set up: variables,
  // a shell of their own, or a script of several lines. The last is guarded and has variables too,
  // which shows which refusal comes first.
  write_file(repo / ".rez/run.json", R"({"scripts":[{"id":"serve","argv":["python3","-m","http.server"]},)"
                                     R"({"id":"envy","command":"npm run dev","env":{"PORT":"3000"}},)"
                                     R"({"id":"bashy","command":"npm run dev","shell":"bash"},)"
                                     R"({"id":"multi","script":"cd web\nnpm run dev"},)"
                                     R"({"id":"ship","command":"npm run dev","env":{"A":"1"},"guarded":true}]})");
  // Starts with the closing quote of the script's id, so each case below adds only the text up to
  // that id.
  const std::string own =
      "' needs its own shell or environment, which a Run tab sets up and the preview does not — run it from a Run tab";
  const struct {
    const char* id;
    std::string want;  // empty: it runs
  } cases[] = {
      {"custom:.:serve", ""},
      {"custom:.:envy", "run script 'custom:.:envy" + own},
      {"custom:.:bashy", "run script 'custom:.:bashy" + own},
      {"custom:.:multi", "run script 'custom:.:multi" + own},
      {"custom:.:ship",
       "run script 'custom:.:ship' is guarded (a production step): only a person starts it, with Run in its tab, so a "
       "check or an automation cannot run it"},
      {"custom:.:gone",
       "run script 'custom:.:gone': Script custom:.:gone is not defined in " + repo.string() + " any more"},
  };
  // An empty want means the script has to resolve, in the repository's own folder; otherwise the
  // whole sentence is compared.
  for (const auto& c : cases) {
    auto got = script_command(repo, c.id);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->argv, (std::vector<std::string>{"python3", "-m", "http.server"}));
      EXPECT_EQ(fs::weakly_canonical(got->dir), fs::weakly_canonical(repo));
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().message, c.want);
    }
  }

  // The application now reaches the script with variables through its run command. The refusal
  // comes from the plan this time, so it quotes the command and not the script's id.
  write_file(repo / ".rez/targets.json",
             R"({"version":1,"apps":[{"id":"web","folder":"web","commands":{"run":{"script":"custom:.:envy"}}}]})");
  project::Meta meta;
  meta.id = "p1";
  meta.repo = repo.string();
  PreviewBody body;
  body.app = "web";
  auto plan = plan_preview(t.path(), meta, body);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message,
            "the preview command 'npm run dev' needs its own shell or environment, which a Run tab sets up and the "
            "preview does not — run it there, or type the command on the chip");
  // A command in the body takes the place of the application's run command, so the refusal tied to
  // that one no longer applies.
  body.command = std::vector<std::string>{"python3", "-V"};
  EXPECT_TRUE(plan_preview(t.path(), meta, body)) << "a command of the caller's own still runs";
}

// Builds the command and inspects the environment its child would get; no process is started.
TEST(PreviewRun, TheChildGetsNoCredentials) {
  rez::env::set_process("MACHINE_TOKEN", "m");
  rez::env::set_process("REZ_API_TOKEN", "t");
  rez::env::set_process("REZ_VAULT_X", "k");
  // An ordinary variable has to survive, which shows that the environment is filtered and not
  // emptied.
  rez::env::set_process("PREVIEW_PLAIN", "kept");
  auto cmd = preview_command(RunJob{"p1", {"python3", "-V"}, "/tmp", std::nullopt});
  ASSERT_TRUE(cmd);
  const auto env = launch::child_environment(*cmd);
  // The names are matched together with their equals sign, so a longer name with the same
  // beginning does not count.
  const auto has = [&](const std::string& prefix) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_FALSE(has("MACHINE_TOKEN="));
  EXPECT_FALSE(has("REZ_API_TOKEN="));
  EXPECT_FALSE(has("REZ_VAULT_X="));
  EXPECT_TRUE(has("PREVIEW_PLAIN=kept"));
  // An empty argument vector has no program to run and yields no command.
  EXPECT_FALSE(preview_command(RunJob{"p1", {}, "/tmp", std::nullopt}));
}

// A stop as the route asks it: the notice, then the wait for the process to go.
bool stop(preview::Registry& reg, const std::string& key) {
  // False means there was nothing to signal. Otherwise it waits up to 600 times 10 ms, about 6
  // seconds, which outlasts the 3 second grace of a server that ignores the stop. It returns true
  // even when that wait runs out, so the tests check the processes or the phase themselves.
  if (!reg.signal_stop(key)) return false;
  for (int i = 0; i < 600 && reg.has_process(key); ++i) std::this_thread::sleep_for(10ms);
  return true;
}

// A preview of the fixture server in a fresh folder, started on the runtime.
struct Served {
  // Members are destroyed in reverse order, so this handle on the registry is let go before the
  // folder is removed.
  testing::TempDir dir;
  std::shared_ptr<preview::Registry> reg = preview::new_registry();
  std::uint16_t port = testing::closed_loopback_port();
  std::string key = "p1";

  // Copies the server into the folder first, because the command names srv.py relative to its
  // working folder.
  void start_srv(const std::string& delay = "0") {
    fs::copy_file(testing::source_dir() / "src/terminals/previews/testdata/srv.py", dir / "srv.py");
    start_cmd({"python3", "-u", "srv.py", std::to_string(port), delay});
  }
  void start_cmd(std::vector<std::string> command) {
    // The key has to be claimed before the start, which works on the reserved entry. The state is
    // also built here, before the next line moves the command away. A failed assertion leaves only
    // this function, not the test that called it.
    ASSERT_TRUE(reg->reserve(key, preview::new_state("p1", command, std::nullopt, dir.path().string())).claimed);
    previews::start(reg, RunJob{key, std::move(command), dir.path(), std::nullopt});
  }
  // The entry once `done` holds for it, within the limit; the last one either way.
  preview::PreviewState until(const std::function<bool(const preview::PreviewState&)>& done,
                              std::chrono::milliseconds limit = 8s) const {
    // Needs an entry under the key, which start_cmd reserves: the limit is looked at only with an
    // entry in hand. After a timeout the last state is returned as it is, so callers assert the
    // phase again.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto st = reg->lookup(key);
      if (st && (done(*st) || std::chrono::steady_clock::now() > end)) return *st;
      std::this_thread::sleep_for(20ms);
    }
  }
  json::Value proc() const {
    // The file may not be there yet or be half written, so only a complete JSON object is
    // accepted. After 200 tries 20 ms apart, about 4 seconds, a null value is returned, and the
    // caller has to check for it.
    for (int i = 0; i < 200; ++i) {
      if (auto v = json::parse(testing::read_file(dir / "preview-proc.json")); v && v->is_object()) return *v;
      std::this_thread::sleep_for(20ms);
    }
    return json::Value();
  }
};

TEST(PreviewRun, AnswersThenStopsWithItsWholeGroup) {
  Served s;
  s.start_srv("0.6");
  const auto answering = s.until([](const auto& st) { return st.phase == preview::Phase::Running; });
  const std::string url = "http://localhost:" + std::to_string(s.port);
  ASSERT_EQ(answering.phase, preview::Phase::Running) << answering.log;
  EXPECT_EQ(answering.url, url);
  // The preview's own line comes directly after the server's announcement: the address is taken
  // from the output and then found to answer.
  EXPECT_NE(answering.log.find("ready on " + url + "\npreview: " + url + " answers\n"), std::string::npos)
      << answering.log;
  ASSERT_TRUE(answering.pid);
  const json::Value proc = s.proc();
  ASSERT_TRUE(proc.is_object());
  EXPECT_EQ(json::write(*proc.find("credentials")), "[]");
  // The helper is seen alive before the stop; without that, finding it gone afterwards would prove
  // nothing.
  const pid_t helper = helper_of(proc);
  EXPECT_TRUE(testing::process_alive(helper));

  EXPECT_TRUE(s.reg->has_process(s.key));
  EXPECT_TRUE(stop(*s.reg, s.key));
  EXPECT_FALSE(s.reg->has_process(s.key));
  // The entry outlives its process, so the final phase can still be read after the stop.
  const auto ended = *s.reg->lookup(s.key);
  EXPECT_EQ(ended.phase, preview::Phase::Exited);
  EXPECT_FALSE(testing::process_alive(static_cast<pid_t>(*answering.pid)));
  EXPECT_FALSE(testing::process_alive(helper)) << "the server's own child ends with its group";
  EXPECT_FALSE(stop(*s.reg, s.key)) << "nothing left to stop";
}

TEST(PreviewRun, ExitsOnItsOwnAndStopsWhileProbing) {
  {
    // The shell names an address, writes to its error output and exits with 3. All three must
    // survive in the entry: the address just as printed, the error text in the log, and the code.
    Served s;
    s.start_cmd({"sh", "-c", "echo listening on http://localhost:1/; echo oops >&2; exit 3"});
    const auto ended = s.until([](const auto& st) { return st.phase == preview::Phase::Exited; });
    EXPECT_EQ(ended.phase, preview::Phase::Exited);
    EXPECT_EQ(ended.exit_code, 3);
    EXPECT_EQ(ended.url, "http://localhost:1/");
    EXPECT_NE(ended.log.find("oops\n"), std::string::npos) << ended.log;
    EXPECT_EQ(ended.log.find("answers"), std::string::npos);
  }
  {
    // An address that never answers: the prober backs off until the stop.
    Served s;
    // The exec replaces the shell with sleep, so the preview's pid is the sleeping process itself.
    // The port is closed, so the printed address gets no answer.
    s.start_cmd({"sh", "-c", "echo http://127.0.0.1:" + std::to_string(s.port) + "; exec sleep 60"});
    const auto probing = s.until([](const auto& st) { return st.url.has_value() && st.pid.has_value(); });
    ASSERT_TRUE(probing.url);
    // Leaves time for unanswered probes, so that the stop arrives while the prober is still at
    // work.
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(stop(*s.reg, s.key));
    const auto ended = *s.reg->lookup(s.key);
    EXPECT_EQ(ended.phase, preview::Phase::Exited);
    // A process ended by a signal has no exit code, unlike the one above that exited with 3.
    EXPECT_FALSE(ended.exit_code) << "killed by a signal";
    EXPECT_EQ(ended.log.find("answers"), std::string::npos);
  }
  {
    Served s;
    // A program that cannot be started is not an error of the start call: the entry ends as exited
    // and the log holds the reason.
    s.start_cmd({"/no/such/program"});
    const auto ended = s.until([](const auto& st) { return st.phase == preview::Phase::Exited; });
    EXPECT_EQ(ended.phase, preview::Phase::Exited);
    EXPECT_NE(ended.log.find("preview: could not start: "), std::string::npos) << ended.log;
  }
}

TEST(PreviewRun, AServerThatIgnoresTheStopIsKilledWithItsGroup) {
  Served s;
  // An ignored signal stays ignored in child processes, so neither the shell nor its sleep ends on
  // TERM. The shell writes the sleep's pid to the helper file, and the waits keep it alive.
  s.start_cmd({"sh", "-c", "trap '' TERM; sleep 60 & echo $! > helper; wait; wait"});
  const auto up = s.until([&](const auto& st) { return st.pid.has_value() && fs::exists(s.dir / "helper"); });
  ASSERT_TRUE(up.pid);
  // The shell creates the file before echo writes into it, so its existence alone does not mean
  // the pid can be read yet.
  std::this_thread::sleep_for(100ms);
  const auto helper = static_cast<pid_t>(std::stoi(testing::read_file(s.dir / "helper")));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop(*s.reg, s.key));
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound sits half a second under the 3 second grace: an earlier end would mean the
  // server was killed without its time to finish.
  EXPECT_GE(took, 2500ms) << "the server had its time to end";
  EXPECT_LT(took, 20s) << "killed soon after its 3 s grace, however loaded the machine";
  EXPECT_FALSE(testing::process_alive(static_cast<pid_t>(*up.pid)));
  // The sleep ignores TERM as well, so it is gone only if the kill reached the whole group and not
  // just the shell.
  EXPECT_FALSE(testing::process_alive(helper));
  EXPECT_EQ(s.reg->lookup(s.key)->phase, preview::Phase::Exited);
}

}  // namespace
}  // namespace rez::previews
