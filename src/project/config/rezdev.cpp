// rezdev workspace migrate|default|check
//   migrate: a workspace document on stdin (missing keys take their
//            defaults) raised to the current version, as written back.
//   default: the document a fresh installation gets.
//   check:   a document on stdin through the save's checks: {"ok":true},
//            or the first failing check's sentence.
#include <cstdio>

#include "base/json/record_fwd.hpp"
#include "app/control_plane/control_plane.hpp"
#include "base/json/write.hpp"
#include "project/config/migrate.hpp"
#include "project/config/store.hpp"
#include "project/config/workspace.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace config = rez::config;

int print_config(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

rez::Result<config::Workspace, std::string> read_input() {
  auto w = json::read<config::Workspace>(rezdev::read_stdin());
  if (!w) return std::unexpected("the input is not a valid workspace document: " + w.error().detail());
  return std::move(*w);
}

int run_workspace(const rezdev::Args& a) {
  const std::string usage = "usage: rezdev workspace migrate|default|check (a document on stdin)";
  if (a.size() != 1) return rezdev::fail(usage);
  if (a[0] == "default") return print_config(config::to_value(config::default_workspace()));
  if (a[0] != "migrate" && a[0] != "check") return rezdev::fail(usage);
  auto w = read_input();
  if (!w) return rezdev::fail(w.error());
  if (a[0] == "migrate") {
    config::migrate_workspace(*w);
    return print_config(config::to_value(*w));
  }
  // The engines' own blocks are checked as the service checks them.
  rez::control_plane::install_workspace_checks();
  if (auto st = config::validate_workspace(*w); !st) return rezdev::fail(st.error().message);
  return print_config(json::Object{{"ok", true}});
}

const rezdev::Family family_config("workspace", "migrate|default|check", &run_workspace);

}  // namespace
