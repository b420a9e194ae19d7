// rezdev run-scripts list REPO: the repository's run scripts and where the
// list stopped short; rezdev run-scripts launch REPO ID: what starting that
// script would run ({argv, cwd, shell, env (names only)}), or why not.
#include <cstdio>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/run_script.hpp"
#include "rezdev/rezdev.hpp"

namespace {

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
  if (args.size() == 3 && args[0] == "launch") {
    auto launch = run_scripts::build_launch(run_scripts::discover(args[1]), args[1], args[2]);
    if (!launch) return rezdev::fail(launch.error().message);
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
  return rezdev::fail("usage: rezdev run-scripts list REPO | launch REPO ID");
}

const rezdev::Family run_scripts_family("run-scripts", "list REPO | launch REPO ID", &run_scripts_rezdev);

}  // namespace
