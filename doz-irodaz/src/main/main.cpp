// doz_irodaz: the code-graph service of one projects folder.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app_ops/app_ops.hpp"
#include "base/env/env.hpp"
#include "base/json/value.hpp"
#include "base/paths/paths.hpp"
#include "log/log.hpp"
#include "main/args.hpp"
#include "ops/ops.hpp"
#include "server/serve.hpp"
#include "server/stores.hpp"

// Exit codes: 0 when help was asked for, 2 for refused arguments, 3 when another instance holds
// the folder's lock, 1 when starting fails otherwise; after that, whatever run returns.
int main(int argc, char** argv) {
  using namespace rez;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto settings = zavava_main::parse_args(args, [](const char* name) { return env::raw(name); });
  if (!settings) {
    std::string out;
    // An empty message means help was asked for, so the usage is printed alone.
    if (!settings.error().empty()) out = "doz-irodaz: " + settings.error().text + "\n";
    out += zavava_main::kUsage;
    std::fputs(out.c_str(), stderr);
    return settings.error().empty() ? 0 : 2;
  }
  // One absolute spelling of the root from here on, whatever the working
  // folder later is.
  settings->root = paths::settled(settings->root);
  // bind is also told whether the port is merely the default, which the number alone cannot show:
  // 7481 may have been asked for.
  auto bound = zavava_server::bind(*settings, !settings->port_given);
  if (!bound) {
    zavava_log::log("error", "could not start",
                    json::Object{{"error", bound.error().text}, {"lockHeld", bound.error().lock_held}});
    return bound.error().lock_held ? 3 : 1;
  }
  auto state = zavava_server::new_state(bound->root, bound->token);
  std::vector<zavava_server::Route> table = ops::routes();
  for (auto& r : app_ops::routes()) table.push_back(std::move(r));
  for (auto& r : zavava_server::core_routes()) table.push_back(std::move(r));
  // The callback copies state, so it stays usable for as long as run keeps the callback.
  return zavava_server::run(*bound, state, std::move(table), [state] { zavava_server::replay_changed(*state); });
}
