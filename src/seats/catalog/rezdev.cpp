// rezdev catalog scan --home DIR [--project DIR]
//   The catalogue of what the agent programs under that home (and that
//   project folder) load, as the listing answers it. No program is run.
#include <cstdio>

#include "seats/catalog/answer.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_catalog(const rezdev::Args& args) {
  if (args.empty() || args[0] != "scan") return rezdev::fail("usage: catalog scan --home DIR [--project DIR]");
  std::optional<std::string> home, project;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--home") home = args[i + 1];
    else if (args[i] == "--project") project = args[i + 1];
    else return rezdev::fail("unknown option " + args[i]);
  }
  if ((args.size() - 1) % 2 != 0 || !home) return rezdev::fail("usage: catalog scan --home DIR [--project DIR]");
  auto env = rez::catalog::env_of({}, project ? std::optional<std::filesystem::path>(*project) : std::nullopt);
  env.home = *home;
  env.claude_dir = env.home / ".claude";
  env.claude_json = env.home / ".claude.json";
  env.codex_dir = env.home / ".codex";
  env.gemini_dir = env.home / ".gemini";
  env.tools.reset();
  auto c = rez::catalog::scan(env, {});
  std::printf("%s\n", rez::json::write_pretty(rez::catalog::answer(*c, {})).c_str());
  return 0;
}

const rezdev::Family family_catalog("catalog", "scan --home DIR [--project DIR]", &run_catalog);

}  // namespace
