// GET /api/terminal/agent-ui and POST /api/terminal/agent-ui/apply: the
// agents' look and input as each program receives it, and the person's
// press that writes one agent file's shown change.
#include <chrono>

#include "seats/materialize/agent_ui.hpp"
#include "seats/materialize/routes.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/api/queries.hpp"
#include "control/state/state.hpp"
#include "project/config/store.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::mcp_servers {

// The fingerprint ties the press to the change that was on screen: the server plans the change
// again and compares, so the client never sends the change itself.
struct AgentUiApply {
  std::string target;
  std::string fingerprint;
  static const json::Record<AgentUiApply>& json_record() {
    static const auto r = json::record<AgentUiApply>("AgentUiApply", json::field("target", &AgentUiApply::target),
                                                     json::field("fingerprint", &AgentUiApply::fingerprint));
    return r;
  }
};

}  // namespace rez::mcp_servers

REZ_JSON_RECORD(rez::mcp_servers::AgentUiApply);

namespace rez::mcp_servers {

namespace {

// This machine's intents and the window's darkness; a workspace that
// cannot be read gives none set and dark.
std::pair<agent_ui::Intents, agent_ui::Darkness> machine_intents(const state::ControlPlaneState& st) {
  auto w = config::load_workspace(config::store_for(st.root));
  if (!w) return {agent_ui::Intents{}, true};
  // A readable workspace without a ui section also counts as dark. The mode's own answer may be
  // empty, meaning the darkness is not known.
  return {agent_ui::intents_of(w->terminal.agent_ui), w->ui ? agent_ui::dark_for_mode(w->ui->mode) : true};
}

// An unknown darkness becomes null in the reply, so a client can tell it from false.
json::Value dark_json_agent_ui(agent_ui::Darkness d) { return d ? json::Value(*d) : json::Value(); }

Result<json::Value, api::Failure> agent_ui_read(api::Context& cx, const api::ProjectQuery& q) {
  const std::optional<std::string>& project = q.project;
  // The machine's own darkness is dropped here, because both descriptions below use the one
  // resolved for the project.
  const auto [mine, _] = machine_intents(cx.state());
  const auto resolved = agent_ui::effective(cx.state().root, project);
  const auto home = paths::home_dir();
  // Two descriptions are needed: the agents' own files follow the machine's intents alone, while
  // what claude and codex receive also depends on the project.
  json::Value of_machine = agent_ui::describe(mine, resolved.dark, home);
  json::Value in_effect = agent_ui::describe(resolved.effective, resolved.dark, home);
  json::Object sources;
  for (const auto& [name, level] : resolved.sources) sources.push_back(name, level);
  // An absent member becomes null, so the reply has the same keys whatever describe returned.
  const auto member = [](const json::Value& v, std::string_view k) {
    const json::Value* m = v.find(k);
    return m ? *m : json::Value();
  };
  return json::Value(json::Object{
      {"ui", agent_ui::intents_json(mine)},
      {"effective", agent_ui::intents_json(resolved.effective)},
      {"sources", json::Value(std::move(sources))},
      {"project", project ? json::Value(*project) : json::Value()},
      {"dark", dark_json_agent_ui(resolved.dark)},
      {"describe", json::Value(json::Object{{"claude", member(in_effect, "claude")},
                                            {"codex", member(in_effect, "codex")},
                                            {"files", member(of_machine, "files")}})},
      {"rawSettingsPath", agent_cli::terminal_agents_path()}});
}

Result<json::Value, api::Failure> agent_ui_apply(api::Context& cx, const AgentUiApply& body) {
  // This comes before the body is looked at or any plan is made, so a refused caller causes no
  // work on the files.
  if (auto refused = api::require_human("applying the agent settings to an agent's own file"))
    return std::unexpected(std::move(*refused));
  const auto target = agent_ui::parse_target(body.target);
  if (!target)
    return std::unexpected(api::error_body(400, "target is claude-keybindings, antigravity-settings or antigravity-keybindings"));
  // The same machine-only intents that the read route describes under "files", which keeps a
  // project's settings out of this plan.
  const auto [mine, dark] = machine_intents(cx.state());
  // The status is derived from the message text, and it must be taken before the string is moved
  // into the body.
  const auto failed = [](std::string s) {
    const std::uint16_t status = api::from_text(s).status;
    return std::unexpected(api::error_body(status, std::move(s)));
  };
  // The plan is made afresh from the current settings and file, which is what gives the
  // fingerprint comparison below its meaning.
  auto plan = agent_ui::plan_target(*target, mine, dark, paths::home_dir());
  if (!plan) return failed(plan.error().message);
  // Checked before the fingerprint, so pressing again after a successful write says there is
  // nothing to change, not that the change is a different one.
  if (agent_ui::is_noop(*plan)) return failed("the file already holds this; nothing to change");
  if (agent_ui::fingerprint(*plan) != body.fingerprint)
    return failed("the change is not the one that was shown (the settings or the file changed since); look at it again");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The result has two layers: an error means the apply failed, while a success holding no path
  // means there is no backup to name, answered as null.
  auto backup = agent_ui::apply_with_backup(*plan, seconds);
  if (!backup) return failed(backup.error().message);
  json::Array changes;
  for (const auto& c : plan->changes)
    changes.push_back(json::Value(json::Object{{"key", c.key}, {"from", c.from}, {"to", c.to}}));
  return json::Value(json::Object{{"path", plan->path.string()},
                                  {"backup", *backup ? json::Value((*backup)->string()) : json::Value()},
                                  {"changes", json::Value(std::move(changes))}});
}

}  // namespace

void agent_ui_routes(api::Routes& routes) {
  routes.get("/api/terminal/agent-ui", &agent_ui_read);
  routes.post("/api/terminal/agent-ui/apply", &agent_ui_apply);
}

}  // namespace rez::mcp_servers
