// rezdev run-scripts list REPO: the repository's run scripts, the run
// file's state and where the list stopped short; rezdev run-scripts launch
// REPO ID [--project P] [--run]: what starting that script would run
// ({argv, cwd, shell, env (names only)}), or why not; with --run it starts,
// its vault references filled for project P, and rezdev exits as it does.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/env/env.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/launch.hpp"
#include "files/run_scripts/run_script.hpp"
#include "rezdev/rezdev.hpp"

namespace {

// The script's own process: argv as it is (no shell around it), in its
// folder, with the filled variables and never the machine token. Its
// environment is made before the fork: the keychain's bus client has
// threads of its own by then, and a child that changed its environment
// after the fork could wait forever on a lock one of them held.
int run_scripts_start(const rez::run_scripts::RunScript& s, const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (const std::string& kv : rez::env::process_entries()) {
    const std::string key = kv.substr(0, kv.find('='));
    if (key == "MACHINE_TOKEN" || key == "REZ_API_TOKEN" || env.contains(key)) continue;
    entries.push_back(kv);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return rezdev::fail("could not start the script");
  if (pid == 0) {
    if (s.cwd && ::chdir(s.cwd->c_str()) != 0) ::_exit(127);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_scripts_rezdev(const rezdev::Args& args) {
  using namespace rez;
  if (args.size() == 2 && args[0] == "list") {
    const auto found = run_scripts::discover_noted(args[1]);
    json::Array scripts, limits;
    for (const auto& s : found.scripts) scripts.push_back(run_scripts::to_json(s));
    for (const auto& l : found.limits) limits.emplace_back(l);
    json::Object out;
    out.push_back("scripts", std::move(scripts));
    out.push_back("custom", run_scripts::to_json(found.custom));
    out.push_back("limits", std::move(limits));
    std::printf("%s\n", json::write_pretty(json::Value(std::move(out))).c_str());
    return 0;
  }
  if (args.size() >= 3 && args[0] == "launch") {
    std::string project;
    bool run = false;
    for (std::size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--run") run = true;
      else if (args[i] == "--project" && i + 1 < args.size()) project = args[++i];
      else return rezdev::fail("usage: rezdev run-scripts launch REPO ID [--project P] [--run]");
    }
    auto launch = run_scripts::launch_by_id(args[1], args[2], std::nullopt);
    if (!launch) return rezdev::fail(launch.error().message);
    if (run) {
      auto env = run_scripts::vault_env(project, launch->env);
      if (!env) return rezdev::fail(env.error().message);
      return run_scripts_start(*launch, *env);
    }
    json::Array argv, env;
    for (const auto& a : launch->argv) argv.emplace_back(a);
    for (const auto& name : run_scripts::env_names(*launch)) env.emplace_back(name);
    json::Object out;
    out.push_back("argv", std::move(argv));
    out.push_back("cwd", launch->cwd.value_or(std::string()));
    out.push_back("shell", launch->shell);
    out.push_back("env", std::move(env));
    std::printf("%s\n", json::write_pretty(json::Value(std::move(out))).c_str());
    return 0;
  }
  return rezdev::fail("usage: rezdev run-scripts list REPO | launch REPO ID [--project P] [--run]");
}

const rezdev::Family run_scripts_family("run-scripts", "list REPO | launch REPO ID [--project P] [--run]",
                                        &run_scripts_rezdev);

}  // namespace
