#include "control/legacy_tidy/routes.hpp"

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "control/api/adapter.hpp"
#include "control/legacy_tidy/legacy_tidy.hpp"
#include "control/routes/names.hpp"

namespace rez::legacy_tidy {

namespace {

http::Response removed_route(api::Context& cx) {
  return http::Response::json_text(410, json::to_json(removed(cx.request().path)));
}

std::optional<std::string> program() { return find_binary(paths::env_text("PATH").value_or("")); }

}  // namespace

// What the add-on left, from files alone.
LegacyScan scan_route(api::Context&) { return scan(program(), claude_config_dir()); }

// The program, Claude's folder, the scan, the stamp, the archive, the tidy,
// and the scan again, which the answer carries.
TidyAnswer tidy_route(api::Context&) {
  const auto binary = program();
  const auto claude = claude_config_dir();
  const LegacyScan before = scan(binary, claude);
  const std::string stamp = std::to_string(clock::now_unix_ms());
  TidyAnswer a;
  a.tidied = tidy(system_operations(), before, archive_dir(), stamp);
  a.found = scan(binary, claude);
  return a;
}

void router(api::Routes& routes) {
  // The paths written out, as the route table spells them.
  static_assert(rez::routes::kRetiredTerminal == "termdock");
  routes.any("/api/termdock", &removed_route, api::Runs::WhereRead);
  routes.any("/api/termdock/*rest", &removed_route, api::Runs::WhereRead);
  routes.get("/api/legacy/termdock", &scan_route);
  routes.post("/api/legacy/termdock/tidy", &tidy_route);
}

}  // namespace rez::legacy_tidy
