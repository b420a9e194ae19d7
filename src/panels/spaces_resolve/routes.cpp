/*
 * Answers what a space changes for one project. The handler trims the two query values, gathers
 * what this machine has for the length of the request, and hands both to `resolve`, whose result
 * goes out as JSON. The facts reach the resolver as callbacks in a `Machine`, so it asks only
 * about names it meets. Several of those callbacks read members of the `MachineFacts` object that
 * made them, so that object must outlive the `resolve` call.
 */
#include "panels/spaces_resolve/routes.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "panels/spaces_resolve/queries.hpp"
#include "project/layout/catalogue.hpp"
#include "project/project_store/project.hpp"
#include "files/run_scripts/discover.hpp"
#include "project/services/services.hpp"
#include "project/skills/skills.hpp"
#include "project/spaces/resolution.hpp"
#include "repo/resolve/repo_report.hpp"
#include "seats/materialize/materialize.hpp"
#include "terminals/shells/lookup.hpp"
#include "terminals/shells/shells.hpp"

namespace rez::spaces_resolve {

namespace {

// What this machine has, for the names a space's levels give: the terminal
// profiles that start here, the skills bank, the MCP server list, the
// services catalogue, the layout presets and the project's run scripts.
struct MachineFacts {
  // Owns the lookup that `machine.shells` points to. `machine` is declared last, so it is
  // destroyed before the members its pointer and callbacks use.
  std::unique_ptr<ShellLookup> shells = shells::detected_lookup();
  materialize::McpServerList mcp;
  std::vector<std::string> services = services::catalogue();
  std::optional<std::vector<std::string>> scripts;  // the run script ids of the one project asked
  Machine machine;

  explicit MachineFacts(const std::filesystem::path& root) : mcp(materialize::load_mcp_servers(root)) {
    machine.shells = shells.get();
    // No value means the agent can be launched. A ref without a profile is reported by the ref
    // itself; a profile that can't be launched is reported by its label, or by the ref when the
    // label is empty.
    machine.agent_missing = [](std::string_view ref) -> std::optional<std::string> {
      auto profile = shells::profile_for_ref(ref);
      if (!profile) return std::string(ref) + " is not installed here";
      if (!shells::profile_for_launch(ref)) return (profile->label.empty() ? std::string(ref) : profile->label) +
                                                   " is not installed here";
      return std::nullopt;
    };
    machine.has_skill = [bank = skills::shared_bank(root)](std::string_view id) {
      return skills::has_skill_file(bank, id);
    };
    // The pointer leads into `mcp.servers`, so that list must stay unchanged while the facts are
    // in use.
    auto server = [this](std::string_view id) -> const materialize::ServerDef* {
      for (const auto& s : mcp.servers)
        if (s.id == id) return &s;
      return nullptr;
    };
    machine.has_mcp = [server](std::string_view id) {
      const auto* s = server(id);
      return s && !s->unavailable;
    };
    // Tells apart the two cases where `has_mcp` is false: a listed server that is unavailable
    // gives its reason, an unlisted id gives no value.
    machine.mcp_problem = [server](std::string_view id) -> std::optional<std::string> {
      const auto* s = server(id);
      return s ? s->unavailable : std::nullopt;
    };
    machine.service_name = [this](std::string_view id) -> std::optional<std::string> {
      if (std::find(services.begin(), services.end(), id) == services.end()) return std::nullopt;
      return std::string(id);
    };
    machine.has_preset = [](std::string_view id) { return layout::presets(id).has_value(); };
    // The scripts are discovered once, at the first ask.
    machine.has_run_script = [this, root](std::string_view project, std::string_view script) {
      // The list is not keyed by project: the first project asked fills it for good. It is set to
      // empty before the lookups, so a missing project or repo leaves "no scripts" and isn't tried
      // again.
      if (!scripts) {
        scripts.emplace();
        if (auto p = project::get(root, project))
          if (auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id))
            for (auto& s : run_scripts::discover(*repo)) scripts->push_back(std::move(s.id));
      }
      return std::find(scripts->begin(), scripts->end(), script) != scripts->end();
    };
  }
  // The callbacks hold `this`; a copy's callbacks would still read the object it was copied from.
  MachineFacts(const MachineFacts&) = delete;
  MachineFacts& operator=(const MachineFacts&) = delete;
};

Result<json::Value, api::Failure> resolve_route(api::Context& cx, const ResolveQuery& q) {
  const std::string project(text::trim(q.project.value_or("")));
  // A project made only of blanks is empty after the trim and counts as missing.
  if (project.empty()) return std::unexpected(api::error_body(400, "project is required: ?project=<id>"));
  std::string space(text::trim(q.space.value_or("")));
  if (space.empty()) space = "selected";
  MachineFacts facts(cx.state().root);
  auto r = resolve(cx.state().root, project, space, facts.machine);
  if (!r) {
    // A status outside 100 to 999 can't go out as an HTTP status and becomes 400: 404 stays 404, 0
    // turns into 400.
    const auto status = r.error().status >= 100 && r.error().status <= 999 ? r.error().status : 400;
    return std::unexpected(api::error_body(status, r.error().message));
  }
  return json::to_value(*r);
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/spaces/resolve", &resolve_route); }

}  // namespace rez::spaces_resolve
